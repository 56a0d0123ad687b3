#pragma once

// One tool call of a built-in plugin, in order (the first failure ends it):
//   1. the plugin must have a tool list (else SetupUnavailable);
//   2. the tool must be in it, named byte for byte (else PolicyBlocked);
//   3. validate_arguments against the catalog's schema;
//   4. Slack and Shopify need the key form of the credential (else
//      AccountRejected) and run their adapter with its text; Blender needs
//      none. Google Ads goes to its spend guard, the context's `google_ads`
//      (unset: SetupUnavailable), which refuses every spend-raising call.
// A call makes at most one request outside.
//
// Runs on any executor; calls share nothing but the read-only catalog.
// `context` and `credential` outlive the awaited call.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "libs/core/json/json.hpp"
#include "plugins/catalog/plugin_error.hpp"
#include "plugins/catalog/plugin_id.hpp"
#include "plugins/rest/rest_context.hpp"
#include "plugins/store/connection_record.hpp"

namespace vz::plugins::rest {

boost::asio::awaitable<std::expected<core::Json, PluginError>> call(const RestContext& context, PluginId plugin,
                                                                    std::string tool, core::Json arguments,
                                                                    const Credential& credential);

}  // namespace vz::plugins::rest
