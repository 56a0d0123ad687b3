#pragma once

// The plugin connections of the older Mac application, as its migration
// hands them over one at a time, and the plugin side that takes them:
// `LegacyPluginTarget`, implemented by the plugin service. Plain values;
// every secret is a secret text, wiped when it is let go.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "libs/core/secret_text.hpp"

namespace vz::platform {

struct LegacyOAuthGrant {
  std::string client_id;
  // The authorization server's issuer the older application recorded.
  std::optional<std::string> issuer;
  core::SecretText access;
  // Copied unchanged into the new grant; "none" for a client without a secret.
  std::string client_auth_method;
  std::optional<core::SecretText> refresh;
  std::optional<core::SecretText> client_secret;
  std::uint64_t expires_at = 0;  // seconds since the Unix epoch
};

struct LegacyApiKey {
  core::SecretText key;
};

// A plugin that drives a program on this computer: no secret.
struct LegacyNoCredential {};

using LegacyCredential = std::variant<LegacyApiKey, LegacyNoCredential, LegacyOAuthGrant>;

struct LegacyPluginGrant {
  std::string plugin;  // the plugin's wire id in the older application
  std::optional<std::string> label;
  LegacyCredential credential;
};

enum class LegacyPluginOutcome : std::uint8_t {
  Imported,          // a new connection record was stored
  AlreadyConnected,  // the account has a connection to this plugin already
  Unsupported,       // unknown plugin, or one whose connections are not carried
  Invalid,           // the credential breaks this plugin's rules
  Failed,            // another account is signed in, or storage or discovery failed
};

class LegacyPluginTarget {
 public:
  virtual ~LegacyPluginTarget() = default;
  // The signed-in account's owner text; none while nobody is signed in.
  virtual boost::asio::awaitable<std::optional<std::string>> owner() = 0;
  // Takes one grant for `owner`; its secrets are wiped whatever the outcome.
  virtual boost::asio::awaitable<LegacyPluginOutcome> import(std::string owner, LegacyPluginGrant grant) = 0;
};

}  // namespace vz::platform
