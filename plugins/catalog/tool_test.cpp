/*
 * Checks the tool type, the tool-result shape and the plugin error texts through tables of cases.
 * For tools, reading and validating are tested apart: the reader settles which members exist and
 * their types, while validation applies the limits on name, description and schema. The result
 * cases compare whole written documents, so an extra or missing member fails them. The error cases
 * pin the numbering, codes and sentences, and then which failure details may replace an error's
 * sentence.
 */
#include "plugins/catalog/tool.hpp"

#include <gtest/gtest.h>

#include "libs/core/json/json_sink.hpp"
#include "tests/support/error_of.hpp"

namespace vz::plugins {
namespace {

using vz::testing::error_of;

// An object whose compact JSON is exactly `bytes` long: {"a":"...."}.
core::Json schema_of_size(std::size_t bytes) { return core::Json{{"a", std::string(bytes - 8, 'x')}}; }

// The five rules are the name's length, the name's characters, the description's length, that the
// schema is an object, and the schema's written size. Each failing row breaks one of them and
// keeps to the others, so a rule that stopped working shows as its own row.
TEST(Tool, ValidationFollowsItsFiveRules) {
  struct Case {
    std::string name;
    std::size_t description_bytes;
    core::Json schema;
    bool valid;
  };
  // Limits are tested in pairs, the last accepted size beside the first refused: 100 and 101 bytes
  // of name, 16,384 and 16,385 of description, 262,144 and 262,145 of schema. In the name with
  // \xc3\xa9 both bytes fall outside the ASCII ranges. The JSON string "object" is still a string,
  // so it fails as a schema.
  const Case cases[] = {
      {"get_me", 0, core::Json::object(), true},
      {std::string(100, 'a'), 0, core::Json::object(), true},
      {std::string(101, 'a'), 0, core::Json::object(), false},
      {"", 0, core::Json::object(), false},
      {"Mixed.name-with_digits09", 0, core::Json::object(), true},
      {"with space", 0, core::Json::object(), false},
      {"with/slash", 0, core::Json::object(), false},
      {"caf\xc3\xa9", 0, core::Json::object(), false},
      {"tool", 16'384, core::Json::object(), true},
      {"tool", 16'385, core::Json::object(), false},
      {"tool", 0, core::Json::array(), false},
      {"tool", 0, core::Json("object"), false},
      {"tool", 0, core::Json(nullptr), false},
      {"tool", 0, schema_of_size(262'144), true},
      {"tool", 0, schema_of_size(262'145), false},
  };
  for (const Case& c : cases) {
    // Annotations are left unset; validation does not look at them.
    const Tool tool{c.name, std::string(c.description_bytes, 'd'), c.schema};
    const auto result = tool.validate();
    // The sizes go into the failure message because many rows share the name "tool" and could not
    // be told apart by it.
    EXPECT_EQ(result.has_value(), c.valid) << c.name << " " << c.description_bytes << " " << c.schema.dump().size();
    if (!c.valid) {
      EXPECT_EQ(error_of(result), PluginError::InvalidResponse);
    }
  }
  // Guards the helper that the schema rows depend on. The frame {"a":""} takes 8 bytes, so 262,136
  // filler characters bring the text to exactly 262,144; a miscount here would move both boundary
  // rows.
  EXPECT_EQ(core::write_json(schema_of_size(262'144)).size(), 262'144u);
}

TEST(Tool, ReadsNameDescriptionAndSchemaAndIgnoresOtherMembers) {
  const auto full = read_tool(core::Json::parse(
      R"({"title":"ignored","name":"search","description":"Finds things.","inputSchema":{"type":"object"}})"));
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  // The comparison covers the whole tool, annotations included, so it also shows that reading
  // leaves those unset.
  EXPECT_EQ(*full, (Tool{"search", "Finds things.", core::Json{{"type", "object"}}}));

  // An array is accepted as the schema at this stage, although validation would refuse the same
  // tool. The absent description becomes an empty string, not an error.
  const auto bare = read_tool(core::Json::parse(R"({"name":"search","inputSchema":[]})"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->description, "");
  EXPECT_EQ(bare->input_schema, core::Json::array());

  // Only the description has a default. The other two members must be present, and the message
  // names the one that is not.
  EXPECT_EQ(error_of(read_tool(core::Json::parse(R"({"inputSchema":{}})"))).message, "missing field `name`");
  EXPECT_EQ(error_of(read_tool(core::Json::parse(R"({"name":"n"})"))).message, "missing field `inputSchema`");
  // A member of the wrong type is refused, and that holds for the optional description too: its
  // default stands in for an absent member, not for a bad one.
  EXPECT_FALSE(read_tool(core::Json::parse(R"({"name":7,"inputSchema":{}})")).has_value());
  EXPECT_FALSE(read_tool(core::Json::parse(R"({"name":"n","description":1,"inputSchema":{}})")).has_value());
  // A key given twice never reaches the reader: the parser refuses it.
  EXPECT_FALSE(core::parse_json(R"({"name":"a","name":"b","inputSchema":{}})").has_value());
}

// The text item holds JSON inside a JSON string, so its quotes are escaped once more: the string
// abc is written as "\"abc\"". An array, a string or null gets no structuredContent member at all,
// not a null one.
TEST(ToolResult, WrapsAnyValueAsOneTextItemAndObjectsAsStructuredContent) {
  struct Case {
    core::Json value;
    std::string written;
  };
  // The last row also shows that sorting reaches nested objects, and that 1.0 keeps its fraction
  // and is not shortened to 1.
  const Case cases[] = {
      {core::Json{{"a", 1}}, R"({"content":[{"text":"{\"a\":1}","type":"text"}],"isError":false,)"
                             R"("structuredContent":{"a":1}})"},
      {core::Json("abc"), R"({"content":[{"text":"\"abc\"","type":"text"}],"isError":false})"},
      {core::Json::array({1, 2}), R"({"content":[{"text":"[1,2]","type":"text"}],"isError":false})"},
      {core::Json(nullptr), R"({"content":[{"text":"null","type":"text"}],"isError":false})"},
      // The text is the sorted compact form, whatever order the value holds.
      {core::Json{{"z", 1}, {"a", core::Json{{"y", true}, {"b", 1.0}}}},
       R"({"content":[{"text":"{\"a\":{\"b\":1.0,\"y\":true},\"z\":1}","type":"text"}],"isError":false,)"
       R"("structuredContent":{"a":{"b":1.0,"y":true},"z":1}})"},
  };
  // The result is written sorted as well, which is why "text" stands before "type" in the expected
  // documents.
  for (const Case& c : cases) EXPECT_EQ(core::write_sorted_json(tool_result(c.value)), c.written);
}

// Rows follow the enum's order, because the loop takes the row number as the variant's expected
// value. The code is not always the variant's name in snake case: StoreUnavailable has
// "credential_store_unavailable".
TEST(PluginError, EveryVariantHasItsCodeAndSentence) {
  struct Case {
    PluginError error;
    std::string_view code;
    std::string_view sentence;
  };
  const Case cases[] = {
      {PluginError::SetupUnavailable, "setup_unavailable", "Plugin account setup is not available in this build."},
      {PluginError::InvalidRequest, "invalid_request", "The plugin request is invalid."},
      {PluginError::Unreachable, "unreachable", "The plugin could not be reached. Try again."},
      {PluginError::AccountRejected, "account_rejected", "The account was rejected. Reconnect this plugin."},
      {PluginError::InvalidResponse, "invalid_response", "The plugin returned an invalid or oversized response."},
      {PluginError::VaultFailed, "vault_failed", "The credential vault could not save this change. Try again."},
      {PluginError::PolicyBlocked, "policy_blocked", "This action is blocked by the plugin's permission policy."},
      {PluginError::Cancelled, "cancelled", "The plugin operation was cancelled or expired."},
      {PluginError::CertificateUntrusted, "certificate_untrusted",
       "The plugin's certificate was not trusted, so it was not contacted."},
      {PluginError::StoreUnavailable, "credential_store_unavailable",
       "Your system credential store is unavailable, so Velmora cannot read or keep plugin connections."},
  };
  // Stops before the loop if the count is changed without a row being added or removed here.
  ASSERT_EQ(std::size(cases), kPluginErrorCount);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error), i);
    EXPECT_EQ(code(cases[i].error), cases[i].code);
    EXPECT_EQ(message(cases[i].error), cases[i].sentence);
  }
}

// A detail changes the sentence only of the errors it explains; the
// error's code stays as it is.
TEST(PluginError, ADetailNamesTheCauseOnlyOfTheErrorItExplains) {
  using enum FailureDetail;
  struct Case {
    PluginError error;
    FailureDetail detail;
    std::string_view sentence;
  };
  // The first six rows pair a detail with an error it explains; the other five must keep the
  // error's own sentence. Discovery, for example, replaces the text of SetupUnavailable and
  // InvalidRequest but not that of Unreachable, and Refused replaces Unreachable's "Try again" but
  // leaves AccountRejected's advice to reconnect.
  const Case cases[] = {
      {PluginError::InvalidResponse, TooLarge, "The plugin's answer was larger than Velmora accepts."},
      {PluginError::InvalidResponse, TooManyTools, "The plugin offers more than 250 tools, more than Velmora can use."},
      {PluginError::InvalidResponse, Unreadable, "The plugin's answer could not be read."},
      {PluginError::Unreachable, Refused, "The plugin refused the request."},
      {PluginError::SetupUnavailable, Discovery,
       "The plugin's server did not describe a sign-in that Velmora can use."},
      {PluginError::InvalidRequest, Discovery, "The plugin's server did not describe a sign-in that Velmora can use."},
      {PluginError::InvalidResponse, None, "The plugin returned an invalid or oversized response."},
      {PluginError::Unreachable, TooLarge, "The plugin could not be reached. Try again."},
      {PluginError::Unreachable, Discovery, "The plugin could not be reached. Try again."},
      {PluginError::AccountRejected, Refused, "The account was rejected. Reconnect this plugin."},
      {PluginError::Cancelled, Unreadable, "The plugin operation was cancelled or expired."},
  };
  for (const Case& c : cases) {
    // Adds the detail's name to a failure, since several rows share the same error.
    SCOPED_TRACE(detail_code(c.detail));
    EXPECT_EQ(connection_sentence(c.error, c.detail), c.sentence);
  }
  EXPECT_EQ(detail_code(TooManyTools), "too_many_tools");
}

}  // namespace
}  // namespace vz::plugins
