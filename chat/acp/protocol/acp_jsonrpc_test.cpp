/*
 * Checks the JSON-RPC layer by turning its results into short texts and comparing them with
 * expected ones. Small helpers render outcomes, ids and whole lines, so a table of inputs and
 * texts covers parsing and classification. The other tests cover the encoder, the timeout labels
 * and the pending table, where recording waiters note each call they receive. Everything runs on
 * one thread, and waiters are called before the table method returns, so the records can be read
 * straight away.
 */
#include "chat/acp/protocol/acp_jsonrpc.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vz::chat::acp {
namespace {

using core::Json;

// Each kind of outcome gets its own first word, so a wrong alternative shows up as a different
// text. A result 1 reads "ok 1", and an Rpc error with code 5 and message m reads "rpc 5 'm'".
std::string describe_outcome(const AcpOutcome& outcome) {
  if (outcome) return "ok " + outcome->dump();
  return std::visit(
      [](const auto& error) -> std::string {
        using T = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<T, AcpError::Rpc>) {
          std::string text = "rpc " + std::to_string(error.code) + " '" + error.message + "'";
          if (error.data) text += " data=" + error.data->dump();
          return text;
        } else if constexpr (std::is_same_v<T, AcpError::Closed>) {
          return "closed";
        } else if constexpr (std::is_same_v<T, AcpError::Timeout>) {
          return "timeout " + error.operation;
        } else {
          // Transport and Internal both land here because each has a message; a new alternative
          // without that field would not compile.
          return "error " + error.message;
        }
      },
      outcome.error().value);
}

std::string describe_id(const RequestId& id) {
  // The quotes keep the text id "7" apart from the number 7.
  if (const auto* text = std::get_if<std::string>(&id)) return "\"" + *text + "\"";
  return std::to_string(std::get<std::int64_t>(id));
}

// One output line of the agent as the read side sees it.
std::string describe_line(std::string_view line) {
  // Follows the same two steps as read_acp_line but without a table, so responses become visible
  // here too instead of being settled.
  auto object = parse_acp_line(line);
  if (!object) return "not an object";
  IncomingMessage message = classify_acp_message(std::move(*object));
  if (std::holds_alternative<std::monostate>(message)) return "ignored";
  if (const auto* request = std::get_if<IncomingRequest>(&message)) {
    return "request " + request->method + " id=" + describe_id(request->id) + " params=" + request->params.dump();
  }
  if (const auto* notification = std::get_if<IncomingNotification>(&message)) {
    return "notification " + notification->method + " params=" + notification->params.dump();
  }
  if (const auto* refused = std::get_if<RefusedMessage>(&message)) return "refused " + std::string(refused->reason);
  const auto& response = std::get<IncomingResponse>(message);
  return "response " + std::to_string(response.id) + " " + describe_outcome(response.outcome);
}

TEST(AcpJsonRpcTest, OutputLinesAreClassifiedAsTheAgentMeantThemOrIgnored) {
  struct Case {
    std::string line;
    std::string expected;
  };
  // The large ids sit on the border: 9223372036854775807 is the biggest signed 64-bit value and is
  // accepted, one more is refused. An id of 2.5 is refused with a method, whereas 1.0 without one
  // is merely ignored, since only requests expect an answer. A bad code or message falls back by
  // itself: code 1.5 becomes -32603 while the empty message next to it survives. Where error and
  // result are both present, the error wins.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})", R"(response 1 ok {"ok":true})"},
      {" \t{\"id\":3,\"result\":null}\t ", "response 3 ok null"},
      // Ids the client never uses.
      {R"({"id":1.0,"result":1})", "ignored"},
      {R"({"id":"1","result":1})", "ignored"},
      {R"({"id":null,"result":1})", "ignored"},
      {R"({"id":-1,"result":1})", "response -1 ok 1"},
      {R"({"id":1})", "ignored"},
      {R"({"jsonrpc":"2.0"})", "ignored"},
      // Requests and notifications; "jsonrpc" plays no part.
      {R"({"id":7,"method":"fs/read_text_file","params":{"path":"/a"}})",
       R"(request fs/read_text_file id=7 params={"path":"/a"})"},
      {R"({"id":"x-1","method":"session/request_permission"})",
       R"(request session/request_permission id="x-1" params=null)"},
      {R"({"id":9223372036854775807,"method":"m"})", "request m id=9223372036854775807 params=null"},
      {R"({"id":-5,"method":"m"})", "request m id=-5 params=null"},
      // A request under an id no answer could carry back is refused; a
      // null id is a notification.
      {R"({"id":9223372036854775808,"method":"m"})", "refused request_id_invalid"},
      {R"({"id":18446744073709551616,"method":"m"})", "refused request_id_invalid"},
      {R"({"id":2.5,"method":"m"})", "refused request_id_invalid"},
      {R"({"id":true,"method":"m"})", "refused request_id_invalid"},
      {R"({"id":[1],"method":"session/request_permission","params":{}})", "refused request_id_invalid"},
      {R"({"id":{"n":1},"method":"m"})", "refused request_id_invalid"},
      {R"({"id":null,"method":"m","params":[1]})", "notification m params=[1]"},
      {R"({"method":"session/update","params":{"update":{}}})", R"(notification session/update params={"update":{}})"},
      {R"({"id":4,"method":5})", "ignored"},
      // Error objects of every shape.
      {R"({"id":1,"error":{"code":-32000,"message":"nope"}})", "response 1 rpc -32000 'nope'"},
      {R"({"id":1,"error":{"code":-32000}})", "response 1 rpc -32000 'The agent reported an error.'"},
      {R"({"id":1,"error":{"code":1.5,"message":""}})", "response 1 rpc -32603 ''"},
      {R"({"id":1,"error":{"code":9223372036854775808,"message":"big"}})", "response 1 rpc -32603 'big'"},
      {R"({"id":1,"error":"boom"})", "response 1 rpc -32603 'The agent reported an error.'"},
      {R"({"id":1,"error":null})", "response 1 rpc -32603 'The agent reported an error.'"},
      {R"({"id":1,"error":{"code":5,"message":"m","data":{"k":[1]}},"result":2})",
       R"(response 1 rpc 5 'm' data={"k":[1]})"},
      // Lines that are not one object.
      {"", "not an object"},
      {"   ", "not an object"},
      {"plain text from the agent", "not an object"},
      {"[1,2]", "not an object"},
      {R"({"id":1,"result":)", "not an object"},
      {R"({"id":1,"result":1} {"id":2,"result":2})", "not an object"},
      {"\"{\"", "not an object"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_line(c.line), c.expected) << c.line;
  }
}

TEST(AcpJsonRpcTest, MessagesAreCompactWithMembersInAscendingKeyOrder) {
  struct Case {
    Json message;
    std::string expected;
  };
  // Keys are out of order at every depth, including an object inside an array. "Upper" must come
  // first because capitals have lower byte values than small letters. The \n is an escape to the
  // JSON parser, so the value holds a real line break that the encoder has to escape again.
  const Json params = Json::parse(R"({"zeta":[{"b":1,"a":2}],"alpha":{"y":"x\ny","b":true},"Upper":null})");
  // The ids "7" and -3 check that an id is written back with its own type, and the null result
  // checks that the member is still written.
  const std::vector<Case> cases = {
      {request_message(1, "session/new", params),
       R"({"id":1,"jsonrpc":"2.0","method":"session/new","params":{"Upper":null,"alpha":{"b":true,"y":"x\ny"},"zeta":[{"a":2,"b":1}]}})"},
      {notification_message("session/cancel", Json{{"sessionId", "s"}}),
       R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})"},
      {response_message(RequestId{std::string("7")}, Json{{"outcome", "ok"}}),
       R"({"id":"7","jsonrpc":"2.0","result":{"outcome":"ok"}})"},
      {response_message(RequestId{std::int64_t{-3}}, Json()), R"({"id":-3,"jsonrpc":"2.0","result":null})"},
      {error_response_message(RequestId{std::int64_t{9}}, kAcpMethodNotFound, "method not supported"),
       R"({"error":{"code":-32601,"message":"method not supported"},"id":9,"jsonrpc":"2.0"})"},
      {error_response_message(RequestId{std::string("a")}, kAcpResourceNotFound, "file not found"),
       R"({"error":{"code":-32002,"message":"file not found"},"id":"a","jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    auto text = encode_acp_message(c.message);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.expected);
    // A raw line break would split one message into two lines for the reader.
    EXPECT_EQ(text->find('\n'), std::string::npos);
  }

  // The bytes ff and fe never occur in UTF-8, so the strict dump fails and the encoder has to
  // return an error instead of throwing.
  auto broken = encode_acp_message(notification_message("m", Json{{"text", std::string("\xff\xfe")}}));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), (AcpError{AcpError::Internal{"frame is not serializable"}}));
}

TEST(AcpJsonRpcTest, TimeoutLabelsAreFixedTexts) {
  for (std::string_view method :
       {"initialize", "authenticate", "session/new", "session/load", "session/prompt", "session/cancel",
        "session/set_mode", "session/set_model", "session/set_config_option", "cursor/list_available_models"}) {
    EXPECT_EQ(static_method_label(method), method);
  }
  // Matching is exact, so another case, an unknown method and an empty one all get the general
  // label.
  EXPECT_EQ(static_method_label("Session/New"), "request");
  EXPECT_EQ(static_method_label("x/evil label"), "request");
  EXPECT_EQ(static_method_label(""), "request");
}

// Waiters that record what they were told, keyed by request id.
struct Waiters {
  // A list per id and not a single value, so that a second call to a waiter would be noticed.
  std::map<std::uint64_t, std::vector<std::string>> seen;

  AcpPendingTable::Waiter waiter(std::uint64_t id) {
    // Captures this, so the recorder must outlive every call of the waiter and must not be moved.
    return [this, id](AcpOutcome outcome) { seen[id].push_back(describe_outcome(outcome)); };
  }
};

TEST(AcpJsonRpcTest, GoldenTranscriptSettlesOnlyTheRequestsItAnswers) {
  AcpPendingTable pending;
  Waiters waiters;
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t id = pending.take_id();
    ASSERT_TRUE(pending.add(id, waiters.waiter(id)).has_value());
  }
  // Ids are handed out from 1.
  EXPECT_EQ(pending.waiting(), 3u);
  // Uses count because operator[] would create the entry it looks for.
  EXPECT_EQ(waiters.seen.count(0), 0u);

  struct Step {
    std::string line;
    std::string handed_on;  // what the pump would receive, or "-"
  };
  // The first lines come close to the waiting ids without matching. 18446744073709551617 is 2 to
  // the 64th plus 1 and would hit request 1 if it wrapped. Request 2 is answered before 1, which
  // shows that order doesn't matter, and the second answer to 1 finds no waiter. The last line is
  // cut off and doesn't parse, so request 3 keeps waiting.
  const std::vector<Step> transcript = {
      {R"({"id":1.0,"result":"one as fraction"})", "-"},
      {R"({"id":"1","result":"one as text"})", "-"},
      {R"({"id":-1,"result":"negative"})", "-"},
      {R"({"id":18446744073709551617,"result":"too large"})", "-"},
      {R"({"id":42,"result":"unknown id"})", "-"},
      {"not json at all", "-"},
      {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s"}})", "notification session/update"},
      {R"({"jsonrpc":"2.0","id":"p1","method":"session/request_permission","params":{}})",
       "request session/request_permission"},
      {R"({"jsonrpc":"2.0","id":0.5,"method":"session/request_permission","params":{}})", "refused request_id_invalid"},
      {R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000}})", "-"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1}})", "-"},
      {R"({"jsonrpc":"2.0","id":1,"result":"late duplicate"})", "-"},
      // Output that ends in the middle of a line.
      {R"({"jsonrpc":"2.0","id":3,"res)", "-"},
  };
  for (const auto& step : transcript) {
    auto handed = read_acp_line(step.line, pending);
    std::string got = "-";
    if (handed) {
      got = std::visit(
          [](const auto& message) {
            using T = std::decay_t<decltype(message)>;
            if constexpr (std::is_same_v<T, RefusedMessage>) {
              return "refused " + std::string(message.reason);
            } else {
              return std::string(std::is_same_v<T, IncomingRequest> ? "request " : "notification ") + message.method;
            }
          },
          *handed);
    }
    EXPECT_EQ(got, step.handed_on) << step.line;
  }
  EXPECT_EQ(waiters.seen[1], (std::vector<std::string>{R"(ok {"protocolVersion":1})"}));
  EXPECT_EQ(waiters.seen[2], (std::vector<std::string>{"rpc -32000 'The agent reported an error.'"}));
  EXPECT_TRUE(waiters.seen[3].empty());
  EXPECT_EQ(pending.waiting(), 1u);

  // The output ends: the request still waiting learns it will get no answer.
  pending.close();
  EXPECT_EQ(waiters.seen[3], (std::vector<std::string>{"closed"}));
  EXPECT_FALSE(pending.is_open());
  pending.close();
  // Still one entry, since the first close took the waiters away.
  EXPECT_EQ(waiters.seen[3].size(), 1u);

  // A closed table takes no new request and settles nothing.
  const std::uint64_t next = pending.take_id();
  // The id counter is separate from the map and goes on after closing: three ids were taken, so
  // the next is 4.
  EXPECT_EQ(next, 4u);
  auto added = pending.add(next, waiters.waiter(next));
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), AcpError{AcpError::Closed{}});
  EXPECT_FALSE(read_acp_line(R"({"id":4,"result":1})", pending).has_value());
  // A refused add reports Closed through its return value and drops the waiter without calling it.
  EXPECT_TRUE(waiters.seen[4].empty());
}

TEST(AcpJsonRpcTest, ForgottenAndReplacedWaitersSeeClosedExactlyOnce) {
  AcpPendingTable pending;
  Waiters waiters;
  ASSERT_TRUE(pending.add(1, waiters.waiter(1)).has_value());
  ASSERT_TRUE(pending.add(2, waiters.waiter(2)).has_value());
  // A second waiter under the same id replaces the first, which is closed.
  ASSERT_TRUE(pending.add(2, waiters.waiter(20)).has_value());
  // The replacing waiter records under 20 though it is registered under id 2, so the two can be
  // told apart. The first one is closed before add returns.
  EXPECT_EQ(waiters.seen[2], (std::vector<std::string>{"closed"}));

  // A timed-out request is forgotten; its late answer is ignored.
  pending.forget(1);
  // Forgetting an id twice, or one never added, changes nothing, as there is no entry left to
  // take.
  pending.forget(1);
  pending.forget(99);
  EXPECT_EQ(waiters.seen[1], (std::vector<std::string>{"closed"}));
  EXPECT_FALSE(pending.settle(1, Json(1)));

  EXPECT_TRUE(pending.settle(2, Json("answer")));
  EXPECT_EQ(waiters.seen[20], (std::vector<std::string>{R"(ok "answer")"}));
  EXPECT_FALSE(pending.settle(2, Json("again")));
  EXPECT_FALSE(pending.settle(-2, Json("negative")));
  EXPECT_EQ(pending.waiting(), 0u);
}

}  // namespace
}  // namespace vz::chat::acp
