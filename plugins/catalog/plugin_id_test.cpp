/*
 * Holds the plugin catalog to its order, its texts and its JSON form. One test walks the whole
 * list and checks that index, wire id and lookup agree; another pins chosen rows word for word, so
 * a table shifted against the enum shows up. The rest cover what the reader refuses, the order of
 * maps keyed by plugin id, and a JSON fixture that must match the catalog entry by entry.
 */
#include "plugins/catalog/plugin_id.hpp"

#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::plugins {
namespace {

using vz::testing::error_of;

TEST(PluginId, TheCatalogHasTwentyNinePluginsInItsOrderWithDistinctWireIds) {
  ASSERT_EQ(PluginId::ALL.size(), 29u);
  EXPECT_EQ(PluginId::ALL.front(), PluginId::X);
  EXPECT_EQ(PluginId::ALL.back(), PluginId::Paddle);
  std::set<std::string_view> wire_ids;
  for (std::size_t i = 0; i < PluginId::ALL.size(); ++i) {
    const PluginId plugin = PluginId::ALL[i];
    EXPECT_EQ(plugin.index(), i);
    // The set's insert reports false for a wire id already seen. A duplicate would make the later
    // plugin unreachable, since the lookup stops at the first match.
    EXPECT_TRUE(wire_ids.insert(plugin.as_str()).second) << plugin.as_str();
    // The round trip through the wire id has to end at the same plugin, which ties the lookup's
    // order to the enum's.
    EXPECT_EQ(PluginId::from_wire_id(plugin.as_str()), plugin);
    EXPECT_FALSE(plugin.name().empty());
    EXPECT_FALSE(plugin.summary().empty());
  }
}

TEST(PluginId, WireIdsDisplayNamesAndSummariesAreTheCatalogsOwn) {
  struct Case {
    PluginId plugin;
    std::string_view wire_id;
    std::string_view name;
    std::string_view summary;
  };
  // Rows are taken from across the list, with the last three included, so a summary inserted or
  // dropped in the middle moves at least one of them off its expected text.
  const Case cases[] = {
      {PluginId::X, "x", "X", "Post, reply, and read your timeline."},
      {PluginId::VidIq, "vidiq", "vidIQ", "Research keywords and read your channel stats."},
      {PluginId::GitHub, "github", "GitHub", "Read repos, issues, and pull requests with a GitHub PAT."},
      {PluginId::Stripe, "stripe", "Stripe",
       "Read customers, invoices, and the catalog. Charges and refunds stay blocked."},
      {PluginId::MetaAds, "metaads", "Meta Ads", "Read Meta campaigns. Going live needs approval."},
      {PluginId::GoogleAds, "googleads", "Google Ads", "Read Google Ads campaigns. Going live needs approval."},
      {PluginId::Ryze, "ryze", "Ryze AI", "Read ad performance and manage Google, Meta, and LinkedIn campaigns."},
      {PluginId::Unreal, "unreal", "Unreal Engine", "Drive the running Unreal Editor through official MCP."},
      {PluginId::QuickBooks, "quickbooks", "QuickBooks",
       "Read the connected company's books. Creating, paying, and deleting stay blocked."},
      // No summary of their own: the display name stands for it.
      {PluginId::PostHog, "posthog", "PostHog", "PostHog"},
      {PluginId::Zernio, "zernio", "Zernio", "Zernio"},
      {PluginId::Paddle, "paddle", "Paddle", "Paddle"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.plugin.as_str(), c.wire_id);
    EXPECT_EQ(c.plugin.name(), c.name);
    EXPECT_EQ(c.plugin.summary(), c.summary);
  }
  // The enumerator alone is a plain Value without methods, so it is wrapped in a PluginId to reach
  // the summary.
  EXPECT_TRUE(PluginId(PluginId::Fal).summary().find("fal") != std::string_view::npos);
}

TEST(PluginId, ReadsOnlyExactWireIds) {
  EXPECT_EQ(read_plugin_id(core::Json("github")), PluginId::GitHub);
  EXPECT_EQ(read_plugin_id(core::Json("googleads")), PluginId::GoogleAds);
  // Near misses: the display name, a space before or after, another casing, an added underscore
  // and no text at all. Nothing is trimmed or case-folded before the comparison.
  for (const char* text : {"GitHub", " github", "github ", "Github", "google_ads", ""}) {
    const core::JsonError error = error_of(read_plugin_id(core::Json(text), "$.plugin"));
    EXPECT_EQ(error.path, "$.plugin");
    EXPECT_TRUE(error.message.starts_with("unknown variant `" + std::string(text) + "`, expected one of `x`, "))
        << error.message;
    // With the check on the message's start, this pins both ends of the listed wire ids to catalog
    // order, from `x` to `paddle`.
    EXPECT_TRUE(error.message.ends_with("`posthog`, `zernio`, `paddle`")) << error.message;
  }
  // The number 6 is GitHub's index and the object has "github" as a key, yet neither is taken for
  // the plugin.
  for (const core::Json& other : {core::Json(6), core::Json(nullptr), core::Json::object({{"github", nullptr}})}) {
    EXPECT_TRUE(error_of(read_plugin_id(other)).message.starts_with("invalid type: ")) << other.dump();
  }
  EXPECT_EQ(to_json(PluginId::MetaAds), core::Json("metaads"));
}

TEST(PluginId, MapsIterateInCatalogOrder) {
  // Filled in reverse, so the expected order can come only from the key comparison, not from
  // insertion.
  const std::map<PluginId, int> map = {{PluginId::VidIq, 3}, {PluginId::Diruru, 2}, {PluginId::X, 1}};
  std::vector<std::string_view> order;
  for (const auto& [plugin, value] : map) order.push_back(plugin.as_str());
  EXPECT_EQ(order, (std::vector<std::string_view>{"x", "diruru", "vidiq"}));
  // Not alphabetical: "youtube" comes before "github".
  EXPECT_LT(PluginId(PluginId::YouTube), PluginId(PluginId::GitHub));
}

// The window shows each plugin's name and summary from its own copy of the
// catalog (web/app/src/plugins/plugin_catalog.ts), which the front end's
// tests hold to this file as these hold the catalog to it.
TEST(PluginId, TheWindowsCopyOfTheCatalogIsTheCatalogsOwn) {
  std::ifstream file(vz::testing::fixture_path("plugins/plugin_catalog.json"), std::ios::binary);
  const auto copy = core::parse_json(std::string{std::istreambuf_iterator<char>(file), {}});
  // A fixture that cannot be opened reads as empty text, which is no JSON, so the test stops here
  // and does not go on to use a missing value.
  ASSERT_TRUE(copy && copy->is_array());
  ASSERT_EQ(copy->size(), PluginId::ALL.size());
  for (const PluginId plugin : PluginId::ALL) {
    // Entries are matched by position, so the copy must keep catalog order too. The size check
    // above keeps the index in range.
    const core::Json& entry = copy->at(plugin.index());
    EXPECT_EQ(entry.value("id", ""), plugin.as_str());
    EXPECT_EQ(entry.value("name", ""), plugin.name()) << plugin.as_str();
    EXPECT_EQ(entry.value("summary", ""), plugin.summary()) << plugin.as_str();
  }
}

}  // namespace
}  // namespace vz::plugins
