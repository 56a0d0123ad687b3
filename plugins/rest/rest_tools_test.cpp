// The embedded catalog as agents see it.

#include "plugins/rest/rest_tools.hpp"

#include <set>

#include <gtest/gtest.h>

#include "plugins/rest/embedded_texts.hpp"

namespace vz::plugins::rest {
namespace {

// An id without a list gives an empty vector here, just as an empty list would, so a check that
// must tell the two apart asks tools() itself, as the loop over PluginId::ALL below does.
std::vector<std::string> names(PluginId plugin) {
  std::vector<std::string> out;
  for (const Tool& tool : tools(plugin).value_or(std::vector<Tool>{})) out.push_back(tool.name);
  return out;
}

TEST(RestTools, ListsTheFourBuiltInPluginsInCatalogOrder) {
  EXPECT_EQ(
      names(PluginId::Slack),
      (std::vector<std::string>{"slack_auth_test", "slack_users_info", "slack_users_list", "slack_conversations_list",
                                "slack_conversations_history", "slack_post_message", "slack_update_message",
                                "slack_add_reaction", "slack_create_channel", "slack_invite", "slack_delete_message"}));
  EXPECT_EQ(names(PluginId::Shopify).size(), 12u);
  EXPECT_EQ(names(PluginId::Shopify).front(), "shopify_get_shop");
  EXPECT_EQ(names(PluginId::Blender), (std::vector<std::string>{"get_scene_info", "execute_blender_code"}));
  EXPECT_EQ(names(PluginId::GoogleAds),
            (std::vector<std::string>{"googleads_list_customers", "googleads_search", "googleads_get_campaigns",
                                      "googleads_create_campaign", "googleads_set_status", "googleads_update_budget",
                                      "googleads_create_ad_group", "googleads_create_ad"}));
  // Walks the whole id set, so a plugin that gains or loses its list fails here even when no
  // expectation above names it.
  for (PluginId plugin : PluginId::ALL) {
    const bool built_in = plugin == PluginId::Slack || plugin == PluginId::Shopify || plugin == PluginId::Blender ||
                          plugin == PluginId::GoogleAds;
    EXPECT_EQ(tools(plugin).has_value(), built_in) << plugin.as_str();
  }
  EXPECT_EQ(find_tool(PluginId::Slack, kUnlistedSlackTool), nullptr);
}

// Every entry is a valid tool whose schema is the closed object form, and
// the unlisted Slack entry stands in the document itself.
TEST(RestTools, EveryEntryHasTheClosedObjectSchema) {
  // Reads the embedded text directly, because tools() leaves out the very Slack entry this test
  // wants to see: 12 entries stand in the document, 11 are listed.
  const core::Json document = core::Json::parse(data::catalog_text());
  EXPECT_EQ(document.at("slack").size(), 12u);
  // Index 5 lies between slack_conversations_history and slack_post_message, so leaving the entry
  // out must not disturb the order of its neighbours.
  EXPECT_EQ(document.at("slack").at(5).at("name"), kUnlistedSlackTool);
  for (PluginId plugin : {PluginId::Slack, PluginId::Shopify, PluginId::Blender, PluginId::GoogleAds}) {
    std::set<std::string> seen;
    const auto listed = tools(plugin);
    ASSERT_TRUE(listed.has_value());
    for (const Tool& tool : *listed) {
      SCOPED_TRACE(tool.name);
      EXPECT_TRUE(tool.validate().has_value());
      // insert().second is false for a repeated name. Names must be unique within a plugin, since
      // find_tool looks a tool up by name alone.
      EXPECT_TRUE(seen.insert(tool.name).second);
      EXPECT_EQ(tool.input_schema.at("type"), "object");
      EXPECT_EQ(tool.input_schema.at("additionalProperties"), false);
      // The schema admits no members beyond its properties, so a required name missing from them
      // would make the tool impossible to call.
      for (const auto& required : tool.input_schema.at("required")) {
        EXPECT_TRUE(tool.input_schema.at("properties").contains(required.get<std::string>()));
      }
    }
  }
  const Tool* ad = find_tool(PluginId::GoogleAds, "googleads_create_ad");
  ASSERT_NE(ad, nullptr);
  // The en dash is outside ASCII, so this also shows that UTF-8 text comes through embedding and
  // parsing intact.
  EXPECT_NE(ad->description.find("3\u201315 headlines"), std::string::npos);
}

}  // namespace
}  // namespace vz::plugins::rest
