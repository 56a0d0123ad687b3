#include "libs/tickets/ticket_queries.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/text/encoding.hpp"
#include "libs/tickets/ticket_store.hpp"
#include "libs/tickets/ticket_test_support.hpp"

namespace vz::tickets {
namespace {

using namespace vz::tickets::testing;

// The board of tests/fixtures/tickets/board-120.json: ZTH-1 to ZTH-130, the
// last ten archived; each task changed ten minutes after the one before,
// except ZTH-9 and ZTH-10, changed together.
class TicketQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override { temp.write("workspace.json", read_file(fixture_path("tickets/board-120.json"))); }

  Result<Json> call(std::string_view tool, std::string_view arguments) const {
    return TicketStore(temp.path()).call(tool, json(arguments), kLocal);
  }

  std::vector<std::string> listed(std::string_view arguments, std::string_view tool = "list_issues",
                                  std::string_view items = "issues") const {
    auto page = call(tool, arguments);
    EXPECT_TRUE(page.has_value()) << arguments;
    std::vector<std::string> ids;
    if (page) {
      for (const Json& item : (*page)[std::string(items)]) ids.push_back(item["id"].get<std::string>());
    }
    return ids;
  }

  TempDir temp;
};

std::vector<std::string> numbered(int from, int down_to) {
  std::vector<std::string> ids;
  for (int n = from; n >= down_to; --n) ids.push_back("ZTH-" + std::to_string(n));
  return ids;
}

TEST_F(TicketQueriesTest, PagesOfFiftyFiftyAndTwenty) {
  auto first = call("list_issues", "{}");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["total"], 120);
  EXPECT_EQ((*first)["revision"], 7);
  EXPECT_EQ((*first)["hasNextPage"], true);
  EXPECT_EQ((*first)["issues"].size(), 50u);
  EXPECT_EQ((*first)["issues"][0]["id"], "ZTH-120");
  EXPECT_EQ((*first)["nextCursor"], (*first)["cursor"]);
  EXPECT_FALSE((*first)["issues"][0].contains("description"));

  std::vector<std::string> seen;
  Json page = *first;
  int pages = 1;
  for (const Json& item : page["issues"]) seen.push_back(item["id"].get<std::string>());
  while (page["hasNextPage"] == true) {
    Json arguments = Json::object();
    arguments["cursor"] = page["nextCursor"];
    auto next = TicketStore(temp.path()).call("list_issues", arguments, kLocal);
    ASSERT_TRUE(next.has_value());
    page = *next;
    ++pages;
    EXPECT_EQ(page["total"], 120);
    for (const Json& item : page["issues"]) seen.push_back(item["id"].get<std::string>());
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(page["issues"].size(), 20u);
  EXPECT_EQ(page["cursor"], nullptr);
  EXPECT_EQ(page["nextCursor"], nullptr);
  // Newest first; ZTH-10 and ZTH-9 share their time and go by identifier.
  std::vector<std::string> expected = numbered(120, 11);
  expected.push_back("ZTH-10");
  expected.push_back("ZTH-9");
  for (std::string id : numbered(8, 1)) expected.push_back(id);
  EXPECT_EQ(seen, expected);
}

TEST_F(TicketQueriesTest, CursorsBelongToOneQueryAndRevision) {
  auto first = call("list_issues", R"({"limit":10,"assignee":"Ada"})");
  ASSERT_TRUE(first.has_value());
  std::string cursor = (*first)["cursor"].get<std::string>();
  auto with_cursor = [&](std::string arguments) {
    arguments.insert(1, "\"cursor\":\"" + cursor + "\"" + (arguments.size() > 2 ? "," : ""));
    return arguments;
  };
  EXPECT_TRUE(call("list_issues", with_cursor(R"({"limit":10,"assignee":"Ada"})")).has_value());
  EXPECT_EQ(failure(call("list_issues", with_cursor(R"({"limit":11,"assignee":"Ada"})"))), Error::StaleCursor);
  EXPECT_EQ(failure(call("list_issues", with_cursor(R"({"assignee":"Ada"})"))), Error::StaleCursor);
  EXPECT_EQ(failure(call("list_issues", with_cursor(R"({"limit":10,"assignee":"You"})"))), Error::StaleCursor);
  EXPECT_EQ(failure(call("list_comments", with_cursor(R"({"issueId":"ZTH-3"})"))), Error::StaleCursor);

  auto forged = [&](std::string_view text) {
    std::string encoded = core::base64_encode(core::as_bytes(text));
    return call("list_issues", R"({"cursor":")" + encoded + "\"}");
  };
  EXPECT_EQ(failure(call("list_issues", R"({"cursor":"not base64!"})")), Error::StaleCursor);
  EXPECT_EQ(failure(call("list_issues", R"({"cursor":"e30"})")), Error::StaleCursor);  // unpadded
  EXPECT_EQ(failure(forged("[]")), Error::StaleCursor);
  // A cursor that fits its query but whose JSON is past 4,096 bytes (the
  // tool schema alone would already refuse its text).
  Workspace empty_board = Workspace::create();
  Json padded = Json::object();
  padded["offset"] = 0;
  padded["query"] = hash(encode(json(R"({"arguments":{},"tool":"list_issues"})")).value());
  padded["revision"] = 1;
  for (std::size_t padding : {3'950u, 4'050u}) {
    padded["padding"] = std::string(padding, 'x');
    Json arguments = Json::object();
    arguments["cursor"] = core::base64_encode(core::as_bytes(encode(padded).value()));
    auto page = empty_board.query("list_issues", arguments);
    EXPECT_EQ(page.has_value(), padding == 3'950u) << padding;
  }

  // A cursor of the same query that points past the end is stale as well.
  auto empty = call("list_issues", "{}");
  std::string digest_cursor = (*empty)["cursor"].get<std::string>();
  auto decoded = core::base64_decode(digest_cursor);
  ASSERT_TRUE(decoded.has_value());
  Json fields = json(std::string(decoded->begin(), decoded->end()));
  fields["offset"] = 121;
  EXPECT_EQ(failure(forged(encode(fields).value())), Error::StaleCursor);
  fields["offset"] = 120;
  auto at_end = forged(encode(fields).value());
  ASSERT_TRUE(at_end.has_value());
  EXPECT_TRUE((*at_end)["issues"].empty());

  // Any stored change makes every cursor stale.
  ASSERT_TRUE(call("save_project", R"({"idempotencyKey":"k","name":"New"})").has_value());
  EXPECT_EQ(failure(call("list_issues", with_cursor(R"({"limit":10,"assignee":"Ada"})"))), Error::StaleCursor);
}

TEST_F(TicketQueriesTest, FiltersByTable) {
  struct Case {
    std::string arguments;
    std::vector<std::string> ids;  // the first ones, in order
    int total;
  };
  const Case cases[] = {
      {R"({"query":"login"})", {"ZTH-57", "ZTH-42"}, 2},
      {R"({"query":"LOGIN FLOW"})", {"ZTH-42"}, 1},
      {R"({"query":"zth-110"})", {"ZTH-110"}, 1},
      {R"({"query":"second thread"})", {}, 0},
      {R"({"project":"roadmap","limit":2})", {"ZTH-120", "ZTH-118"}, 60},
      {R"({"project":null,"limit":2})", {"ZTH-119", "ZTH-117"}, 60},
      {R"({"assignee":null,"limit":2})", {"ZTH-119", "ZTH-116"}, 40},
      {R"({"assignee":"Ada","limit":1})", {"ZTH-120"}, 40},
      {R"({"delegate":"Builder Agent","limit":1})", {"ZTH-120"}, 12},
      {R"({"label":"URGENT","limit":1})", {"ZTH-120"}, 30},
      {R"({"label":"bug","project":"Roadmap","limit":1})", {"ZTH-112"}, 8},
      {R"({"state":"Duplicate"})", {"ZTH-6"}, 1},
      {R"({"state":"Todo","priority":2,"limit":1})", {"ZTH-97"}, 4},
      {R"({"parentId":"ZTH-3"})", {"ZTH-7", "ZTH-5"}, 2},
      {R"({"parentId":"00000003-0001-4000-8000-000000000003"})", {"ZTH-7", "ZTH-5"}, 2},
      {R"({"updatedAt":"2024-03-01T19:40:00.000Z"})", {"ZTH-120", "ZTH-119"}, 3},
      {R"({"includeArchived":true,"limit":1})", {"ZTH-130"}, 130},
      {R"({"includeArchived":false,"limit":1})", {"ZTH-120"}, 120},
  };
  for (const Case& c : cases) {
    auto page = call("list_issues", c.arguments);
    ASSERT_TRUE(page.has_value()) << c.arguments;
    EXPECT_EQ((*page)["total"], c.total) << c.arguments;
    std::vector<std::string> ids;
    for (const Json& item : (*page)["issues"]) {
      if (ids.size() < c.ids.size()) ids.push_back(item["id"].get<std::string>());
    }
    EXPECT_EQ(ids, c.ids) << c.arguments;
  }
  EXPECT_EQ(failure(call("list_issues", R"({"project":"Nowhere"})")), Error::NotFound);
  EXPECT_EQ(failure(call("list_issues", R"({"parentId":"zth-3"})")), Error::NotFound);
}

TEST_F(TicketQueriesTest, SummariesNameTheirProjectAndLabels) {
  auto page = call("list_issues", R"({"limit":1,"label":"Bug","project":"Roadmap"})");
  ASSERT_TRUE(page.has_value());
  const Json& item = (*page)["issues"][0];
  EXPECT_EQ(item["status"], item["state"]);
  EXPECT_EQ(item["project"], "Roadmap");
  // In the order of the labels collection: Urgent, then Bug.
  EXPECT_EQ(item["labelNames"], json(R"(["Urgent","Bug"])"));
  auto plain = call("list_issues", R"({"limit":1,"project":null,"assignee":"Ada"})");
  EXPECT_EQ((*plain)["issues"][0]["project"], nullptr);
  EXPECT_EQ((*plain)["issues"][0]["labelNames"], Json::array());
}

TEST_F(TicketQueriesTest, TaskDetailsListTheirRelations) {
  auto detail = call("get_issue", R"({"id":"ZTH-3"})");
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ((*detail)["children"], json(R"(["ZTH-5","ZTH-7"])"));
  EXPECT_EQ((*detail)["blockedBy"], json(R"(["ZTH-12"])"));
  EXPECT_EQ((*detail)["team"], "Personal");
  EXPECT_EQ((*detail)["url"], "velmora-zenth://tickets/00000003-0001-4000-8000-000000000003");
  EXPECT_EQ((*detail)["description"], "");
  EXPECT_EQ((*call("get_issue", R"({"id":"ZTH-4"})"))["blockedBy"], Json::array());
  EXPECT_EQ(failure(call("get_issue", R"({"id":"zth-3"})")), Error::NotFound);
  EXPECT_EQ((*call("get_project", R"({"id":"SUPPORT"})"))["name"], "Support");
}

TEST_F(TicketQueriesTest, ChildrenFollowDocumentOrder) {
  // ZTH-7 is stored before ZTH-5 in this board.
  Json board = json(read_file(temp / "workspace.json"));
  std::swap(board["issues"][4], board["issues"][6]);
  temp.write("workspace.json", encode(board).value());
  EXPECT_EQ((*call("get_issue", R"({"id":"ZTH-3"})"))["children"], json(R"(["ZTH-7","ZTH-5"])"));
}

TEST_F(TicketQueriesTest, CommentsAndHistoryOfATask) {
  EXPECT_EQ(listed(R"({"issueId":"ZTH-3"})", "list_comments", "comments"),
            (std::vector<std::string>{"00000002-0004-4000-8000-000000000002", "00000003-0004-4000-8000-000000000003",
                                      "00000001-0004-4000-8000-000000000001"}));
  EXPECT_EQ(listed(R"({"issueId":"ZTH-125"})", "list_comments", "comments").size(), 1u);
  EXPECT_EQ(failure(call("list_comments", R"({"issueId":"zth-3"})")), Error::NotFound);
  auto history = call("list_history", R"({"issueId":"00000003-0001-4000-8000-000000000003","limit":1})");
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ((*history)["total"], 1);
  EXPECT_EQ((*history)["history"][0]["recordId"], "ZTH-3");
}

TEST_F(TicketQueriesTest, TheSmallReadTools) {
  auto summary = call("get_workspace", "{}");
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ((*summary)["issueCount"], 130);
  EXPECT_EQ((*summary)["local"], true);
  EXPECT_EQ((*summary)["schemaVersion"], 1);
  EXPECT_EQ(*call("list_teams", "{}"), json(R"([{"id":"zth","key":"ZTH","name":"Personal"}])"));
  auto statuses = call("list_issue_statuses", "{}");
  ASSERT_EQ(statuses->size(), 7u);
  EXPECT_EQ((*statuses)[2], json(R"({"id":"In Progress","name":"In Progress","type":"started"})"));
  EXPECT_EQ(call("list_issue_labels", "{}")->size(), 2u);
  EXPECT_EQ((*call("list_projects", "{}"))[0]["name"], "Roadmap");
  EXPECT_EQ(
      *call("list_actors", "{}"),
      json(R"([{"id":"Ada","name":"Ada"},{"id":"Builder Agent","name":"Builder Agent"},{"id":"You","name":"You"}])"));
}

TEST(TicketQueries, AnEmptyBoardAnswersTheLocalUserAsItsOnlyActor) {
  Workspace workspace = Workspace::create();
  EXPECT_EQ(*workspace.query("list_actors", Json::object()), json(R"([{"id":"You","name":"You"}])"));
  EXPECT_EQ(failure(workspace.query("save_issue", Json::object())), Error::UnknownTool);
  auto page = workspace.query("list_issues", Json::object());
  EXPECT_EQ((*page)["total"], 0);
  EXPECT_EQ((*page)["hasNextPage"], false);
}

}  // namespace
}  // namespace vz::tickets
