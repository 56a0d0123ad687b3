#pragma once

// Starting and supervising one command-line chat turn (Claude Code, Codex):
//   begin_run             stores the user's prompt and registers the run;
//   launch_resolved_turn  begins the run, spawns the engine program, hands
//                         it the turn's input (each within the start
//                         deadline) and starts the run's driver;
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
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agents/process/provider_launch.hpp"
#include "agents/process/provider_process.hpp"
#include "chat/attachments/chat_attachment_store.hpp"
#include "chat/runs/remote_authority.hpp"
#include "chat/runs/turn_driver.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/chat/chat_application_error.hpp"
#include "domain/chat/chat_thread.hpp"
#include "libs/core/async_mutex.hpp"
#include "libs/core/uuid.hpp"
#include "terminals/worktrees/worktree_grant_fence.hpp"

namespace vz::chat {

// A turn whose every decision is made: what the transcript shows, what the
// program gets, and where it runs.
struct ResolvedTurn {
  domain::ChatThread thread;  // as loaded (with its pending plan action)
  bool from_general_draft = false;
  // The Agent whose unsent draft the thread is (dropped once the run begins).
  std::optional<core::Uuid> from_agent_draft = {};
  std::string prompt_text;  // the user's message as the transcript shows it
  std::optional<AttachmentClaim> claim;
  agents::ProviderProcessLaunch launch;
  std::string provider_input;
  std::shared_ptr<agents::ProviderProcessBackend> backend;
  core::Uuid run_id;
  // The caller's hold on the service's thread lock, released once the run
  // is registered.
  core::AsyncMutex::Guard thread_lock;
  // An Agent turn's hold on the worktree grant fence, released with the
  // thread lock.
  terminals::WorktreeGrantFence::SharedHold grant_hold = {};
  TurnDeadlines deadlines = {};
  // The paired phone's authority when it asked for the turn.
  std::shared_ptr<RemoteAuthority> authority = {};
};

// While armed, a start abandoned half-way (its coroutine destroyed) is
// settled in a task of the service: the run is put back into the registry
// when it is gone and ended with the generic failure. Once the service has
// stopped its tasks (the application quits) nothing settles it here; the
// stored thread still shows the turn, and the next load settles it.
class ChatStartGuard {
 public:
  ChatStartGuard(std::shared_ptr<ChatService> service, std::shared_ptr<ActiveChatRun> run,
                 boost::asio::any_io_executor executor)
      : service_(std::move(service)), run_(std::move(run)), executor_(std::move(executor)) {}
  ChatStartGuard(const ChatStartGuard&) = delete;
  ChatStartGuard& operator=(const ChatStartGuard&) = delete;
  ~ChatStartGuard();
  void disarm() { armed_ = false; }

 private:
  static boost::asio::awaitable<void> settle_abandoned(std::shared_ptr<ChatService> service,
                                                       std::shared_ptr<ActiveChatRun> run);

  std::shared_ptr<ChatService> service_;
  std::shared_ptr<ActiveChatRun> run_;
  boost::asio::any_io_executor executor_;
  bool armed_ = true;
};

// "user-" and the first 8 hex digits of the run id.
std::string user_item_id(const core::Uuid& run_id);

// Appends the prompt to a working copy, stores it (a stored thread by
// compare-and-swap against `thread`, a draft as new), commits the claim,
// drops the draft (a general one, or the Agent's `agent_draft_of`) and
// registers the run.
boost::asio::awaitable<std::expected<std::shared_ptr<ActiveChatRun>, domain::ChatApplicationError>> begin_run(
    ChatService& service, const domain::ChatThread& thread, bool from_general_draft, std::string_view prompt_text,
    std::optional<AttachmentClaim>& claim, core::Uuid run_id, std::optional<core::Uuid> agent_draft_of = std::nullopt);

boost::asio::awaitable<std::expected<ChatTurnStart, domain::ChatApplicationError>> launch_resolved_turn(
    std::shared_ptr<ChatService> service, ResolvedTurn turn);

// Drives the run to its end; never fails. A revoked authority ends the run
// before anything else the driver waits for.
boost::asio::awaitable<void> drive_run(std::shared_ptr<ChatService> service, std::shared_ptr<ActiveChatRun> run,
                                       agents::ProviderOutputReceiver output, TurnDeadlines deadlines = {},
                                       std::shared_ptr<RemoteAuthority> authority = {});

}  // namespace vz::chat
