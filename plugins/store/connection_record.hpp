#pragma once

// One account's connection to one plugin, as the connection document holds
// it, and the credentials it carries. Plain values; copies of secrets are
// secrets of their own (wiped when released). Not synchronised.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "libs/core/secret_text.hpp"
#include "libs/core/uuid.hpp"

namespace vz::plugins {

// A credential, a token or a key held in memory.
using VaultSecret = core::SecretText;

struct OAuthGrant {
  VaultSecret access;
  std::optional<VaultSecret> refresh;
  std::string client_id;
  std::optional<VaultSecret> client_secret;
  std::string client_auth_method;
  std::string token_url;
  std::optional<std::string> resource;
  std::uint64_t expires_at = 0;  // seconds since the Unix epoch
  std::optional<VaultSecret> developer_token;
};

struct Credential {
  struct Key {
    VaultSecret secret;
  };
  struct OAuth {
    OAuthGrant grant;
  };
  // The plugin drives a program on this computer and holds no secret.
  struct Local {};

  std::variant<Key, OAuth, Local> kind;
};

struct Record {
  core::Uuid revision;    // the version that compare-and-swap checks
  std::string account;    // a short label of the connected account
  bool disabled = false;  // being disconnected
  Credential credential;
};

}  // namespace vz::plugins
