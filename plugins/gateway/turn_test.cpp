// A gateway turn on a real loopback listener: its address and instructions,
// the sixteen connection slots, the end of the session by its idle bound or
// by dropping the turn, and the closing of opened plugins in plugin order.

#include "plugins/gateway/turn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "plugins/gateway/plugin_test_support.hpp"
#include "plugins/policy/policy.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/inherited_sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "libs/core/files/unique_fd.hpp"
#include "tests/support/other_user.hpp"

namespace vz::plugins::gateway {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::Json;
using vz::testing::pump_until;

std::uint16_t port_of(const std::string& url) {
  const std::size_t start = std::string_view("http://127.0.0.1:").size();
  return static_cast<std::uint16_t>(std::stoi(url.substr(start, url.find('/', start) - start)));
}

// Sends `text` (when any) and reads until the server closes; what came back.
asio::awaitable<std::string> exchange(std::uint16_t port, std::string text) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code error;
  co_await socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), port},
                                asio::redirect_error(asio::use_awaitable, error));
  // "refused" means that nothing listens, while an empty answer means that the connection was
  // accepted and closed without a reply. The tests rely on telling the two apart.
  if (error) co_return "refused";
  // With an empty text nothing is sent and the socket stays open, which is how a test occupies a
  // connection slot.
  if (!text.empty()) co_await asio::async_write(socket, asio::buffer(text), asio::redirect_error(asio::use_awaitable, error));
  std::string answer;
  // The read runs until the connection ends, so an error is its normal outcome and is not looked
  // at; only the bytes gathered count.
  co_await asio::async_read(socket, asio::dynamic_buffer(answer), asio::redirect_error(asio::use_awaitable, error));
  co_return answer;
}

// Writes the request by hand so that the test controls each byte. The length is that of the dumped
// body in bytes.
std::string post(std::uint16_t port, const core::SecretText& token, const Json& body) {
  const std::string text = body.dump();
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
         std::string(token.reveal()) + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text;
}

// Uses the tool's name as the request id too, and passes no arguments.
Json tool_call(std::string_view name) {
  return Json{{"jsonrpc", "2.0"}, {"id", std::string(name)}, {"method", "tools/call"},
              {"params", Json{{"name", name}}}};
}

class TurnTest : public ::testing::Test {
 protected:
  Turn start(std::initializer_list<PluginId> plugins = {}) {
    // The default access is neither read-only nor full. The callback keeps the control in
    // `registered_`, where a test can still look at it after the `Turn` is gone or when the start
    // has failed.
    auto started = Turn::start(sessions_, clock_,
                               TurnStart{.authority = authority_,
                                         .thread = core::Uuid::v4(),
                                         .connected = testing::connected_plugins(plugins),
                                         .access = {},
                                         .register_session = [this](const auto& control) { registered_ = control; }});
    EXPECT_TRUE(started.has_value());
    return std::move(*started);
  }
  // Runs one exchange to its end.
  std::string send(std::uint16_t port, std::string text) {
    std::optional<std::string> answer;
    asio::co_spawn(io_, exchange(port, std::move(text)), [&](std::exception_ptr, std::string got) { answer = got; });
    // The completion handler refers to the local `answer`, so the function has to pump until the
    // exchange is over before it returns.
    EXPECT_TRUE(pump_until(io_, [&] { return answer.has_value(); }));
    return answer.value_or("");
  }

  // The order of these members matters: `sessions_` takes its executor from `io_`, and being
  // declared later it is destroyed before both the clock and the context its tasks use.
  asio::io_context io_;
  // Time stands still until a test advances it, so limits pass only when a test says so.
  core::ManualClock clock_;
  core::TaskSet sessions_{io_.get_executor()};
  std::shared_ptr<testing::PluginAuthority> authority_ = std::make_shared<testing::PluginAuthority>();
  std::shared_ptr<Control> registered_;
};

TEST_F(TurnTest, TheInstructionsAreThePreambleAndOneBlockPerPluginInOrder) {
  const std::string alone = gateway_instructions({});
  EXPECT_TRUE(alone.starts_with("\nVelmora Agent tools and connected plugins\nFirst-party tools memory_add,"));
  // One newline opens the text and one ends each of its four lines.
  EXPECT_EQ(std::count(alone.begin(), alone.end(), '\n'), 5);
  // Linear is given first but GitHub is expected first: the order is the map's, not the caller's.
  const std::string both = gateway_instructions(testing::connected_plugins({PluginId::Linear, PluginId::GitHub}));
  const std::string github = "\nGitHub plugin: tool prefix github__.\n" + std::string(policy::briefing(PluginId::GitHub));
  const std::string linear = "\nLinear plugin: tool prefix linear__.\n" + std::string(policy::briefing(PluginId::Linear));
  EXPECT_EQ(both, alone + github + linear);

  Turn turn = start();
  EXPECT_EQ(turn.instructions(), alone);
  EXPECT_TRUE(turn.url().starts_with("http://127.0.0.1:") && turn.url().ends_with("/mcp")) << turn.url();
  EXPECT_EQ(turn.token().size(), 43u);
  // Both are the same object, so whoever was given the control at registration sees the cancel of
  // the `Turn`.
  EXPECT_EQ(registered_, turn.control());
}

TEST_F(TurnTest, ServesOneRequestPerConnectionAndClosesASeventeenthUnanswered) {
  Turn turn = start();
  const std::uint16_t port = port_of(turn.url());
  const std::string pong = send(port, post(port, turn.token(), Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}));
  EXPECT_TRUE(pong.starts_with("HTTP/1.1 200")) << pong;
  EXPECT_TRUE(pong.ends_with(R"({"id":1,"jsonrpc":"2.0","result":{}})")) << pong;

  // Sixteen connections that send nothing hold every slot.
  std::vector<std::optional<std::string>> slow(16);
  // Each handler keeps a reference into the vector, which is sized beforehand and never grows.
  for (auto& answer : slow) {
    asio::co_spawn(io_, exchange(port, ""), [&answer](std::exception_ptr, std::string got) { answer = got; });
  }
  // Sixteen connections waiting for a request and the accept loop's wait for the idle bound make
  // 17, which shows that every slot is taken.
  ASSERT_TRUE(pump_until(io_, [&] { return clock_.pending_waits() >= 17; }));
  // The request is well formed and carries the right token, so the empty answer can only come from
  // the lack of a slot.
  EXPECT_EQ(send(port, post(port, turn.token(), Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}})), "");
  // Dropping the turn ends the session: the slow ones are closed unanswered
  // and nothing listens any more.
  { Turn gone = std::move(turn); }
  // The inner `Turn` took the control over and cancelled it at its closing brace; the moved-from
  // `turn` has nothing left to cancel when the test ends.
  ASSERT_TRUE(pump_until(io_, [&] { return std::ranges::all_of(slow, [](const auto& a) { return a.has_value(); }); }));
  for (const auto& answer : slow) EXPECT_EQ(*answer, "");
  EXPECT_TRUE(registered_->is_cancelled());
  // The listener closes at the very end of the server task, so the port is tried again until it
  // refuses.
  ASSERT_TRUE(pump_until(io_, [&] { return send(port, "") == "refused"; }));
}

// An agent's gateway listener and the connection it serves reach no
// program started meanwhile (the browser pane's web process among them).
TEST_F(TurnTest, AChildStartedWhileAConnectionIsServedHoldsNeitherItNorTheListener) {
  Turn turn = start();
  const std::uint16_t port = port_of(turn.url());
  std::optional<std::string> answer;
  asio::co_spawn(io_, exchange(port, ""), [&answer](std::exception_ptr, std::string got) { answer = got; });
  // The idle bound's wait and the connection's wait for its head.
  ASSERT_TRUE(pump_until(io_, [&] { return clock_.pending_waits() >= 2; }));
  // Looked up only after the wait above, since before it the connection might not have been
  // accepted yet.
  const vz::testing::SocketInodes served = vz::testing::tcp_sockets_on_port(port);
  EXPECT_EQ(served.size(), 2u) << "the listener and the connection it accepted";
  EXPECT_THAT(vz::testing::inherited_among(served), ::testing::IsEmpty());
  { Turn gone = std::move(turn); }
  ASSERT_TRUE(pump_until(io_, [&] { return answer.has_value(); }));
}

TEST_F(TurnTest, IdleConnectionsOfAnotherLocalUserHoldNoSlot) {
  Turn turn = start();
  const std::uint16_t port = port_of(turn.url());
  std::vector<core::UniqueFd> others;
  // Twenty connections against 16 slots: if they counted, none would be left for the ping below.
  for (std::size_t i = 0; i < kConnectionSlots + 4; ++i) {
    core::UniqueFd fd(vz::testing::connect_as_unprivileged(port));
    if (!fd) GTEST_SKIP() << "another account can be taken only as root";
    others.push_back(std::move(fd));
  }
  // The clock stands still: only a free slot lets this one through.
  const std::string pong = send(port, post(port, turn.token(), Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}));
  EXPECT_TRUE(pong.starts_with("HTTP/1.1 200")) << pong;
  for (const core::UniqueFd& fd : others) {
    char byte = 0;
    // Zero is an orderly close by the server; an unanswered connection that was still open would
    // not give it.
    EXPECT_EQ(::recv(fd.get(), &byte, 1, 0), 0);  // closed unanswered
  }
}

TEST_F(TurnTest, EndsByItselfAfterNineHundredIdleSeconds) {
  Turn turn = start();
  const std::uint16_t port = port_of(turn.url());
  // Lets the server task reach its sleep on the manual clock before time moves.
  io_.poll();
  // One second short of the bound, the session must still be alive.
  clock_.advance(kIdleLimit - std::chrono::seconds(1));
  io_.poll();
  EXPECT_FALSE(turn.control()->is_cancelled());
  // Now the clock equals the bound exactly, which already counts as expired.
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(pump_until(io_, [&] { return turn.control()->is_cancelled(); }));
  ASSERT_TRUE(pump_until(io_, [&] { return send(port, "") == "refused"; }));
}

TEST_F(TurnTest, TheEndClosesOpenedPluginsInOrderEachWithinTwoSeconds) {
  // Each plugin offers all three tools, so each call below finds its own whichever plugin it
  // names.
  for (PluginId plugin : {PluginId::GitHub, PluginId::Linear, PluginId::Blender}) {
    authority_->tools[plugin] = {testing::plugin_tool("get_scene_info"), testing::plugin_tool("get_me"),
                                 testing::plugin_tool("list_issues")};
  }
  // Linear's close will not finish by itself, so only the limit can get past it.
  authority_->upstream(PluginId::Linear).hang_close_on = &clock_;
  // Slack is connected but never called, hence never opened, and must not show up among the
  // closed.
  Turn turn = start({PluginId::GitHub, PluginId::Linear, PluginId::Blender, PluginId::Slack});
  const std::uint16_t port = port_of(turn.url());
  // Called in the reverse of the expected closing order, so that order cannot come from the order
  // of use.
  for (const char* name : {"blender__get_scene_info", "linear__list_issues", "github__get_me"}) {
    const std::string answer = send(port, post(port, turn.token(), tool_call(name)));
    EXPECT_NE(answer.find(R"("isError":false)"), std::string::npos) << answer;
  }
  { Turn gone = std::move(turn); }
  ASSERT_TRUE(pump_until(io_, [&] { return authority_->log->closed().size() == 1; }));
  // Blender is missing although nothing of its own blocks it: closes run one after another, and
  // Linear's is still pending.
  EXPECT_EQ(authority_->log->closed(), std::vector<std::string>{"github"});
  // Linear's close hangs, under its own two-second limit.
  ASSERT_TRUE(pump_until(io_, [&] { return clock_.pending_waits() >= 2; }));
  // At 1999 milliseconds the limit has not passed and Blender still waits its turn.
  clock_.advance(kCloseLimit - std::chrono::milliseconds(1));
  io_.poll();
  EXPECT_EQ(authority_->log->closed().size(), 1u);
  clock_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(pump_until(io_, [&] { return authority_->log->closed().size() == 2; }));
  // Linear never reaches the log, because its close was given up rather than finished, and
  // Blender's follows all the same.
  EXPECT_EQ(authority_->log->closed(), (std::vector<std::string>{"github", "blender"}));
}

// The owner's quit stops its set of sessions: the accepting ends at once,
// and the stop is over only once the plugins the session opened are closed.
TEST_F(TurnTest, AStopOfTheSessionsStillClosesTheOpenedPluginsBeforeItEnds) {
  for (PluginId plugin : {PluginId::GitHub, PluginId::Linear}) {
    authority_->tools[plugin] = {testing::plugin_tool("get_me"), testing::plugin_tool("list_issues")};
  }
  Turn turn = start({PluginId::GitHub, PluginId::Linear});
  const std::uint16_t port = port_of(turn.url());
  // Linear is opened first, yet GitHub has to be closed first.
  for (const char* name : {"linear__list_issues", "github__get_me"}) {
    const std::string answer = send(port, post(port, turn.token(), tool_call(name)));
    EXPECT_NE(answer.find(R"("isError":false)"), std::string::npos) << answer;
  }
  bool stopped = false;
  // `turn` is still alive here, so the session is ended by the set and not by a dropped `Turn`.
  asio::co_spawn(io_, sessions_.stop(), [&](std::exception_ptr) { stopped = true; });
  ASSERT_TRUE(pump_until(io_, [&] { return stopped; }));
  EXPECT_EQ(authority_->log->closed(), (std::vector<std::string>{"github", "linear"}));
  EXPECT_EQ(sessions_.running(), 0u);
  EXPECT_EQ(send(port, ""), "refused");

  // Once stopped, the sessions take no new session: the start fails and the
  // registered control is ended.
  auto refused = Turn::start(sessions_, clock_,
                             TurnStart{.authority = authority_,
                                       .thread = core::Uuid::v4(),
                                       .connected = {},
                                       .access = {},
                                       .register_session = [this](const auto& control) { registered_ = control; }});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), PluginError::Cancelled);
  // The callback has replaced the first session's control with that of the refused start, so this
  // checks the new one.
  EXPECT_TRUE(registered_->is_cancelled());
}

}  // namespace
}  // namespace vz::plugins::gateway
