#pragma once

// The plugins the system knows, by wire id ("googleads") and display name
// ("Google Ads"), in catalog order: the plugin ids of plugins/catalog are
// numbered by this order, and the chat names a plugin's calls by it.
// Static text; any thread.

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace vz::domain {

struct PluginName {
  std::string_view wire_id;
  std::string_view name;
};

inline constexpr std::array<PluginName, 29> kPluginNames = {{
    {"x", "X"},
    {"diruru", "Diruru"},
    {"vidiq", "vidIQ"},
    {"higgsfield", "Higgsfield"},
    {"fal", "fal"},
    {"youtube", "YouTube"},
    {"github", "GitHub"},
    {"linear", "Linear"},
    {"stripe", "Stripe"},
    {"revenuecat", "RevenueCat"},
    {"cloudflare", "Cloudflare"},
    {"gmail", "Gmail"},
    {"supabase", "Supabase"},
    {"vercel", "Vercel"},
    {"shopify", "Shopify"},
    {"slack", "Slack"},
    {"notion", "Notion"},
    {"sentry", "Sentry"},
    {"resend", "Resend"},
    {"metaads", "Meta Ads"},
    {"googleads", "Google Ads"},
    {"ryze", "Ryze AI"},
    {"blender", "Blender"},
    {"unreal", "Unreal Engine"},
    {"unity", "Unity"},
    {"quickbooks", "QuickBooks"},
    {"posthog", "PostHog"},
    {"zernio", "Zernio"},
    {"paddle", "Paddle"},
}};

// The display name of the plugin whose wire id is exactly `wire_id`.
inline std::optional<std::string_view> plugin_display_name(std::string_view wire_id) {
  const auto found = std::ranges::find(kPluginNames, wire_id, &PluginName::wire_id);
  if (found == kPluginNames.end()) return std::nullopt;
  return found->name;
}

}  // namespace vz::domain
