#include "agents/process/program_run.hpp"

#include <utility>

#include "agents/process/program_attach.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/async/due_time.hpp"

namespace vz::agents {
namespace {

using Spawned = std::expected<std::shared_ptr<ProviderProcess>, ProviderProcessError>;
using Failure = ProgramStartFailure;

}  // namespace

boost::asio::awaitable<std::expected<ProgramRun, ProgramStartFailure>> run_program(
    std::shared_ptr<ProviderProcessBackend> backend, ProgramPlan plan, const core::Clock& clock) {
  const auto on_spawned = std::move(plan.on_spawned);
  const std::optional<boost::asio::any_io_executor> output_on = std::move(plan.output_on);
  std::optional<ProviderProcessLaunch> placing;
  if (plan.placed) placing = std::move(plan.launch);
  // The backend's attachments, kept alive with the backend.
  auto attaching = attach_program(std::shared_ptr<ProgramAttachments>(backend, &backend->attachments()),
                                  std::move(plan.start), std::move(placing));
  std::expected<AttachedProgram, ProviderProcessError> attached = co_await std::move(attaching);
  if (!attached) co_return std::unexpected(Failure{Failure::Stage::Attach, attached.error()});
  ProviderProcessLaunch launch = attached->launch ? std::move(*attached->launch) : std::move(plan.launch);
  auto spawning = backend->spawn(std::move(launch));
  std::optional<Spawned> spawned;
  if (plan.start_deadline) {
    auto bounded =
        core::with_deadline<Spawned>(clock, core::due_after(clock, *plan.start_deadline), std::move(spawning));
    spawned = co_await std::move(bounded);
  } else {
    spawned = co_await std::move(spawning);
  }
  if (!spawned) co_return std::unexpected(Failure{Failure::Stage::Deadline});
  if (!*spawned) co_return std::unexpected(Failure{Failure::Stage::Spawn, spawned->error()});
  std::shared_ptr<ProgramOutputWatch> watch = attached->life.output_watch();
  auto process = std::make_shared<LifeBoundProcess>(std::move(**spawned), std::move(attached->life));
  if (on_spawned) {
    auto showing = on_spawned(process);
    co_await std::move(showing);
  }
  auto taking = output_on ? process->take_output_on(*output_on) : process->take_output();
  std::optional<ProviderOutputReceiver> output = co_await std::move(taking);
  if (!output) co_return std::unexpected(Failure{Failure::Stage::Output});
  // Every line handed out to the program's reader is shown to its life.
  output->watch(std::move(watch));
  co_return ProgramRun{.process = std::move(process), .output = std::move(*output), .account = attached->account};
}

}  // namespace vz::agents
