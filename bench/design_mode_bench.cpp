// Switching Design Mode on in a browser surface showing a page of 5,000
// elements under a display: from `set_design_mode` to its answer, which
// evaluates the whole page script (hints and picker) on a page that has not
// run it yet and builds the picker's chrome. Each iteration reloads the page
// first, untimed, as each finished load brings the script anew. Run under
// xvfb-run.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "bench/browser_surface_bench_support.hpp"

namespace {

using namespace vz;
using Clock = std::chrono::steady_clock;

// 1,000 rows of a list, each with four elements inside.
std::string large_page() {
  std::string page = "<title>large</title><ul>";
  for (int row = 0; row < 1'000; ++row) {
    page += "<li class=\"row\"><span class=\"name\">Row " + std::to_string(row) +
            "</span><a href=\"#\">open</a><em>note</em><b>1</b></li>";
  }
  return page + "</ul>";
}

void BM_DesignModeOnLargePage(benchmark::State& state) {
  const std::string body = large_page();
  bench::LocalPages pages([&body](std::string_view) { return body; });
  bench::SurfaceBench surfaces;
  auto& native = *surfaces.native.integration;
  const core::Uuid id = core::Uuid::v4();
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto handler = [finished](const platform::BrowserSurfaceEvent& happened) {
    const auto* shown = std::get_if<platform::surface_event::Displayed>(&happened);
    if (shown != nullptr && !shown->loading) ++*finished;
    return true;
  };
  bench::must(surfaces
                  .run(native.open_isolated(surfaces.window,
                                            {.url = bench::parsed(pages.url("/large")),
                                             .surface_id = id,
                                             .bounds = {.zoom = 1, .x = 0, .y = 0, .width = 800, .height = 600}},
                                            handler))
                  .has_value(),
              "open");
  bench::pump_until([&finished] { return *finished > 0; });
  for (auto _ : state) {
    const int loads = *finished;
    bench::must(surfaces.run(native.reload(surfaces.window, id)).has_value(), "reload");
    bench::pump_until([&finished, loads] { return *finished > loads; });
    const auto started = Clock::now();
    bench::must(surfaces.run(native.set_design_mode(surfaces.window, id, true)).has_value(), "on");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    bench::must(surfaces.run(native.set_design_mode(surfaces.window, id, false)).has_value(), "off");
  }
  bench::must(surfaces.run(native.close(surfaces.window, id)).has_value(), "close");
}
BENCHMARK(BM_DesignModeOnLargePage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20);

}  // namespace

BENCHMARK_MAIN();
