#pragma once

// The one owner of an agent program's life where the program runs in a
// terminal (program_run.hpp owns the piped ones). `run_in_terminal`
// attaches the program (program_attach.hpp: its account's lease, the usage
// reading at its end) before anything spawns, then tries the ways of
// starting it in order, under that one attachment: each way's spawn runs
// within the start deadline, the first way that starts the program wins,
// and a failed way hands over to the next when the placement lets it. The
// started terminal goes back with the program's life, which whoever reads
// the terminal ends with the program's exit; a start that fails drops the
// life, releasing what it holds unread. `adopt` attaches a program that is
// already running (a terminal kept across a restart): nothing spawns.
//
// The owner knows nothing of terminals: what a way starts (`Started`) and
// how it fails (`Error`) are its caller's. Any task of the runtime.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/process/program_attach.hpp"
#include "agents/process/program_attachments.hpp"
#include "agents/process/provider_process_error.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/async/due_time.hpp"
#include "libs/core/clock.hpp"

namespace vz::agents {

// The start deadline as one way of starting sees it: its spawn runs within
// it, counted from when the spawn begins. A copy shares whether it passed.
class StartDeadline {
 public:
  StartDeadline(const core::Clock& clock, std::chrono::steady_clock::duration span)
      : clock_(&clock), span_(span), passed_(std::make_shared<std::atomic<bool>>(false)) {}

  std::chrono::steady_clock::duration span() const { return span_; }
  // A spawn run within it ran past it.
  bool passed() const { return passed_->load(); }

  template <typename T>
  friend boost::asio::awaitable<std::optional<T>> spawn_within(StartDeadline deadline, boost::asio::awaitable<T> spawn);

 private:
  const core::Clock* clock_;
  std::chrono::steady_clock::duration span_;
  std::shared_ptr<std::atomic<bool>> passed_;
};

// A spawn's result, or none when the start deadline passed first (the spawn
// is then cancelled at its next wait).
template <typename T>
boost::asio::awaitable<std::optional<T>> spawn_within(StartDeadline deadline, boost::asio::awaitable<T> spawn) {
  auto racing =
      core::with_deadline(*deadline.clock_, core::due_after(*deadline.clock_, deadline.span_), std::move(spawn));
  std::optional<T> result = co_await std::move(racing);
  if (!result) deadline.passed_->store(true);
  co_return result;
}

// Where a terminal program's start stopped: its attachments refused it, its
// last way of starting failed, or that way's spawn ran past the deadline.
enum class TerminalStartStage : std::uint8_t { Attach, Spawn, Deadline };

template <typename Error>
struct TerminalStartFailure {
  TerminalStartStage stage = TerminalStartStage::Spawn;
  // Why the attachments refused it (Attach).
  ProviderProcessError refused = ProviderProcessError::OperationFailed;
  // The last way's error (Spawn, Deadline); none when there was no way.
  std::optional<Error> error = std::nullopt;
};

template <typename Started>
struct TerminalProgram {
  Started started;
  // Ended by whoever reads the terminal, with the program's exit.
  ProgramLife life;
};

// One way of starting the program: it spawns through `spawn_within` with
// the deadline it is given.
template <typename Started, typename Error>
using TerminalStep = std::function<boost::asio::awaitable<std::expected<Started, Error>>(StartDeadline deadline)>;

template <typename Started, typename Error>
struct TerminalPlacement {
  ProgramStart start;
  // In order; the first that starts the program wins.
  std::vector<TerminalStep<Started, Error>> steps;
  // Whether a way that failed with this error hands over to the next; none:
  // every failure does. A way whose spawn ran past the deadline never does.
  std::function<bool(const Error&)> hands_over = {};
  std::chrono::steady_clock::duration start_deadline = std::chrono::seconds(20);
};

template <typename Started, typename Error>
boost::asio::awaitable<std::expected<TerminalProgram<Started>, TerminalStartFailure<Error>>> run_in_terminal(
    std::shared_ptr<ProgramAttachments> attachments, TerminalPlacement<Started, Error> placement,
    const core::Clock& clock) {
  using Failure = TerminalStartFailure<Error>;
  auto attaching = attach_program(std::move(attachments), placement.start);
  std::expected<AttachedProgram, ProviderProcessError> attached = co_await std::move(attaching);
  if (!attached) co_return std::unexpected(Failure{.stage = TerminalStartStage::Attach, .refused = attached.error()});
  std::optional<Error> last;
  for (TerminalStep<Started, Error>& step : placement.steps) {
    const StartDeadline deadline(clock, placement.start_deadline);
    auto starting = step(deadline);
    std::expected<Started, Error> started = co_await std::move(starting);
    if (started) co_return TerminalProgram<Started>{.started = std::move(*started), .life = std::move(attached->life)};
    last = std::move(started.error());
    if (deadline.passed()) co_return std::unexpected(Failure{.stage = TerminalStartStage::Deadline, .error = last});
    if (placement.hands_over && !placement.hands_over(*last)) break;
  }
  co_return std::unexpected(Failure{.stage = TerminalStartStage::Spawn, .error = std::move(last)});
}

// The life of a program already running, or why its attachments refused it.
boost::asio::awaitable<std::expected<ProgramLife, ProviderProcessError>> adopt(
    std::shared_ptr<ProgramAttachments> attachments, ProgramStart start);

}  // namespace vz::agents
