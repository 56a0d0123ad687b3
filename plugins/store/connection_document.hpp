#pragma once

// The connection document: every account's plugin connections as one JSON
// text, the whole content of the vault item "plugin-connections-v1".
//
// Reading is strict: unknown keys, a missing required key, a bad secret or
// a broken bound make the whole document unreadable. Writing gives compact
// JSON with the keys in their fixed order; every text buffer that held
// secrets is wiped before it is released. Pure values; not synchronised.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "libs/core/json/json.hpp"
#include "libs/core/secret_text.hpp"
#include "plugins/catalog/plugin_error.hpp"
#include "plugins/catalog/plugin_id.hpp"
#include "plugins/store/connection_record.hpp"

namespace vz::plugins {

inline constexpr std::uint16_t kConnectionSchemaVersion = 1;
inline constexpr std::size_t kMaxConnectionOwners = 16;
inline constexpr std::size_t kMaxOwnerBytes = 256;
inline constexpr std::size_t kMaxRecordsPerOwner = 26;
inline constexpr std::size_t kMaxAccountLabelBytes = 256;
inline constexpr std::size_t kMaxConnectionDocumentBytes = 65536;
inline constexpr std::size_t kMaxVaultSecretBytes = 16384;

// One owner's connections, in catalog order.
using OwnerRecords = std::map<PluginId, Record>;

struct ConnectionDocument {
  std::uint16_t schema_version = kConnectionSchemaVersion;
  // Owner (the signed-in account's text) to its records, in byte order.
  std::map<std::string, OwnerRecords> accounts;
};

// Zeros every string of a JSON tree (member names are kept).
void wipe_json(core::Json& value);

// A JSON value whose strings may hold secrets: they are wiped when it goes.
// Move-only, so that no stray copy survives.
class SecretJson {
 public:
  SecretJson() = default;
  explicit SecretJson(core::Json value) : value_(std::move(value)) {}
  SecretJson(SecretJson&& other) noexcept : value_(std::move(other.value_)) { other.value_ = nullptr; }
  SecretJson& operator=(SecretJson&& other) noexcept {
    if (this != &other) {
      wipe_json(value_);
      value_ = std::move(other.value_);
      other.value_ = nullptr;
    }
    return *this;
  }
  SecretJson(const SecretJson&) = delete;
  SecretJson& operator=(const SecretJson&) = delete;
  ~SecretJson() { wipe_json(value_); }

  const core::Json& value() const { return value_; }
  core::Json& value() { return value_; }

 private:
  core::Json value_;
};

// At most 16,384 bytes, valid UTF-8, no NUL, line feed or carriage return.
bool valid_vault_secret(std::string_view secret);

// The bounds of a document: schema version, owners, records, revisions,
// labels, and every secret readable again. `VaultFailed` on the first
// broken rule.
std::expected<void, PluginError> validate_document(const ConnectionDocument& document);

// Parses and reads a stored document (white space around it allowed), then
// checks its bounds. The parsed JSON's strings are wiped before release.
std::expected<ConnectionDocument, core::JsonError> read_document(std::string_view text);

// The compact text of a document, as a secret.
core::SecretText write_document(const ConnectionDocument& document);

}  // namespace vz::plugins
