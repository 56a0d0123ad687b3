// The engine catalog and the install preview: the catalog's first load (one
// parse of the embedded text into its records), `plan_agent_install` through
// the command dispatcher as the window calls it (the shells of this machine
// found once, then planned from the catalog), and the availability view of a
// settled cache, which the window reads through `get_agent_availability`.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agents/discovery/agent_availability.hpp"
#include "agents/discovery/agent_discovery.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/shell/command_bridge.hpp"
#include "app/state/app_state.hpp"
#include "domain/agent/engine_catalog.hpp"
#include "libs/pty_host/native_pty_session.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/programs/agent_install_commands.hpp"
#include "terminals/programs/agent_install_service.hpp"

namespace {

using namespace vz::app::commands;

// Calls the parser directly, so each iteration repeats the whole parse. A failed parse sets the
// count to 0, which the check after the loop turns into an error.
void CatalogFirstLoad(benchmark::State& state) {
  std::size_t engines = 0;
  for (auto _ : state) {
    auto loaded = vz::domain::parse_engine_catalog(vz::domain::embedded_engine_catalog_text());
    engines = loaded ? loaded->engines.size() : 0;
    benchmark::DoNotOptimize(engines);
  }
  // The expected count is fixed here and has to change together with the number of engines in the
  // embedded catalog.
  if (engines != 15) state.SkipWithError("the catalog did not load");
}
BENCHMARK(CatalogFirstLoad)->Unit(benchmark::kMicrosecond);

// A table with one command, handed to the dispatcher below. The name in it must match the one the
// benchmark passes to find, whose result is dereferenced without a check.
const std::array kPlanCatalog = {
    bind_task<&vz::terminals::plan_agent_install_body>(
        CommandData{"plan_agent_install", "agent-install", kRequest, Check::General}),
};

void PlanThroughTheDispatcher(benchmark::State& state) {
  vz::app::AppState app;
  vz::pty::NativePtyContext context{app.child_reaper().handle(), app.blocking_pool()};
  auto manager = vz::terminals::TerminalManager::native(app.runtime().executor(), app.clock(), app.blocking_pool(),
                                                        std::make_shared<vz::pty::NativePtyBackend>(context));
  // The probe function returns an empty report at once, so no real search for agents enters the
  // measurement.
  auto discovery = std::make_shared<vz::agents::NativeAgentDiscovery>(
      app.blocking_pool(), vz::agents::NativeAgentDiscovery::make_slots(),
      [] { return vz::agents::ProbeOutcome(vz::agents::NativeAgentDiscoveryReport{}); });
  // run_call is given the app and no service, so the install service is registered there before
  // the first call.
  app.register_state(std::make_shared<vz::terminals::AgentInstallService>(vz::terminals::AgentInstallService::Dependencies{
      .manager = manager,
      .availability = vz::agents::AgentAvailabilityService::create(discovery, app.runtime().executor(), app.clock()),
      .home = "/",
      .clock = app.shared_clock(),
      .catalog = vz::domain::engine_catalog()}));
  Dispatcher dispatcher(app, {.catalog = kPlanCatalog});
  const vz::app::shell::CommandCall call{
      .command = "plan_agent_install",
      .arguments = R"({"request":{"supportedSchemaVersion":1,"engine":"codex","action":"install"}})",
      .webview_label = "main"};
  boost::asio::io_context io;
  std::string text;
  for (auto _ : state) {
    // The lookup by name sits inside the loop and is part of the measured time, as is encoding the
    // reply in the completion handler.
    const CommandEntry* entry = dispatcher.find("plan_agent_install");
    boost::asio::co_spawn(io, run_call(*entry, call, app, nullptr),
                          [&](std::exception_ptr, vz::app::shell::CommandReply reply) {
                            text = vz::app::shell::encode_bridge_reply(reply);
                          });
    // Once run() has finished its work the context counts as stopped, and a further run() would
    // return at once without running the new coroutine. Restarting clears that state; on the first
    // pass it changes nothing.
    io.restart();
    io.run();
    benchmark::DoNotOptimize(text);
  }
  // Looks at the last reply only. If it holds no plan, the reply text itself becomes the error
  // message.
  if (text.find("displayLine") == std::string::npos) state.SkipWithError(text.c_str());
  // Stops the runtime while the manager and discovery built on its executor and pool still exist,
  // since locals are destroyed after this call.
  app.stop_runtime();
}
BENCHMARK(PlanThroughTheDispatcher)->Unit(benchmark::kMicrosecond);

void SnapshotOfASettledCache(benchmark::State& state) {
  vz::app::AppState app;
  auto discovery = std::make_shared<vz::agents::NativeAgentDiscovery>(
      app.blocking_pool(), vz::agents::NativeAgentDiscovery::make_slots(),
      [] { return vz::agents::ProbeOutcome(vz::agents::NativeAgentDiscoveryReport{}); });
  auto availability = vz::agents::AgentAvailabilityService::create(discovery, app.runtime().executor(), app.clock());
  boost::asio::io_context io;
  // One probe runs to its end before the loop: run() returns only when the coroutine has
  // completed. The iterations then just read snapshots and need no context.
  boost::asio::co_spawn(io, availability->probe(), [](std::exception_ptr, vz::agents::AgentAvailabilityView) {});
  io.run();
  std::size_t teammates = 0;
  for (auto _ : state) {
    vz::agents::AgentAvailabilityView view = availability->snapshot();
    teammates = view.teammates.size();
    benchmark::DoNotOptimize(view);
  }
  // Confirms that the loop measured a settled view: 14 teammates are expected even though the
  // probe reported nothing, and the phase must be "ready".
  if (teammates != 14 || availability->snapshot().phase != "ready") state.SkipWithError("the cache did not settle");
  app.stop_runtime();
}
BENCHMARK(SnapshotOfASettledCache)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
