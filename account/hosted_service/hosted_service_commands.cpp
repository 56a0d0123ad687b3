/*
 * Answers the main window's read and save requests for the hosted service setting. Both bodies
 * first pass `refusal`, then do their database work through `persistence->run`, and end in
 * `view_of`, which compares what is stored with the shared, constant `HostedServiceInUse` of this
 * run. A save has two stages of checks: the form of the setting before any database work, then the
 * certificate file and the stored row in `store`. Errors of either stage come back as a
 * `CommandFailure`, so a reply holds either a full view or one reason.
 */
#include "account/hosted_service/hosted_service_commands.hpp"

#include "libs/core/json/json_codec.hpp"
#include "libs/core/log.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::account {
namespace {

namespace codec = core::codec;

// The description is defined beside the settings type, in another source file, and is fetched by a
// call, so the constants below don't need its value at compile time.
const codec::Described<HostedServiceSettings>& settings_description() {
  return describe(std::type_identity<HostedServiceSettings>{});
}

// Lets the records below nest a `HostedServiceSettings`. The lambdas call `settings_description`
// when a value is read or written, and `path` is passed on so that a nested error keeps its place
// in the request.
constexpr auto kSettingsField = codec::custom<HostedServiceSettings>(
    [](const core::Json& value, const std::string& path) { return settings_description().read(value, path); },
    [](const HostedServiceSettings& value) { return settings_description().write(value); });

// No version rule is stated in these records; `refusal` decides whether the number is one this
// build handles.
constexpr auto kReadRequest = codec::record<HostedServiceSettingsRequest>(
    "HostedServiceSettingsRequest", codec::field("schemaVersion", &HostedServiceSettingsRequest::schema_version));
constexpr auto kSaveRequest = codec::record<SaveHostedServiceSettingsRequest>(
    "SaveHostedServiceSettingsRequest",
    codec::field("schemaVersion", &SaveHostedServiceSettingsRequest::schema_version),
    codec::field("settings", &SaveHostedServiceSettingsRequest::settings, kSettingsField));
constexpr auto kView = codec::record<HostedServiceSettingsView>(
    "HostedServiceSettingsView", codec::field("schemaVersion", &HostedServiceSettingsView::schema_version),
    codec::field("settings", &HostedServiceSettingsView::settings, kSettingsField),
    codec::field("inUse", &HostedServiceSettingsView::in_use),
    codec::field("restartRequired", &HostedServiceSettingsView::restart_required),
    codec::field("readOnly", &HostedServiceSettingsView::read_only),
    codec::field("notice", &HostedServiceSettingsView::notice));

constexpr domain::CommandError kNotThisSurface{"invalid_request", "This request is not allowed from this surface."};
constexpr std::string_view kRestartNotice = "Restart Velmora to apply the hosted service setting.";

// Which check refused a setting, for the log: the user's sentence names the
// field, the log says which rule.
std::string_view code_of_refusal(HostedServiceSettingsError error) {
  // Four errors share the code `invalid_request` in `code`, so the log needs its own words for
  // them. The others already have a distinct code and fall through to it: `CaFileUnusable` gives
  // `hosted_service_ca_unusable`.
  switch (error) {
    case HostedServiceSettingsError::ApiOriginInvalid:
      return "api_origin_not_https_origin";
    case HostedServiceSettingsError::WebOriginInvalid:
      return "web_origin_not_https_origin";
    case HostedServiceSettingsError::WebOriginNotHostName:
      return "web_origin_ip_address";
    case HostedServiceSettingsError::CaFileInvalid:
      return "ca_file_not_absolute";
    default:
      return code(error);
  }
}

std::optional<domain::CommandFailure> refusal(domain::CommandCaller caller, std::uint16_t schema_version) {
  // The surface is checked before the version, so a caller outside the main window gets the same
  // answer whatever version it sends.
  if (!caller.main_window()) return domain::CommandFailure(kNotThisSurface);
  if (schema_version != 1) return domain::CommandFailure(to_command_error(HostedServiceSettingsError::UnsupportedSchema));
  return std::nullopt;
}

// `saved`: the reply of a save, after which the start-up notice is old news.
HostedServiceSettingsView view_of(HostedServiceLoad loaded, const HostedServiceInUse& in_use, bool saved) {
  HostedServiceSettingsView view;
  view.in_use = in_use.settings.has_value();
  view.read_only = loaded.read_only;
  // Must run before `loaded.value` is moved below, since a moved-from optional still holds a value
  // and would spoil the comparison. Stored A against a run started with none gives true, A against
  // A false, and none against A true, so removing a setting in use also asks for a restart. A
  // read-only row never does, as this build can't apply it.
  view.restart_required = !loaded.read_only && loaded.value != in_use.settings;
  view.settings = std::move(loaded.value);
  // One notice fits in the view, so the order is a ranking: what this load found, then what
  // start-up found, then the restart hint. When a load gives several notices, the first is shown.
  if (!loaded.notices.empty()) {
    view.notice = std::string(loaded.notices[0].message);
  } else if (!saved && in_use.start_notice && !view.settings) {
    // Reached on a read with nothing stored. The row was set aside at start-up, so a later load
    // finds no row and has no notice of its own to give.
    view.notice = in_use.start_notice;
  } else if (view.restart_required) {
    view.notice = std::string(kRestartNotice);
  }
  return view;
}

// What the save body does on the blocking pool: the certificate file is
// checked, a newer build's setting is left alone, then the row is written
// and read back.
std::expected<HostedServiceLoad, domain::CommandFailure> store(const persistence::Database& database,
                                                               const std::optional<HostedServiceSettings>& settings) {
  // Checked before the database is touched, so an unusable file leaves the stored row as it was.
  // The text that was read is dropped; the setting keeps the path.
  if (settings && settings->ca_file) {
    if (auto file = read_ca_file(*settings->ca_file); !file) {
      return std::unexpected(domain::CommandFailure(to_command_error(file.error())));
    }
  }
  // Loading first gives a newer build's row the `ReadOnly` error, with its own sentence, instead
  // of the database error the save would return. A notice from this load is not passed on, because
  // the reply is built from the second one.
  auto current = load_hosted_service_settings(database);
  if (!current) return std::unexpected(domain::CommandFailure(current.error()));
  if (current->read_only) return std::unexpected(domain::CommandFailure(to_command_error(HostedServiceSettingsError::ReadOnly)));
  if (auto saved = save_hosted_service_settings(database, settings); !saved) {
    return std::unexpected(domain::CommandFailure(saved.error()));
  }
  // The reply shows what the database now holds and not an echo of the request, so a failure here
  // is reported even though the save has succeeded.
  auto reloaded = load_hosted_service_settings(database);
  if (!reloaded) return std::unexpected(domain::CommandFailure(reloaded.error()));
  return std::move(*reloaded);
}

}  // namespace

VZ_DESCRIBE(kReadRequest)
VZ_DESCRIBE(kSaveRequest)
VZ_DESCRIBE(kView)

boost::asio::awaitable<HostedServiceReply> hosted_service_settings_body(
    domain::CommandCaller caller, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<const HostedServiceInUse> in_use, HostedServiceSettingsRequest request) {
  // The caller's label is read before any wait.
  if (auto refused = refusal(caller, request.schema_version)) co_return std::unexpected(std::move(*refused));
  auto loading = persistence->run([](const persistence::Database& database) { return load_hosted_service_settings(database); });
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(domain::CommandFailure(loaded.error()));
  co_return view_of(std::move(*loaded), *in_use, false);
}

boost::asio::awaitable<HostedServiceReply> save_hosted_service_settings_body(
    domain::CommandCaller caller, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<const HostedServiceInUse> in_use, SaveHostedServiceSettingsRequest request) {
  if (auto refused = refusal(caller, request.schema_version)) co_return std::unexpected(std::move(*refused));
  // `settings: null` skips the checks and goes on to `store`, which removes the row.
  if (request.settings) {
    // These checks need neither file nor database, so a malformed setting is refused without using
    // the blocking pool.
    if (auto valid = validate_for_saving(*request.settings); !valid) {
      core::log_info("auth.hosted_service_setting_refused", {{"reason", code_of_refusal(valid.error())}});
      co_return std::unexpected(domain::CommandFailure(to_command_error(valid.error())));
    }
  }
  // The closure owns the setting because it runs on another thread. `request.settings` is moved
  // from here and must not be read afterwards.
  auto body = [settings = std::move(request.settings)](const persistence::Database& database) {
    return store(database, settings);
  };
  auto storing = persistence->run(std::move(body));
  auto stored = co_await std::move(storing);
  // `store` has already turned its errors into a `CommandFailure`, so this one is passed on
  // unchanged, unlike the database error in the read body.
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return view_of(std::move(*stored), *in_use, true);
}

}  // namespace vz::account
