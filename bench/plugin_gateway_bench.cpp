// One ping POST to a warm gateway session, from the accepted connection to
// the written answer, and reading a 2 MiB request body from a loopback
// connection, next to a plain read loop of the same bytes in the same
// 4,096-byte reads (what the reader adds to the kernel's copy).
//
// The ping's client writes its whole request before the server accepts, so
// the timed part holds only the server's own work and its system calls.

#include <benchmark/benchmark.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "plugins/gateway/session_test_support.hpp"
#include "tests/support/async_test.hpp"

namespace {

namespace asio = boost::asio;
namespace gateway = vz::plugins::gateway;
namespace loopback = vz::plugins::loopback;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string ping_request(std::uint16_t port) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer " + std::string(gateway::testing::kToken) +
         "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

asio::awaitable<Clock::duration> serve_one(tcp::acceptor& listener, std::shared_ptr<gateway::Session> session,
                                           const vz::core::Clock& clock) {
  tcp::socket connection = co_await listener.async_accept(asio::use_awaitable);
  const auto start = Clock::now();
  co_await gateway::testing::serve_connection(std::move(connection), session, listener.local_endpoint().port(), clock);
  co_return Clock::now() - start;
}

void GatewayPingPost(benchmark::State& state) {
  asio::io_context io;
  vz::core::SystemClock clock;
  auto authority = std::make_shared<gateway::testing::FakeAuthority>(clock);
  auto session =
      gateway::testing::test_session(io.get_executor(), clock, authority, std::make_shared<gateway::Control>());
  tcp::acceptor listener = *loopback::bind(io.get_executor());
  const tcp::endpoint address = listener.local_endpoint();
  const std::string request = ping_request(address.port());
  std::string answer;
  for (auto _ : state) {
    tcp::socket client(io);
    client.connect(address);
    asio::write(client, asio::buffer(request));
    const auto spent = vz::testing::run_to_completion(io, serve_one(listener, session, clock));
    state.SetIterationTime(std::chrono::duration<double>(spent).count());
    answer.clear();
    boost::system::error_code ended;
    asio::read(client, asio::dynamic_buffer(answer), ended);
    if (answer.find("\"result\":{}") == std::string::npos) state.SkipWithError("no ping answer");
  }
}
BENCHMARK(GatewayPingPost)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The endpoint's own work for one ping, without sockets.
void GatewaySessionHandlePing(benchmark::State& state) {
  asio::io_context io;
  vz::core::SystemClock clock;
  auto session =
      gateway::testing::test_session(io.get_executor(), clock, std::make_shared<gateway::testing::FakeAuthority>(clock),
                                     std::make_shared<gateway::Control>());
  for (auto _ : state) {
    auto answer = vz::testing::run_to_completion(
        io, gateway::Session::handle(session, gateway::testing::post_request(R"({"jsonrpc":"2.0","id":1,"method":"ping"})")));
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(GatewaySessionHandlePing)->Unit(benchmark::kMicrosecond);

constexpr std::size_t kBody = loopback::kMaxBodyBytes;

// What the client sends: a POST whose body is 2 MiB.
std::string large_post(std::uint16_t port) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Length: " +
         std::to_string(kBody) + "\r\n\r\n" + std::string(kBody, 'b');
}

asio::awaitable<std::size_t> read_request(tcp::acceptor& listener, const vz::core::Clock& clock) {
  tcp::socket connection = co_await listener.async_accept(asio::use_awaitable);
  auto request = co_await loopback::read(connection, listener.local_endpoint().port(), clock);
  co_return request ? request->body.size() : 0;
}

// The same bytes read with the same reads into one buffer, checking nothing.
asio::awaitable<std::size_t> read_plain(tcp::acceptor& listener, std::size_t total) {
  tcp::socket connection = co_await listener.async_accept(asio::use_awaitable);
  std::string buffer(total, '\0');
  std::size_t filled = 0;
  while (filled < total) {
    const std::size_t piece = std::min<std::size_t>(loopback::kChunkBytes, total - filled);
    filled += co_await connection.async_read_some(asio::buffer(buffer.data() + filled, piece), asio::use_awaitable);
  }
  co_return filled;
}

template <bool kPlain>
void LoopbackReadTwoMebibytes(benchmark::State& state) {
  asio::io_context io;
  vz::core::SystemClock clock;
  tcp::acceptor listener = *loopback::bind(io.get_executor());
  const tcp::endpoint address = listener.local_endpoint();
  const std::string wire = large_post(address.port());
  for (auto _ : state) {
    std::thread client([&] {
      asio::io_context client_io;
      tcp::socket socket(client_io);
      socket.connect(address);
      asio::write(socket, asio::buffer(wire));
    });
    const std::size_t read = kPlain ? vz::testing::run_to_completion(io, read_plain(listener, wire.size()))
                                    : vz::testing::run_to_completion(io, read_request(listener, clock));
    client.join();
    if (read == 0) state.SkipWithError("the request was refused");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(LoopbackReadTwoMebibytes<false>)->Name("LoopbackReadTwoMebibytes")->Unit(benchmark::kMicrosecond);
BENCHMARK(LoopbackReadTwoMebibytes<true>)->Name("PlainReadTwoMebibytes")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
