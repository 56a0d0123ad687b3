/*
 * Runs the session against a real store in a temporary folder. The fixture makes a connection
 * record, builds a server for it and can walk it through the handshake; the tests then send
 * messages and mostly compare whole JSON values, so an unexpected member fails too. They go from
 * malformed messages through initialization, listing and tool calls to size limits, and the last
 * one enters through `answer_line` to cover raw text.
 */
#include "tickets/mcp_server.hpp"

#include <string>

#include <gtest/gtest.h>

#include "libs/tickets/ticket_test_support.hpp"
#include "libs/tickets/tool_catalog.hpp"

namespace vz::tickets::mcp {
namespace {

using testing::json;
using vz::testing::TempDir;

// Carries id 1, which the expected responses repeat. The line break inside the raw string is plain
// blank space to JSON.
constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",
        "capabilities":{},"clientInfo":{"name":"test","version":"1"}}})";
// This is the whole message, while the server compares its constant of the same name with the
// method alone.
constexpr std::string_view kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

class McpServerTest : public ::testing::Test {
 protected:
  // Each call opens another store object over the same folder, so a connection created through one
  // is seen by the server that owns another.
  TicketStore store() const { return TicketStore(folder_.path()); }

  // A connection record of the store; its id.
  std::string connection(bool read_only) const {
    // The check does not end the helper on failure, hence the empty id as a fallback in place of
    // reading a record that is not there.
    auto record = store().create_connection("agent", read_only);
    EXPECT_TRUE(record.has_value());
    return record ? std::string(text_of(member(*record, "id"))) : std::string();
  }

  McpServer server_for(std::string id) const { return McpServer(store(), std::move(id)); }

  // A session past `initialize` and "notifications/initialized".
  McpServer ready_server(bool read_only = false) const {
    // The order is that of a real client: the request must be answered and the notification must
    // not be. These are EXPECT checks because the fatal ASSERT forms need a function that returns
    // void.
    McpServer server = server_for(connection(read_only));
    EXPECT_TRUE(server.handle(json(kInitialize)).has_value());
    EXPECT_FALSE(server.handle(json(kInitialized)).has_value());
    EXPECT_TRUE(server.ready());
    return server;
  }

  // The response to one message, null when none came.
  static Json send(McpServer& server, std::string_view message) {
    // Responses are objects, so null cannot be mistaken for one.
    return server.handle(json(message)).value_or(Json());
  }

  static Json call(McpServer& server, std::string_view tool, const Json& arguments) {
    // There are no `params` yet; the first assignment below creates the object.
    Json message = json(R"({"jsonrpc":"2.0","id":7,"method":"tools/call"})");
    message["params"]["name"] = tool;
    message["params"]["arguments"] = arguments;
    return server.handle(message).value_or(Json());
  }

  // Also checks that an error response has no `result` beside its `error`.
  static Json error_of(const Json& response) {
    EXPECT_FALSE(response.contains("result")) << response.dump();
    return member(response, "error");
  }

  TempDir folder_;
};

// One server takes every row, so the rows also show that a refused message leaves the session
// usable for the next one.
TEST_F(McpServerTest, AnswersMalformedMessagesWithTheirErrorAndTheIdWhenItIsOne) {
  McpServer server = server_for(connection(false));
  struct Case {
    std::string_view message;
    int code;
    std::string_view text;
    Json id;
  };
  // The first rows have no usable id and expect null. Then come usable ids in messages of the
  // wrong shape, bad parameters, unknown methods, tool methods before the session is ready, and
  // incomplete `initialize` requests. Sent with an id, "notifications/initialized" is a request,
  // and no request method has that name.
  const Case cases[] = {
      {"[]", -32600, "Invalid request", nullptr},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", -32600, "Invalid request", nullptr},
      {R"("ping")", -32600, "Invalid request", nullptr},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", -32600, "Invalid request", nullptr},
      {R"({"jsonrpc":"2.0","id":9223372036854775808,"method":"ping"})", -32600, "Invalid request", nullptr},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", -32600, "Invalid request", nullptr},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", -32600, "Invalid request", nullptr},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", -32600, "Invalid request", 3},
      {R"({"jsonrpc":2.0,"id":3,"method":"ping"})", -32600, "Invalid request", 3},
      {R"({"id":"x","method":"ping"})", -32600, "Invalid request", "x"},
      {R"({"jsonrpc":"2.0","id":3,"method":7})", -32600, "Invalid request", 3},
      {R"({"jsonrpc":"2.0","id":3})", -32600, "Invalid request", 3},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping","result":{}})", -32600, "Invalid request", 3},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping","params":[]})", -32602, "Invalid method parameters", 3},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"_meta":[]}})", -32602, "Invalid method parameters", 3},
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})", -32601, "Method not found", 3},
      {R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})", -32601, "Method not found", 3},
      {R"({"jsonrpc":"2.0","id":-4,"method":"tools/list"})", -32000, "Initialize this session first", -4},
      {R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"get_workspace"}})", -32000,
       "Initialize this session first", "c"},
      {R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-06-18",
          "capabilities":{},"clientInfo":{"name":"test"}}})",
       -32602, "Invalid initialization parameters", 3},
      {R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":1,
          "capabilities":{},"clientInfo":{"name":"test","version":"1"}}})",
       -32602, "Invalid initialization parameters", 3},
      {R"({"jsonrpc":"2.0","id":3,"method":"initialize"})", -32602, "Invalid initialization parameters", 3},
  };
  for (const Case& c : cases) {
    const Json response = send(server, c.message);
    // Nested pairs that start with text become objects, so this is the complete response.
    const Json expected = {{"jsonrpc", "2.0"}, {"id", c.id}, {"error", {{"code", c.code}, {"message", c.text}}}};
    EXPECT_EQ(response, expected) << c.message;
  }
  // The last rows do reach `initialize`, but fail its parameter check before the flag is set.
  EXPECT_FALSE(server.initialized());
}

// The two ids are the ends of the signed 64-bit range and must return digit for digit. One above
// the upper end is refused in the test before.
TEST_F(McpServerTest, PingAnswersAtAnyTimeAndTheLargestIdsComeBack) {
  McpServer server = server_for(connection(false));
  EXPECT_EQ(send(server, R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"ping","params":{"_meta":{}}})"),
            json(R"({"id":-9223372036854775808,"jsonrpc":"2.0","result":{}})"));
  EXPECT_EQ(send(server, R"({"jsonrpc":"2.0","id":9223372036854775807,"method":"ping"})"),
            json(R"({"id":9223372036854775807,"jsonrpc":"2.0","result":{}})"));
}

TEST_F(McpServerTest, NotificationsAreNeverAnsweredAndOnlyAWellFormedOneMakesTheSessionReady) {
  McpServer server = server_for(connection(false));
  // The first two have the right method but parameters of the wrong kind: a number, and a `_meta`
  // that is no object. The other two are well formed but name methods that change nothing.
  for (std::string_view ignored : {R"({"jsonrpc":"2.0","method":"notifications/initialized","params":5})",
                                   R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{"_meta":1}})",
                                   R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})",
                                   R"({"jsonrpc":"2.0","method":"unknown/thing"})"}) {
    EXPECT_FALSE(server.handle(json(ignored)).has_value()) << ignored;
  }
  // Checked before the good notification is sent, so that the change can only come from that one.
  EXPECT_FALSE(server.ready());
  EXPECT_FALSE(server.handle(json(R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{"_meta":{}}})"))
                   .has_value());
  EXPECT_TRUE(server.ready());
}

TEST_F(McpServerTest, InitializeNegotiatesTheVersionOnceAndChecksTheConnection) {
  struct Case {
    std::string_view asked;
    std::string_view answered;
  };
  // The three supported versions are echoed. The unsupported "2024-11-05" and the empty text both
  // get "2025-11-25", the first of the list.
  for (const Case& c : {Case{"2025-11-25", "2025-11-25"}, Case{"2025-06-18", "2025-06-18"},
                        Case{"2025-03-26", "2025-03-26"}, Case{"2024-11-05", "2025-11-25"}, Case{"", "2025-11-25"}}) {
    // A new server for each row, because a session accepts `initialize` only once.
    McpServer server = server_for(connection(false));
    Json message = json(kInitialize);
    message["params"]["protocolVersion"] = c.asked;
    const Json response = server.handle(message).value_or(Json());
    Json expected = json(R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},
        "serverInfo":{"name":"velmora_tickets","title":"Velmora Tasks","version":"1.0.0"}}})");
    expected["result"]["protocolVersion"] = c.answered;
    expected["result"]["instructions"] = kInstructions;
    EXPECT_EQ(response, expected) << c.asked;
    EXPECT_TRUE(server.initialized());
    // The same valid request a second time: the repeat is refused before its parameters are looked
    // at.
    EXPECT_EQ(error_of(send(server, kInitialize)), json(R"({"code":-32600,"message":"Session already initialized"})"));
  }
  // The expected response above uses the constant itself and would follow any edit, so the length
  // is pinned here. Changing the instructions to another length means changing this number.
  EXPECT_EQ(kInstructions.size(), 474u);
}

TEST_F(McpServerTest, AStoreFailureAnswersItsBareCodeAndLeavesTheSessionFresh) {
  const std::string id = connection(false);
  ASSERT_TRUE(store().revoke_connection(id).has_value());
  // One id was revoked and the other never existed. Both must give the same code, so a client
  // cannot tell them apart.
  for (const std::string& unknown : {id, std::string("00000000-0000-4000-8000-000000000000")}) {
    McpServer server = server_for(unknown);
    EXPECT_EQ(error_of(send(server, kInitialize)), json(R"({"code":-32000,"message":"connection_revoked"})"));
    EXPECT_FALSE(server.initialized());
    // Lets the listing below get past the readiness check, so that its error comes from the store.
    // Without this line the message would be "Initialize this session first".
    send(server, kInitialized);
    EXPECT_EQ(error_of(send(server, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})")),
              json(R"({"code":-32000,"message":"connection_revoked"})"));
  }
}

TEST_F(McpServerTest, ListsTheWholeCatalogOrOnlyTheReadToolsOfAReadOnlyConnection) {
  McpServer writer = ready_server();
  const Json listed = send(writer, R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");
  ASSERT_TRUE(schema::tools().has_value());
  // The catalog must arrive unchanged and in order; the count below catches a tool that was added
  // or lost in the catalog itself.
  EXPECT_EQ(listed["result"]["tools"], *schema::tools());
  EXPECT_EQ(listed["result"]["tools"].size(), 17u);

  McpServer reader = ready_server(true);
  const Json read_only = send(reader, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  std::vector<std::string> names;
  for (const Json& tool : read_only["result"]["tools"]) names.emplace_back(text_of(tool["name"]));
  // These are 11 of the 17 tools, so 6 count as writes and are left out. The order matters too:
  // filtering must keep that of the catalog.
  EXPECT_EQ(names, (std::vector<std::string>{"get_workspace", "list_teams", "list_issue_statuses", "list_issue_labels",
                                             "list_projects", "list_actors", "get_project", "get_issue", "list_issues",
                                             "list_comments", "list_history"}));

  // A null cursor is still a cursor.
  EXPECT_EQ(error_of(send(writer, R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":null}})")),
            json(R"({"code":-32602,"message":"Invalid tool catalog cursor"})"));
}

TEST_F(McpServerTest, ToolCallsOfTheWrongShapeAreProtocolErrors) {
  McpServer server = ready_server();
  const Json invalid = json(R"({"code":-32602,"message":"Invalid tool arguments"})");
  // Each fragment brings its own leading comma, so the last, empty one gives a request with no
  // `params` at all. The others are a name that is no text, `arguments` as an array and as null,
  // an extra member, and a missing name.
  for (std::string_view params : {R"(,"params":{"name":5})", R"(,"params":{"name":"get_issue","arguments":[]})",
                                  R"(,"params":{"name":"get_issue","arguments":null})",
                                  R"(,"params":{"name":"get_issue","extra":1})", R"(,"params":{})", ""}) {
    const std::string message =
        std::string(R"({"jsonrpc":"2.0","id":5,"method":"tools/call")") + std::string(params) + "}";
    EXPECT_EQ(error_of(send(server, message)), invalid) << params;
  }
  // The shape is right here, so the call reaches the store. The code is the same as above and only
  // the message differs.
  EXPECT_EQ(error_of(call(server, "drop_everything", Json::object())),
            json(R"({"code":-32602,"message":"Unknown tool"})"));
}

TEST_F(McpServerTest, ToolResultsCarryTheirTextAndStructuredContent) {
  McpServer server = ready_server();
  const Json saved = call(server, "save_issue", json(R"({"idempotencyKey":"k1","title":"Write the server"})"));
  // Ends the test on failure, because the lines below read into this result.
  ASSERT_EQ(member(saved["result"], "isError"), false) << saved.dump();
  const Json& task = saved["result"]["structuredContent"];
  EXPECT_EQ(task["title"], "Write the server");
  // The text must be the encoding of the very value given as structured content, so the two copies
  // cannot drift apart.
  EXPECT_EQ(saved["result"]["content"], Json::array({{{"type", "text"}, {"text", *encode(task)}}}));

  // Without `arguments` the tool gets an empty object.
  const Json labels =
      send(server, R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"list_projects"}})");
  EXPECT_EQ(labels["result"]["structuredContent"], json(R"({"data":[]})")) << "an array goes under data";
  EXPECT_EQ(labels["result"]["content"][0]["text"], "[]");

  // Reads the ticket back by the id the save returned, which shows that the write reached the
  // store.
  const Json issue = call(server, "get_issue", {{"id", task["id"]}});
  EXPECT_EQ(issue["result"]["structuredContent"]["title"], "Write the server");
}

TEST_F(McpServerTest, StoreFailuresOfToolsAreToolErrorsAndTheSessionGoesOn) {
  McpServer reader = ready_server(true);
  struct Case {
    std::string_view tool;
    std::string_view arguments;
    Error error;
  };
  // In order: an id that no ticket has, a missing id, a limit of 0, and a write through a
  // read-only connection. The last tool is absent from this session's listing, yet calling it
  // gives `ReadOnly` and not an unknown tool.
  for (const Case& c :
       {Case{"get_issue", R"({"id":"ZTH-99"})", Error::NotFound}, Case{"get_issue", R"({})", Error::InvalidRequest},
        Case{"list_issues", R"({"limit":0})", Error::InvalidRequest},
        Case{"save_issue", R"({"idempotencyKey":"k","title":"t"})", Error::ReadOnly}}) {
    const Json response = call(reader, c.tool, json(c.arguments));
    const std::string text = std::string(code(c.error)) + ": " + std::string(message(c.error));
    Json expected = json(R"({"isError":true})");
    // The same sentence form that `tool_error` builds, put together here from its parts.
    expected["content"] = Json::array({{{"type", "text"}, {"text", text}}});
    expected["structuredContent"] = {{"error", code(c.error)}};
    EXPECT_EQ(response["result"], expected) << c.tool << " " << c.arguments;
  }
  // A failed tool call leaves the session ready for the next request.
  EXPECT_EQ(send(reader, R"({"jsonrpc":"2.0","id":8,"method":"ping"})")["result"], Json::object());
}

TEST_F(McpServerTest, AResultOfMoreThanAMillionBytesIsCapacityExceeded) {
  McpServer server = ready_server();
  const Json task = call(server, "save_issue", json(R"({"idempotencyKey":"t","title":"Long thread"})"));
  const Json id = task["result"]["structuredContent"]["id"];
  // The bodies alone add up to 16 x 65,000 = 1,040,000 bytes, while 15 of them are 975,000. The
  // limit lies between, with room for the other fields. Each comment has its own idempotency key,
  // "c0" to "c15", so that none counts as a repeat of another.
  for (int i = 0; i < 16; ++i) {
    Json comment = {{"idempotencyKey", "c" + std::to_string(i)}, {"issueId", id}, {"body", std::string(65'000, 'x')}};
    ASSERT_EQ(call(server, "save_comment", comment)["result"]["isError"], false);
  }
  // The same request as the one below with one comment fewer, so size is the only difference
  // between success and failure.
  const Json fits = call(server, "list_comments", {{"issueId", id}, {"limit", 15}});
  EXPECT_EQ(fits["result"]["isError"], false);
  EXPECT_LT(fits["result"]["content"][0]["text"].get_ref<const std::string&>().size(), kMaxToolResultBytes);
  // Reading too much is a tool error, so the client can ask again with a smaller limit.
  const Json too_large = call(server, "list_comments", {{"issueId", id}, {"limit", 16}});
  EXPECT_EQ(too_large["result"]["structuredContent"], json(R"({"error":"capacity_exceeded"})"));
}

TEST_F(McpServerTest, LinesThatAreNotOneJsonValueGetTheParseErrorWithANullId) {
  McpServer server = server_for(connection(false));
  const std::string parse_error =
      R"({"error":{"code":-32700,"message":"Invalid or oversized JSON request"},"id":null,"jsonrpc":"2.0"})";
  // The brackets are balanced, so only the depth of 33 can be objected to.
  const std::string too_deep = std::string(33, '[') + std::string(33, ']');
  // In order: an empty line, a lone carriage return, a value cut short, two values on one line, a
  // repeated key, a byte that is not valid UTF-8, and nesting that is too deep. In the fourth the
  // first value is a good ping, yet the whole line is refused.
  for (std::string_view line :
       {std::string_view(""), std::string_view("\r"), std::string_view("{"),
        std::string_view(R"({"jsonrpc":"2.0","id":1,"method":"ping"} {})"), std::string_view(R"({"id":1,"id":2})"),
        std::string_view("\"\xff\""), std::string_view(too_deep)}) {
    auto answer = server.answer_line(line, false);
    ASSERT_TRUE(answer.has_value());
    // A missing answer turns into empty text and fails the comparison too.
    EXPECT_EQ(answer->value_or(""), parse_error) << line;
  }
  // The text is a valid ping, so the error can only come from the flag.
  auto overflowed = server.answer_line(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", true);
  ASSERT_TRUE(overflowed.has_value());
  EXPECT_EQ(overflowed->value_or(""), parse_error);

  // Members are written in byte order, compactly; a carriage return reads as blank.
  auto ping = server.answer_line(R"( {"method":"ping","jsonrpc":"2.0","id":"a"})"
                                 "\r",
                                 false);
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->value_or(""), R"({"id":"a","jsonrpc":"2.0","result":{}})");
  auto notification = server.answer_line(kInitialized, false);
  // The outer value says the session may go on, the inner one that there is nothing to write.
  ASSERT_TRUE(notification.has_value());
  EXPECT_FALSE(notification->has_value());
}

}  // namespace
}  // namespace vz::tickets::mcp
