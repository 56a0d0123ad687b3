/*
 * Turns the vault's JSON text into a ConnectionDocument and back, and keeps the bounds that both
 * directions share. Reading descends from document to owner, record, credential and grant, handing
 * each level its path so that an error names the place; writing builds the same nesting from the
 * inside out. The two sides must agree on key names and kind strings, since a key that the readers
 * don't ask for makes the whole document unreadable. validate_document runs after each read, and
 * the store calls it again before each write. In both directions the JSON tree sits in a
 * SecretJson, which wipes its strings.
 */
#include "plugins/store/connection_document.hpp"

#include <optional>
#include <utility>

#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::plugins {
namespace {

using core::Json;
using core::JsonError;
using core::JsonObjectReader;

// Names neither the value nor the broken rule, so the error text carries nothing of the secret.
constexpr std::string_view kInvalidCredential = "invalid credential";

bool valid_text(std::string_view text, std::size_t max_bytes) {
  return text.size() <= max_bytes && core::is_valid_utf8(text) && !core::has_control(text);
}

// The type test comes first because get_ref needs a string. Taking a reference also avoids a plain
// string copy of the secret that nobody would wipe.
std::expected<VaultSecret, JsonError> read_secret(const Json& value, const std::string& path) {
  if (!value.is_string() || !valid_vault_secret(value.get_ref<const std::string&>())) {
    return std::unexpected(JsonError{path, std::string(kInvalidCredential)});
  }
  return VaultSecret(std::string_view(value.get_ref<const std::string&>()));
}

// Absent or null is none.
std::optional<VaultSecret> optional_secret(JsonObjectReader& reader, std::string_view name) {
  // A bad value also comes back as none, with the failure left in the reader. The caller therefore
  // has to reach reader.finish() before it trusts the result.
  const Json* value = reader.member(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  auto secret = read_secret(*value, reader.member_path(name));
  if (!secret) {
    reader.fail_with(secret.error());
    return std::nullopt;
  }
  return std::move(*secret);
}

// A bad member does not return at once: the reader keeps the failure while the remaining fields
// are read, and finish() turns it into the error, dropping the half-filled grant.
std::expected<OAuthGrant, JsonError> read_grant(const Json& value, const std::string& path) {
  JsonObjectReader reader(value, path, "an OAuth grant");
  OAuthGrant grant;
  if (auto access = reader.nested<VaultSecret>("access", read_secret)) grant.access = std::move(*access);
  grant.refresh = optional_secret(reader, "refresh");
  grant.client_id = reader.string("clientId");
  grant.client_secret = optional_secret(reader, "clientSecret");
  grant.client_auth_method = reader.string("clientAuthMethod");
  grant.token_url = reader.string("tokenUrl");
  grant.resource = reader.optional_string("resource");
  grant.expires_at = reader.unsigned_integer("expiresAt");
  grant.developer_token = optional_secret(reader, "developerToken");
  // Comes after every member has been asked for, since the rest count as unknown. A key added to
  // grant_json must be read above too, or the store could not read back its own document.
  VZ_TRY(reader.finish(core::UnknownMembers::Refuse));
  return grant;
}

std::expected<Credential, JsonError> read_credential(const Json& value, const std::string& path) {
  JsonObjectReader reader(value, path, "a credential");
  const std::string kind = reader.string("kind");
  // Starts as Local because the variant's first alternative is Key, and "local" then needs no
  // branch of its own. A "secret" member beside kind "local" is never asked for, so finish()
  // refuses it.
  Credential credential{Credential::Local{}};
  if (kind == "key") {
    if (auto secret = reader.nested<VaultSecret>("secret", read_secret)) {
      credential.kind = Credential::Key{std::move(*secret)};
    }
  } else if (kind == "oAuth") {
    if (auto grant = reader.nested<OAuthGrant>("grant", read_grant)) {
      credential.kind = Credential::OAuth{std::move(*grant)};
    }
  } else if (kind != "local" && reader.ok()) {
    reader.fail("kind", "unknown credential kind");
  }
  VZ_TRY(reader.finish(core::UnknownMembers::Refuse));
  return credential;
}

std::expected<Record, JsonError> read_record(const Json& value, const std::string& path) {
  JsonObjectReader reader(value, path, "a connection record");
  Record record;
  const std::string revision = reader.string("revision");
  const auto parsed = core::Uuid::parse(revision);
  // The length test holds the text to the 36-character form with hyphens, whatever other spellings
  // the parser may take. A nil revision gets through here and is refused by record_valid.
  if (reader.ok() && (revision.size() != 36 || !parsed)) reader.fail("revision", "invalid revision");
  if (parsed) record.revision = *parsed;
  record.account = reader.string("account");
  record.disabled = reader.boolean("disabled");
  if (auto credential = reader.nested<Credential>("credential", read_credential)) {
    record.credential = std::move(*credential);
  }
  VZ_TRY(reader.finish(core::UnknownMembers::Refuse));
  return record;
}

std::expected<OwnerRecords, JsonError> read_owner(const Json& value, const std::string& path) {
  // Done by hand instead of with a JsonObjectReader, because the member names are plugin ids, not
  // a fixed set of keys. For an owner u1 the path is "$.accounts.u1", and each plugin id is added
  // after a dot.
  if (!value.is_object()) return std::unexpected(JsonError{path, core::invalid_type_message(value, "a map")});
  OwnerRecords records;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string at = path + "." + it.key();
    const auto plugin = PluginId::from_wire_id(it.key());
    if (!plugin) return std::unexpected(JsonError{at, "unknown plugin"});
    records.emplace(*plugin, VZ_TRY(read_record(it.value(), at)));
  }
  return records;
}

// Copies secrets into plain JSON strings, so the result must end up in a SecretJson, as
// write_document does. An absent secret is written as null, which optional_secret reads back as
// none.
Json grant_json(const OAuthGrant& grant) {
  auto secret_or_null = [](const std::optional<VaultSecret>& secret) {
    return secret ? Json(std::string(secret->reveal())) : Json(nullptr);
  };
  Json out = Json::object();
  out["access"] = std::string(grant.access.reveal());
  out["refresh"] = secret_or_null(grant.refresh);
  out["clientId"] = grant.client_id;
  out["clientSecret"] = secret_or_null(grant.client_secret);
  out["clientAuthMethod"] = grant.client_auth_method;
  out["tokenUrl"] = grant.token_url;
  out["resource"] = grant.resource ? Json(*grant.resource) : Json(nullptr);
  out["expiresAt"] = grant.expires_at;
  out["developerToken"] = secret_or_null(grant.developer_token);
  return out;
}

Json credential_json(const Credential& credential) {
  Json out = Json::object();
  if (const auto* key = std::get_if<Credential::Key>(&credential.kind)) {
    out["kind"] = "key";
    out["secret"] = std::string(key->secret.reveal());
  } else if (const auto* oauth = std::get_if<Credential::OAuth>(&credential.kind)) {
    out["kind"] = "oAuth";
    out["grant"] = grant_json(oauth->grant);
  } else {
    out["kind"] = "local";
  }
  return out;
}

Json record_json(const Record& record) {
  Json out = Json::object();
  out["revision"] = record.revision.to_string();
  out["account"] = record.account;
  out["disabled"] = record.disabled;
  out["credential"] = credential_json(record.credential);
  return out;
}

// An absent optional secret passes. The plain grant fields are checked for UTF-8 as well, as they
// go into the same JSON text; Local has nothing to check.
bool secrets_valid(const Credential& credential) {
  auto fine = [](const std::optional<VaultSecret>& secret) { return !secret || valid_vault_secret(secret->reveal()); };
  if (const auto* key = std::get_if<Credential::Key>(&credential.kind)) return valid_vault_secret(key->secret.reveal());
  if (const auto* oauth = std::get_if<Credential::OAuth>(&credential.kind)) {
    const OAuthGrant& grant = oauth->grant;
    return valid_vault_secret(grant.access.reveal()) && fine(grant.refresh) && fine(grant.client_secret) &&
           fine(grant.developer_token) && core::is_valid_utf8(grant.client_id) &&
           core::is_valid_utf8(grant.client_auth_method) && core::is_valid_utf8(grant.token_url) &&
           (!grant.resource || core::is_valid_utf8(*grant.resource));
  }
  return true;
}

bool record_valid(const Record& record) {
  return !record.revision.is_nil() && valid_text(record.account, kMaxAccountLabelBytes) &&
         secrets_valid(record.credential);
}

}  // namespace

// Goes down through objects and arrays and leaves numbers, booleans and null alone.
void wipe_json(Json& value) {
  if (value.is_string()) {
    core::wipe_string(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (Json& child : value) wipe_json(child);
  }
}

// The explicit length 3 is needed: without it the view would end at the leading NUL, be empty and
// match nothing. The size limit is inclusive, and an empty secret passes.
bool valid_vault_secret(std::string_view secret) {
  return secret.size() <= kMaxVaultSecretBytes &&
         secret.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos && core::is_valid_utf8(secret);
}

// Says nothing about the total text size. One grant with four secrets of 16,384 bytes reaches
// 65,536 by itself and passes here, yet its JSON text is longer than kMaxConnectionDocumentBytes;
// persist checks that separately.
std::expected<void, PluginError> validate_document(const ConnectionDocument& document) {
  if (document.schema_version != kConnectionSchemaVersion) return std::unexpected(PluginError::VaultFailed);
  if (document.accounts.size() > kMaxConnectionOwners) return std::unexpected(PluginError::VaultFailed);
  for (const auto& [owner, records] : document.accounts) {
    if (owner.empty() || owner.size() > kMaxOwnerBytes || !core::is_valid_utf8(owner)) {
      return std::unexpected(PluginError::VaultFailed);
    }
    if (records.size() > kMaxRecordsPerOwner) return std::unexpected(PluginError::VaultFailed);
    for (const auto& [plugin, record] : records) {
      if (!record_valid(record)) return std::unexpected(PluginError::VaultFailed);
    }
  }
  return {};
}

std::expected<ConnectionDocument, JsonError> read_document(std::string_view text) {
  // Accepts 4,096 bytes more than persist writes, 69,632 in all. The deepest valid text nests six
  // objects (document, accounts, owner, record, credential, grant), which fits the depth limit.
  auto parsed = VZ_TRY(core::parse_json(text, {.max_bytes = kMaxConnectionDocumentBytes + 4096, .max_depth = 8}));
  // Takes the tree over at once, so each return below wipes it, errors included.
  const SecretJson json(std::move(parsed));
  JsonObjectReader reader(json.value(), "$", "a connection document");
  ConnectionDocument document;
  document.schema_version = reader.integer_as<std::uint16_t>("schemaVersion");
  if (const Json* accounts = reader.object("accounts")) {
    for (auto it = accounts->begin(); it != accounts->end() && reader.ok(); ++it) {
      auto records = VZ_TRY(read_owner(it.value(), "$.accounts." + it.key()));
      document.accounts.emplace(it.key(), std::move(records));
    }
  }
  VZ_TRY(reader.finish(core::UnknownMembers::Refuse));
  // Runs last, on a fully read document. The error names just the root, since validate_document
  // does not tell which rule broke.
  if (!validate_document(document)) return std::unexpected(JsonError{"$", "document out of bounds"});
  return document;
}

core::SecretText write_document(const ConnectionDocument& document) {
  SecretJson json(Json::object());
  json.value()["schemaVersion"] = document.schema_version;
  Json& accounts = json.value()["accounts"] = Json::object();
  for (const auto& [owner, records] : document.accounts) {
    // This reference is finished with before the next owner is inserted, which could move the
    // members. An owner without records is written as an empty object.
    Json& of_owner = accounts[owner] = Json::object();
    for (const auto& [plugin, record] : records) of_owner[std::string(plugin.as_str())] = record_json(record);
  }
  return core::SecretText(core::write_json(json.value()));
}

}  // namespace vz::plugins
