/*
 * Defines the form of the hosted service setting, its checks, and its storage as one row of the
 * documents table. A value on its way in is checked by `validate_for_saving` in the save command
 * and written by `save_hosted_service_settings`, which does not check it again. On its way out,
 * the row passes the version, JSON, codec and `validate` steps of `read_stored_hosted_service`,
 * and a failure at any of them counts as damage. The certificate file is apart from both:
 * `read_ca_file` looks at it when asked, and a stored path says nothing about the file's present
 * state.
 */
#include "account/hosted_service/hosted_service_settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "account/hosted_service/auth_api.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/try.hpp"
#include "persistence/transaction.hpp"
#include "platform/network/http_transport.hpp"

namespace vz::account {
namespace {

namespace codec = core::codec;

// With `Omit`, a setting without a certificate file is written with no `caFile` key instead of a
// null. The other three fields are required, and an unknown key makes the read fail, so adding a
// field here makes new documents unreadable to a build without it.
constexpr auto kSettings = codec::record<HostedServiceSettings>(
    "HostedServiceSettings", {.empty_optional = codec::EmptyOptional::Omit},
    codec::field("schemaVersion", &HostedServiceSettings::schema_version),
    codec::field("apiOrigin", &HostedServiceSettings::api_origin),
    codec::field("webOrigin", &HostedServiceSettings::web_origin),
    codec::field("caFile", &HostedServiceSettings::ca_file));

// `current_version` is the version of the row, kept beside the text, while `schemaVersion` is
// inside the text. Both must be 1 for a setting to load.
constexpr persistence::SettingsDocumentRules kRules{
    .current_version = 1,
    .future_notice = {"future_hosted_service",
                      "The hosted service setting was saved by a newer Velmora build and can't be changed here."},
    .recovered_notice = {"hosted_service_recovered",
                         "The hosted service setting was damaged. Velmora set it aside and works on this computer "
                         "only."},
    .quarantine_reason = "invalid_hosted_service",
};

constexpr std::string_view kDelete = "DELETE FROM documents WHERE key = ?1";

}  // namespace

VZ_DESCRIBE(kSettings)

std::string_view code(HostedServiceSettingsError error) {
  // No `default`, so a compiler that warns about unhandled enumerators can point out a new error
  // here. The return after the switch covers values outside the enumeration.
  switch (error) {
    case HostedServiceSettingsError::UnsupportedSchema:
      return "unsupported_schema";
    case HostedServiceSettingsError::ApiOriginInvalid:
    case HostedServiceSettingsError::WebOriginInvalid:
    case HostedServiceSettingsError::WebOriginNotHostName:
    case HostedServiceSettingsError::CaFileInvalid:
      return "invalid_request";
    case HostedServiceSettingsError::CaFileUnusable:
      return "hosted_service_ca_unusable";
    case HostedServiceSettingsError::ReadOnly:
      return "hosted_service_read_only";
  }
  return "invalid_request";
}

std::string_view message(HostedServiceSettingsError error) {
  switch (error) {
    case HostedServiceSettingsError::UnsupportedSchema:
      return "This state was written by a newer Velmora build.";
    case HostedServiceSettingsError::ApiOriginInvalid:
      return "The service address must be an https origin such as https://api.example.com.";
    case HostedServiceSettingsError::WebOriginInvalid:
      return "The web site address must be an https origin such as https://example.com.";
    case HostedServiceSettingsError::WebOriginNotHostName:
      return "The web site address needs a host name such as https://example.com, not an IP address: sign-in opens "
             "only a named web site.";
    case HostedServiceSettingsError::CaFileInvalid:
      return "The certificate file must be given as an absolute path.";
    case HostedServiceSettingsError::CaFileUnusable:
      return "The certificate file must be your own regular file of at most 1 MiB holding PEM certificates.";
    case HostedServiceSettingsError::ReadOnly:
      return "The hosted service setting was saved by a newer Velmora build and can't be changed here.";
  }
  return "The hosted service setting is invalid.";
}

// `code` and `message` return views of string literals, so the result doesn't depend on the
// lifetime of any setting.
domain::CommandError to_command_error(HostedServiceSettingsError error) {
  return domain::CommandError{code(error), message(error)};
}

std::expected<void, HostedServiceSettingsError> validate(const HostedServiceSettings& settings) {
  // The first rule broken decides the error: a setting with version 2 and a bad API origin is
  // reported as `UnsupportedSchema`.
  if (settings.schema_version != 1) return std::unexpected(HostedServiceSettingsError::UnsupportedSchema);
  if (!parse_origin(settings.api_origin)) return std::unexpected(HostedServiceSettingsError::ApiOriginInvalid);
  if (!parse_origin(settings.web_origin)) return std::unexpected(HostedServiceSettingsError::WebOriginInvalid);
  if (settings.ca_file) {
    const std::string& path = *settings.ca_file;
    // `empty` comes first because `front` needs at least one character. A NUL is refused because
    // `read_ca_file` passes the path as a C string, which would end there and name another file. A
    // path of 4,096 bytes passes, one of 4,097 doesn't.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos || path.size() > 4'096) {
      return std::unexpected(HostedServiceSettingsError::CaFileInvalid);
    }
  }
  return {};
}

std::expected<void, HostedServiceSettingsError> validate_for_saving(const HostedServiceSettings& settings) {
  VZ_TRY(validate(settings));
  // The dereference relies on `validate` having parsed this same string just above; without that
  // check an invalid origin would be undefined behaviour here.
  const core::WebUrl web = *parse_origin(settings.web_origin);
  if (web.host_is_ipv4 || web.host.starts_with('[')) return std::unexpected(HostedServiceSettingsError::WebOriginNotHostName);
  return {};
}

std::expected<std::string, HostedServiceSettingsError> read_ca_file(const std::filesystem::path& path) {
  const auto unusable = std::unexpected(HostedServiceSettingsError::CaFileUnusable);
  struct stat info {};
  // `lstat` describes a link itself and not its target, so a symbolic link fails `S_ISREG` even
  // when it points at a good file. The owner must be the effective user, so a bundle owned by root
  // is refused for an ordinary user.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return unusable;
  auto text = core::read_bounded(path, kMaxCaFileBytes);
  if (!text || !platform::holds_certificates(*text)) return unusable;
  return std::move(*text);
}

std::optional<HostedServiceSettings> read_stored_hosted_service(std::uint16_t version, std::string_view text) {
  // The newer-build case is told by the loader's notice; here a version other than the current one
  // simply gives no setting.
  if (version != kRules.current_version) return std::nullopt;
  auto parsed = core::parse_json(text);
  if (!parsed) return std::nullopt;
  auto settings = kSettings.read(*parsed, "$");
  // Uses `validate` and not `validate_for_saving`: the stricter rule would turn a row stored with
  // an IP address as web origin into a damaged one and set it aside.
  if (!settings || !validate(*settings)) return std::nullopt;
  return std::move(*settings);
}

persistence::DbResult<HostedServiceLoad> load_hosted_service_settings(const persistence::Database& database) {
  auto writer = VZ_TRY(database.lock());
  // The two optionals mean different things. The outer one is empty when the row can't be used;
  // the inner one is the document's own type, whose empty value, given as the default below,
  // stands for no row. Returning an empty inner value for damage would hide it.
  auto decode = [](std::uint16_t version, std::string_view text) -> std::optional<std::optional<HostedServiceSettings>> {
    auto settings = read_stored_hosted_service(version, text);
    if (!settings) return std::nullopt;
    return std::optional<HostedServiceSettings>(std::move(*settings));
  };
  return persistence::load_settings_document(*writer, kHostedServiceKey, kRules,
                                             std::optional<HostedServiceSettings>{}, decode);
}

persistence::DbResult<void> save_hosted_service_settings(const persistence::Database& database,
                                                         const std::optional<HostedServiceSettings>& settings) {
  // The lock is held until the function returns, so callers must not already hold it when they
  // call.
  auto writer = VZ_TRY(database.lock());
  if (settings) {
    return persistence::save_settings_document(*writer, kHostedServiceKey, kRules.current_version,
                                               core::write_json(kSettings.write(*settings)));
  }
  // The immediate transaction takes SQLite's write lock before the version check, so no other
  // connection can put a newer build's row in place between the check and the delete. A failure in
  // between returns before the commit.
  auto transaction = VZ_TRY(persistence::Transaction::begin(*writer, persistence::TransactionKind::Immediate));
  VZ_TRY(persistence::refuse_newer_document(*writer, kHostedServiceKey, kRules.current_version));
  persistence::Connection& connection = *writer;
  auto remove = VZ_TRY(connection.prepare(kDelete));
  VZ_TRY(remove.bind(1, kHostedServiceKey));
  VZ_TRY(remove.run());
  return transaction.commit();
}

}  // namespace vz::account
