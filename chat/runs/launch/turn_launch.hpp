#pragma once

// Starting and supervising one command-line chat turn (Claude Code, Codex),
// whatever its source: a general chat, an Agent's chat, a routine or a
// wake of Agent mail.
//   begin_run             stores the user's prompt and registers the run;
//   launch_turn           takes a source's TurnPlan and hooks, begins the
//                         run, spawns the engine program, hands it the
//                         turn's input (each within the start deadline)
//                         and starts the run's driver;
//   drive_run             one task per run: waits for the program's output,
//                         feeds it to the run's TurnDriver (turn_driver.hpp)
//                         and carries out what the driver answers.
// A failure after the run began is never an error of the start: the run is
// settled with its curated sentence and the start answers with the thread
// that shows it.
//
// The driver is a task of the service (`ChatService::start_task`), stopped
// with the service's other tasks at quit; it holds the service by
// shared_ptr, so the service lives as long as any of its runs is driven.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agents/process/life_bound_process.hpp"
#include "agents/process/program_attachments.hpp"
#include "agents/process/provider_launch.hpp"
#include "agents/process/provider_process.hpp"
#include "chat/attachments/chat_attachment_store.hpp"
#include "chat/runs/remote_authority.hpp"
#include "chat/runs/turn_driver.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_service.hpp"
#include "chat/service/chat_turn_follow_ups.hpp"
#include "domain/chat/chat_application_error.hpp"
#include "domain/chat/chat_thread.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/uuid.hpp"
#include "terminals/worktrees/worktree_grant_fence.hpp"

namespace vz::chat {

// Where a turn comes from.
enum class TurnSource : std::uint8_t { GeneralChat, AgentChat, Routine, MailWake };
std::string_view turn_source_name(TurnSource source);

// How the run of a plan begins.
enum class TurnBegin : std::uint8_t {
  // begin_run stores the user's prompt and registers the run before the
  // program starts; a start that fails is settled in the chat.
  StorePrompt,
  // The caller stored the chat with its prompt (a routine's claim did): the
  // run is registered once the program has its input and the source's
  // `on_prompt_written` agreed; a start that fails before that is settled
  // by the source's `on_failed` alone.
  Stored,
};

// A turn whose every decision is made: what the transcript shows, what the
// program gets, and where it runs.
struct TurnPlan {
  TurnSource source = TurnSource::GeneralChat;
  TurnBegin begin = TurnBegin::StorePrompt;
  // As loaded (with its pending plan action): a draft or the stored thread.
  // Stored: as the caller stored it.
  domain::ChatThread thread;
  // StorePrompt: the mark of the stored payload `thread` was read from,
  // which the prompt's store then compares with instead of the thread.
  std::optional<persistence::ChatStoreMark> stored_mark = {};
  bool from_general_draft = false;
  // A prepared task thread held in memory: stored as new by its first turn.
  bool from_task_thread = false;
  // The Agent whose unsent draft the thread is (dropped once the run begins).
  std::optional<core::Uuid> from_agent_draft = {};
  std::string prompt_text = {};  // the user's message as the transcript shows it
  std::optional<AttachmentClaim> claim = {};
  // The engine, its arguments and its working folder.
  agents::ProviderProcessLaunch launch;
  std::string provider_input = {};
  std::shared_ptr<agents::ProviderProcessBackend> backend = {};
  core::Uuid run_id = {};
  // The caller's hold on the service's thread lock, released once the run
  // is registered.
  core::AsyncMutex::Guard thread_lock = {};
  // An Agent turn's hold on the worktree grant fence, released with the
  // thread lock.
  terminals::WorktreeGrantFence::SharedHold grant_hold = {};
  TurnDeadlines deadlines = {};
  // The paired phone's authority when it asked for the turn.
  std::shared_ptr<RemoteAuthority> authority = {};
  // The provider account the program runs under: set once the launch was
  // placed under its chat's account (none: its own configuration decides).
  std::optional<core::Uuid> account = {};
};

// A source's mark on the way; a refusal ends the start with its error.
using TurnMark =
    std::function<boost::asio::awaitable<std::expected<void, domain::ChatApplicationError>>(ActiveChatRun& run)>;

// What a source does besides the launch, each optional.
struct TurnHooks {
  // The run began (before the program starts).
  std::function<void(const ActiveChatRun& run)> on_begun = {};
  // The program runs and its output was taken, before its input goes in.
  TurnMark on_spawned = {};
  // The program has its input.
  TurnMark on_prompt_written = {};
  // The driver runs: the start can no longer fail.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<ActiveChatRun> run)> on_started = {};
  // The turn's end was stored, after the follow-ups; once per run.
  std::function<boost::asio::awaitable<void>(FinishedChatTurn turn)> on_finished = {};
  // TurnBegin::Stored: settles what the source booked when the start fails
  // or is abandoned before its run was registered.
  std::function<boost::asio::awaitable<std::expected<void, domain::ChatApplicationError>>()> on_failed = {};
};

// How a launch ended.
struct LaunchedTurn {
  std::shared_ptr<ActiveChatRun> run = {};  // none when it never began
  // Set when the start failed: what ended it, and what settling it
  // answered (the thread that shows the failure, or an error: the
  // settlement's own, else the failure).
  std::optional<domain::ChatApplicationError> failure = {};
  std::optional<std::expected<ChatTurnStart, domain::ChatApplicationError>> settled = {};
};

// While armed, a start abandoned half-way (its coroutine destroyed) is
// settled in a task of the service: a run not yet registered has its
// program ended and its source's books settled (`on_failed`); otherwise, or
// when that fails, the run is put back into the registry when it is gone
// and ended with the generic failure. A program whose end fails keeps its
// life until it has exited. Once the service has stopped its
// tasks (the application quits) nothing settles it here; the stored thread
// still shows the turn, and the next load settles it.
class TurnStartGuard {
 public:
  using Settlement = std::function<boost::asio::awaitable<std::expected<void, domain::ChatApplicationError>>()>;

  // `registered`: the run is in the registry already; else `settlement`
  // settles what the source booked while it is not.
  TurnStartGuard(std::shared_ptr<ChatService> service, std::shared_ptr<ActiveChatRun> run,
                 boost::asio::any_io_executor executor, TurnSource source = TurnSource::GeneralChat,
                 bool registered = true, Settlement settlement = {})
      : service_(std::move(service)),
        run_(std::move(run)),
        executor_(std::move(executor)),
        source_(source),
        settlement_(std::move(settlement)),
        registered_(registered) {}
  TurnStartGuard(const TurnStartGuard&) = delete;
  TurnStartGuard& operator=(const TurnStartGuard&) = delete;
  ~TurnStartGuard();
  void mark_registered() { registered_ = true; }
  bool is_registered() const { return registered_; }
  void disarm() { armed_ = false; }
  // The start's program with its output, when the start has them: ended
  // with the abandoned start, its life held until it has exited when that
  // end fails.
  void keep_program(std::shared_ptr<agents::LifeBoundProcess> program,
                    std::optional<agents::ProviderOutputReceiver> output) {
    program_ = std::move(program);
    output_ = std::move(output);
  }

 private:
  static boost::asio::awaitable<void> settle_abandoned(std::shared_ptr<ChatService> service,
                                                       std::shared_ptr<ActiveChatRun> run, TurnSource source,
                                                       Settlement unregistered,
                                                       std::shared_ptr<agents::LifeBoundProcess> program,
                                                       std::optional<agents::ProviderOutputReceiver> output);

  std::shared_ptr<ChatService> service_;
  std::shared_ptr<ActiveChatRun> run_;
  boost::asio::any_io_executor executor_;
  TurnSource source_;
  Settlement settlement_;
  bool registered_;
  bool armed_ = true;
  std::shared_ptr<agents::LifeBoundProcess> program_;
  std::optional<agents::ProviderOutputReceiver> output_;
};

// "user-" and the first 8 hex digits of the run id.
std::string user_item_id(const core::Uuid& run_id);

// Appends the prompt to a working copy, stores it (a stored thread by
// compare-and-swap against `thread`, or against `stored_mark` when given, a
// draft as new), commits the claim, drops the draft (a general one, or the
// Agent's `agent_draft_of`) and registers the run, which keeps the paired
// phone's `authority` when the phone asked for the turn.
boost::asio::awaitable<std::expected<std::shared_ptr<ActiveChatRun>, domain::ChatApplicationError>> begin_run(
    ChatService& service, domain::ChatThread thread, bool from_general_draft, std::string prompt_text,
    std::optional<AttachmentClaim>& claim, core::Uuid run_id, std::optional<core::Uuid> agent_draft_of = std::nullopt,
    TurnFinishedHook on_finished = {}, std::optional<persistence::ChatStoreMark> stored_mark = std::nullopt,
    std::shared_ptr<RemoteAuthority> authority = {});

// The one launch of every command-line turn: begins the run, schedules a
// new chat's title, spawns the engine program, takes its output, writes its
// input (each within the start deadline) and starts the run's driver,
// calling the source's hooks on the way. Every failure after the run began
// is settled by the one guard: the program ended, the run settled in the
// chat (or the source's books, before a Stored run is registered).
boost::asio::awaitable<LaunchedTurn> launch_turn(std::shared_ptr<ChatService> service, TurnPlan plan,
                                                 TurnHooks hooks = {});

// launch_turn for a start that the window asked for: its answer is the
// run's start result, or the thread that shows why its start failed.
boost::asio::awaitable<std::expected<ChatTurnStart, domain::ChatApplicationError>> launch_chat_turn(
    std::shared_ptr<ChatService> service, TurnPlan plan, TurnHooks hooks = {});

// Drives the run to its end; never fails. A revoked authority ends the run
// before anything else the driver waits for. The life of `program` ends
// with the program's exit: at once when its exit ended the run, else once
// it is gone (the driver reads what is left of its output until then).
boost::asio::awaitable<void> drive_run(std::shared_ptr<ChatService> service, std::shared_ptr<ActiveChatRun> run,
                                       agents::ProviderOutputReceiver output, TurnDeadlines deadlines = {},
                                       std::shared_ptr<RemoteAuthority> authority = {},
                                       std::shared_ptr<agents::LifeBoundProcess> program = {});

}  // namespace vz::chat
