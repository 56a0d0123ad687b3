// The round trip of one command from a page to the core and back, through
// the real web view, bridge and dispatcher: 1,000 calls of
// `telemetry_preferences`, each sent when the page has the previous answer.
// The page's clock is coarsened to a millisecond, so the core times the
// calls: the time between two calls reaching the shell is one whole round
// trip (the reply's way back to the page, the page's next call, its way to
// the core). Needs a display: run it under xvfb-run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/commands/command_catalog.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/shell/shell.hpp"
#include "app/state/app_state.hpp"
#include "app/telemetry/telemetry_state.hpp"
#include "web/embedded_frontend.hpp"

namespace vz::web {
const AssetMapDescriptor& bench_command_page();
}

namespace {

using namespace vz::app;

constexpr int kCalls = 1000;

constexpr const char* kScript = R"JS(
  const shell = window.__VZ_SHELL__;
  for (let i = 0; i < count; i++) await shell.invoke("telemetry_preferences");
  return count;
)JS";

// The program's dispatcher, noting when each call reaches it.
class TimedDispatcher final : public shell::CommandHandler {
 public:
  explicit TimedDispatcher(AppState& app) : dispatcher_(app) {}
  bool handle(shell::CommandCall call, shell::CommandResponder respond) override {
    arrivals.push_back(std::chrono::steady_clock::now());
    return dispatcher_.handle(std::move(call), std::move(respond));
  }
  std::size_t max_arguments_bytes() const override { return dispatcher_.max_arguments_bytes(); }
  std::vector<std::chrono::steady_clock::time_point> arrivals;

 private:
  commands::Dispatcher dispatcher_;
};

// Runs the script in the page and waits on the main loop for its answer.
bool run_calls(WebKitWebView* view, int count) {
  struct Outcome {
    bool done = false;
    bool answered = false;
  } outcome;
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "count", "i", count);
  webkit_web_view_call_async_javascript_function(
      view, kScript, -1, g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        out->done = true;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value == nullptr) return;
        out->answered = jsc_value_is_number(value);
        g_object_unref(value);
      },
      &outcome);
  while (!outcome.done) g_main_context_iteration(nullptr, TRUE);
  return outcome.answered;
}

void PageToCoreToPage(benchmark::State& state) {
  if (!gtk_init_check(nullptr, nullptr)) {
    state.SkipWithError("no display: run under xvfb-run");
    return;
  }
  char folder_template[] = "/tmp/vz-command-bench-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(folder_template);
  for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    std::filesystem::create_directories(folder / name);
    ::setenv(name, (folder / name).c_str(), 1);
  }
  ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  AppState app_state;
  auto context = vz::web::build_shell_context(vz::web::bench_command_page(), vz::web::embedded_window_icon(),
                                              commands::main_window_commands());
  telemetry::TelemetryStartup startup;
  startup.app_data_dir = folder / "data";
  startup.hub = app_state.shared_telemetry_hub();
  startup.clock = app_state.shared_clock();
  app_state.set_telemetry(telemetry::start_telemetry(std::move(startup)));
  auto dispatcher = std::make_shared<TimedDispatcher>(app_state);
  auto built = shell::ShellBuilder().command_handler(dispatcher).build(std::move(*context));
  if (!built) {
    state.SkipWithError("the shell did not start");
    return;
  }
  bool answered = false;
  (*built)->run([&](shell::AppHandle& app, shell::RunEvent& event) {
    if (!std::holds_alternative<shell::ReadyEvent>(event)) return;
    auto window = app.create_window(*app.context().window("main"));
    WebKitWebView* view = nullptr;
    (*window)->with_webview([&](shell::NativeWebView& native) { view = &native; });
    while (webkit_web_view_is_loading(view) || webkit_web_view_get_uri(view) == nullptr) {
      g_main_context_iteration(nullptr, TRUE);
    }
    answered = run_calls(view, 20);  // warm-up
    dispatcher->arrivals.clear();
    for (auto _ : state) answered = answered && run_calls(view, kCalls + 1);
    app.exit(0);
  });
  app_state.stop_runtime();
  std::filesystem::remove_all(folder);
  const auto& arrivals = dispatcher->arrivals;
  if (!answered || arrivals.size() != static_cast<std::size_t>(kCalls) + 1) {
    state.SkipWithError("the page did not answer");
    return;
  }
  std::vector<double> micros;
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    micros.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["max_us"] = micros.back();
}
BENCHMARK(PageToCoreToPage)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
