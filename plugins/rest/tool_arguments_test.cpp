// Argument validation and the text-argument rule, by tables of the bounds
// each check draws.

#include "plugins/rest/tool_arguments.hpp"

#include <string>

#include <gtest/gtest.h>

#include "plugins/rest/rest_tools.hpp"
#include "tests/support/error_of.hpp"

namespace vz::plugins::rest {
namespace {

using core::Json;

Tool tool_with(Json schema) { return Tool{.name = "t", .description = "", .input_schema = std::move(schema)}; }

const Tool& catalog_tool(PluginId plugin, std::string_view name) {
  const Tool* tool = find_tool(plugin, name);
  if (tool == nullptr) throw std::logic_error("no such catalog tool");
  return *tool;
}

// An object nested `levels` deep below the top: {"a":{"a":...{}}}.
Json nested(std::size_t levels) {
  Json value = Json::object();
  for (std::size_t i = 0; i < levels; ++i) value = Json{{"a", std::move(value)}};
  return value;
}

// An object of `count` members: `count` + 1 values with the top.
Json members(std::size_t count) {
  Json value = Json::object();
  for (std::size_t i = 0; i < count; ++i) value["k" + std::to_string(i)] = i;
  return value;
}

TEST(ValidateArguments, ShapesAndBoundsTable) {
  const Tool none = catalog_tool(PluginId::Slack, "slack_auth_test");
  const Tool open = tool_with(Json::object());
  const Tool ids = catalog_tool(PluginId::Slack, "slack_users_info");     // user string <= 8192, required
  const Tool limits = catalog_tool(PluginId::Slack, "slack_users_list");  // limit integer
  const Tool percent = catalog_tool(PluginId::Shopify, "shopify_create_discount");
  std::string ellipses;
  for (int i = 0; i < 3000; ++i) ellipses += "\u2026";
  struct Case {
    const char* what;
    const Tool& tool;
    Json arguments;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"null", open, nullptr, false},
      {"a string", open, "x", false},
      {"an array", open, Json::array(), false},
      {"{} with no properties", none, Json::object(), true},
      {"an extra key", none, Json{{"x", 1}}, false},
      {"an extra key where extras are allowed", open, Json{{"x", 1}}, true},
      {"a missing required key", ids, Json::object(), false},
      {"5 for an integer", limits, Json{{"limit", 5}}, true},
      {"5.0 for an integer", limits, Json::parse(R"({"limit":5.0})"), false},
      {"1e1 for an integer", limits, Json::parse(R"({"limit":1e1})"), false},
      {"a string for an integer", limits, Json{{"limit", "5"}}, false},
      {"5 for a number", percent, Json{{"title", "t"}, {"code", "c"}, {"percent", 5}}, true},
      {"8,192 bytes", ids, Json{{"user", std::string(8192, 'u')}}, true},
      {"8,193 bytes", ids, Json{{"user", std::string(8193, 'u')}}, false},
      {"3,000 three-byte characters", ids, Json{{"user", ellipses}}, false},
      {"a NUL", ids, Json{{"user", std::string("a\0b", 3)}}, false},
      {"16 levels below the top", open, nested(16), true},
      {"17 levels below the top", open, nested(17), false},
      {"4,096 values", open, members(4095), true},
      {"4,097 values", open, members(4096), false},
      {"a 256-byte key", open, Json{{std::string(256, 'k'), 1}}, true},
      {"a 257-byte key", open, Json{{std::string(257, 'k'), 1}}, false},
      {"a key with a tab", open, Json{{"a\tb", 1}}, false},
      {"a key with U+0085", open, Json{{"a\u0085b", 1}}, false},
      {"a key with U+00A0", open, Json{{"a\u00a0b", 1}}, true},
      {"a 65,537-byte string anywhere", open, Json{{"x", Json::array({std::string(65537, 's')})}}, false},
      {"over 256 KiB of text", open,
       Json{{"x", std::string(40000, 'a')},
            {"y", std::string(40000, 'a')},
            {"z", Json::array({std::string(65536, 'a'), std::string(65536, 'a'), std::string(65536, 'a'),
                               std::string(65536, 'a')})}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = validate_arguments(c.tool, c.arguments);
    EXPECT_EQ(result.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(testing::error_of(result), PluginError::InvalidRequest);
    }
  }
}

TEST(ValidateArguments, SchemaKeywordsTheValidatorReadsAndIgnores) {
  struct Case {
    const char* what;
    Json schema;
    Json arguments;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"a maxLength that is no integer counts as 65,536",
       Json::parse(R"({"properties":{"s":{"type":"string","maxLength":"3"}}})"), Json{{"s", std::string(65536, 'a')}},
       true},
      {"a negative maxLength counts as 65,536", Json::parse(R"({"properties":{"s":{"type":"string","maxLength":-1}}})"),
       Json{{"s", "abcd"}}, true},
      {"additionalProperties true allows extras", Json::parse(R"({"properties":{},"additionalProperties":true})"),
       Json{{"x", 1}}, true},
      {"additionalProperties false without properties allows none", Json::parse(R"({"additionalProperties":false})"),
       Json{{"x", 1}}, false},
      {"required entries that are not strings are ignored", Json::parse(R"({"required":[1,null]})"), Json::object(),
       true},
      {"an unknown type name is not checked", Json::parse(R"({"properties":{"x":{"type":"date"}}})"), Json{{"x", 1}},
       true},
      {"items and maxItems are not honoured",
       Json::parse(R"({"properties":{"a":{"type":"array","items":{"type":"string"},"maxItems":1}}})"),
       Json{{"a", Json::array({1, 2, 3})}}, true},
      {"object and boolean types", Json::parse(R"({"properties":{"o":{"type":"object"},"b":{"type":"boolean"}}})"),
       Json{{"o", Json::array()}, {"b", true}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(validate_arguments(tool_with(c.schema), c.arguments).has_value(), c.accepted);
  }
}

TEST(TextArgument, TrimsAndBoundsTable) {
  const std::string padded_limit = "  \n" + std::string(40000, 't') + "\u3000 ";
  struct Case {
    Json arguments;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {Json{{"k", "  word\t"}}, "word"},
      {Json{{"k", "   "}}, std::nullopt},
      {Json{{"k", 5}}, std::nullopt},
      {Json::object(), std::nullopt},
      {Json::array({"k"}), std::nullopt},
      {Json{{"k", std::string(40001, 't')}}, std::nullopt},
      {Json{{"k", padded_limit}}, std::string(40000, 't')},
      {Json{{"k", std::string(" a\0b ", 5)}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = text(c.arguments, "k");
    EXPECT_EQ(got.has_value(), c.text.has_value()) << c.arguments.dump().substr(0, 40);
    if (got && c.text) {
      EXPECT_EQ(*got, *c.text);
    }
  }
}

TEST(ClampedInteger, ClampsEveryIntegerAndRefusesTheRest) {
  EXPECT_EQ(clamped_integer(Json(500), 1, 100), 100);
  EXPECT_EQ(clamped_integer(Json(0), 1, 100), 1);
  EXPECT_EQ(clamped_integer(Json(-5), 1, 100), 1);
  EXPECT_EQ(clamped_integer(Json(std::numeric_limits<std::uint64_t>::max()), 1, 100), 100);
  EXPECT_EQ(clamped_integer(Json(std::numeric_limits<std::int64_t>::min()), 1, 100), 1);
  EXPECT_EQ(clamped_integer(Json(2.0), 1, 100), std::nullopt);
  EXPECT_EQ(clamped_integer(Json("7"), 1, 100), std::nullopt);
}

}  // namespace
}  // namespace vz::plugins::rest
