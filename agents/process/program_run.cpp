#include "agents/process/program_run.hpp"

#include <utility>

#include "agents/process/placed_launch.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/async/due_time.hpp"

namespace vz::agents {
namespace {

using Spawned = std::expected<std::shared_ptr<ProviderProcess>, ProviderProcessError>;
using Failure = ProgramStartFailure;

boost::asio::awaitable<std::expected<PlacedLaunch, ProviderProcessError>> attach_plan(ProviderProcessBackend& backend,
                                                                                     ProgramPlan plan) {
  if (plan.placed) {
    auto placing = backend.attachments().attach_launch(std::move(plan.launch), std::move(plan.start));
    co_return co_await std::move(placing);
  }
  const std::optional<core::Uuid> account = plan.start.account;
  auto attaching = backend.attachments().attach(std::move(plan.start));
  auto attached = co_await std::move(attaching);
  if (!attached) co_return std::unexpected(attached.error());
  co_return PlacedLaunch{.launch = std::move(plan.launch), .life = std::move(*attached), .account = account};
}

}  // namespace

boost::asio::awaitable<std::expected<ProgramRun, ProgramStartFailure>> run_program(
    std::shared_ptr<ProviderProcessBackend> backend, ProgramPlan plan, const core::Clock& clock) {
  const std::optional<std::chrono::steady_clock::duration> deadline = plan.start_deadline;
  const auto on_spawned = std::move(plan.on_spawned);
  const std::optional<boost::asio::any_io_executor> output_on = std::move(plan.output_on);
  auto attaching = attach_plan(*backend, std::move(plan));
  auto placed = co_await std::move(attaching);
  if (!placed) co_return std::unexpected(Failure{Failure::Stage::Attach, placed.error()});
  auto spawning = backend->spawn(std::move(placed->launch));
  std::optional<Spawned> spawned;
  if (deadline) {
    auto bounded = core::with_deadline<Spawned>(clock, core::due_after(clock, *deadline), std::move(spawning));
    spawned = co_await std::move(bounded);
  } else {
    spawned = co_await std::move(spawning);
  }
  if (!spawned) co_return std::unexpected(Failure{Failure::Stage::Deadline});
  if (!*spawned) co_return std::unexpected(Failure{Failure::Stage::Spawn, spawned->error()});
  auto process = std::make_shared<LifeBoundProcess>(std::move(**spawned), std::move(placed->life));
  if (on_spawned) {
    auto showing = on_spawned(process);
    co_await std::move(showing);
  }
  auto taking = output_on ? process->take_output_on(*output_on) : process->take_output();
  std::optional<ProviderOutputReceiver> output = co_await std::move(taking);
  if (!output) co_return std::unexpected(Failure{Failure::Stage::Output});
  co_return ProgramRun{.process = std::move(process), .output = std::move(*output), .account = placed->account};
}

}  // namespace vz::agents
