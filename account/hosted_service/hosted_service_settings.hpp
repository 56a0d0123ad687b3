#pragma once

// The hosted service setting: which Velmora service this installation signs
// in to, kept as the settings document "hosted-service" (row version 1):
//   {"schemaVersion": 1, "apiOrigin": text, "webOrigin": text, "caFile"?: text}
// Absent by default, and then the program runs on the local session of the
// person at the machine and contacts no network for sign-in. It is read once
// at start-up; a saved change applies at the next start.
//
// Both origins are bare https origins (`parse_origin`). `caFile`, when set,
// names a PEM bundle of certificates (a regular file of this user, at most
// 1 MiB, no symbolic link) that is trusted besides the system's trust store,
// never instead of it, for a self-hosted service with its own authority.
// Certificate and host-name checks always stay on.
//
// A damaged document is set aside ("hosted_service_recovered") and the
// program runs locally; one written by a newer build is left as it is, not
// used, and every save is refused ("future_hosted_service").
//
// The store functions block (the writer connection); the bodies that call
// them run on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "persistence/database.hpp"
#include "persistence/settings_document.hpp"

namespace vz::account {

inline constexpr std::string_view kHostedServiceKey = "hosted-service";
inline constexpr std::size_t kMaxCaFileBytes = 1'048'576;

struct HostedServiceSettings {
  std::uint16_t schema_version = 1;
  std::string api_origin;
  std::string web_origin;
  std::optional<std::string> ca_file;

  friend bool operator==(const HostedServiceSettings&, const HostedServiceSettings&) = default;
};

VZ_DESCRIBED(HostedServiceSettings);

enum class HostedServiceSettingsError : std::uint8_t {
  UnsupportedSchema,  // a schema version this build does not write
  ApiOriginInvalid,
  WebOriginInvalid,
  WebOriginNotHostName,  // an IP address, which the browser sign-in never accepts
  CaFileInvalid,  // not an absolute path
  CaFileUnusable,  // missing, a link, not a regular file of this user, too large, or no PEM certificates
  ReadOnly,        // stored by a newer build
};

// Stable snake_case code and the sentence shown to the user.
std::string_view code(HostedServiceSettingsError error);
std::string_view message(HostedServiceSettingsError error);
domain::CommandError to_command_error(HostedServiceSettingsError error);

// The shape of the setting: its schema version, both origins and the form
// of `caFile` (the file itself is `read_ca_file`'s).
std::expected<void, HostedServiceSettingsError> validate(const HostedServiceSettings& settings);
// `validate`, and a web origin that names its host: the browser sign-in
// opens only a page of a named web site, so a setting with an IP address
// would fail every sign-in. Only a new setting is held to it; one stored
// before stays usable as it was.
std::expected<void, HostedServiceSettingsError> validate_for_saving(const HostedServiceSettings& settings);

// The certificates of `caFile`: its text when it is a regular file owned by
// this user, no symbolic link, at most 1 MiB, holding PEM certificates only.
// Blocks on the file system.
std::expected<std::string, HostedServiceSettingsError> read_ca_file(const std::filesystem::path& path);

// The setting as stored: none when no row exists (or the row was set aside
// or is a newer build's, with the notice).
using HostedServiceLoad = persistence::SettingsLoad<std::optional<HostedServiceSettings>>;

// The setting a stored row gives, or none when damaged for its version.
std::optional<HostedServiceSettings> read_stored_hosted_service(std::uint16_t version, std::string_view text);

persistence::DbResult<HostedServiceLoad> load_hosted_service_settings(const persistence::Database& database);

// Stores `settings` (none: removes the setting). Refuses a stored newer
// build's row with UnsupportedSchema. The value must already be valid.
persistence::DbResult<void> save_hosted_service_settings(const persistence::Database& database,
                                                         const std::optional<HostedServiceSettings>& settings);

}  // namespace vz::account
