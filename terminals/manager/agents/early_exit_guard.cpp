/*
 * Reports an agent that fails soon after its start, from two sources that share the `Report` type.
 * For a session inside the application, `take_output` puts a task between the inner stream and a
 * bounded channel, and `forward` makes the report before it sends the exit on. For a hand-back,
 * `watch` races the report against a deadline. Start and present are both read from the sink's
 * clock, so the two instants can be compared. Input, resizing and termination go straight to the
 * inner session.
 */
#include "terminals/manager/agents/early_exit_guard.hpp"

#include <optional>
#include <utility>

#include "libs/core/async/channel.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/async/runtime.hpp"

namespace vz::terminals {
namespace {

using GuardChannel = core::Channel<pty::TerminalOutputEvent>;

class GuardReceiver final : public pty::TerminalOutputReceiver {
 public:
  explicit GuardReceiver(std::shared_ptr<GuardChannel> channel) : channel_(std::move(channel)) {}
  // The forwarding task sees a closed channel at its next send.
  ~GuardReceiver() override { channel_->close(); }
  // The awaitable copies the pointer when it first runs, so the receiver must still exist at that
  // moment. From then on the coroutine frame holds the channel itself.
  boost::asio::awaitable<std::optional<pty::TerminalOutputEvent>> recv() override {
    auto channel = channel_;
    co_return co_await channel->recv();
  }

 private:
  std::shared_ptr<GuardChannel> channel_;
};

// Only a known, non-zero code is a failure. An exit by signal carries no code and gives false, as
// does an output event, where `get_if` returns null.
bool failed_exit(const pty::TerminalOutputEvent& event) {
  const auto* exited = std::get_if<pty::TerminalOutputEvent::Exited>(&event.payload);
  return exited != nullptr && exited->status.code && *exited->status.code != 0;
}

// Holds its data by value, and the sink by shared ownership, so a task that carries a report needs
// neither the guard nor the caller that started it.
struct Report {
  std::shared_ptr<ContinuitySink> sink;
  ContinuityContext context;
  std::string conversation;
  core::SteadyTime started;

  // Reads the clock at the call, so what is measured is the moment the exit is noticed here, not
  // the moment the process ended.
  bool early() const { return within_early_window(started, sink->clock().now_monotonic()); }
  boost::asio::awaitable<void> make() const {
    auto marking = sink->mark_resume_failed(context, conversation);
    co_await std::move(marking);
  }
};

// A plain coroutine with its arguments by value: it owns them while it runs.
boost::asio::awaitable<void> forward(std::unique_ptr<pty::TerminalOutputReceiver> inner,
                                     std::shared_ptr<GuardChannel> out, Report report) {
  // The reader sees the end however this task ends, cancelled too.
  struct CloseAtEnd {
    // A plain reference is enough: `out` is a coroutine parameter and is destroyed after this
    // local.
    GuardChannel& channel;
    ~CloseAtEnd() { channel.close(); }
  } close_at_end{*out};
  for (;;) {
    auto receiving = inner->recv();
    std::optional<pty::TerminalOutputEvent> event = co_await std::move(receiving);
    if (!event) break;
    // The report is awaited before the exit is sent, so a reader that sees a failed early exit can
    // rely on the mark having been attempted already.
    if (failed_exit(*event) && report.early()) {
      auto reporting = report.make();
      co_await std::move(reporting);
    }
    auto sending = out->send(std::move(*event));
    // A failed send is how a departed reader is noticed. Because the report comes before the send,
    // an early failure that is the first event after the reader left is still reported; once a
    // send has failed, later events are not examined.
    if (!co_await std::move(sending)) co_return;  // the reader is gone
  }
}

// Waits for the hand-back report (a report already there counts at once).
boost::asio::awaitable<platform::HandbackReport> handed_back(platform::HandbackWatch handback) {
  auto seen = handback->snapshot();
  while (!seen.value) {
    auto waiting = handback->changed(seen.version);
    seen = co_await std::move(waiting);
  }
  co_return *seen.value;
}

boost::asio::awaitable<void> watch(platform::HandbackWatch handback, Report report) {
  // Counted from the moment this task first runs, which may be later than `report.started`. The
  // deadline only ends the waiting; `early()` below measures from the real start and has the last
  // word.
  const core::SteadyTime deadline = report.sink->clock().now_monotonic() + kEarlyExitWindow;
  auto racing = core::with_deadline(report.sink->clock(), deadline, handed_back(std::move(handback)));
  std::optional<platform::HandbackReport> outcome = co_await std::move(racing);
  if (!outcome) co_return;
  const std::optional<pty::TerminalExitStatus>& status = outcome->agent_exit;
  // An unknown status counts as failed here, unlike a known status without a code. So no status or
  // code 2 is a failure, while code 0 or a signal alone is not.
  const bool failed = !status || (status->code && *status->code != 0);
  if (!failed || !report.early()) co_return;
  auto reporting = report.make();
  co_await std::move(reporting);
}

}  // namespace

bool within_early_window(core::SteadyTime started, core::SteadyTime seen) {
  // The cast drops the fraction: 4.9 s becomes 4 and is early, 5.0 s stays 5 and is not.
  return std::chrono::duration_cast<std::chrono::seconds>(seen - started) < kEarlyExitWindow;
}

// `sink` must not be null, since its clock is read here. `started_` is declared before `sink_`, so
// the clock is read before the pointer is moved away. `tasks_` is declared last and therefore
// destroyed first, while the other members still exist.
EarlyExitGuard::EarlyExitGuard(ContinuityContext context, std::string conversation,
                               std::shared_ptr<pty::TerminalSession> inner, std::shared_ptr<ContinuitySink> sink,
                               boost::asio::any_io_executor executor)
    : context_(std::move(context)),
      conversation_(std::move(conversation)),
      started_(sink->clock().now_monotonic()),
      inner_(std::move(inner)),
      sink_(std::move(sink)),
      tasks_(std::move(executor)) {}

boost::asio::awaitable<std::expected<std::unique_ptr<pty::TerminalOutputReceiver>, core::PlatformError>>
EarlyExitGuard::take_output() {
  auto taking = inner_->take_output();
  auto taken = co_await std::move(taking);
  if (!taken) co_return std::unexpected(taken.error());
  auto channel = std::make_shared<GuardChannel>(kEarlyExitGuardCapacity);
  // The task takes over the inner receiver and shares the channel with the returned
  // `GuardReceiver`. The report gets copies of the members, so `forward` never refers back to the
  // guard.
  tasks_.start(forward(std::move(*taken), channel, Report{sink_, context_, conversation_, started_}),
               "agent_pane_continuity.early_exit_guard");
  co_return std::make_unique<GuardReceiver>(std::move(channel));
}

boost::asio::awaitable<pty::PlatformResult> EarlyExitGuard::write(core::Bytes bytes) {
  co_return co_await inner_->write(std::move(bytes));
}

boost::asio::awaitable<pty::PlatformResult> EarlyExitGuard::write_startup(core::Bytes bytes) {
  co_return co_await inner_->write_startup(std::move(bytes));
}

boost::asio::awaitable<pty::PlatformResult> EarlyExitGuard::resize(std::uint16_t columns, std::uint16_t rows) {
  co_return co_await inner_->resize(columns, rows);
}

boost::asio::awaitable<pty::PlatformResult> EarlyExitGuard::terminate_process_tree() {
  co_return co_await inner_->terminate_process_tree();
}

void watch_early_handback(platform::HandbackWatch handback, const std::shared_ptr<ContinuitySink>& sink,
                          ContinuityContext context, std::string conversation) {
  // Must come before the clock is read through `sink`. A null sink ends the call quietly, just
  // like a null receiver.
  if (!handback || !sink) return;
  // Taken here and not inside `watch`, so a delay before the task first runs counts towards the
  // window.
  const core::SteadyTime started = sink->clock().now_monotonic();
  sink->start_task(watch(std::move(handback), Report{sink, std::move(context), std::move(conversation), started}),
                   "agent_pane_continuity.early_handback");
}

}  // namespace vz::terminals
