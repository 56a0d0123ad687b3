/*
 * Carries a connection from its old platform form into the plugin store without replacing one that
 * is already there. `PluginService::import` first matches the owner to the signed-in user, then
 * `import_into_store` checks for an existing record, builds a new credential and stores it. Only
 * OAuth plugins need the network: discovery supplies the endpoints and the issuer that the old
 * grant is compared with. Each refusal ends the import with an outcome: `Invalid` for a credential
 * that breaks a rule, `Unsupported` for a plugin that cannot be carried.
 */
#include "plugins/service/legacy_plugin_import.hpp"

#include <utility>

#include "libs/core/text/unicode.hpp"
#include "libs/core/uuid.hpp"
#include "plugins/oauth/discovery.hpp"
#include "plugins/service/account_answers.hpp"
#include "plugins/service/plugin_service.hpp"

namespace vz::plugins {
namespace {

// An absent secret passes, but one that is present and empty does not, since `bounded_secret`
// refuses empty text.
bool bounded_optional(const std::optional<core::SecretText>& secret) {
  return !secret || bounded_secret(secret->reveal());
}

// The grant's own rules, before anything is asked of the network.
bool grant_holds(const platform::LegacyOAuthGrant& grant) {
  if (!bounded_secret(grant.access.reveal())) return false;
  if (!bounded_optional(grant.refresh) || !bounded_optional(grant.client_secret)) return false;
  if (grant.client_id.empty() || grant.client_id.size() > kMaxLegacyClientIdBytes) return false;
  if (!printable_text(grant.client_id)) return false;
  // Without a client secret, the one authentication method accepted is "none"; any other name
  // makes the grant invalid.
  if (!grant.client_secret && grant.client_auth_method != "none") return false;
  // A grant whose issuer was never recorded cannot show that the server
  // answering now is the one its refresh token belongs to.
  return grant.issuer.has_value();
}

using Built = std::expected<Credential, platform::LegacyPluginOutcome>;

boost::asio::awaitable<Built> oauth_credential(PluginId plugin, platform::LegacyOAuthGrant grant,
                                               std::shared_ptr<const LegacyOAuthDiscovery> discovery) {
  if (!grant_holds(grant)) co_return std::unexpected(platform::LegacyPluginOutcome::Invalid);
  auto discovering = discovery->endpoints(plugin);
  auto found = co_await std::move(discovering);
  if (!found) {
    // Keeps two cases apart: `InvalidRequest` marks the grant as invalid, while every other
    // discovery error is reported as `Failed`.
    co_return std::unexpected(found.error() == PluginError::InvalidRequest ? platform::LegacyPluginOutcome::Invalid
                                                                           : platform::LegacyPluginOutcome::Failed);
  }
  // Dereferencing the issuer relies on `grant_holds`, which has already refused a grant without
  // one.
  if (!same_issuer(*grant.issuer, found->issuer)) co_return std::unexpected(platform::LegacyPluginOutcome::Invalid);
  // The tokens, client data and expiry come from the old grant, but the token URL and resource
  // come from discovery, so no endpoint is taken over from the old record.
  OAuthGrant made{.access = std::move(grant.access),
                  .refresh = std::move(grant.refresh),
                  .client_id = std::move(grant.client_id),
                  .client_secret = std::move(grant.client_secret),
                  .client_auth_method = std::move(grant.client_auth_method),
                  .token_url = std::move(found->token_url),
                  .resource = std::move(found->resource),
                  .expires_at = grant.expires_at,
                  .developer_token = std::nullopt};
  co_return Credential{Credential::OAuth{std::move(made)}};
}

boost::asio::awaitable<Built> new_credential(PluginId plugin, platform::LegacyCredential credential,
                                             std::shared_ptr<const LegacyOAuthDiscovery> discovery) {
  // A plugin whose new connections take no old credential of these kinds
  // (Google Ads asks for the user's own OAuth client) is not carried.
  switch (credential_source(plugin)) {
    case CredentialSource::Key: {
      auto* key = std::get_if<platform::LegacyApiKey>(&credential);
      // The null test has to come first, because `validate_key` is given the dereferenced key.
      if (key == nullptr || !validate_key(plugin, key->key.reveal())) {
        co_return std::unexpected(platform::LegacyPluginOutcome::Invalid);
      }
      co_return Credential{Credential::Key{std::move(key->key)}};
    }
    case CredentialSource::OAuth: {
      auto* grant = std::get_if<platform::LegacyOAuthGrant>(&credential);
      if (grant == nullptr) co_return std::unexpected(platform::LegacyPluginOutcome::Invalid);
      auto building = oauth_credential(plugin, std::move(*grant), std::move(discovery));
      co_return co_await std::move(building);
    }
    case CredentialSource::Local:
      if (!std::holds_alternative<platform::LegacyNoCredential>(credential))
        co_return std::unexpected(platform::LegacyPluginOutcome::Invalid);
      co_return Credential{Credential::Local{}};
    // Both leave the switch for the `Unsupported` answer below it, whatever credential was handed
    // in.
    case CredentialSource::GoogleAds:
    case CredentialSource::None:
      break;
  }
  co_return std::unexpected(platform::LegacyPluginOutcome::Unsupported);
}

}  // namespace

boost::asio::awaitable<std::expected<LegacyEndpoints, PluginError>> NativeDiscovery::endpoints(PluginId plugin) const {
  // `PluginService::import` passes null when the service has no ports. An OAuth import then ends
  // as `Failed`, while key and local credentials never ask for endpoints and can still be
  // imported.
  if (http_ == nullptr) co_return std::unexpected(PluginError::SetupUnavailable);
  auto discovering = oauth::discover(*http_, plugin);
  auto found = co_await std::move(discovering);
  if (!found) co_return std::unexpected(found.error());
  co_return LegacyEndpoints{.token_url = found->metadata.token_endpoint.serialized,
                            .issuer = std::move(found->metadata.issuer),
                            .resource = std::move(found->resource)};
}

// An unfit label does not fail the import; the plugin's name takes its place.
std::string bounded_label(const std::optional<std::string>& label, PluginId plugin) {
  if (label) {
    const std::string_view trimmed = core::trim_white_space(*label);
    // The limit applies to the trimmed text, so surrounding white space does not count against it.
    // `trimmed` is only a view, hence the new string on return.
    if (!trimmed.empty() && trimmed.size() <= kMaxLegacyLabelBytes && printable_text(trimmed)) return std::string(trimmed);
  }
  return std::string(plugin.name());
}

bool bounded_secret(std::string_view secret) {
  // The explicit length of 3 is needed: built from the literal alone, the view would end at the
  // leading NUL and the search set would be empty.
  return !secret.empty() && secret.size() <= kMaxLegacySecretBytes && secret.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

// Trailing slashes are dropped from both sides, so `X/` and `X` count as the same issuer; any
// other difference in the text makes them differ.
bool same_issuer(std::string_view a, std::string_view b) {
  return oauth::without_trailing_slashes(a) == oauth::without_trailing_slashes(b);
}

boost::asio::awaitable<platform::LegacyPluginOutcome> import_into_store(
    std::shared_ptr<PluginService> service, std::string owner, platform::LegacyPluginGrant grant,
    std::shared_ptr<const LegacyOAuthDiscovery> discovery) {
  const std::optional<PluginId> plugin = PluginId::from_wire_id(grant.plugin);
  if (!plugin) co_return platform::LegacyPluginOutcome::Unsupported;
  if (owner.empty()) co_return platform::LegacyPluginOutcome::Failed;
  auto reading = service->store().records(owner);
  auto records = co_await std::move(reading);
  if (!records) co_return platform::LegacyPluginOutcome::Failed;
  // Checked before the credential is built, so a plugin that is already connected costs no
  // discovery request and keeps its record.
  if (records->contains(*plugin)) co_return platform::LegacyPluginOutcome::AlreadyConnected;
  auto building = new_credential(*plugin, std::move(grant.credential), std::move(discovery));
  Built credential = co_await std::move(building);
  if (!credential) co_return credential.error();
  Record record{.revision = core::Uuid::v4(),
                .account = bounded_label(grant.label, *plugin),
                .disabled = false,
                .credential = std::move(*credential)};
  // The empty expected revision matches the check above, which found no record. `owner` may be
  // moved only here, after its last other use.
  auto storing = service->store().replace(std::move(owner), *plugin, std::move(record), std::nullopt);
  auto stored = co_await std::move(storing);
  if (stored) co_return platform::LegacyPluginOutcome::Imported;
  // The records were read before several suspensions, so a connection can have been stored in
  // between; `Cancelled` from `replace` is therefore reported as already connected.
  co_return stored.error() == PluginError::Cancelled ? platform::LegacyPluginOutcome::AlreadyConnected
                                                     : platform::LegacyPluginOutcome::Failed;
}

boost::asio::awaitable<std::optional<std::string>> PluginService::owner() {
  auto lease = hold_lease();
  if (!lease) co_return std::nullopt;
  co_return (*lease)->user_id;
}

boost::asio::awaitable<platform::LegacyPluginOutcome> PluginService::import(std::string owner,
                                                                            platform::LegacyPluginGrant grant) {
  auto asking = this->owner();
  const std::optional<std::string> signed_in = co_await std::move(asking);
  // Nobody signed in and a different user signed in are treated alike. From here on `owner` is
  // passed along explicitly, so a later change of account does not redirect the record to another
  // user.
  if (!signed_in || *signed_in != owner) co_return platform::LegacyPluginOutcome::Failed;
  const auto ports = connection_ports();
  auto discovery = std::make_shared<const NativeDiscovery>(ports ? ports->http : nullptr);
  // `shared_from_this` keeps the service alive while the import is suspended.
  auto importing = import_into_store(shared_from_this(), std::move(owner), std::move(grant), std::move(discovery));
  const platform::LegacyPluginOutcome outcome = co_await std::move(importing);
  // Follows a stored record only, just as a successful connection attempt revokes sessions after
  // its `replace`.
  if (outcome == platform::LegacyPluginOutcome::Imported) revoke_sessions();
  co_return outcome;
}

}  // namespace vz::plugins
