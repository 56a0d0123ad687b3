#include "persistence/shell_preferences_store.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "libs/core/log.hpp"
#include "libs/core/try.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/row_helpers.hpp"

namespace vz::persistence {

using domain::ShellPreferences;
using domain::StoredShellPreferencesV2;

namespace {

constexpr std::string_view kReadDocument = "SELECT schema_version, document_json FROM documents WHERE key = ?1";
constexpr std::string_view kQuarantineReason = "invalid_document";

constexpr RecoveryNotice kFutureNotice{"future_schema",
                                       "Shell settings were created by a newer build and are read-only."};
constexpr RecoveryNotice kRecoveredNotice{
    "state_recovered", "Shell settings were damaged. Velmora preserved them for recovery and loaded safe defaults."};

struct StoredRow {
  std::uint16_t version = 0;
  std::string text;
};

// The row of "shell-preferences", or none. A version outside 0..65535 is a
// database failure, not damage: nothing is set aside on its account.
DbResult<std::optional<StoredRow>> read_shell_row(Connection& connection) {
  auto query = connection.prepare(kReadDocument);
  if (!query) return std::unexpected(query.error());
  VZ_TRY(query->bind_all(kShellPreferencesKey));
  auto row = query->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  auto version = query->column_int64(0);
  if (!version) return std::unexpected(version.error());
  if (*version < 0 || *version > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(AppError::database("shell-preferences: schema version out of range"));
  }
  auto text = query->column_text(1);
  if (!text) return std::unexpected(text.error());
  return StoredRow{static_cast<std::uint16_t>(*version), std::move(*text)};
}

// Older builds could open on a dashboard that no longer exists; its route
// object, exactly as they wrote it, stands for the Agent screen.
bool is_dashboard_route(const core::Json& route) {
  if (!route.is_object() || route.size() != 2) return false;
  auto kind = route.find("kind");
  auto destination = route.find("destination");
  return kind != route.end() && *kind == "destination" && destination != route.end() && *destination == "dashboard";
}

// A version-1 text that is not the six-field form: the whole preferences
// record as the window once sent it, of which only the stored members stay.
std::optional<StoredShellPreferencesV2> lift_full_form(core::Json document) {
  if (document.is_object()) {
    auto route = document.find("route");
    if (route != document.end() && is_dashboard_route(*route)) *route = core::Json{{"kind", "agent"}};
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

bool passes_checks(const StoredShellPreferencesV2& stored) {
  return stored.schema_version == ShellPreferences::kSchemaVersion && stored.zoom_percent >= domain::kMinZoomPercent &&
         stored.zoom_percent <= domain::kMaxZoomPercent &&
         domain::terminal_preference_is_valid(stored.terminal_preference);
}

// A companion's text, parsed, when its row exists at version 1; none on
// anything else, a failing query included.
std::optional<core::Json> read_companion(Connection& connection, std::string_view key) {
  auto query = connection.prepare(kReadDocument);
  if (!query || !query->bind(1, key)) return std::nullopt;
  auto row = query->step();
  if (!row || !*row) return std::nullopt;
  auto version = query->column_int64(0);
  if (!version || *version != 1) return std::nullopt;
  auto text = query->column_text(1);
  if (!text) return std::nullopt;
  auto parsed = core::parse_json(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// A member of a companion record given as an object (other members
// ignored) or as an array of at most `count` fields in order.
const core::Json* companion_field(const core::Json& document, std::string_view name, std::size_t position,
                                  std::size_t count) {
  if (document.is_object()) {
    auto found = document.find(std::string(name));
    return found == document.end() ? nullptr : &*found;
  }
  if (document.is_array() && document.size() <= count && position < document.size()) return &document[position];
  return nullptr;
}

// Each theme that is present and known replaces its member on its own; a
// missing or unknown one leaves it (the default, after a load).
void merge_themes(const core::Json& document, ShellPreferences& preferences) {
  if (const core::Json* dark = companion_field(document, "darkTheme", 0, 2)) {
    if (auto id = domain::read_dark_theme_id(*dark)) preferences.dark_theme = *id;
  }
  if (const core::Json* light = companion_field(document, "lightTheme", 1, 2)) {
    if (auto id = domain::read_light_theme_id(*light)) preferences.light_theme = *id;
  }
}

}  // namespace

core::Json to_json(const RecoveryNotice& notice) {
  core::Json out = core::Json::object();
  out["code"] = notice.code;
  out["message"] = notice.message;
  return out;
}

DbResult<ShellPreferencesLoad> load_shell_preferences_from_connection(Connection& writer) {
  auto row = read_shell_row(writer);
  if (!row) return std::unexpected(row.error());
  if (!*row) return ShellPreferencesLoad{};
  const StoredRow& stored = **row;
  if (stored.version > kShellPreferencesRowVersion) {
    core::log_warn("shell_preferences.newer_document", {{"schema_version", std::uint64_t{stored.version}}});
    return ShellPreferencesLoad{{kFutureNotice}, ShellPreferences{}, true};
  }
  auto decoded = decode(stored.version, stored.text);
  if (decoded && passes_checks(*decoded)) return ShellPreferencesLoad{{}, decoded->to_runtime(), false};

  auto moved =
      quarantine_document_from_connection(writer, kShellPreferencesKey, stored.version, stored.text, kQuarantineReason);
  if (!moved) return std::unexpected(moved.error());
  core::log_warn("shell_preferences.quarantined", {{"schema_version", std::uint64_t{stored.version}}});
  return ShellPreferencesLoad{{kRecoveredNotice}, ShellPreferences{}, false};
}

void merge_shell_preference_companions(Connection& connection, ShellPreferences& preferences) {
  if (auto usage = read_companion(connection, "usage-meter-preferences")) {
    if (auto switches = domain::read_usage_meter_preferences(*usage)) preferences.usage_meter = *switches;
  }
  if (auto themes = read_companion(connection, "theme-preferences")) merge_themes(*themes, preferences);
  preferences.quit_behavior = load_quit_preferences(connection);
}

domain::QuitBehavior load_quit_preferences(Connection& connection) {
  auto document = read_companion(connection, "quit-preferences");
  if (!document) return domain::QuitBehavior::KeepSessionsRunning;
  const core::Json* value = companion_field(*document, "quitBehavior", 0, 1);
  if (value == nullptr) return domain::QuitBehavior::KeepSessionsRunning;
  // An unrecognised value is the default, not a broken document.
  return domain::read_quit_behavior(*value).value_or(domain::QuitBehavior::KeepSessionsRunning);
}

DbResult<domain::TerminalPreference> load_terminal_preference(const Database& database) {
  auto writer = database.lock();
  if (!writer) return std::unexpected(writer.error());
  auto loaded = load_shell_preferences_from_connection(**writer);
  if (!loaded) return std::unexpected(loaded.error());
  return std::move(loaded->preferences.terminal_preference);
}

boost::asio::awaitable<DbResult<domain::TerminalPreference>> load_terminal_preference(PersistenceService service) {
  auto body = [](const Database& database) { return load_terminal_preference(database); };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
