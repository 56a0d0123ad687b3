#pragma once

// What the setup page tells the user about each credential it asks for:
// one hint per plugin that connects with a pasted key, naming the vendor's
// own key page or token prefixes as the vendors document them. Settings: a
// vendor that moves its key page is a change here alone. Compile-time
// values.

#include <array>
#include <string_view>
#include <utility>

#include "plugins/catalog/plugin_id.hpp"

namespace vz::plugins::setup {

inline constexpr std::array<std::pair<PluginId::Value, std::string_view>, 10> kSetupHints = {{
    {PluginId::VidIq, "Paste an MCP API key from vidIQ Account > Settings > MCP. Requires the Max plan."},
    {PluginId::Fal, "Paste a fal API key with the API scope, created at https://fal.ai/dashboard/keys."},
    {PluginId::GitHub, "Paste a classic or fine-grained GitHub personal access token."},
    {PluginId::Stripe,
     "Paste a Stripe restricted key: one beginning with rk_test_ for test mode or rk_live_ for live mode."},
    {PluginId::RevenueCat, "Paste a RevenueCat v2 secret key."},
    {PluginId::Cloudflare, "Paste a Cloudflare API token. Account tokens need Account Settings: Read."},
    {PluginId::Shopify,
     "Enter the shop's own domain, a colon, then the Admin API access token beginning with shpat_ "
     "(your-shop.myshopify.com:shpat_...)."},
    {PluginId::Slack,
     "Paste the Bot User OAuth Token beginning with xoxb- from your app's OAuth & Permissions page at "
     "https://api.slack.com/apps."},
    {PluginId::Resend, "Paste a Resend API key, created at https://resend.com/api-keys."},
    {PluginId::GoogleAds, "Connect a Google Desktop OAuth client and Google Ads developer token."},
}};

}  // namespace vz::plugins::setup
