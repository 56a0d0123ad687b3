#include "libs/pty_host/handback_terminal.hpp"

#include <variant>

#include "libs/core/async/deadline.hpp"

namespace vz::pty {

struct HandbackTerminal::Shared {
  core::AsyncMutex mutex;
  // Guarded by `mutex`.
  TerminalLaunch fallback;  // its size follows resize
  std::shared_ptr<TerminalSession> inner;
  bool handed_back = false;
};

namespace {

std::unexpected<core::PlatformError> platform_failure(core::PlatformError error) { return std::unexpected(error); }

// What the watcher task owns.
struct Watcher {
  std::unique_ptr<TerminalOutputReceiver> inner_output;
  OutputSender sender;
  std::shared_ptr<PtyBackend> backend;
  OnAgentExit on_agent_exit;
  // Weak, so that releasing the hand-back session is not held up by us.
  std::weak_ptr<HandbackTerminal::Shared> shared;
  std::shared_ptr<std::atomic<bool>> closed;
  std::shared_ptr<std::atomic<bool>> handed_back;
  std::shared_ptr<AgentExitRecord> agent_exit;
  const core::Clock* clock = nullptr;
  std::uint64_t sequence = 0;
};

TerminalOutputEvent exited_with(TerminalExitStatus status) {
  return TerminalOutputEvent{0, TerminalOutputEvent::Exited{std::move(status)}};
}

TerminalOutputEvent failed_handback() {
  return exited_with(TerminalExitStatus{.code = kHandbackFailedExitCode, .signal = std::nullopt});
}

// Numbers the item with our own running number and sends it. False when
// the watcher must stop: the consumer is gone, or this was the exit.
boost::asio::awaitable<bool> hand_on(Watcher& watcher, TerminalOutputEvent item) {
  const bool is_exit = std::holds_alternative<TerminalOutputEvent::Exited>(item.payload);
  item.sequence = watcher.sequence;
  if (!co_await watcher.sender.send(std::move(item))) co_return false;
  if (is_exit) {
    watcher.closed->store(true);
    co_return false;
  }
  ++watcher.sequence;
  co_return true;
}

boost::asio::awaitable<void> terminate_quietly(std::shared_ptr<TerminalSession> session) {
  auto terminate = session->terminate_process_tree();
  (void)co_await std::move(terminate);
}

// Ends the terminal with the code-126 exit of a hand-back that did not
// happen; false, for the watcher to stop.
boost::asio::awaitable<bool> end_failed(Watcher& watcher) {
  auto last = hand_on(watcher, failed_handback());
  co_await std::move(last);
  co_return false;
}

// The switch after the agent's exit: starts the shell and hands on what
// follows the agent's output (the reset sequence, the code-126 exit, or the
// agent's own exit when the terminal was stopped before the start began).
// The item goes out under the state's lock, so a termination waiting for
// the lock cancels the watcher only after the terminal's last event left.
// False when the watcher must stop.
boost::asio::awaitable<bool> hand_back(Watcher& watcher, TerminalExitStatus agent_status) {
  auto shared = watcher.shared.lock();
  if (!shared) co_return false;
  auto guard = co_await shared->mutex.lock();
  if (watcher.closed->load()) {
    auto last = hand_on(watcher, exited_with(std::move(agent_status)));
    co_await std::move(last);
    co_return false;
  }

  auto start = watcher.backend->spawn(shared->fallback);
  auto started = co_await core::with_timeout(*watcher.clock, kHandbackStartLimit, std::move(start));
  if (!started || !*started) co_return co_await end_failed(watcher);
  std::shared_ptr<TerminalSession> shell = std::move(**started);

  // Stopped while the shell started: the shell goes, and the terminal ends
  // as a hand-back that did not happen.
  if (watcher.closed->load()) {
    co_await terminate_quietly(shell);
    co_return co_await end_failed(watcher);
  }
  auto take = shell->take_output();
  auto output = co_await std::move(take);
  if (!output) {
    co_await terminate_quietly(shell);
    co_return co_await end_failed(watcher);
  }
  shared->inner = std::move(shell);  // releases the agent's session
  shared->handed_back = true;
  watcher.agent_exit->set(std::move(agent_status));
  // Set before the reset item goes out, so a consumer that looks at the
  // flag when that item arrives sees the switch.
  watcher.handed_back->store(true);
  watcher.inner_output = std::move(*output);
  auto reset =
      hand_on(watcher, TerminalOutputEvent{0, TerminalOutputEvent::Output{core::to_bytes(kHandbackResetSequence)}});
  co_return co_await std::move(reset);
}

boost::asio::awaitable<void> run_watcher(Watcher watcher) {
  bool agent_exit_reported = false;
  for (;;) {
    auto item = co_await watcher.inner_output->recv();
    if (!item) co_return;
    auto* exited = std::get_if<TerminalOutputEvent::Exited>(&item->payload);
    if (exited == nullptr) {
      if (!co_await hand_on(watcher, std::move(*item))) co_return;
      continue;
    }
    if (!agent_exit_reported) {
      agent_exit_reported = true;
      if (watcher.on_agent_exit) {
        auto action = watcher.on_agent_exit();
        co_await std::move(action);
      }
    }
    if (watcher.handed_back->load() || watcher.closed->load()) {
      co_await hand_on(watcher, std::move(*item));
      co_return;
    }
    if (!co_await hand_back(watcher, std::move(exited->status))) co_return;
  }
}

}  // namespace

boost::asio::awaitable<std::expected<std::unique_ptr<HandbackTerminal>, core::PlatformError>> HandbackTerminal::create(
    std::shared_ptr<TerminalSession> agent, TerminalLaunch fallback, std::shared_ptr<PtyBackend> backend,
    OnAgentExit on_agent_exit, HandbackContext context) {
  auto take = agent->take_output();
  auto agent_output = co_await std::move(take);
  if (!agent_output) {
    co_await terminate_quietly(agent);
    co_return platform_failure(agent_output.error());
  }

  std::unique_ptr<HandbackTerminal> session(new HandbackTerminal());
  session->id_ = agent->id();
  session->shared_ = std::make_shared<Shared>();
  session->shared_->fallback = std::move(fallback);
  session->shared_->inner = std::move(agent);
  session->closed_ = std::make_shared<std::atomic<bool>>(false);
  session->handed_back_ = std::make_shared<std::atomic<bool>>(false);
  session->agent_exit_ = std::make_shared<AgentExitRecord>();
  auto channel = bounded_output_channel(kHandbackOutputItems);
  session->output_ = std::move(channel.receiver);

  Watcher watcher{.inner_output = std::move(*agent_output),
                  .sender = std::move(channel.sender),
                  .backend = std::move(backend),
                  .on_agent_exit = std::move(on_agent_exit),
                  .shared = session->shared_,
                  .closed = session->closed_,
                  .handed_back = session->handed_back_,
                  .agent_exit = session->agent_exit_,
                  .clock = &context.clock,
                  .sequence = 0};
  core::SpawnOptions options;
  options.name = "terminal-handback";
  session->watcher_ = core::spawn(context.executor, run_watcher(std::move(watcher)), std::move(options));
  co_return session;
}

HandbackTerminal::~HandbackTerminal() {
  closed_->store(true);
  watcher_.cancel();
}

boost::asio::awaitable<std::expected<std::unique_ptr<TerminalOutputReceiver>, core::PlatformError>>
HandbackTerminal::take_output() {
  auto guard = co_await output_mutex_.lock();
  if (!output_) co_return platform_failure(core::PlatformError::InvalidRequest);
  std::unique_ptr<TerminalOutputReceiver> receiver = std::move(output_);
  co_return receiver;
}

namespace {

// A size refused only because the agent has just exited: the shell about to
// take over starts with it, so the size is not lost.
bool raced_with_agent_exit(const PlatformResult& result, bool handed_back, const TerminalSession& inner) {
  if (result || handed_back) return false;
  const auto error = result.error();
  return (error == core::PlatformError::Unavailable || error == core::PlatformError::OperationFailed) &&
         inner.process_exited();
}

}  // namespace

// Input that reaches the agent after it exited is refused as it is: it was
// typed for the agent, and the shell that takes over must not run it.
boost::asio::awaitable<PlatformResult> HandbackTerminal::write(core::Bytes bytes) {
  auto guard = co_await shared_->mutex.lock();
  if (closed_->load()) co_return platform_failure(core::PlatformError::Unavailable);
  auto inner = shared_->inner;
  auto operation = inner->write(std::move(bytes));
  co_return co_await std::move(operation);
}

std::size_t HandbackTerminal::write_now(core::ByteView bytes) {
  auto guard = shared_->mutex.try_lock();
  if (!guard || closed_->load()) return 0;
  return shared_->inner->write_now(bytes);
}

boost::asio::awaitable<PlatformResult> HandbackTerminal::write_startup(core::Bytes bytes) {
  auto guard = co_await shared_->mutex.lock();
  if (closed_->load() || shared_->handed_back) co_return platform_failure(core::PlatformError::Unavailable);
  auto inner = shared_->inner;
  auto operation = inner->write_startup(std::move(bytes));
  co_return co_await std::move(operation);
}

boost::asio::awaitable<PlatformResult> HandbackTerminal::resize(std::uint16_t columns, std::uint16_t rows) {
  auto guard = co_await shared_->mutex.lock();
  if (closed_->load()) co_return platform_failure(core::PlatformError::Unavailable);
  auto inner = shared_->inner;
  auto operation = inner->resize(columns, rows);
  auto result = co_await std::move(operation);
  if (result || raced_with_agent_exit(result, shared_->handed_back, *inner)) {
    shared_->fallback.columns = columns;
    shared_->fallback.rows = rows;
    co_return PlatformResult{};
  }
  co_return result;
}

boost::asio::awaitable<PlatformResult> HandbackTerminal::terminate_process_tree() {
  closed_->store(true);
  auto guard = co_await shared_->mutex.lock();
  auto inner = shared_->inner;
  auto operation = inner->terminate_process_tree();
  auto result = co_await std::move(operation);
  if (result) watcher_.cancel();
  co_return result;
}

}  // namespace vz::pty
