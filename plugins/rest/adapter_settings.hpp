#pragma once

// The vendor values the built-in adapters are configured with, in one
// table: the public endpoints and credential prefixes that Slack, Shopify,
// Google Ads and the Blender add-on document. They are settings of the adapters, not
// protocol: a change by a vendor is a change here alone.
//
// The bot-token prefix is also one of the shared credential shapes
// (libs/core/credential_shapes.hpp), which finds such tokens in text; this
// table says which token kind an adapter accepts. Compile-time values.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vz::plugins::rest {

struct AdapterSettings {
  // Slack's Web API: "https://" + host + "/api/" + method.
  std::string_view slack_api_host;
  // Slack's bot tokens begin with it; user and app tokens do not.
  std::string_view slack_bot_token_prefix;
  // Every shop's own domain ends with it ("velmora.myshopify.com").
  std::string_view shopify_domain_suffix;
  // Admin API access tokens of a shop's custom apps begin with it.
  std::string_view shopify_admin_token_prefix;
  // The Admin GraphQL API version every request names.
  std::string_view shopify_api_version;
  // The Google Ads REST API: "https://" + host + path prefix + path, on
  // port 443.
  std::string_view google_ads_api_host;
  // The API version every request names, as the first path segment.
  std::string_view google_ads_path_prefix;
  // Where the Blender add-on listens once the user starts it.
  std::string_view blender_host;
  std::uint16_t blender_port;
};

inline constexpr AdapterSettings kAdapterSettings{
    .slack_api_host = "slack.com",
    .slack_bot_token_prefix = "xoxb-",
    .shopify_domain_suffix = ".myshopify.com",
    .shopify_admin_token_prefix = "shpat_",
    .shopify_api_version = "2026-07",
    .google_ads_api_host = "googleads.googleapis.com",
    .google_ads_path_prefix = "/v25/",
    .blender_host = "127.0.0.1",
    .blender_port = 9876,
};

static_assert(kAdapterSettings.slack_bot_token_prefix.size() == 5);
static_assert(kAdapterSettings.shopify_domain_suffix.size() == 14);
static_assert(kAdapterSettings.shopify_admin_token_prefix.size() == 6);

}  // namespace vz::plugins::rest
