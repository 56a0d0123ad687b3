#pragma once

// The loads of the main window's preferences from the documents table:
// "shell-preferences" (the window state proper, row version 2, version 1
// lifted in memory) and its three companions "usage-meter-preferences",
// "theme-preferences" and "quit-preferences" (row version 1).
//
// A "shell-preferences" row written by a newer build is left untouched and
// loads as the defaults in the read-only state; a damaged row is moved to
// `quarantined_documents` (reason "invalid_document") on the caller's
// connection and loads as the defaults with a notice, shown once because the
// next load finds no row. Loading never rewrites a document.
//
// The companions are never set aside and never give a notice: anything
// unusable about them (no row, another version, bad text, even a failing
// query) keeps the defaults.
//
// The connection functions run on the caller's thread with the connection
// the caller holds (the writer whenever the load may quarantine), inside the
// caller's transaction if it has one; they take no lock themselves.

#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/shell/shell_preferences.hpp"
#include "libs/core/json.hpp"
#include "persistence/connection.hpp"
#include "persistence/database.hpp"

namespace vz::persistence {

class PersistenceService;

inline constexpr std::string_view kShellPreferencesKey = "shell-preferences";
// The row version this build writes; rows above it are a newer build's.
inline constexpr std::uint16_t kShellPreferencesRowVersion = 2;

// What a settings load tells the window about a document it could not use
// as stored. Both texts are fixed per key and case (static storage).
struct RecoveryNotice {
  std::string_view code;     // "future_…" or "…_recovered"
  std::string_view message;  // one sentence for the user

  friend bool operator==(const RecoveryNotice&, const RecoveryNotice&) = default;
};

// {"code", "message"}.
core::Json to_json(const RecoveryNotice& notice);

// The result of loading "shell-preferences". The states the caller reads:
// usable (no notice, not read-only, stored or default preferences),
// read-only (one "future_schema" notice, defaults; every save must be
// refused), recovered (one "state_recovered" notice, defaults; the row was
// set aside).
struct ShellPreferencesLoad {
  std::vector<RecoveryNotice> notices;
  domain::ShellPreferences preferences;
  bool read_only = false;
};

// Loads "shell-preferences" without its companions (their members keep
// their defaults). Fails only when the query fails, the stored version is
// outside 0..65535, or setting a damaged row aside fails (the row then
// stays where it was).
DbResult<ShellPreferencesLoad> load_shell_preferences_from_connection(Connection& writer);

// Replaces the usage meter switches, the two themes and the quit behaviour
// of `preferences` with what the companion documents hold; each member the
// documents do not give usably keeps its value. Never fails.
void merge_shell_preference_companions(Connection& connection, domain::ShellPreferences& preferences);

// "quit-preferences": "endSessions" only when the version-1 document says so;
// anything else, a failing query included, is "keepSessionsRunning".
domain::QuitBehavior load_quit_preferences(Connection& connection);

// The terminal preference alone: the stored one when "shell-preferences" is
// usable, the default otherwise. Takes the writer (the load may set a
// damaged row aside, and its notice is then lost). Blocks.
DbResult<domain::TerminalPreference> load_terminal_preference(const Database& database);
// Facade: the same on the blocking pool.
boost::asio::awaitable<DbResult<domain::TerminalPreference>> load_terminal_preference(PersistenceService service);

}  // namespace vz::persistence
