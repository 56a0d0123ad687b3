#pragma once

// One complete OAuth sign-in of the desktop as a native client (RFC 8252):
// a redirect listener at "http://127.0.0.1:<port>/callback", a client
// registered dynamically (RFC 7591) for a discovered server or the user's
// own Google desktop client for Google Ads, the browser sent to the
// authorization endpoint with PKCE S256 and a fresh state, at most 300
// seconds for the redirect, which must carry that state exactly (and the
// issuer's `iss` when it names one), and the code exchanged through
// `token_request`. The grant comes back filled; storing it is the caller's.
//
// The redirect listener serves connections side by side
// (loopback/serve.hpp), so idle preconnections of the browser cannot hold
// up the redirect, and only processes of this user. A callback that cannot
// finish the sign-in (a target that is no URL, a wrong state or `iss`, no
// usable code, a code the token endpoint refuses) is answered 400 and the
// listener keeps waiting, so a forged callback cannot end the attempt; when
// the deadline passes, the sign-in ends with the latest such refusal
// (`Cancelled` when there was none). Dropping the operation closes the
// listener and abandons the sign-in. Secrets of the sign-in (verifier,
// code, response bodies) are wiped when released.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/clock.hpp"
#include "libs/core/form_encoding.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/secret_text.hpp"
#include "platform/browser/system_browser.hpp"
#include "plugins/catalog/plugin_error.hpp"
#include "plugins/catalog/plugin_id.hpp"
#include "plugins/http/plugin_url.hpp"
#include "plugins/setup/setup_page.hpp"
#include "plugins/store/connection_record.hpp"

namespace vz::plugins {
class PluginHttp;
}

namespace vz::plugins::oauth {

inline constexpr std::chrono::seconds kRedirectWait{300};
inline constexpr std::size_t kMaxClientIdBytes = 2'048;
inline constexpr std::size_t kMaxCodeBytes = 8'192;
inline constexpr std::size_t kMaxGoogleClientIdBytes = 512;

// Where the client and endpoints come from: discovery and registration, or
// the fields of the Google Ads setup form.
struct Discovered {};
using ClientSource = std::variant<Discovered, setup::SetupFields>;

// What a sign-in needs of the program; all outlive the call.
struct ConnectPorts {
  const PluginHttp& http;
  platform::SystemBrowser& browser;
  const core::Clock& clock;
};

boost::asio::awaitable<std::expected<OAuthGrant, PluginError>> connect(PluginId plugin, ClientSource source,
                                                                       ConnectPorts ports);

// The client a registration endpoint registered (RFC 7591), read and
// checked: an id of 1 to kMaxClientIdBytes bytes and an authentication
// method that is "none", or a secret one with its secret.
struct Registration {
  std::string client_id;
  std::optional<VaultSecret> client_secret;
  std::string auth_method = "none";
};
// InvalidResponse for an answer without a usable id, SetupUnavailable for
// a method that cannot be used.
std::expected<Registration, PluginError> read_registration(const core::Json& answer);

// What a redirect to the callback carries, judged against the sign-in's
// state and the issuer's `iss`: refused (a repeated name, a wrong state or
// `iss`), declined by the user (`error`), without a usable code, or a code.
enum class RedirectVerdict : std::uint8_t { Refused, Declined, NoCode, Code };
struct RedirectReading {
  RedirectVerdict verdict = RedirectVerdict::Refused;
  const core::SecretText* code = nullptr;  // into the pairs; with Code only
};
RedirectReading read_redirect(const std::vector<core::FormField>& pairs, std::string_view state,
                              std::string_view issuer);

// The endpoints, client and values that one sign-in sends the browser with.
struct Authorization {
  PluginUrl endpoint;
  std::string client_id;
  std::string redirect_uri;
  std::string state;
  std::string code_challenge;
  std::vector<std::string> scopes;
  std::optional<std::string> resource;
  bool google = false;
};

// The authorization endpoint with the sign-in's parameters appended, in
// order, after any query it already has.
std::string authorization_url(const Authorization& authorization);

}  // namespace vz::plugins::oauth
