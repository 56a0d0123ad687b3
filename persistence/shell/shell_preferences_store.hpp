#pragma once

// The main window's preferences in four settings documents:
// "shell-preferences" (the window state proper, row version 2, version 1
// lifted in memory) and its three companions "usage-meter-preferences",
// "theme-preferences" and "quit-preferences" (row version 1).
//
// "shell-preferences" follows the settings document rules
// (settings_document.hpp): a newer build's row loads as the defaults,
// read-only, and refuses every save; a damaged row is set aside with reason
// "invalid_document" and loads as the defaults with a notice, told once.
//
// The companions are never set aside and never give a notice: anything
// unusable about them (no row, another version, bad text, even a failing
// query) keeps the defaults. A save leaves a companion stored at version 2
// or above as it is.
//
// The connection functions run on the caller's thread with the connection
// the caller holds (the writer whenever the load may set a row aside),
// inside the caller's transaction if it has one; they take no lock. The
// `Database` functions take the writer themselves and block.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/shell/shell_preferences.hpp"
#include "persistence/connection.hpp"
#include "persistence/database.hpp"
#include "persistence/settings_document.hpp"

namespace vz::persistence {

class PersistenceService;

inline constexpr std::string_view kShellPreferencesKey = "shell-preferences";
// The row version this build writes; rows above it are a newer build's.
inline constexpr std::uint16_t kShellPreferencesRowVersion = 2;

// Usable: the stored or default preferences. Read-only: one "future_schema"
// notice and the defaults. Recovered: one "state_recovered" notice and the
// defaults. The companions' members keep their defaults here.
using ShellPreferencesLoad = SettingsLoad<domain::ShellPreferences>;

// The preferences a stored "shell-preferences" row gives, or none when the
// row is damaged: version 2 in the current form, version 1 in the six-field
// or the window's full form, and every value passing the checks of a save.
// Version 0 and versions above 2 give none. The companions' members keep
// their defaults.
std::optional<domain::ShellPreferences> read_stored_shell_preferences(std::uint16_t version, std::string_view text);

// Loads "shell-preferences" without its companions. Fails only when the
// query fails, the stored version is outside 0..65535, or setting a damaged
// row aside fails (the row then stays where it was).
DbResult<ShellPreferencesLoad> load_shell_preferences_from_connection(Connection& writer);

// Replaces the usage meter switches, the two themes and the quit behaviour
// of `preferences` with what the companion documents hold; each member the
// documents do not give usably keeps its value. Never fails.
void merge_shell_preference_companions(Connection& connection, domain::ShellPreferences& preferences);

// "quit-preferences": "endSessions" only when the version-1 document says so;
// anything else, a failing query included, is "keepSessionsRunning".
domain::QuitBehavior load_quit_preferences(Connection& connection);

// The terminal preference alone, or none when the user has not stored one:
// no "shell-preferences" row, a row this build cannot use (a newer build's,
// or damaged), or a row whose form carries no preference (a version-1 row
// that does not name it). A terminal start then follows its request, which
// the store's default would otherwise always overrule. Takes the writer. A
// damaged row is set aside here too; its notice is held for the window's
// next first-screen load (Database::held_notices), so the user is still
// told once.
DbResult<std::optional<domain::TerminalPreference>> load_terminal_preference(const Database& database);

// The preference a stored row's text names, or none when its form names
// none; none as well for a text this build does not read.
std::optional<domain::TerminalPreference> stored_terminal_preference(std::uint16_t version, std::string_view text);

// The checks of every save, before anything is locked or written: a value
// version other than 1 is UnsupportedSchema; a zoom outside 60..200 and a
// terminal preference that `terminal_preference_is_valid` refuses are
// InvalidRequest with their sentences.
DbResult<void> check_shell_preferences(const domain::ShellPreferences& preferences);

// Saves all four documents in one transaction on `writer`: fails with
// UnsupportedSchema when the stored "shell-preferences" is a newer build's;
// writes each companion that is absent or stored below version 2 (at
// version 1), then "shell-preferences" at version 2. On any failure nothing
// of the four has changed. `route` and `sidebarVisible` are not kept.
DbResult<void> save_shell_preferences(Connection& writer, const domain::ShellPreferences& preferences);
DbResult<void> save_shell_preferences(const Database& database, const domain::ShellPreferences& preferences);

// For preferences carried over from another installation: in one immediate
// transaction, writes "shell-preferences" (version 2) and, each only if
// absent, "usage-meter-preferences" and "theme-preferences" (version 1),
// but only when "shell-preferences" does not exist; "quit-preferences" is
// not written. True when written, false (nothing written) when it existed.
DbResult<bool> save_shell_preferences_if_absent(const Database& database, const domain::ShellPreferences& preferences);

// Facades: the same on the blocking pool.
boost::asio::awaitable<DbResult<std::optional<domain::TerminalPreference>>> load_terminal_preference(
    PersistenceService service);
boost::asio::awaitable<DbResult<void>> save_shell_preferences(PersistenceService service,
                                                              domain::ShellPreferences preferences);
boost::asio::awaitable<DbResult<bool>> save_shell_preferences_if_absent(PersistenceService service,
                                                                        domain::ShellPreferences preferences);

}  // namespace vz::persistence
