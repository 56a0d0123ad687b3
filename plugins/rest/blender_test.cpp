// The Blender adapter against a fake add-on on a loopback port: replies in
// pieces, replies at the size bound, silence until the deadline.

#include "plugins/rest/blender.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "plugins/rest/rest_test_support.hpp"
#include "tests/support/error_of.hpp"

namespace vz::plugins::rest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::Json;

// An add-on that reads one request up to its NUL, then writes the scripted
// pieces (each flushed on its own) and closes, or holds the connection
// open without a word. Its own thread; one connection at a time.
class FakeAddOn {
 public:
  // What serve plays back for a connection. With silent set, the pieces are not sent.
  struct Script {
    std::vector<std::string> pieces;
    bool silent = false;
  };

  // Port 0 lets the system pick a free port, which port() reports. The acceptor already listens
  // when the thread starts, so a test may connect at once.
  FakeAddOn() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  // Wakes the accept with a connection of its own.
  ~FakeAddOn() {
    // Must be set before the wake-up connection. Otherwise serve would take that connection for a
    // request and wait for bytes that never come, and the join below would hang.
    stopping_ = true;
    asio::io_context io;
    tcp::socket waker(io);
    boost::system::error_code ignored;
    waker.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), ignored);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void script(Script next) {
    std::lock_guard lock(mutex_);
    script_ = std::move(next);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t connections() const { return connections_; }

 private:
  // Handles connections one after another: accept, read a request, record it, then play the script
  // that is current at that moment. It ends when accept fails or stopping_ is set.
  void serve() {
    while (!stopping_) {
      auto socket = std::make_shared<tcp::socket>(io_);
      boost::system::error_code error;
      acceptor_.accept(*socket, error);
      // Tested before the count, so the destructor's own connection does not show up in
      // connections().
      if (error || stopping_) return;
      ++connections_;
      asio::streambuf buffer;
      // The length returned includes the NUL, and the buffer may hold more than that, so the copy
      // below stops at got.
      const std::size_t got = asio::read_until(*socket, buffer, '\0', error);
      Script script;
      {
        // The request is recorded before any answer goes out, so a test whose call has returned
        // with a reply finds it in requests(). The script is copied so that the lock is not held
        // during the writes.
        std::lock_guard lock(mutex_);
        requests_.emplace_back(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + got);
        script = script_;
      }
      if (script.silent) {
        // Holding the pointer keeps the socket from closing at the end of this iteration, which
        // the adapter would see as the end of the connection.
        held_ = socket;  // open until the add-on goes
        continue;
      }
      for (const std::string& piece : script.pieces) {
        asio::write(*socket, asio::buffer(piece), error);
        // The pause makes it likely that the adapter reads the pieces separately instead of as one
        // block.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // This close is what gives a script without a NUL its end of connection.
      socket->close(error);
    }
  }

  // Declared before the acceptor and the held socket, which refer to it and so must be destroyed
  // first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::shared_ptr<tcp::socket> held_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  Script script_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The NUL is added as a counted string, because appending a "\0" literal would add nothing.
std::string framed(std::string_view json) { return std::string(json) + std::string(1, '\0'); }

class BlenderTest : public RestServiceTest {
 protected:
  // Goes through rest::call, so catalog lookup and schema validation run before the adapter, and
  // blocks until the result is there. The locals captured by reference outlive the coroutine for
  // that reason.
  std::expected<Json, PluginError> blender(std::string tool, Json arguments, std::uint16_t port) {
    const RestContext context{.http = *http_, .clock = clock_, .blender_port_for_tests = port};
    const Credential none{Credential::Local{}};
    auto wrapped = [&]() -> asio::awaitable<std::optional<std::expected<Json, PluginError>>> {
      co_return co_await rest::call(context, PluginId::Blender, std::move(tool), std::move(arguments), none);
    };
    return std::move(*testing::start_future(runtime_.executor(), wrapped()).get());
  }
  FakeAddOn addon_;
};

TEST_F(BlenderTest, SendsTheSceneScriptAndReadsAReplyInPieces) {
  // The first cut falls inside the word "success", and the bytes after the NUL are not valid JSON
  // or UTF-8, so the test passes only if pieces are joined and the tail is dropped.
  addon_.script({.pieces = {R"({"status":"succ)", R"(ess","result":{"objects":)", framed(R"([]}})") + "garbage\xff"}});
  auto scene = blender("get_scene_info", Json::object(), addon_.port());
  ASSERT_TRUE(scene.has_value()) << code(scene.error());
  EXPECT_EQ(scene->at("isError"), false);
  EXPECT_EQ(scene->at("structuredContent"), (Json{{"status", "success"}, {"result", {{"objects", Json::array()}}}}));
  const auto requests = addon_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0],
            framed(Json{{"code", std::string(kSceneInfoScript)}, {"strict_json", true}, {"type", "execute"}}.dump()));
}

TEST_F(BlenderTest, RepliesTable) {
  // The frame around the padding is 11 bytes: 8 for the opening up to the value's quote, 2 for the
  // closing quote and brace, 1 for the NUL.
  const std::string bound = framed(R"({"pad":")" + std::string(kBlenderReplyLimit - 11, 'p') + R"("})");
  ASSERT_EQ(bound.size(), kBlenderReplyLimit);
  const std::string over = framed(R"({"pad":")" + std::string(kBlenderReplyLimit - 10, 'p') + R"("})");
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    // Empty when the call is expected to succeed; is_error is compared only then.
    std::optional<PluginError> error;
    bool is_error = false;
  };
  const std::vector<Case> cases = {
      {"status error", {framed(R"({"status":"error","message":"no scene"})")}, std::nullopt, true},
      {"status Error is no error", {framed(R"({"status":"Error"})")}, std::nullopt, false},
      {"a status that is no text", {framed(R"({"status":["error"]})")}, std::nullopt, false},
      {"an array", {framed("[1,2]")}, std::nullopt, false},
      {"2 MiB in all with the NUL", {bound}, std::nullopt, false},
      {"one byte more", {over}, PluginError::InvalidResponse},
      {"no NUL before the end", {R"({"status":"success"})"}, PluginError::InvalidResponse},
      {"not JSON", {framed("{status")}, PluginError::InvalidResponse},
      {"two values", {framed("{} {}")}, PluginError::InvalidResponse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    addon_.script({.pieces = c.pieces});
    auto result = blender("get_scene_info", Json::object(), addon_.port());
    if (c.error) {
      EXPECT_EQ(testing::error_of(result), *c.error);
      continue;
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->at("isError"), c.is_error);
    // Only an object reply is repeated as structuredContent; the array case must come back without
    // it.
    EXPECT_EQ(result->contains("structuredContent"), c.pieces[0].starts_with("{"));
  }
}

TEST_F(BlenderTest, SendsTrimmedCodeAndRefusesBlankCodeWithoutConnecting) {
  addon_.script({.pieces = {framed(R"({"status":"success"})")}});
  ASSERT_TRUE(blender("execute_blender_code", Json{{"code", "\n\nprint(1)\n  \n"}}, addon_.port()).has_value());
  EXPECT_EQ(addon_.requests().back(), framed(R"j({"code":"print(1)","strict_json":false,"type":"execute"})j"));
  EXPECT_EQ(testing::error_of(blender("execute_blender_code", Json{{"code", "   \n\t"}}, addon_.port())),
            PluginError::InvalidRequest);
  // Still the one connection of the first call: the blank code was refused before a socket was
  // opened.
  EXPECT_EQ(addon_.connections(), 1u);
}

TEST_F(BlenderTest, NoAddOnIsUnreachable) {
  std::uint16_t closed = 0;
  {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The probe is closed at the end of this block, which leaves a port number that was just free
    // and has no listener.
    closed = probe.local_endpoint().port();
  }
  EXPECT_EQ(testing::error_of(blender("get_scene_info", Json::object(), closed)), PluginError::Unreachable);
}

TEST_F(BlenderTest, AnAddOnThatNeverAnswersIsUnreachableAfterSixtySeconds) {
  addon_.script({.pieces = {}, .silent = true});
  const RestContext context{.http = *http_, .clock = clock_, .blender_port_for_tests = addon_.port()};
  const Credential none{Credential::Local{}};
  auto calling = [&]() -> asio::awaitable<std::optional<std::expected<Json, PluginError>>> {
    co_return co_await rest::call(context, PluginId::Blender, "get_scene_info", Json::object(), none);
  };
  auto future = testing::start_future(runtime_.executor(), calling());
  // Waits up to about five seconds of real time for both the request and a pending wait on the
  // clock. Advancing the clock before the adapter has computed its deadline would move that
  // deadline along, and the steps below would not reach it.
  for (int i = 0; i < 5000 && (addon_.requests().empty() || clock_.pending_waits() == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(addon_.requests().size(), 1u);
  // Stops at 59,999 ms, where the call must still be running; the last millisecond below brings
  // the deadline.
  clock_.advance(kBlenderDeadline - std::chrono::milliseconds(1));
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(testing::error_of(std::move(*future.get())), PluginError::Unreachable);
}

}  // namespace
}  // namespace vz::plugins::rest
