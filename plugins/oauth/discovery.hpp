#pragma once

// Learning where a plugin's hosted MCP server signs users in: `discover`
// probes the plugin's built-in endpoint, follows the server's pointers to
// its protected-resource metadata (RFC 9728) and to its authorization
// server's metadata (RFC 8414, with the OpenID Connect locations as
// alternatives), checks what it reads (S256 PKCE required) and returns the
// endpoints, the issuer, the scopes to ask for and the resource the grant
// is for. Every URL it learns passes `secure_url` and every request goes
// through the guarded plugin transport, so metadata that points at this
// machine or a private network is refused.
//
// Nothing is kept between calls; up to seven requests, one after another,
// each host's connection kept open for the next request to it.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/json/json.hpp"
#include "plugins/catalog/plugin_error.hpp"
#include "plugins/catalog/plugin_id.hpp"
#include "plugins/http/plugin_url.hpp"

namespace vz::plugins {
class PluginHttp;
}

namespace vz::plugins::oauth {

inline constexpr std::size_t kMaxScopes = 256;
inline constexpr std::size_t kMaxScopeBytes = 256;

struct Metadata {
  PluginUrl authorization_endpoint;
  PluginUrl token_endpoint;
  std::optional<PluginUrl> registration_endpoint;
  std::vector<std::string> scopes;
  std::string issuer;  // exactly as the server's metadata gives it
};

struct Discovery {
  Metadata metadata;
  // The MCP server as a resource: sent as `resource` when signing in.
  std::string resource;
};

// What the probe of a plugin's endpoint learned: the endpoint, and the two
// parameters of the Bearer challenge its answer carried.
struct Probe {
  PluginUrl endpoint;
  std::optional<std::string> resource_metadata;
  std::optional<std::string> scope;
};

// Where the authorization server's metadata is asked for: the first of the
// resource metadata's `authorization_servers`, else the endpoint's origin.
std::expected<PluginUrl, PluginError> issuer_location(const std::optional<core::Json>& resource_document,
                                                      const PluginUrl& endpoint);

// The discovery that the documents fetched for `plugin` give, checked as
// `discover` checks it: the protected-resource metadata (none when no
// candidate answered with JSON) and the authorization server's metadata.
std::expected<Discovery, PluginError> read_discovery(PluginId plugin, const Probe& probe,
                                                     const std::optional<core::Json>& resource_document,
                                                     const core::Json& server_document);

// The value of parameter `name` of a "Bearer " challenge, when it is given
// once, quoted, and holds no quote, backslash or control character.
std::optional<std::string> challenge_parameter(std::string_view header_value, std::string_view name);

// One JSON document by GET: AccountRejected for 401 and 403, Unreachable
// for another status outside 2xx, InvalidResponse for a body that is no
// JSON; the transport's own refusals as they are.
boost::asio::awaitable<std::expected<core::Json, PluginError>> fetch(const PluginHttp& http, const PluginUrl& url);

// SetupUnavailable for a plugin without an endpoint, with no
// authorization-server metadata anywhere or without a list of PKCE
// methods; InvalidRequest for a refused URL, a resource of another server,
// an issuer that differs, no S256, missing endpoints or a bad scope.
boost::asio::awaitable<std::expected<Discovery, PluginError>> discover(const PluginHttp& http, PluginId plugin);

// A URL's origin (scheme, "://", host, and ":" with a port other than the
// default) and a text without its trailing "/".
std::string origin_of(const PluginUrl& url);
std::string without_trailing_slashes(std::string_view text);

}  // namespace vz::plugins::oauth
