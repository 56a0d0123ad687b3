#include "persistence/shell/shell_preferences_store.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/try.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/raw_json_member.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {

using domain::ShellPreferences;
using domain::StoredShellPreferencesV2;

namespace {

namespace codec = core::codec;

constexpr std::string_view kUsageMeterKey = "usage-meter-preferences";
constexpr std::string_view kThemeKey = "theme-preferences";
constexpr std::string_view kQuitKey = "quit-preferences";
constexpr std::uint16_t kCompanionVersion = 1;
// A companion stored at this version or above belongs to a newer build and
// is left as it is by a save.
constexpr std::uint16_t kNewerCompanionVersion = 2;
// Where "terminalPreference" stands in the array form of the window's full
// record: after "zoomPercent", the last member that form requires.
constexpr std::size_t kFullFormTerminalPreferenceIndex = 8;

constexpr SettingsDocumentRules kShellRules{
    .current_version = kShellPreferencesRowVersion,
    .future_notice = {"future_schema", "Shell settings were created by a newer build and are read-only."},
    .recovered_notice = {"state_recovered",
                         "Shell settings were damaged. Velmora preserved them for recovery and loaded safe defaults."},
    .quarantine_reason = "invalid_document",
};

// Older builds could open on a dashboard that no longer exists; its route
// object, exactly as they wrote it, stands for the Agent screen.
struct OldRoute {
  std::string kind;
  std::string destination;
};
constexpr auto kOldRoute = codec::record<OldRoute>("OldRoute", codec::field("kind", &OldRoute::kind),
                                                   codec::field("destination", &OldRoute::destination));

bool is_dashboard_route(const core::Json& route) {
  auto read = kOldRoute.read(route);
  return read && read->kind == "destination" && read->destination == "dashboard";
}

// The members of the window's full form looked at before it is read: its
// route as it stands, and whether it names a terminal preference at all.
struct FullFormProbe {
  core::Json route;
  bool names_terminal_preference = false;
};
constexpr auto kFullFormProbe = codec::record<FullFormProbe>(
    "ShellPreferencesProbe", {.unknown = core::UnknownMembers::Ignore},
    codec::field("route", &FullFormProbe::route, RawJson{}).defaulted(),
    codec::field("terminalPreference", &FullFormProbe::names_terminal_preference,
                 codec::custom<bool>(
                     [](const core::Json&, const std::string&) -> std::expected<bool, core::JsonError> { return true; },
                     [](bool) { return core::Json(nullptr); }))
        .defaulted());

// A version-1 text that is not the six-field form: the whole preferences
// record as the window once sent it, of which only the stored members stay.
std::optional<StoredShellPreferencesV2> lift_full_form(core::Json document) {
  if (auto probe = kFullFormProbe.read(document); probe && is_dashboard_route(probe->route)) {
    document["route"] = core::Json{{"kind", "agent"}};
  }
  auto full = domain::read_shell_preferences(document);
  if (!full) return std::nullopt;
  return StoredShellPreferencesV2::from_runtime(*full);
}

// The stored members of a version-1 or version-2 text, or none when the
// text does not fit its version's forms.
std::optional<StoredShellPreferencesV2> decode(std::uint16_t version, std::string_view text) {
  if (version != 1 && version != kShellPreferencesRowVersion) return std::nullopt;
  auto parsed = core::parse_json(text);
  if (!parsed) return std::nullopt;
  if (version == kShellPreferencesRowVersion) {
    auto stored = domain::read_stored_shell_preferences_v2(*parsed);
    if (!stored) return std::nullopt;
    return std::move(*stored);
  }
  if (auto six = domain::read_stored_shell_preferences_v1(*parsed)) return six->lift();
  return lift_full_form(std::move(*parsed));
}

// A companion's text, parsed, when its row exists at version 1; none on
// anything else, a failing query included.
std::optional<core::Json> read_companion(Connection& connection, std::string_view key) {
  auto row = read_document(connection, key);
  if (!row || !*row || (*row)->version != kCompanionVersion) return std::nullopt;
  auto parsed = core::parse_json((*row)->text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The theme and quit companions as stored. Their words are kept raw: an
// unknown or missing word leaves its preference at the default instead of
// making the document unreadable, and members of newer builds are ignored.
struct ThemeCompanion {
  std::optional<core::Json> dark_theme;
  std::optional<core::Json> light_theme;
};
struct QuitCompanion {
  std::optional<core::Json> quit_behavior;
};

constexpr codec::Policy kCompanionPolicy{.unknown = core::UnknownMembers::Ignore,
                                         .positional = codec::Positional::Allowed,
                                         .positional_minimum = 0,
                                         .empty_optional = codec::EmptyOptional::Omit};

constexpr auto kThemeCompanion = codec::record<ThemeCompanion>(
    "ThemePreferences", kCompanionPolicy, codec::field("darkTheme", &ThemeCompanion::dark_theme, RawJson{}),
    codec::field("lightTheme", &ThemeCompanion::light_theme, RawJson{}));
constexpr auto kQuitCompanion = codec::record<QuitCompanion>(
    "QuitPreferences", kCompanionPolicy, codec::field("quitBehavior", &QuitCompanion::quit_behavior, RawJson{}));

// Each theme that is present and known replaces its member on its own; a
// missing or unknown one leaves it (the default, after a load).
void merge_themes(const core::Json& document, ShellPreferences& preferences) {
  auto themes = kThemeCompanion.read(document, "$");
  if (!themes) return;
  if (themes->dark_theme) {
    if (auto id = domain::read_dark_theme_id(*themes->dark_theme)) preferences.dark_theme = *id;
  }
  if (themes->light_theme) {
    if (auto id = domain::read_light_theme_id(*themes->light_theme)) preferences.light_theme = *id;
  }
}

struct CompanionText {
  std::string_view key;
  std::string text;
};

// The three companions in the order a save writes them.
std::array<CompanionText, 3> companion_texts(const ShellPreferences& preferences) {
  const ThemeCompanion themes{domain::to_json(preferences.dark_theme), domain::to_json(preferences.light_theme)};
  const QuitCompanion quit{domain::to_json(preferences.quit_behavior)};
  return {CompanionText{kUsageMeterKey, core::write_json(domain::to_json(preferences.usage_meter))},
          CompanionText{kThemeKey, core::write_json(kThemeCompanion.write(themes))},
          CompanionText{kQuitKey, core::write_json(kQuitCompanion.write(quit))}};
}

std::string shell_text(const ShellPreferences& preferences) {
  return core::write_json(domain::to_json(StoredShellPreferencesV2::from_runtime(preferences)));
}

// A companion is written when it is absent or older than a newer build's.
DbResult<bool> companion_is_writable(Connection& writer, std::string_view key) {
  auto stored = VZ_TRY(read_document_version(writer, key));
  return !stored || *stored < kNewerCompanionVersion;
}

DbResult<void> save_in_transaction(Connection& writer, const ShellPreferences& preferences) {
  auto transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Deferred));
  VZ_TRY(refuse_newer_document(writer, kShellPreferencesKey, kShellPreferencesRowVersion));
  const auto companions = companion_texts(preferences);
  std::array<bool, 3> writable{};
  for (std::size_t i = 0; i < companions.size(); ++i) {
    auto chosen = VZ_TRY(companion_is_writable(writer, companions[i].key));
    writable[i] = chosen;
  }
  for (std::size_t i = 0; i < companions.size(); ++i) {
    if (!writable[i]) continue;
    VZ_TRY(upsert_document(writer, companions[i].key, kCompanionVersion, companions[i].text));
  }
  VZ_TRY(upsert_document(writer, kShellPreferencesKey, kShellPreferencesRowVersion, shell_text(preferences)));
  return transaction.commit();
}

DbResult<bool> save_if_absent_in_transaction(Connection& writer, const ShellPreferences& preferences) {
  auto transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Immediate));
  auto inserted = VZ_TRY(
      insert_document_if_absent(writer, kShellPreferencesKey, kShellPreferencesRowVersion, shell_text(preferences)));
  if (!inserted) return false;  // the transaction rolls back
  const auto companions = companion_texts(preferences);
  // Usage meter and themes only: the quit behaviour is not carried over.
  for (std::size_t i = 0; i < 2; ++i) {
    VZ_TRY(insert_document_if_absent(writer, companions[i].key, kCompanionVersion, companions[i].text));
  }
  VZ_TRY(transaction.commit());
  return true;
}

}  // namespace

std::optional<ShellPreferences> read_stored_shell_preferences(std::uint16_t version, std::string_view text) {
  auto stored = decode(version, text);
  if (!stored) return std::nullopt;
  ShellPreferences preferences = stored->to_runtime();
  if (!check_shell_preferences(preferences)) return std::nullopt;
  return preferences;
}

DbResult<ShellPreferencesLoad> load_shell_preferences_from_connection(Connection& writer) {
  return load_settings_document(writer, kShellPreferencesKey, kShellRules, ShellPreferences{},
                                read_stored_shell_preferences);
}

void merge_shell_preference_companions(Connection& connection, ShellPreferences& preferences) {
  if (auto usage = read_companion(connection, kUsageMeterKey)) {
    if (auto switches = domain::read_usage_meter_preferences(*usage)) preferences.usage_meter = *switches;
  }
  if (auto themes = read_companion(connection, kThemeKey)) merge_themes(*themes, preferences);
  preferences.quit_behavior = load_quit_preferences(connection);
}

domain::QuitBehavior load_quit_preferences(Connection& connection) {
  auto document = read_companion(connection, kQuitKey);
  if (!document) return domain::QuitBehavior::KeepSessionsRunning;
  auto quit = kQuitCompanion.read(*document, "$");
  if (!quit || !quit->quit_behavior) return domain::QuitBehavior::KeepSessionsRunning;
  // An unrecognised value is the default, not a broken document.
  return domain::read_quit_behavior(*quit->quit_behavior).value_or(domain::QuitBehavior::KeepSessionsRunning);
}

std::optional<domain::TerminalPreference> stored_terminal_preference(std::uint16_t version, std::string_view text) {
  if (version == kShellPreferencesRowVersion) {
    auto stored = decode(version, text);
    if (!stored) return std::nullopt;
    return std::move(stored->terminal_preference);
  }
  if (version != 1) return std::nullopt;
  auto parsed = core::parse_json(text);
  if (!parsed || domain::read_stored_shell_preferences_v1(*parsed)) return std::nullopt;
  // The window's full form lets the preference out (it then reads as the
  // default); only a form that names it says what the user chose.
  const bool named = parsed->is_array()
                         ? parsed->size() > kFullFormTerminalPreferenceIndex
                         : kFullFormProbe.read(*parsed).value_or(FullFormProbe{}).names_terminal_preference;
  if (!named) return std::nullopt;
  auto full = lift_full_form(std::move(*parsed));
  if (!full) return std::nullopt;
  return std::move(full->terminal_preference);
}

DbResult<std::optional<domain::TerminalPreference>> load_terminal_preference(const Database& database) {
  auto writer = VZ_TRY(database.lock());
  auto loaded = VZ_TRY(load_shell_preferences_from_connection(*writer));
  // No window asked for this load: a row set aside here is told by the
  // next first-screen load, which would otherwise find no row and say
  // nothing. A newer build's row needs no holding: it is still there.
  if (!loaded.read_only) {
    for (const RecoveryNotice& notice : loaded.notices) database.held_notices().hold(notice);
  }
  // The defaults a newer build's or a damaged row loads as are no choice of
  // the user's.
  if (loaded.read_only || !loaded.notices.empty()) return std::nullopt;
  auto row = VZ_TRY(read_document(*writer, kShellPreferencesKey));
  if (!row) return std::nullopt;
  return stored_terminal_preference(row->version, row->text);
}

DbResult<void> check_shell_preferences(const ShellPreferences& preferences) {
  if (preferences.schema_version != ShellPreferences::kSchemaVersion) {
    return std::unexpected(AppError::unsupported_schema());
  }
  if (preferences.zoom_percent < domain::kMinZoomPercent || preferences.zoom_percent > domain::kMaxZoomPercent) {
    return std::unexpected(AppError::invalid_request("Zoom must be between 60 and 200 percent."));
  }
  if (!domain::terminal_preference_is_valid(preferences.terminal_preference)) {
    return std::unexpected(AppError::invalid_request("The terminal preference is invalid."));
  }
  return {};
}

DbResult<void> save_shell_preferences(Connection& writer, const ShellPreferences& preferences) {
  VZ_TRY(check_shell_preferences(preferences));
  return save_in_transaction(writer, preferences);
}

DbResult<void> save_shell_preferences(const Database& database, const ShellPreferences& preferences) {
  VZ_TRY(check_shell_preferences(preferences));
  auto writer = VZ_TRY(database.lock());
  return save_in_transaction(*writer, preferences);
}

DbResult<bool> save_shell_preferences_if_absent(const Database& database, const ShellPreferences& preferences) {
  auto writer = VZ_TRY(database.lock());
  VZ_TRY(check_shell_preferences(preferences));
  return save_if_absent_in_transaction(*writer, preferences);
}

boost::asio::awaitable<DbResult<std::optional<domain::TerminalPreference>>> load_terminal_preference(
    PersistenceService service) {
  auto body = [](const Database& database) { return load_terminal_preference(database); };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<void>> save_shell_preferences(PersistenceService service,
                                                              ShellPreferences preferences) {
  auto body = [preferences = std::move(preferences)](const Database& database) {
    return save_shell_preferences(database, preferences);
  };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> save_shell_preferences_if_absent(PersistenceService service,
                                                                        ShellPreferences preferences) {
  auto body = [preferences = std::move(preferences)](const Database& database) {
    return save_shell_preferences_if_absent(database, preferences);
  };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
