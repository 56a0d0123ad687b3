#include "plugins/catalog/plugin_id.hpp"

#include <algorithm>

namespace vz::plugins {
namespace {

struct Entry {
  std::string_view wire_id;
  std::string_view name;
  std::string_view summary;
};

// Indexed by PluginId::Value. PostHog, Zernio and Paddle have no summary of
// their own: theirs is the display name.
constexpr std::array<Entry, PluginId::kCount> kCatalog = {{
    {"x", "X", "Post, reply, and read your timeline."},
    {"diruru", "Diruru", "Find leads and enrich contacts mid-task."},
    {"vidiq", "vidIQ", "Research keywords and read your channel stats."},
    {"higgsfield", "Higgsfield", "Generate images and videos with your Higgsfield credits."},
    {"fal", "fal", "Generate images and videos with your fal.ai key."},
    {"youtube", "YouTube", "Read and manage the connected channel."},
    {"github", "GitHub", "Read repos, issues, and pull requests with a GitHub PAT."},
    {"linear", "Linear", "Find, create, and update issues, projects, and comments."},
    {"stripe", "Stripe", "Read customers, invoices, and the catalog. Charges and refunds stay blocked."},
    {"revenuecat", "RevenueCat", "Read subscribers, offerings, and charts. Promotional grants stay blocked."},
    {"cloudflare", "Cloudflare", "Manage Workers, DNS, R2, and D1 on your account."},
    {"gmail", "Gmail", "Read and send mail on the connected Google account."},
    {"supabase", "Supabase", "Inspect and change the builder's Supabase projects."},
    {"vercel", "Vercel", "Manage projects, deployments, and domains."},
    {"shopify", "Shopify", "Manage products, orders, and inventory."},
    {"slack", "Slack", "Read channels and post with builder approval."},
    {"notion", "Notion", "Search, read, and update pages in your Notion workspace."},
    {"sentry", "Sentry", "Search errors, issues, and traces on the connected Sentry org."},
    {"resend", "Resend", "Send transactional email and read logs on the connected Resend account."},
    {"metaads", "Meta Ads", "Read Meta campaigns. Going live needs approval."},
    {"googleads", "Google Ads", "Read Google Ads campaigns. Going live needs approval."},
    {"ryze", "Ryze AI", "Read ad performance and manage Google, Meta, and LinkedIn campaigns."},
    {"blender", "Blender", "Inspect the open .blend and run bpy in the live session."},
    {"unreal", "Unreal Engine", "Drive the running Unreal Editor through official MCP."},
    {"unity", "Unity", "Inspect scenes and edit the live Unity project."},
    {"quickbooks", "QuickBooks", "Read the connected company's books. Creating, paying, and deleting stay blocked."},
    {"posthog", "PostHog", "PostHog"},
    {"zernio", "Zernio", "Zernio"},
    {"paddle", "Paddle", "Paddle"},
}};

constexpr std::array<std::string_view, PluginId::kCount> kWireIds = [] {
  std::array<std::string_view, PluginId::kCount> ids{};
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = kCatalog[i].wire_id;
  return ids;
}();

}  // namespace

std::string_view PluginId::as_str() const { return kCatalog[index()].wire_id; }
std::string_view PluginId::name() const { return kCatalog[index()].name; }
std::string_view PluginId::summary() const { return kCatalog[index()].summary; }

std::optional<PluginId> PluginId::from_wire_id(std::string_view wire_id) {
  const auto* found = std::ranges::find(kWireIds, wire_id);
  if (found == kWireIds.end()) return std::nullopt;
  return PluginId(static_cast<Value>(found - kWireIds.begin()));
}

std::expected<PluginId, core::JsonError> read_plugin_id(const core::Json& value, const std::string& path) {
  if (!value.is_string()) return std::unexpected(core::JsonError{path, core::invalid_type_message(value, "a plugin id")});
  // A string takes the enumeration reader's path: the same unknown-variant
  // message, listing the wire ids in catalog order.
  auto index = core::read_enum_index(value, kWireIds, path);
  if (!index) return std::unexpected(index.error());
  return PluginId(static_cast<PluginId::Value>(*index));
}

core::Json to_json(PluginId plugin) { return core::Json(plugin.as_str()); }

}  // namespace vz::plugins
