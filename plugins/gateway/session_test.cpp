/*
 * Drives `Session::handle` in-process on an `io_context` that the tests run by hand, with a manual
 * clock and a fake authority, so that waiting, cancelling and expiring happen only when a test
 * makes them. `send` runs a request through to its answer, while `start` leaves one suspended and
 * lets the test change the clock, the control or the authority before polling again. The requests
 * of one test share a session, so used ids, running calls and the call total carry over and the
 * order of requests matters. Answers are mostly compared as exact text, which fixes status, key
 * order and message together.
 */
#include "plugins/gateway/session.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "plugins/gateway/gateway_protocol.hpp"
#include "plugins/gateway/session_test_support.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"

namespace vz::plugins::gateway {
namespace {

namespace asio = boost::asio;
using core::Json;
using testing::FakeAuthority;
using testing::post_request;
using vz::testing::error_of;
using vz::testing::run_to_completion;

// Carries neither an id nor a `jsonrpc` member: the 403 it comes with refuses the HTTP request as
// a whole, not one RPC.
constexpr std::string_view kUnavailable = R"({"error":"Plugin session unavailable"})";

// `id` is pasted in as raw JSON, so a number is passed as "4" and a string id with its quotes, as
// "\"c\"". The keys stand in sorted order because the answers are compared byte for byte.
std::string blocked(std::string_view id) {
  return R"({"error":{"code":-32000,"message":"This action is blocked by the plugin's permission policy."},"id":)" +
         std::string(id) + R"(,"jsonrpc":"2.0"})";
}
// Has the same -32000 code as `blocked`, so only the message tells the two kinds of refusal apart.
// The message goes in unescaped.
std::string failed(std::string_view id, PluginError error) {
  return R"({"error":{"code":-32000,"message":")" + std::string(message(error)) + R"("},"id":)" + std::string(id) +
         R"(,"jsonrpc":"2.0"})";
}

// Every test gets its own fixture, and with it a session that has seen no ids and no calls.
class SessionTest : public ::testing::Test {
 protected:
  // Works on the shared `io_`, so requests left waiting by `start` may move on during this call
  // too.
  Answer send(loopback::Request request) {
    return run_to_completion(io_, Session::handle(session_, std::move(request)));
  }
  Answer send(std::string_view body) { return send(post_request(body)); }
  // An answer holding an error instead of a result gives null here.
  Json result_of(const Answer& answer) {
    EXPECT_EQ(answer.status, 200);
    return Json::parse(answer.body).value("result", Json());
  }

  // Starts a request that is expected to wait; its answer lands in `out`.
  void start(std::string body, std::optional<Answer>& out) {
    // `out` is written by reference when the request ends, so it has to outlive the request. The
    // exception is dropped: a handler that throws would leave a default `Answer` in `out`.
    asio::co_spawn(io_, Session::handle(session_, post_request(body)),
                   [&out](std::exception_ptr, Answer answer) { out = std::move(answer); });
    // Runs what is ready without blocking, which takes the request as far as its first real wait
    // and then returns to the test.
    io_.poll();
  }
  // `id` is raw JSON again, so 7 and "7" in quotes make two different ids. The params hold no
  // `arguments`.
  std::string call(std::string_view id, std::string_view tool) {
    return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"tools/call","params":{"name":")" +
           std::string(tool) + R"("}})";
  }

  asio::io_context io_;
  core::ManualClock clock_;
  // Keeps a reference to `clock_`, which is therefore declared above it.
  std::shared_ptr<FakeAuthority> authority_ = std::make_shared<FakeAuthority>(clock_);
  std::shared_ptr<Control> control_ = std::make_shared<Control>();
  // Built from the four members above, so it must stay last: members are initialized in the order
  // they are declared.
  std::shared_ptr<Session> session_ = testing::test_session(io_.get_executor(), clock_, authority_, control_);
};

// The endpoint's answer table, row by row: transport checks, the bearer
// check and the JSON-RPC envelope.
TEST_F(SessionTest, AnswersEachRequestAsTheTableSays) {
  // Several rows send this same id and still get 200, so a ping does not use up its id as a tool
  // call does.
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto with = [&](auto change) {
    loopback::Request request = post_request(ping);
    change(request);
    return request;
  };
  auto header = [&](std::string name, std::string value) {
    // Replaces the value, since `post_request` has already set these headers and a plain insert
    // would leave the old one in place.
    return with([=](loopback::Request& r) { r.headers.insert_or_assign(name, core::SecretText(value)); });
  };
  const std::string token(testing::kToken);
  struct Case {
    std::string name;
    loopback::Request request;
    Answer answer;
  };
  Case cases[] = {
      {"ping", post_request(ping), {200, R"({"id":1,"jsonrpc":"2.0","result":{}})"}},
      {"trailing slash",
       with([](loopback::Request& r) { r.path = core::SecretText(std::string_view("/mcp/")); }),
       {404, ""}},
      {"query", with([](loopback::Request& r) { r.path = core::SecretText(std::string_view("/mcp?x")); }), {404, ""}},
      {"get", with([](loopback::Request& r) { r.method = "GET"; }), {404, ""}},
      {"wrong path and token",
       with([](loopback::Request& r) {
         // Both the path and the authorization are wrong here, and the 404 shows that the path is
         // checked first.
         r.path = core::SecretText(std::string_view("/"));
         r.headers.erase("authorization");
       }),
       {404, ""}},
      {"no authorization",
       with([](loopback::Request& r) { r.headers.erase("authorization"); }),
       {403, std::string(kUnavailable)}},
      {"lower-case scheme", header("authorization", "bearer " + token), {403, std::string(kUnavailable)}},
      {"two spaces", header("authorization", "Bearer  " + token), {403, std::string(kUnavailable)}},
      {"short value", header("authorization", "Bearer"), {403, std::string(kUnavailable)}},
      {"wrong token", header("authorization", "Bearer " + token + "x"), {403, std::string(kUnavailable)}},
      {"other scheme", header("authorization", "Basic " + token), {403, std::string(kUnavailable)}},
      {"charset",
       header("content-type", "application/json;charset=utf-8"),
       {200, R"({"id":1,"jsonrpc":"2.0","result":{}})"}},
      {"space before ;", header("content-type", "application/json ;charset=utf-8"), {400, ""}},
      {"capitals", header("content-type", "Application/JSON"), {400, ""}},
      {"no content type", with([](loopback::Request& r) { r.headers.erase("content-type"); }), {400, ""}},
  };
  // The request is moved out of the row, which is why the table is not const.
  for (Case& c : cases) EXPECT_EQ(send(std::move(c.request)), c.answer) << c.name;
}

// The rows fall into three groups. A body that is no usable request gets 400 and no text, a
// notification without an id gets 202 even if it names nothing that runs, and a sound envelope
// with a method or params that are refused gets 200 with an RPC error. The id decides between the
// last two: `notifications/initialized` gives 202 without one and is blocked with id 4.
TEST_F(SessionTest, ChecksTheJsonRpcEnvelope) {
  // The longest id accepted. A later row adds one more character, making 129, and gets 400.
  const std::string long_id(128, 'i');
  struct Case {
    std::string body;
    Answer answer;
  };
  const Case cases[] = {
      {"not json", {400, ""}},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", {400, ""}},
      {" \n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n ", {200, R"({"id":1,"jsonrpc":"2.0","result":{}})"}},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", {400, ""}},
      {R"({"jsonrpc":"2.1","id":1,"method":"ping"})", {400, ""}},
      {R"({"id":1,"method":"ping"})", {400, ""}},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", {400, ""}},
      {R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})", {400, ""}},
      {R"({"jsonrpc":"2.0","id":-3,"method":"ping"})", {200, R"({"id":-3,"jsonrpc":"2.0","result":{}})"}},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", {400, ""}},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", {400, ""}},
      {R"({"jsonrpc":"2.0","id":"","method":"ping"})", {400, ""}},
      {R"({"jsonrpc":"2.0","id":")" + long_id + R"(","method":"ping"})",
       {200, R"({"id":")" + long_id + R"(","jsonrpc":"2.0","result":{}})"}},
      {R"({"jsonrpc":"2.0","id":")" + long_id + R"(i","method":"ping"})", {400, ""}},
      {R"({"jsonrpc":"2.0","id":"a\tb","method":"ping"})", {400, ""}},
      {R"({"jsonrpc":"2.0","id":"a\u0085b","method":"ping"})", {400, ""}},
      {R"({"jsonrpc":"2.0","method":"ping"})", {400, ""}},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", {400, ""}},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {202, ""}},
      {R"({"jsonrpc":"2.0","id":4,"method":"notifications/initialized"})", {200, blocked("4")}},
      {R"({"jsonrpc":"2.0","id":"c","method":"notifications/cancelled","params":{"requestId":1}})",
       {200, blocked("\"c\"")}},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})", {202, ""}},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", {202, ""}},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1.5}})", {202, ""}},
      {R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})", {200, blocked("2")}},
      {R"({"jsonrpc":"2.0","id":2})", {200, blocked("2")}},
      {R"({"jsonrpc":"2.0","id":2,"method":7})", {200, blocked("2")}},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"x"}})",
       {200, failed("2", PluginError::InvalidRequest)}},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":[]})",
       {200, failed("2", PluginError::InvalidRequest)}},
  };
  for (const Case& c : cases) EXPECT_EQ(send(c.body), c.answer) << c.body;
}

// The client asks for 2024-11-05 and is answered with 2025-06-18 instead of an error or an echo of
// its own version.
TEST_F(SessionTest, InitializeNamesItsOwnProtocolVersionWhateverTheClientAsks) {
  const Json result = result_of(send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{}}})"));
  EXPECT_EQ(core::write_sorted_json(result),
            R"({"capabilities":{"tools":{}},"instructions":"Connected account tools. Native permissions remain )"
            R"(authoritative.","protocolVersion":"2025-06-18","serverInfo":{"name":"Velmora Plugins","version":")" +
                std::string(server_version()) + R"("}})");
  // The expected text above is itself built with `server_version()`, so this separate check ties
  // the version to the build's value.
  EXPECT_EQ(server_version(), VZ_EXPECTED_APP_VERSION);
}

TEST_F(SessionTest, ListsTheGatewayToolsThenTheAgentToolsWithoutPaging) {
  // Missing, empty, null and `_meta`-only params all mean the same plain listing, whereas the
  // envelope test has an array or a cursor refused as InvalidRequest. Id 3 is sent each time, so a
  // listing does not use up its id either.
  for (std::string_view params :
       {"", R"(,"params":{})", R"(,"params":{"_meta":{"progressToken":1}})", R"(,"params":null)"}) {
    const Json result = result_of(send(R"({"jsonrpc":"2.0","id":3,"method":"tools/list")" + std::string(params) + "}"));
    ASSERT_EQ(result["tools"].size(), 3u) << params;
    EXPECT_EQ(result["tools"][0]["name"], "plugin_search_tools");
    EXPECT_EQ(result["tools"][1]["name"], "plugin_call_tool");
    EXPECT_EQ(core::write_sorted_json(result["tools"][2]),
              R"({"description":"Search the Agent's memory.","inputSchema":{"properties":{"query":{"type":"string"}},)"
              R"("type":"object"},"name":"memory_search"})");
    EXPECT_FALSE(result.contains("nextCursor"));
  }
}

// The number 7 and the string "7" run side by side as separate calls, and the cancellation names
// only the number.
TEST_F(SessionTest, ARunningCallIsCancelledByItsIdAndOnlyByItsId) {
  std::optional<Answer> number, text;
  start(call("7", testing::kWaitTool), number);
  start(call("\"7\"", testing::kWaitTool), text);
  // Both calls have reached the authority and wait on `release`, so the cancellation below meets
  // running calls.
  ASSERT_EQ(authority_->calls_started, 2);
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})"),
            (Answer{202, ""}));
  // The 202 only acknowledges the notification; polling gives the cancelled call its turn to
  // finish.
  io_.poll();
  ASSERT_TRUE(number.has_value());
  EXPECT_EQ(number->body, failed("7", PluginError::Cancelled));
  EXPECT_FALSE(text.has_value());
  EXPECT_EQ(authority_->calls_ended, 1);  // abandoned where it stood
  // Cancelling `release` is how the wait tool is told to answer. It is a control of its own, apart
  // from the session's, so the remaining call ends with a normal result.
  authority_->release->cancel();
  io_.poll();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(Json::parse(text->body)["result"]["structuredContent"]["tool"], "wait");
}

// Four calls may run at once. The fifth is refused although the echo tool would not wait, so the
// limit is applied before the tool is run.
TEST_F(SessionTest, AFifthConcurrentCallIsRefusedAtOnceAndIdsAreNeverReused) {
  std::array<std::optional<Answer>, 4> running;
  for (int i = 0; i < 4; ++i) start(call(std::to_string(i), testing::kWaitTool), running[i]);
  EXPECT_EQ(send(call("4", testing::kEchoTool)).body, blocked("4"));
  authority_->release->cancel();
  io_.poll();
  for (const auto& answer : running) ASSERT_TRUE(answer.has_value());
  // The slots are free again, but an id is used once per session.
  EXPECT_EQ(send(call("0", testing::kEchoTool)).body, blocked("0"));
  // Id 4 was refused earlier for want of a slot and works now, so a call turned away that way does
  // not use up its id.
  EXPECT_EQ(Json::parse(send(call("4", testing::kEchoTool)).body)["result"]["isError"], false);
}

// The calls run one after another, ids 0 to 199, so the limit of four at once plays no part and
// only the session's total is tested.
TEST_F(SessionTest, TheTwoHundredAndFirstCallOfASessionIsRefused) {
  for (int i = 0; i < 200; ++i) {
    const Answer answer = send(call(std::to_string(i), testing::kEchoTool));
    ASSERT_EQ(Json::parse(answer.body)["result"]["structuredContent"]["tool"], "echo") << i;
  }
  EXPECT_EQ(send(call("200", testing::kEchoTool)).body, blocked("200"));
  // A string id never seen before is refused as well, which shows that the total is the reason and
  // not a reused id.
  EXPECT_EQ(send(call("\"fresh\"", testing::kEchoTool)).body, blocked("\"fresh\""));
}

TEST_F(SessionTest, ACancelledControlRefusesEveryRequestAndEndsRunningCalls) {
  std::optional<Answer> running;
  start(call("1", testing::kWaitTool), running);
  // This is the session's own control, not the authority's `release`: it ends the running call
  // with Cancelled and shuts the session to later requests.
  control_->cancel();
  io_.poll();
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->body, failed("1", PluginError::Cancelled));
  // Refused with a 403 for the whole request, where the call that was already running still got an
  // RPC error under its own id.
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"), (Answer{403, std::string(kUnavailable)}));
  EXPECT_EQ(error_of(run_to_completion(io_, session_->live())), PluginError::Cancelled);
}

// Three ways for a call to fail once it has been let in, each with its own error: too slow, too
// large, and failed by the authority.
TEST_F(SessionTest, ACallRunningPastItsLimitIsCancelledAndAnOversizedAnswerIsRefused) {
  std::optional<Answer> stalled;
  start(call("1", testing::kStallTool), stalled);
  // One second short of the limit the call must still be waiting; the second added below reaches
  // the limit exactly and ends it. The stall tool itself would wait 24 hours on this clock. Each
  // advance is followed by a poll so that the woken coroutines run.
  clock_.advance(kCallLimit - std::chrono::seconds(1));
  io_.poll();
  EXPECT_FALSE(stalled.has_value());
  clock_.advance(std::chrono::seconds(1));
  io_.poll();
  ASSERT_TRUE(stalled.has_value());
  EXPECT_EQ(stalled->body, failed("1", PluginError::Cancelled));
  // The tool answers with 2,100,000 characters, just over 2 MiB (2,097,152 bytes).
  EXPECT_EQ(send(call("2", testing::kHugeTool)).body, failed("2", PluginError::InvalidResponse));
  EXPECT_EQ(send(call("3", testing::kFailTool)).body, failed("3", PluginError::Unreachable));
}

TEST_F(SessionTest, CallParamsHoldOnlyNameArgumentsAndMeta) {
  // Stops right after the id key, so each line below supplies the id and whatever follows it.
  const std::string prefix = R"({"jsonrpc":"2.0","method":"tools/call","id":)";
  EXPECT_EQ(send(prefix + R"(1,"params":{"name":"echo","extra":1}})").body, failed("1", PluginError::InvalidRequest));
  EXPECT_EQ(send(prefix + R"(2,"params":{"arguments":{}}})").body, failed("2", PluginError::InvalidRequest));
  EXPECT_EQ(send(prefix + R"(3})").body, failed("3", PluginError::InvalidRequest));
  // The params are well formed but name a tool that is not in the list, so the answer is the
  // policy refusal and not InvalidRequest.
  EXPECT_EQ(send(prefix + R"(4,"params":{"name":"github__get_me"}})").body, blocked("4"));
  const Json echoed =
      Json::parse(send(prefix + R"(5,"params":{"name":"echo","arguments":{"b":1,"a":2},"_meta":{}}})").body);
  // The arguments were sent with `b` first and come back sorted, and `_meta` does not show up
  // among them.
  EXPECT_EQ(echoed["result"]["content"][0]["text"], R"({"arguments":{"a":2,"b":1},"tool":"echo"})");
}

TEST_F(SessionTest, AnIdleSessionExpiresWhileOneInUseServesOn) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Pings at minutes 0, 10 and so on to 60, with ten more minutes added after the last, so the
  // loop leaves the clock at minute 70 with the last use at 60.
  for (int minute = 0; minute <= 60; minute += 10) {
    EXPECT_EQ(send(ping).status, 200) << minute;
    clock_.advance(std::chrono::minutes(10));
  }
  // Those ten minutes are taken off, which puts the next ping `kIdleLimit` less one second after
  // the last one, and that ping starts the idle time afresh.
  clock_.advance(kIdleLimit - std::chrono::minutes(10) - std::chrono::seconds(1));
  EXPECT_EQ(send(ping).status, 200);
  // Exactly `kIdleLimit` without use already counts as expired.
  clock_.advance(kIdleLimit);
  EXPECT_EQ(send(ping), (Answer{403, std::string(kUnavailable)}));
  // A refused request does not bring it back.
  EXPECT_EQ(send(ping).status, 403);
}

TEST_F(SessionTest, ASignedOutSessionAnswersForbiddenAndAuthorizedChecksTheConnection) {
  // The fixture's session has no connections, so even a signed-in session is refused for GitHub.
  EXPECT_EQ(error_of(run_to_completion(io_, session_->authorized(PluginId::GitHub))), PluginError::PolicyBlocked);
  authority_->signed_in = false;
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 403);
  // GitHub is still not connected, yet the error is now Cancelled: being signed out is found
  // before the missing connection.
  EXPECT_EQ(error_of(run_to_completion(io_, session_->authorized(PluginId::GitHub))), PluginError::Cancelled);

  std::map<PluginId, Connected> connected;
  Record record;
  record.account = "octocat";
  connected.emplace(PluginId::GitHub, Connected{std::move(record)});
  // A second session on the same authority and control, this time with GitHub connected, so
  // changes to `authority_` reach it too.
  auto with_github = testing::test_session(io_.get_executor(), clock_, authority_, control_, std::move(connected));
  authority_->signed_in = true;
  EXPECT_TRUE(run_to_completion(io_, with_github->authorized(PluginId::GitHub)).has_value());
  // The session still holds its GitHub entry, but the authority's current answer decides, and its
  // error is passed on.
  authority_->connection_result = std::unexpected(PluginError::PolicyBlocked);
  EXPECT_EQ(error_of(run_to_completion(io_, with_github->authorized(PluginId::GitHub))), PluginError::PolicyBlocked);
}

// Null passes this check although the envelope test answers a request with a null id with 400, so
// `handle` must be refusing it separately. Numbers must be integers by type, so 1.0 fails while
// the largest unsigned 64-bit value passes. Strings need 1 to 128 characters without control
// characters such as 0x7f; text beyond ASCII is accepted.
TEST(ValidRpcId, AcceptsNullIntegersAndShortPlainStrings) {
  const std::pair<Json, bool> cases[] = {
      {Json(nullptr), true},
      {Json(0), true},
      {Json(-3), true},
      {Json(18446744073709551615ULL), true},
      {Json(1.0), false},
      {Json(1.5), false},
      {Json(true), false},
      {Json::array(), false},
      {Json::object(), false},
      {Json(""), false},
      {Json("7"), true},
      {Json(std::string(128, 'a')), true},
      {Json(std::string(129, 'a')), false},
      {Json("\x7f"), false},
      {Json("caf\xc3\xa9"), true},
  };
  for (const auto& [value, valid] : cases) EXPECT_EQ(valid_rpc_id(value), valid) << value.dump();
}

}  // namespace
}  // namespace vz::plugins::gateway
