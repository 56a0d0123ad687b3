#pragma once

// The terminal host preferences: one small document, "terminal-host-
// preferences" (row version 1), holding whether terminal scrollback is saved
// and, once the user chose, whether terminals (and the agents in them) stay
// in the terminal host when the application quits.
//
// A stored document that cannot be used (another row version, a text over
// 1,024 bytes, anything but the exact members, a schemaVersion other than
// 1) reads as the defaults marked unreadable, and every save then refuses
// with UnsupportedSchema, leaving the row as it is. Each save changes one
// member and keeps the other, read inside the same immediate transaction.
//
// The connection functions run on the caller's thread with the connection
// the caller holds; the service functions run on the blocking pool.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "persistence/connection.hpp"

namespace vz::persistence {

class PersistenceService;

inline constexpr std::string_view kTerminalHostPreferencesKey = "terminal-host-preferences";
inline constexpr std::size_t kMaxTerminalHostPreferencesBytes = 1024;

struct TerminalHostPreferences {
  bool save_scrollback = true;
  std::optional<bool> keep_agents_running;  // none: the user never chose
  bool unreadable = false;                  // not stored: a stored document this build must not replace

  bool operator==(const TerminalHostPreferences&) const = default;
};

enum class TerminalHostPreference : std::uint8_t { SaveScrollback, KeepAgentsRunning };

// The document's members, or none when the text is not exactly the
// document: {"schemaVersion":1,"saveScrollback":b[,"keepAgentsRunning":b|null]}.
std::optional<TerminalHostPreferences> read_terminal_host_preferences(std::string_view text);
// Compact, "keepAgentsRunning" only when chosen.
std::string write_terminal_host_preferences(const TerminalHostPreferences& preferences);

// Fails only when the database does.
DbResult<TerminalHostPreferences> load_terminal_host_preferences(Connection& connection);
// One member set, the other kept, in one immediate transaction on `writer`.
DbResult<void> save_terminal_host_preference(Connection& writer, TerminalHostPreference member, bool enabled);

boost::asio::awaitable<DbResult<TerminalHostPreferences>> load_terminal_host_preferences(PersistenceService service);
boost::asio::awaitable<DbResult<void>> save_terminal_host_preference(PersistenceService service,
                                                                     TerminalHostPreference member, bool enabled);

}  // namespace vz::persistence
