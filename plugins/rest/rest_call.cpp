/*
 * Checks a tool call and hands it to the adapter of its plugin. The checks run from the catalog to
 * the credential, so an unknown tool or bad arguments are reported before a missing key, and no
 * adapter is started for a refused call. The adapter's result is returned unchanged.
 */
#include "plugins/rest/rest_call.hpp"

#include "plugins/rest/blender.hpp"
#include "plugins/rest/rest_tools.hpp"
#include "plugins/rest/shopify.hpp"
#include "plugins/rest/slack.hpp"
#include "plugins/rest/tool_arguments.hpp"

namespace vz::plugins::rest {

boost::asio::awaitable<std::expected<core::Json, PluginError>> call(const RestContext& context, PluginId plugin,
                                                                    std::string tool, core::Json arguments,
                                                                    const Credential& credential) {
  if (!has_tool_list(plugin)) co_return std::unexpected(PluginError::SetupUnavailable);
  const Tool* entry = find_tool(plugin, tool);
  if (entry == nullptr) co_return std::unexpected(PluginError::PolicyBlocked);
  if (auto valid = validate_arguments(*entry, arguments); !valid) co_return std::unexpected(valid.error());
  // Null when the credential holds another form; that matters only to the two plugins below.
  const auto* key = std::get_if<Credential::Key>(&credential.kind);
  if (plugin == PluginId::Slack || plugin == PluginId::Shopify) {
    if (key == nullptr) co_return std::unexpected(PluginError::AccountRejected);
    // Just one branch of the conditional is evaluated, so tool and arguments are moved from once.
    auto adapter = plugin == PluginId::Slack
                       ? slack(context, std::move(tool), std::move(arguments), key->secret)
                       : shopify(context, std::move(tool), std::move(arguments), key->secret);
    co_return co_await std::move(adapter);
  }
  if (plugin == PluginId::Blender) {
    auto adapter = blender(context, std::move(tool), std::move(arguments));
    co_return co_await std::move(adapter);
  }
  // Google Ads: its spend guard, which lets spend-raising calls run only
  // through the gateway's approval.
  if (context.google_ads == nullptr) co_return std::unexpected(PluginError::SetupUnavailable);
  // Receives the whole credential, whatever its form, where the adapters above get the key text
  // alone.
  auto adapter = context.google_ads(context, std::move(tool), std::move(arguments), credential);
  co_return co_await std::move(adapter);
}

}  // namespace vz::plugins::rest
