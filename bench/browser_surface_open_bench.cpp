// Opening an isolated browser surface on a local page under a display: from
// the open to the view's first Displayed report, over the real WebKitGTK
// integration. Each surface starts a web process of its own; the counter
// `reload_ms` is a navigation of a surface already open to a second page,
// so the difference is the process start's share. Run under xvfb-run.

#include <benchmark/benchmark.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "app/shell/browser_surface.hpp"
#include "app/test_support/bare_main_window.hpp"
#include "bench/bench_checks.hpp"
#include "bench/bench_temp_dir.hpp"
#include "libs/core/blocking_pool.hpp"
#include "libs/core/runtime.hpp"

namespace {

using namespace vz;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// One small page for every request.
class LocalPage {
 public:
  LocalPage() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      while (!stopping_) {
        tcp::socket socket(io_);
        boost::system::error_code error;
        acceptor_.accept(socket, error);
        if (error || stopping_) return;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(socket, buffer, request, error);
        http::response<http::string_body> response{http::status::ok, 11};
        response.set(http::field::content_type, "text/html");
        response.body() = "<title>local</title><p>A local page.</p>";
        response.prepare_payload();
        if (!error) http::write(socket, response, error);
      }
    });
  }
  ~LocalPage() {
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket wake(io_);
    wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ignored);
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

template <typename Done>
void pump_until(Done done) {
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (!done()) {
    bench::must(Clock::now() < give_up, "the surface answered in time");
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

platform::BrowserResult run(core::Runtime& runtime, boost::asio::awaitable<platform::BrowserResult> operation) {
  std::promise<platform::BrowserResult> answer;
  auto future = answer.get_future();
  auto task = core::spawn(runtime.executor(),
                          [](boost::asio::awaitable<platform::BrowserResult> op,
                             std::promise<platform::BrowserResult>* out) -> boost::asio::awaitable<void> {
                            out->set_value(co_await std::move(op));
                          }(std::move(operation), &answer));
  pump_until([&future] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return future.get();
}

boost::urls::url parsed(const std::string& text) { return boost::urls::url(*boost::urls::parse_uri(text)); }

void BM_OpenSurfaceToFirstDisplayed(benchmark::State& state) {
  bench::must(gtk_init_check(nullptr, nullptr) != FALSE, "a display (run under xvfb-run)");
  bench::must(g_main_context_acquire(nullptr) != FALSE, "the main loop");
  bench::BenchTempDir profiles("browser-profiles");
  LocalPage page;
  core::Runtime runtime(core::Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  core::BlockingPool pool(1);
  auto [top, main_view] = app::testing::BareMainWindow::make_toplevel();
  auto window = std::make_shared<app::testing::BareMainWindow>(top, main_view);
  auto native = app::shell::browser_surface::make_native_browser(
      profiles.path(),
      {.executor = runtime.executor(), .clock = std::make_shared<core::SystemClock>(), .blocking = &pool});
  bench::must(native.has_value(), "the integration");
  double reload_ms = 0;
  for (auto _ : state) {
    const core::Uuid id = core::Uuid::v4();
    auto displayed = std::make_shared<std::atomic<int>>(0);
    auto handler = [displayed](const platform::BrowserSurfaceEvent& happened) {
      if (std::holds_alternative<platform::surface_event::Displayed>(happened)) ++*displayed;
      return true;
    };
    const auto started = Clock::now();
    bench::must(run(runtime, native->integration->open_isolated(
                                 window,
                                 {.url = parsed(page.url("/first")),
                                  .surface_id = id,
                                  .bounds = {.zoom = 1, .x = 0, .y = 0, .width = 800, .height = 600}},
                                 handler))
                    .has_value(),
                "open");
    pump_until([&displayed] { return *displayed > 0; });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    // A second page in the same, running view: no process start.
    pump_until([&displayed] { return *displayed > 1; });
    const int before = *displayed;
    const auto navigating = Clock::now();
    bench::must(run(runtime, native->integration->load_url(window, id, parsed(page.url("/second")))).has_value(),
                "load");
    pump_until([&displayed, before] { return *displayed > before; });
    reload_ms += std::chrono::duration<double, std::milli>(Clock::now() - navigating).count();
    bench::must(run(runtime, native->integration->close(window, id)).has_value(), "close");
  }
  state.counters["reload_ms"] = benchmark::Counter(reload_ms, benchmark::Counter::kAvgIterations);
  native->integration.reset();
  gtk_widget_destroy(GTK_WIDGET(top));
  g_main_context_release(nullptr);
}
BENCHMARK(BM_OpenSurfaceToFirstDisplayed)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(10);

}  // namespace

BENCHMARK_MAIN();
