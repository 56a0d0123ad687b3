/*
 * Turns a plugin id into its texts and back by position: the enumerator's value is the row in the
 * domain's names table, in the summaries, and in the wire id list derived from that table. Going
 * out, the id indexes straight into a row. Coming in, a wire id is searched for, and the row where
 * it is found becomes the value. The enum, the names table and the summaries must therefore keep
 * one order.
 */
#include "plugins/catalog/plugin_id.hpp"

#include <algorithm>

#include "domain/plugin_names.hpp"
#include "libs/core/try.hpp"

namespace vz::plugins {
namespace {

// Indexed by PluginId::Value; the wire ids and display names are the
// domain's (domain/plugin_names.hpp). PostHog, Zernio and Paddle have no
// summary of their own: theirs is the display name.
constexpr std::array<std::string_view, PluginId::kCount> kSummaries = {{
    "Post, reply, and read your timeline.",
    "Find leads and enrich contacts mid-task.",
    "Research keywords and read your channel stats.",
    "Generate images and videos with your Higgsfield credits.",
    "Generate images and videos with your fal.ai key.",
    "Read and manage the connected channel.",
    "Read repos, issues, and pull requests with a GitHub PAT.",
    "Find, create, and update issues, projects, and comments.",
    "Read customers, invoices, and the catalog. Charges and refunds stay blocked.",
    "Read subscribers, offerings, and charts. Promotional grants stay blocked.",
    "Manage Workers, DNS, R2, and D1 on your account.",
    "Read and send mail on the connected Google account.",
    "Inspect and change the builder's Supabase projects.",
    "Manage projects, deployments, and domains.",
    "Manage products, orders, and inventory.",
    "Read channels and post with builder approval.",
    "Search, read, and update pages in your Notion workspace.",
    "Search errors, issues, and traces on the connected Sentry org.",
    "Send transactional email and read logs on the connected Resend account.",
    "Read Meta campaigns. Going live needs approval.",
    "Read Google Ads campaigns. Going live needs approval.",
    "Read ad performance and manage Google, Meta, and LinkedIn campaigns.",
    "Inspect the open .blend and run bpy in the live session.",
    "Drive the running Unreal Editor through official MCP.",
    "Inspect scenes and edit the live Unity project.",
    "Read the connected company's books. Creating, paying, and deleting stay blocked.",
    "PostHog",
    "Zernio",
    "Paddle",
}};
// Ties the names table's length to the enum's count; order is not checked here. The summaries take
// their length from their type, so a row too few would still compile and leave the last plugin
// with an empty text.
static_assert(domain::kPluginNames.size() == PluginId::kCount);

// The wire id column, copied out at compile time because the search and the enumeration reader
// below work on a plain list of strings.
constexpr std::array<std::string_view, PluginId::kCount> kWireIds = [] {
  std::array<std::string_view, PluginId::kCount> ids{};
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = domain::kPluginNames[i].wire_id;
  return ids;
}();

}  // namespace

std::string_view PluginId::as_str() const { return domain::kPluginNames[index()].wire_id; }
std::string_view PluginId::name() const { return domain::kPluginNames[index()].name; }
std::string_view PluginId::summary() const { return kSummaries[index()]; }

std::optional<PluginId> PluginId::from_wire_id(std::string_view wire_id) {
  const auto* found = std::ranges::find(kWireIds, wire_id);
  if (found == kWireIds.end()) return std::nullopt;
  // The position found is the value: "googleads" sits at row 20, which is GoogleAds.
  return PluginId(static_cast<Value>(found - kWireIds.begin()));
}

std::expected<PluginId, core::JsonError> read_plugin_id(const core::Json& value, const std::string& path) {
  // Checked first so that the message speaks of a plugin id. A number is refused even when it
  // would be a valid index, such as 6 for GitHub.
  if (!value.is_string()) return std::unexpected(core::JsonError{path, core::invalid_type_message(value, "a plugin id")});
  // A string takes the enumeration reader's path: the same unknown-variant
  // message, listing the wire ids in catalog order.
  auto index = VZ_TRY(core::read_enum_index(value, kWireIds, path));
  return PluginId(static_cast<PluginId::Value>(index));
}

core::Json to_json(PluginId plugin) { return core::Json(plugin.as_str()); }

}  // namespace vz::plugins
