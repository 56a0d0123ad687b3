/*
 * Pins the embedded tool catalog and the behaviour of the argument validator. The ToolCatalog
 * tests compare the text with a size, a hash and a table of expected tools. Most ToolArguments
 * tests run rows of JSON text through `validate` by way of `check`, so they depend on the limits
 * in the real catalog. One test calls `against` directly with small schemas of its own, to reach
 * keyword combinations on their own terms.
 */
#include "libs/tickets/tool_catalog.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/crypto.hpp"
#include "libs/core/json/json.hpp"
#include "libs/tickets/ticket_test_support.hpp"

namespace vz::tickets::schema {
namespace {

using namespace vz::tickets::testing;

// The catalog as clients receive it. A change to any byte is a change of the
// tool surface that agents rely on, and must show up here.
TEST(ToolCatalog, EmbeddedTextIsTheGoldenCatalog) {
  std::string_view text = catalog_text();
  // The hash alone would settle equality; the size shows at once whether bytes were added or lost.
  EXPECT_EQ(text.size(), 17'308u);
  EXPECT_EQ(core::sha256_hex(text), "92c64fe6c84a7fc413227c27166897b8bd70ce9cac90228e3ce78fa113374676");
  // Pretty-printed with two spaces and a final line break, nothing else.
  auto parsed = tools();
  ASSERT_TRUE(parsed.has_value());
  // Parsed again with the core parser, since the comparison below holds only if members keep the
  // order they have in the text.
  auto ordered = core::parse_json(text);
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(core::write_json_pretty(*ordered) + "\n", text);
}

// What the catalog must say about one tool. The views point at string literals, so rows can be
// copied freely.
struct ToolShape {
  std::string_view name;
  bool write;
  std::vector<std::string_view> properties;  // in catalog order
  std::vector<std::string_view> required;
};

// Serves as both the properties and the required list of archive_issue and restore_issue, so those
// tools need all three members.
const std::vector<std::string_view> kWriteKeys = {"id", "expectedRevision", "idempotencyKey"};
const std::vector<std::string_view> kPage = {"limit", "cursor"};

// Rows stand in catalog order, because the test pairs them with the catalog by index. A tool
// inserted in the middle needs its row at the same place.
std::vector<ToolShape> expected_tools() {
  return {
      {"get_workspace", false, {}, {}},
      {"list_teams", false, {}, {}},
      {"list_issue_statuses", false, {}, {}},
      {"list_issue_labels", false, {}, {}},
      {"list_projects", false, {}, {}},
      {"list_actors", false, {}, {}},
      {"get_project", false, {"id"}, {"id"}},
      {"get_issue", false, {"id"}, {"id"}},
      {"list_issues",
       false,
       {"state", "priority", "assignee", "delegate", "project", "parentId", "query", "label", "includeArchived",
        "limit", "cursor", "updatedAt"},
       {}},
      {"list_comments", false, {"issueId", "limit", "cursor"}, {"issueId"}},
      {"list_history", false, {"issueId", "limit", "cursor"}, {"issueId"}},
      {"save_issue",
       true,
       {"id", "expectedRevision", "idempotencyKey", "title", "description", "state", "priority", "labels", "addLabels",
        "removeLabels", "assignee", "delegate", "project", "parentId", "dueDate", "blocks", "blockedBy", "relatedTo",
        "duplicateOf"},
       {"idempotencyKey"}},
      {"save_comment",
       true,
       {"id", "expectedRevision", "idempotencyKey", "issueId", "body", "parentId"},
       {"idempotencyKey", "body"}},
      {"save_project", true, {"id", "expectedRevision", "idempotencyKey", "name", "description"}, {"idempotencyKey"}},
      {"save_issue_label",
       true,
       {"id", "expectedRevision", "idempotencyKey", "name", "description"},
       {"idempotencyKey"}},
      {"archive_issue", true, kWriteKeys, kWriteKeys},
      {"restore_issue", true, kWriteKeys, kWriteKeys},
  };
}

TEST(ToolCatalog, ListsTheSeventeenToolsWithTheirSchemasAndHints) {
  auto ordered = core::parse_json(catalog_text());
  ASSERT_TRUE(ordered.has_value());
  std::vector<ToolShape> shapes = expected_tools();
  // Fatal on a mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(ordered->size(), shapes.size());
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const core::Json& tool = (*ordered)[i];
    const ToolShape& shape = shapes[i];
    // Adds the tool's name to each failure in this round of the loop.
    SCOPED_TRACE(std::string(shape.name));
    EXPECT_EQ(tool.at("name"), shape.name);
    // Ties is_write to the same table flag as readOnlyHint below, so the hint given to clients
    // cannot drift from the transaction that `TicketStore::call` picks.
    EXPECT_EQ(is_write(shape.name), shape.write);
    const core::Json& input = tool.at("inputSchema");
    EXPECT_EQ(input.at("type"), "object");
    // Tells clients what the validator does anyway: it refuses undeclared members without reading
    // this keyword.
    EXPECT_EQ(input.at("additionalProperties"), false);
    std::vector<std::string_view> properties;
    // Collected in document order, so reordering the properties fails the test just as adding or
    // removing one does.
    for (const auto& [name, ignored] : input.at("properties").items()) properties.push_back(name);
    EXPECT_EQ(properties, shape.properties);
    std::vector<std::string> required = input.at("required").get<std::vector<std::string>>();
    EXPECT_EQ(std::vector<std::string>(shape.required.begin(), shape.required.end()), required);
    const core::Json& hints = tool.at("annotations");
    EXPECT_EQ(hints.at("readOnlyHint"), !shape.write);
    EXPECT_EQ(hints.at("destructiveHint"), false);
    // Holds for write tools too: a repeated idempotency key replays the stored result instead of
    // applying the change again.
    EXPECT_EQ(hints.at("idempotentHint"), true);
    EXPECT_EQ(hints.at("openWorldHint"), false);
  }
}

TEST(ToolCatalog, WriteToolsAreKnownByName) {
  // Not a catalog tool, yet still a write, because the prefix alone decides.
  EXPECT_TRUE(is_write("save_anything"));
  EXPECT_TRUE(is_write("archive_issue"));
  EXPECT_TRUE(is_write("restore_issue"));
  EXPECT_FALSE(is_write("archive"));
  // Only the save names match by prefix; archive and restore must match whole, so one extra letter
  // makes the name a read.
  EXPECT_FALSE(is_write("archive_issues"));
  EXPECT_FALSE(is_write("get_issue"));
  EXPECT_FALSE(is_write("Save_issue"));
}

// `arguments` is JSON text, parsed when the row is checked.
struct ArgumentCase {
  std::string_view tool;
  std::string arguments;
  bool valid;
};

// A row marked invalid expects InvalidRequest itself. The tool and arguments label each row, since
// the rows have no names.
void check(const std::vector<ArgumentCase>& cases) {
  for (const ArgumentCase& c : cases) {
    auto checked = validate(c.tool, json(c.arguments));
    expect_outcome(checked, c.valid ? std::nullopt : std::optional(Error::InvalidRequest),
                   std::string(c.tool) + " " + c.arguments);
  }
}

std::string title_of(const std::string& title) { return R"({"idempotencyKey":"k","title":")" + title + "\"}"; }

// The title limit is 512 bytes. 171 euro signs are far fewer than 512 characters but take 171 * 3
// = 513 bytes, so they fail; substr(3) drops one sign, and the remaining 510 bytes pass.
TEST(ToolArguments, StringsCountUtf8BytesAndRefuseNul) {
  std::string three_byte;
  for (int i = 0; i < 171; ++i) three_byte += "\xe2\x82\xac";  // 171 euro signs, 513 bytes
  check({
      {"save_issue", title_of(std::string(512, 'a')), true},
      {"save_issue", title_of(std::string(513, 'a')), false},
      {"save_issue", title_of(three_byte), false},
      {"save_issue", title_of(three_byte.substr(3)), true},
      {"save_issue", title_of("a\\u0000b"), false},
      {"get_issue", R"({"id":"ZTH-1\u0000"})", false},
      {"get_issue", R"({"id":7})", false},
      {"save_issue", R"({"idempotencyKey":"k","dueDate":"2024-02-05"})", true},
      {"save_issue", R"({"idempotencyKey":"k","dueDate":"2024-02-05x"})", false},
      {"save_issue", R"({"idempotencyKey":"k","dueDate":null})", true},
  });
}

// Tries values on both sides of each bound: limit takes 1 to 250 and refuses 0 and 251. For
// expectedRevision, 9007199254740991 is the last value accepted, and 18446744073709551615 does not
// even fit a signed 64-bit integer.
TEST(ToolArguments, IntegersAreExactWithinTheirBounds) {
  check({
      {"list_issues", R"({"limit":1})", true},
      {"list_issues", R"({"limit":250})", true},
      {"list_issues", R"({"limit":0})", false},
      {"list_issues", R"({"limit":251})", false},
      {"list_issues", R"({"limit":10.0})", false},
      {"list_issues", R"({"limit":-1})", false},
      {"list_issues", R"({"limit":"10"})", false},
      {"list_issues", R"({"priority":4})", true},
      {"list_issues", R"({"priority":5})", false},
      {"save_issue", R"({"idempotencyKey":"k","id":"ZTH-1","expectedRevision":9007199254740991})", true},
      {"save_issue", R"({"idempotencyKey":"k","id":"ZTH-1","expectedRevision":9007199254740992})", false},
      {"save_issue", R"({"idempotencyKey":"k","id":"ZTH-1","expectedRevision":18446744073709551615})", false},
      {"save_issue", R"({"idempotencyKey":"k","id":"ZTH-1","expectedRevision":0})", false},
  });
}

// get_workspace declares no members, so only an empty object passes. A null id counts as present
// but fails the string type, which is a different path from leaving it out.
TEST(ToolArguments, ObjectsRefuseUndeclaredAndMissingMembers) {
  check({
      {"get_workspace", "{}", true},
      {"get_workspace", R"({"x":1})", false},
      {"get_workspace", "[]", false},
      {"get_issue", R"({"id":"ZTH-1"})", true},
      {"get_issue", "{}", false},
      {"get_issue", R"({"id":null})", false},
      {"get_issue", R"({"id":"ZTH-1","extra":true})", false},
      {"save_comment", R"({"idempotencyKey":"k"})", false},
      {"save_comment", R"({"idempotencyKey":"k","body":"hi"})", true},
      {"archive_issue", R"({"idempotencyKey":"k","id":"ZTH-1"})", false},
  });
}

TEST(ToolArguments, EnumsAnyOfArraysAndBooleans) {
  // The array is left open so that each row can close it: "]}" gives exactly 100 labels, and one
  // more element gives 101. As 101 is below the default of 250, the refusal shows that the
  // schema's own maxItems is used.
  std::string hundred = "[";
  for (int i = 0; i < 100; ++i) hundred += std::string(i ? "," : "") + "\"l" + std::to_string(i) + "\"";
  // Enum values match by exact case. Null is accepted for assignee but not for state, so
  // nullability belongs to each property.
  check({
      {"list_issues", R"({"state":"In Progress"})", true},
      {"list_issues", R"({"state":"in progress"})", false},
      {"list_issues", R"({"state":"Started"})", false},
      {"list_issues", R"({"state":null})", false},
      {"list_issues", R"({"assignee":null})", true},
      {"list_issues", R"({"assignee":"Ada"})", true},
      {"list_issues", R"({"assignee":1})", false},
      {"list_issues", R"({"includeArchived":true})", true},
      {"list_issues", R"({"includeArchived":"true"})", false},
      {"save_issue", R"({"idempotencyKey":"k","labels":)" + hundred + "]}", true},
      {"save_issue", R"({"idempotencyKey":"k","labels":)" + hundred + R"(,"x"]})", false},
      {"save_issue", R"({"idempotencyKey":"k","labels":[null]})", false},
      {"save_issue", R"({"idempotencyKey":"k","labels":"l1"})", false},
  });
}

// Calls `against` without the catalog, so each row shows one rule by itself.
TEST(ToolArguments, TheSchemaSubsetByKeyword) {
  struct Case {
    std::string value;
    std::string schema;
    bool valid;
  };
  // Malformed bounds do not refuse: maxItems "1" falls back to 250, so two elements pass. In enum
  // [1.0,2] the integer 1 does not match 1.0. The anyOf row passes a string despite the sibling
  // type integer, because that sibling is never read.
  const Case cases[] = {
      {"1", R"({"type":"number"})", false},
      {"1", R"({"minimum":0})", false},
      {"1", "true", false},
      {"1", R"({"type":"integer","minimum":"2"})", true},
      {"-5", R"({"type":"integer","minimum":-5,"maximum":-5})", true},
      {"9223372036854775808", R"({"type":"integer"})", false},
      {"[]", R"({"type":"array"})", true},
      {"[1]", R"({"type":"array"})", false},
      {"[1,2]", R"({"type":"array","items":{"type":"integer"},"maxItems":1})", false},
      {"[1,2]", R"({"type":"array","items":{"type":"integer"},"maxItems":"1"})", true},
      {"\"ab\"", R"({"type":"string","maxLength":1})", false},
      {"\"ab\"", R"({"type":"string","maxLength":-1})", true},
      {"2", R"({"type":"integer","enum":[1.0,2]})", true},
      {"1", R"({"type":"integer","enum":[1.0,2]})", false},
      {"\"x\"", R"({"anyOf":[{"type":"null"},{"type":"string"}],"type":"integer"})", true},
      {"null", R"({"anyOf":[]})", false},
      {"{}", R"({"type":"object"})", false},
      {"{}", R"({"type":"object","properties":{},"required":["a"]})", false},
      {R"({"a":1})", R"({"type":"object","properties":{"a":{}},"additionalProperties":true})", false},
      {"{}", R"({"type":"object","properties":{},"required":[1]})", false},
  };
  for (const Case& c : cases) {
    auto checked = against(json(c.value), json(c.schema));
    // The streamed text identifies the row, as all rows share this one line.
    EXPECT_EQ(checked.has_value(), c.valid) << c.value << " against " << c.schema;
  }
}

// The lookup fails before the arguments are examined. get_issue with an empty object would give
// InvalidRequest for its missing id, so UnknownTool for "Get_issue" proves that the name is
// matched by exact case.
TEST(ToolArguments, UnknownToolsAreNamedAsSuch) {
  EXPECT_EQ(failure(validate("delete_issue", Json::object())), Error::UnknownTool);
  EXPECT_EQ(failure(validate("Get_issue", Json::object())), Error::UnknownTool);
}

}  // namespace
}  // namespace vz::tickets::schema
