// The live voice relay over loopback: one socket's task relaying 1,000
// text frames of 4 KiB each way per iteration (the outgoing queue to the
// service, the service's echo to the front end's channel, written as the
// shell writes it), and one frame's round trip alone, whose median bounds
// what the relay adds to a frame. The service is a plain WebSocket echo on
// its own thread that selects "tavren-live"; wall time, since the work
// runs on the runtime's threads.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/bench_wait.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/json.hpp"
#include "platform/desktop/front_end_channels.hpp"
#include "voice/live/voice_live_connection.hpp"
#include "voice/live/voice_live_sockets.hpp"

namespace {

using namespace vz;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::size_t kFrameBytes = 4096;
constexpr std::size_t kFramesEachWay = 1000;

// Serves one connection until a handshake, read or write error. Errors arrive through ec, not as
// exceptions, so a client that hangs up simply ends the loop and the socket closes with the
// coroutine.
boost::asio::awaitable<void> echo(tcp::socket socket) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  // Set before async_accept because the decorator edits the handshake answer; later it would have
  // no response left to change.
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& answer) {
    answer.set(boost::beast::http::field::sec_websocket_protocol, "tavren-live");
  }));
  boost::system::error_code ec;
  co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  boost::beast::flat_buffer buffer;
  while (!ec) {
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    ws.text(true);
    co_await ws.async_write(buffer.data(), asio::redirect_error(asio::use_awaitable, ec));
    // async_read appends to the buffer, so what was echoed must be dropped first. Without this the
    // second 4,096-byte frame would come back as 8,192 bytes, the first one included.
    buffer.consume(buffer.size());
  }
}

// Each connection gets its own coroutine, so a long-lived echo never holds up the next accept. The
// shared pointer taken by value keeps the acceptor alive as long as this loop's frame exists.
boost::asio::awaitable<void> accept_all(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), echo(std::move(socket)), [](std::exception_ptr) {});
  }
}

class EchoService {
 public:
  EchoService() {
    acceptor_->open(tcp::v4());
    // Port 0 lets the system pick a free port, which port() reads back. Since listen() has run
    // before the constructor returns, a client may connect at once.
    acceptor_->bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_->listen();
    asio::co_spawn(io_, accept_all(acceptor_), [](std::exception_ptr) {});
    // Started after the accept loop is spawned: run() returns as soon as it finds no work, and the
    // pending accept is what keeps it going.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoService() {
    // The accept loop never runs out by itself, so the context is stopped first; joining alone
    // would block. The join must come before the members go, as the thread still uses io_.
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_->local_endpoint().port(); }

 private:
  asio::io_context io_;
  std::shared_ptr<tcp::acceptor> acceptor_ = std::make_shared<tcp::acceptor>(io_);
  std::thread thread_;
};

// The front end's channel: each event written out, then counted.
class CountingChannel final : public platform::FrontEndChannel {
 public:
  bool send(const core::Json& message) override {
    // Encoded before the lock is taken, so the cost counts towards the measured time but a waiter
    // is not held up by it.
    const std::string written = core::write_json(message);
    std::lock_guard lock(mutex_);
    bytes_ += written.size();
    ++count_;
    heard_.notify_all();
    return true;
  }
  // The count is cumulative and never reset, so callers pass an absolute target: an earlier
  // count() plus the events they expect.
  void wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    heard_.wait(lock, [&] { return count_ >= count; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable heard_;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

// One open socket through the registry and its task.
struct OpenSocket {
  // Declared first and so destroyed last: the destructor's stop() and the members below still have
  // its threads to run on.
  core::Runtime runtime{{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<const core::Clock> clock = std::make_shared<core::SystemClock>();
  EchoService service;
  std::shared_ptr<voice::VoiceLiveSockets> sockets =
      std::make_shared<voice::VoiceLiveSockets>(runtime.executor(), clock);
  std::shared_ptr<CountingChannel> events = std::make_shared<CountingChannel>();
  voice::LiveSender sender;

  OpenSocket() {
    hosted::VoiceLiveUpgradeRequest request{
        .url = "ws://127.0.0.1:" + std::to_string(service.port()) + "/voice/live/ws", .headers = {}};
    // Offers two subprotocols; the echo service selects the first. The second carries a filler
    // ticket of 43 letters.
    request.headers.push_back(
        {"sec-websocket-protocol", core::SecretText("tavren-live, tavren-live-ticket." + std::string(43, 'a')), true});
    auto opened = bench::wait_for(
        runtime,
        voice::open_live_connection(std::move(request), "", clock, clock->now_monotonic() + std::chrono::seconds(15)));
    if (!opened) throw std::runtime_error("the echo service refused the socket");
    voice::LiveQueueEnds queue = voice::LiveQueueEnds::make();
    voice::LiveCloseCell cell = voice::LiveCloseCell::make();
    auto permit = sockets->try_permit();
    // The queue and the close cell are each split here: the registry gets the sending ends, the
    // socket's task the receiving ones through start(). The queue's sender is also kept, so the
    // benchmark can feed frames directly.
    auto id = sockets->insert(queue.sender, std::move(cell.sender), sockets->generation());
    if (!permit || !id) throw std::runtime_error("the registry refused the socket");
    sender = queue.sender;
    sockets->start({.connection = std::move(*opened),
                    .outgoing = std::move(queue.receiver),
                    .close = std::move(cell.observer),
                    .events = events,
                    .permit = std::move(*permit),
                    .id = *id});
  }
  ~OpenSocket() { bench::wait_for(runtime, stopped(sockets)); }

  static boost::asio::awaitable<int> stopped(std::shared_ptr<voice::VoiceLiveSockets> sockets) {
    co_await sockets->stop();
    co_return 0;
  }
  // Awaits each put before the next, so frames enter the queue in order. Finishing means every
  // frame was queued, not that it was echoed. The arguments are taken by value because the
  // coroutine works from its own frame.
  static boost::asio::awaitable<int> put_all(voice::LiveSender sender, std::shared_ptr<const core::Clock> clock,
                                             std::size_t count) {
    const std::string frame(kFrameBytes, 'v');
    for (std::size_t i = 0; i < count; ++i) {
      auto putting = sender.put(frame, clock, std::chrono::seconds(2));
      const voice::LiveSender::Put put = co_await std::move(putting);
      if (put != voice::LiveSender::Put::Queued) throw std::runtime_error("a frame was not queued");
    }
    co_return 0;
  }
};

void VoiceLiveRelay1000FramesOf4KiBEachWay(benchmark::State& state) {
  OpenSocket socket;
  for (auto _ : state) {
    // Read before the first put, because echoes arrive while frames are still being queued. With
    // 1,000 events already heard the wait ends at 2,000; a count read after the puts would include
    // some of this round's echoes and set a target that is never reached.
    const std::size_t heard = socket.events->count();
    bench::wait_for(socket.runtime, OpenSocket::put_all(socket.sender, socket.clock, kFramesEachWay));
    socket.events->wait_for(heard + kFramesEachWay);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFramesEachWay));
  // The inverted rate is elapsed seconds per frame: iterations of 50 ms give 0.05 / 1,000 =
  // 0.00005, or 50 microseconds.
  state.counters["per_frame_us"] = benchmark::Counter(static_cast<double>(state.iterations() * kFramesEachWay),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(VoiceLiveRelay1000FramesOf4KiBEachWay)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);

void VoiceLiveRelayOneFrameRoundTrip(benchmark::State& state) {
  OpenSocket socket;
  for (auto _ : state) {
    const std::size_t heard = socket.events->count();
    bench::wait_for(socket.runtime, OpenSocket::put_all(socket.sender, socket.clock, 1));
    // The put returns once the frame is queued, so this wait is what makes the timing cover the
    // whole round trip.
    socket.events->wait_for(heard + 1);
  }
}
BENCHMARK(VoiceLiveRelayOneFrameRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
