#pragma once

// The account check of a connection attempt and the label it gives the
// connection: vidIQ's channels and credit balance, Shopify's shop, Slack's
// workspace, the Google Ads accounts the grant reaches, Blender's scene,
// and for every other plugin its name and tool count (Stripe with its key's
// mode). Text from outside becomes a label only through `safe_label`.

#include <cstddef>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "libs/core/json/json.hpp"
#include "plugins/catalog/plugin_error.hpp"
#include "plugins/catalog/plugin_id.hpp"
#include "plugins/service/account_answers.hpp"
#include "plugins/store/connection_record.hpp"

namespace vz::plugins {

class Upstream;
struct UpstreamContext;

// Any failing step of the check is the answer.
boost::asio::awaitable<std::expected<std::string, PluginError>> account_label(const UpstreamContext& context,
                                                                              Upstream& session, PluginId plugin,
                                                                              const Credential& credential,
                                                                              std::size_t tools);

// The pure parts of the table.
std::string stripe_label(const Credential& credential, std::size_t tools);

}  // namespace vz::plugins
