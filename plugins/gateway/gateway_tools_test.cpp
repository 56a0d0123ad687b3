/*
 * Pins the exact text and JSON that the catalog, the exposed form of a plugin tool and the
 * redaction produce. The functions are called directly, without a session or any fixture. Schemas
 * are compared through the sorted writer, so the order in which the code inserts members does not
 * matter there, while redaction is compared through the plain writer.
 */
#include "plugins/gateway/gateway_tools.hpp"

#include <gtest/gtest.h>

namespace vz::plugins::gateway {
namespace {

using core::Json;

TEST(ToolCatalog, TheTwoGatewayToolsAreWrittenByteForByte) {
  const std::vector<Tool> tools = catalog_tools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].name, "plugin_search_tools");
  EXPECT_EQ(tools[0].description,
            "List connected plugins, or search one plugin's tools and input schemas. Omit plugin to list connections; "
            "pass next_cursor to continue. Discover before calling.");
  // Sorted output starts with "additionalProperties" although the schema builder sets it last. A
  // changed bound, such as a limit maximum other than 20, fails this comparison.
  EXPECT_EQ(core::write_sorted_json(tools[0].input_schema),
            R"({"additionalProperties":false,"properties":{"cursor":{"minimum":0,"type":"integer"},)"
            R"("limit":{"maximum":20,"minimum":1,"type":"integer"},"plugin":{"type":"string"},)"
            R"("query":{"maxLength":200,"type":"string"}},"type":"object"})");
  EXPECT_EQ(tools[1].name, "plugin_call_tool");
  EXPECT_EQ(tools[1].description,
            "Run a discovered tool by its exact name and input schema. Native access, read-only restrictions and "
            "approvals remain authoritative.");
  EXPECT_EQ(core::write_sorted_json(tools[1].input_schema),
            R"({"additionalProperties":false,"properties":{"arguments":{"type":"object"},)"
            R"("tool":{"maxLength":120,"type":"string"}},"required":["tool"],"type":"object"})");
  // Both gateway tools must also pass the validation that the Tool type itself provides.
  for (const Tool& tool : tools) EXPECT_TRUE(tool.validate().has_value()) << tool.name;
}

// The five plugin and tool pairs each end in a different policy sentence, so the test also ties
// expose_tool to the classification behind it.
TEST(ToolCatalog, ExposesAPluginToolUnderItsWireIdWithItsPolicyLine) {
  const Json schema = Json{{"type", "object"}, {"properties", Json::object()}};
  const Json budget = expose_tool(PluginId::GoogleAds, Tool{"googleads_set_status", "Pause or enable.", schema});
  EXPECT_EQ(core::write_sorted_json(budget),
            R"({"description":"[Google Ads] Pause or enable.\nNative policy: May spend provider credits or change )"
            R"(paid advertising. Review the account, amount, currency, and exact change.",)"
            R"("inputSchema":{"properties":{},"type":"object"},"name":"googleads__googleads_set_status"})");
  // A blocked tool is still given a full description here: expose_tool does no filtering, so
  // leaving tools out is up to its caller.
  EXPECT_EQ(expose_tool(PluginId::Gmail, Tool{"get_profile", "Reads.", schema})["description"],
            "[Gmail] Reads.\nNative policy: This action is blocked by the plugin's permission policy.");
  // An empty description leaves the space after the bracket in place, giving "[GitHub] " before
  // the line break.
  EXPECT_EQ(expose_tool(PluginId::GitHub, Tool{"get_me", "", schema})["description"],
            "[GitHub] \nNative policy: Reads data from the connected account.");
  EXPECT_EQ(expose_tool(PluginId::Linear, Tool{"create_issue", "", schema})["description"],
            "[Linear] \nNative policy: Changes data or communicates through the connected account. Review the exact "
            "action.");
  EXPECT_EQ(expose_tool(PluginId::Vercel, Tool{"describe_app", "", schema})["description"],
            "[Vercel] \nNative policy: This action is not a verified free read. Review its full effect before "
            "allowing it.");
}

TEST(Redacted, MasksEveryMemberWhoseNameHoldsASecretWord) {
  // The names cover mixed case, a word inside a longer name, and values of several kinds: string,
  // object, array, null and number. "tokens_used" is masked although it holds a mere count,
  // because it contains "token".
  const Json value = Json::parse(R"({
    "Authorization": "Bearer abc",
    "nested": {"refresh_token": {"value": "r", "expires": 3}, "plain": "kept"},
    "list": [{"apiKey": "k", "note": "n"}, "string", 4],
    "tokens_used": 12,
    "TOKEN": ["a"],
    "Password": null,
    "client_SECRET": 1,
    "api_key": "x",
    "credentials": {},
    "name": "kept",
    "tokén": "an accented letter makes another word"
  })");
  // The expected text lists members in their input order, so this also checks that the copy keeps
  // that order. The "expires" member vanishes with its parent "refresh_token".
  EXPECT_EQ(core::write_json(redacted(value)),
            R"({"Authorization":"[redacted]","nested":{"refresh_token":"[redacted]","plain":"kept"},)"
            R"("list":[{"apiKey":"[redacted]","note":"n"},"string",4],"tokens_used":"[redacted]",)"
            R"("TOKEN":"[redacted]","Password":"[redacted]","client_SECRET":"[redacted]","api_key":"[redacted]",)"
            R"("credentials":"[redacted]","name":"kept","tokén":"an accented letter makes another word"})");
  // A bare string equal to a secret word stays, because it is a value and not a member name.
  EXPECT_EQ(redacted(Json("password")), Json("password"));
  EXPECT_EQ(redacted(Json::array({Json{{"secret", 1}}})), Json::array({Json{{"secret", "[redacted]"}}}));
}

}  // namespace
}  // namespace vz::plugins::gateway
