// The loopback sign-in listener: one valid callback on a bound, waiting
// listener, from the browser's connect to the last byte of the signed-in
// page (client and kernel time included), alone and with slow connections
// held open beside it (each has sent half a request line). The listener runs
// on a loop of its own thread; the bench thread plays the browser.

#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "account/browser_sign_in/auth_loopback.hpp"

namespace {

using namespace vz;
namespace asio = boost::asio;
using asio::ip::tcp;
using WaitResult = std::expected<void, account::SignInAttemptFailure>;

template <typename T>
asio::awaitable<void> fulfil(std::shared_ptr<std::promise<T>> promise, asio::awaitable<T> operation) {
  promise->set_value(co_await std::move(operation));
}

template <typename T>
std::future<T> start(asio::io_context& io, asio::awaitable<T> operation) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(io, fulfil(promise, std::move(operation)), asio::detached);
  return future;
}

class Listener {
 public:
  Listener() : runner_([this] { io_.run(); }) {}
  ~Listener() {
    guard_.reset();
    io_.stop();
    runner_.join();
  }

  // A fresh bound attempt, its wait started, and the browser's request.
  std::string bind_and_wait() {
    account::LoopbackSignInAttemptFactory factory;
    attempt_ = *start(io_, factory.bind()).get();
    waiting_ = start(
        io_, attempt_->wait_for_callback([](account::AuthorizationCode) -> asio::awaitable<bool> { co_return true; }));
    const std::string& uri = attempt_->redirect_uri().text();
    port_ = attempt_->redirect_uri().port();
    return "GET /callback?" + uri.substr(uri.find("corlith_nonce=")) +
           "&state=" + std::string(attempt_->state().reveal()) + "&desktopCode=" + std::string(64, 'a') +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  }
  tcp::socket connect() {
    tcp::socket socket(client_io_);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    return socket;
  }
  bool finish() { return waiting_.get().has_value(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread runner_;
  asio::io_context client_io_;
  std::shared_ptr<account::SignInAttempt> attempt_;
  std::future<WaitResult> waiting_;
  std::uint16_t port_ = 0;
};

void CallbackToWrittenPage(benchmark::State& state) {
  Listener listener;
  const auto slow_count = static_cast<std::size_t>(state.range(0));
  std::vector<tcp::socket> slow;
  for (auto _ : state) {
    state.PauseTiming();
    slow.clear();  // the last round's, closed outside the timing
    const std::string request = listener.bind_and_wait();
    for (std::size_t i = 0; i < slow_count; ++i) {
      slow.push_back(listener.connect());
      asio::write(slow.back(), asio::buffer(std::string_view("GET /callback?corl")));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(slow_count > 0 ? 5 : 0));
    state.ResumeTiming();
    tcp::socket browser = listener.connect();
    asio::write(browser, asio::buffer(request));
    std::string answer;
    boost::system::error_code error;
    asio::read(browser, asio::dynamic_buffer(answer), error);
    if (!listener.finish() || !answer.starts_with("HTTP/1.1 200 OK")) state.SkipWithError("callback not served");
    benchmark::DoNotOptimize(answer.data());
  }
}
// 15 slow connections: the sixteenth slot is the callback's own.
BENCHMARK(CallbackToWrittenPage)->Arg(0)->Arg(15)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
