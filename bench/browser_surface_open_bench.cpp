// Opening an isolated browser surface on a local page under a display: from
// the open to the view's first Displayed report, over the real WebKitGTK
// integration. Each surface starts a web process of its own; the counter
// `reload_ms` is a navigation of a surface already open to a second page,
// so the difference is the process start's share. Run under xvfb-run.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "bench/browser_surface_bench_support.hpp"

namespace {

using namespace vz;
using Clock = std::chrono::steady_clock;

void BM_OpenSurfaceToFirstDisplayed(benchmark::State& state) {
  bench::LocalPages page([](std::string_view) { return "<title>local</title><p>A local page.</p>"; });
  bench::SurfaceBench surfaces;
  double reload_ms = 0;
  for (auto _ : state) {
    const core::Uuid id = core::Uuid::v4();
    auto displayed = std::make_shared<std::atomic<int>>(0);
    auto handler = [displayed](const platform::BrowserSurfaceEvent& happened) {
      if (std::holds_alternative<platform::surface_event::Displayed>(happened)) ++*displayed;
      return true;
    };
    const auto started = Clock::now();
    bench::must(surfaces
                    .run(surfaces.native.integration->open_isolated(
                        surfaces.window,
                        {.url = bench::parsed(page.url("/first")),
                         .surface_id = id,
                         .bounds = {.zoom = 1, .x = 0, .y = 0, .width = 800, .height = 600}},
                        handler))
                    .has_value(),
                "open");
    bench::pump_until([&displayed] { return *displayed > 0; });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    // A second page in the same, running view: no process start.
    bench::pump_until([&displayed] { return *displayed > 1; });
    const int before = *displayed;
    const auto navigating = Clock::now();
    bench::must(
        surfaces.run(surfaces.native.integration->load_url(surfaces.window, id, bench::parsed(page.url("/second"))))
            .has_value(),
        "load");
    bench::pump_until([&displayed, before] { return *displayed > before; });
    reload_ms += std::chrono::duration<double, std::milli>(Clock::now() - navigating).count();
    bench::must(surfaces.run(surfaces.native.integration->close(surfaces.window, id)).has_value(), "close");
  }
  state.counters["reload_ms"] = benchmark::Counter(reload_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OpenSurfaceToFirstDisplayed)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(10);

}  // namespace

BENCHMARK_MAIN();
