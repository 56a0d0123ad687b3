#pragma once

// The `pluginCredentials` item: each plugin connection the older
// application kept in its sealed stores offered to the plugin service
// (`LegacyPluginTarget`) one after another, and counted by its outcome.
// Unlike most items it asks for the owner first; without one, or without
// grants, it finds nothing. This platform has no sealed stores: no grant is
// read and no store is found. A context's `sealed_grants` stands in for
// the older application's stores (tests).

#include <array>
#include <expected>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "platform/plugins/legacy_plugin_target.hpp"

namespace vz::import::legacy_swift_migration::profile {
struct ProfileContext;
}

namespace vz::import::legacy_swift_migration::credentials {

// The older application's sealed stores, by file name.
inline constexpr std::array<std::string_view, 13> kSealedStoreNames{
    "plugin_connections.enc",         "googleads_oauth.enc",         "diruru_gateway_oauth.enc",
    "higgsfield_gateway_oauth.enc",   "linear_gateway_oauth.enc",    "notion_gateway_oauth.enc",
    "paddle_gateway_oauth.enc",       "posthog_gateway_oauth.enc",   "ryze_gateway_oauth.enc",
    "sentry_gateway_oauth.enc",       "supabase_gateway_oauth.enc",  "vercel_gateway_oauth.enc",
    "zernio_gateway_oauth.enc"};

// A grant ready for import, or the reason it could not be read
// (`revokedInMacApp` for one the older application had revoked).
using SealedGrant = std::variant<platform::LegacyPluginGrant, MigrationReason>;
using SealedGrants = std::expected<std::vector<SealedGrant>, MigrationReason>;

// This platform's answers: no grant, no store (or the context's stand-in).
SealedGrants sealed_grants(const profile::ProfileContext& context);
bool any_sealed_store(const profile::ProfileContext& context);

boost::asio::awaitable<ItemOutcome> migrate_plugin_credentials(std::shared_ptr<const profile::ProfileContext> context);

}  // namespace vz::import::legacy_swift_migration::credentials
