#include "plugins/mcp/plugin_endpoints.hpp"

#include <array>
#include <utility>

namespace vz::plugins {
namespace {

// The hosted servers answer on "/mcp", GitHub's on "/mcp/" and Stripe's
// and Vercel's on the host alone.
constexpr std::array<std::pair<PluginId::Value, PluginEndpoint>, 16> kEndpoints = {{
    {PluginId::Diruru, {"https://mcp.diruru.com/mcp"}},
    {PluginId::VidIq, {"https://mcp.vidiq.com/mcp"}},
    {PluginId::Higgsfield, {"https://mcp.higgsfield.ai/mcp"}},
    {PluginId::Fal, {"https://mcp.fal.ai/mcp"}},
    {PluginId::GitHub, {"https://api.githubcopilot.com/mcp/"}},
    {PluginId::Linear, {"https://mcp.linear.app/mcp"}},
    {PluginId::Stripe, {"https://mcp.stripe.com/"}},
    {PluginId::RevenueCat, {"https://mcp.revenuecat.ai/mcp"}},
    {PluginId::Cloudflare, {"https://mcp.cloudflare.com/mcp"}},
    {PluginId::Supabase, {"https://mcp.supabase.com/mcp"}},
    {PluginId::Vercel, {"https://mcp.vercel.com/"}},
    {PluginId::Notion, {"https://mcp.notion.com/mcp"}},
    {PluginId::Sentry, {"https://mcp.sentry.dev/mcp"}},
    {PluginId::Resend, {"https://mcp.resend.com/mcp"}},
    {PluginId::Ryze, {"https://mcp.get-ryze.ai/mcp"}},
    {PluginId::Unreal, {"http://127.0.0.1:8000/mcp", true}},
}};

}  // namespace

std::optional<PluginEndpoint> plugin_endpoint(PluginId plugin) {
  for (const auto& [id, endpoint] : kEndpoints) {
    if (id == plugin.value()) return endpoint;
  }
  return std::nullopt;
}

}  // namespace vz::plugins
