#pragma once

// Keeping a plugin's OAuth grant usable: one form-encoded request to the
// grant's token endpoint with the grant's client authentication
// (`token_request`), folding a token answer into the grant
// (`update_grant`), renewing a grant with its refresh token
// (`refreshed_grant`, when `due`), and the wall-clock seconds that expiry is
// measured in (`now`). No locks: the caller owns the grant and decides when the changed
// grant is stored. Any thread; `token_request` from any executor.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/secret_text.hpp"
#include "plugins/catalog/plugin_error.hpp"
#include "plugins/store/connection_document.hpp"
#include "plugins/store/connection_record.hpp"

namespace vz::plugins {
class PluginHttp;
}

namespace vz::plugins::oauth {

// Without an answered `expires_in`, and at most.
inline constexpr std::uint64_t kDefaultTokenLifetime = 3'600;
inline constexpr std::uint64_t kMaxTokenLifetime = 31'536'000;  // 365 days
// A grant expiring this close to now is refreshed before use.
inline constexpr std::uint64_t kRefreshMarginSeconds = 60;

// One name and value of a form body; values may be codes or tokens.
struct FormPair {
  std::string name;
  core::SecretText value;
};

// Posts the caller's pairs, then `client_id` and `resource` (when the grant
// has one), to the grant's token endpoint, authenticating the client as
// its `clientAuthMethod` says when it has a secret ("none",
// "client_secret_basic", "client_secret_post"; another method is
// `InvalidRequest`). 400, 401 and 403 are `AccountRejected`, another status
// outside 2xx `Unreachable`, a 2xx body that is no JSON `InvalidResponse`.
boost::asio::awaitable<std::expected<SecretJson, PluginError>> token_request(const PluginHttp& http,
                                                                             const OAuthGrant& grant,
                                                                             std::vector<FormPair> pairs);

// Takes the access token, a new refresh token when one is given and the
// expiry from a token answer. Every failure is `InvalidResponse`; a change
// made before the failing step stays.
std::expected<void, PluginError> update_grant(OAuthGrant& grant, const core::Json& response);

// Whether the grant's access token has expired, or expires within the
// refresh margin, at `at` (whole seconds since the epoch; now by default).
bool due(const OAuthGrant& grant, std::uint64_t at);
bool due(const OAuthGrant& grant);

// The grant renewed through its refresh token ("grant_type=refresh_token"),
// folded in as `update_grant` does; `AccountRejected` when it has none. A
// rotating refresh token is spent once the endpoint answered: the caller
// stores the result even when it has no more use for it.
boost::asio::awaitable<std::expected<OAuthGrant, PluginError>> refreshed_grant(const PluginHttp& http,
                                                                               OAuthGrant grant);

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t now();

}  // namespace vz::plugins::oauth
