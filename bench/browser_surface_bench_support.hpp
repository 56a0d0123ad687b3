#pragma once

// What the benchmarks of the native browser surfaces share: a loopback page
// server, the main loop pumped on the calling thread while an operation runs
// on the runtime, and a bare main window with the real WebKitGTK
// integration over it. Run under xvfb-run. Header-only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "app/shell/browser_surface.hpp"
#include "app/test_support/bare_main_window.hpp"
#include "app/test_support/main_loop_pump.hpp"
#include "bench/bench_checks.hpp"
#include "bench/bench_temp_dir.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/runtime.hpp"

namespace vz::bench {

// Answers every request with the page `body` gives for its path.
class LocalPages {
 public:
  explicit LocalPages(std::function<std::string(std::string_view)> body)
      : body_(std::move(body)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~LocalPages() {
    stopping_ = true;
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket wake(io_);
    wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ignored);
    thread_.join();
  }
  LocalPages(const LocalPages&) = delete;
  LocalPages& operator=(const LocalPages&) = delete;
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  void serve() {
    namespace http = boost::beast::http;
    while (!stopping_) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      if (error || stopping_) return;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, error);
      http::response<http::string_body> response{http::status::ok, 11};
      response.set(http::field::content_type, "text/html");
      response.body() = body_(std::string_view(request.target().data(), request.target().size()));
      response.prepare_payload();
      if (!error) http::write(socket, response, error);
    }
  }

  std::function<std::string(std::string_view)> body_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Runs the main loop on this thread until `done`, at most 30 seconds.
template <typename Done>
void pump_until(Done done) {
  must(app::testing::pump_main_loop_until(done, std::chrono::seconds(30)), "the surface answered in time");
}

inline boost::urls::url parsed(const std::string& text) { return boost::urls::url(*boost::urls::parse_uri(text)); }

// The main window and the integration, with this thread as the main thread.
class SurfaceBench {
 public:
  SurfaceBench() {
    must(gtk_init_check(nullptr, nullptr) != FALSE, "a display (run under xvfb-run)");
    must(g_main_context_acquire(nullptr) != FALSE, "the main loop");
    auto [top, main_view] = app::testing::BareMainWindow::make_toplevel();
    top_ = top;
    window = std::make_shared<app::testing::BareMainWindow>(top, main_view);
    auto made = app::shell::browser_surface::make_native_browser(
        profiles_.path(),
        {.executor = runtime_.executor(), .clock = std::make_shared<core::SystemClock>(), .blocking = &pool_});
    must(made.has_value(), "the integration");
    native = std::move(*made);
  }
  ~SurfaceBench() {
    native.integration.reset();
    window.reset();
    gtk_widget_destroy(GTK_WIDGET(top_));
    g_main_context_release(nullptr);
  }
  SurfaceBench(const SurfaceBench&) = delete;
  SurfaceBench& operator=(const SurfaceBench&) = delete;

  // Runs `operation` on the runtime while this thread pumps the main loop.
  platform::BrowserResult run(boost::asio::awaitable<platform::BrowserResult> operation) {
    std::optional<platform::BrowserResult> answer =
        app::testing::run_pumping_main_loop(runtime_.executor(), std::move(operation), std::chrono::seconds(30));
    must(answer.has_value(), "the surface answered in time");
    return *answer;
  }

  std::shared_ptr<app::testing::BareMainWindow> window;
  platform::NativeBrowser native;

 private:
  BenchTempDir profiles_{"browser-profiles"};
  core::Runtime runtime_{core::Runtime::Options{.worker_threads = 2, .blocking_threads = 1}};
  core::BlockingPool pool_{1};
  GtkWindow* top_ = nullptr;
};

}  // namespace vz::bench
