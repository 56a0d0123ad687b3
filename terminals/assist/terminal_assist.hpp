#pragma once

// One terminal's command suggestions: its SessionAssist behind a lock, and
// the two workers that serve it. The terminal manager feeds every typed
// chunk and every output chunk in; the follow-ups go out without waiting:
// started and finished commands and dismissed suggestions to the history
// worker (a bounded queue, processed one at a time and in order), and the
// latest lookup request to the lookup worker (only the newest request
// counts; a 16 ms pause absorbs bursts of keys), which installs the best
// eligible suggestion as the ghost.
//
// `ingest_*` and `snapshot` may be called from any task; the lock is a
// short plain lock, never held across a wait. Destroying the object closes
// the queue and the slot and cancels both workers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/channel.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/async/watch.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/uuid.hpp"
#include "terminals/assist/session_assist.hpp"
#include "terminals/assist/terminal_assist_runtime.hpp"

namespace vz::terminals {

inline constexpr std::size_t kAssistHistoryQueue = 256;

struct AssistHistoryEvent {
  struct CommandStarted {
    std::string command, cwd, shell;
  };
  struct CommandFinished {
    std::int32_t exit_code = -1;  // -1 when the shell reported none
  };
  struct SuggestionDismissed {
    std::string command, cwd;
  };
  std::variant<CommandStarted, CommandFinished, SuggestionDismissed> value;
};

// The sending side of a terminal's history queue. Never blocks, never
// fails: when the queue is full the event is dropped and counted, and a
// dropped start also drops its finish, so an exit status never lands on
// the wrong command.
class AssistHistorySender {
 public:
  using Queue = core::Channel<AssistHistoryEvent>;

  static std::pair<AssistHistorySender, std::shared_ptr<Queue>> channel(std::size_t capacity = kAssistHistoryQueue);

  AssistHistorySender(AssistHistorySender&&) noexcept = default;
  AssistHistorySender& operator=(AssistHistorySender&&) noexcept = default;
  // Closes the queue: the worker drains it and ends.
  ~AssistHistorySender();

  void send(AssistHistoryEvent event);
  std::uint64_t dropped() const { return state_->dropped.load(); }

 private:
  struct State {
    std::shared_ptr<Queue> queue;
    std::atomic<std::uint64_t> dropped = 0;
    std::atomic<bool> skip_next_finish = false;
  };
  explicit AssistHistorySender(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void count_drop();

  std::shared_ptr<State> state_;
};

struct TerminalAssistContext {
  boost::asio::any_io_executor executor;
  const core::Clock& clock;
  std::chrono::steady_clock::duration debounce = std::chrono::milliseconds(16);
};

class TerminalAssist {
 public:
  struct Slot;

  // Starts the workers of terminal `session_id` on `context.executor`; the
  // clock must outlive them.
  static std::shared_ptr<TerminalAssist> start(std::shared_ptr<const TerminalAssistRuntime> runtime,
                                               SessionAssist session, core::Uuid session_id,
                                               TerminalAssistContext context);
  ~TerminalAssist();
  TerminalAssist(const TerminalAssist&) = delete;
  TerminalAssist& operator=(const TerminalAssist&) = delete;

  // Typed text (valid UTF-8 only) and raw output.
  void ingest_input(std::string_view text);
  void ingest_output(core::ByteView bytes);
  std::optional<GhostView> snapshot() const;

  // The session under its lock (the lookup worker and tests).
  template <typename Body>
  auto with_session(Body&& body) {
    std::lock_guard lock(mutex_);
    return body(session_);
  }
  std::uint64_t dropped_history_events() const { return sender_.dropped(); }

 private:
  TerminalAssist(std::shared_ptr<const TerminalAssistRuntime> runtime, SessionAssist session,
                 AssistHistorySender sender, std::shared_ptr<Slot> slot);
  // Runs `ingest(session)` under the lock, then hands its follow-ups on.
  template <typename Ingest>
  void feed(Ingest ingest);
  void dispatch(AssistFollowUps follow_ups, const std::optional<std::string>& cwd, const std::string& shell);

  const std::shared_ptr<const TerminalAssistRuntime> runtime_;
  mutable std::mutex mutex_;
  SessionAssist session_;  // guarded by mutex_
  AssistHistorySender sender_;
  std::shared_ptr<Slot> slot_;
  core::TaskHandle lookup_task_;
  core::TaskHandle history_task_;
};

// Whether a suggested command only changes into the folder the shell is in
// already (or into "." or nowhere).
bool is_redundant_folder_change(std::string_view command, const std::optional<std::string>& cwd);

}  // namespace vz::terminals
