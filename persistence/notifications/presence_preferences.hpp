#pragma once

// The Discord presence preference: one small document per owner,
// "discord-presence:" followed by the SHA-256 of the owner text in
// lower-case hex (row version 1), holding {"schemaVersion":1,"level":...}.
//
// Nothing stored reads as level off. A stored document that cannot be used
// (another row version, a text over 1,024 bytes, anything but the exact two
// members, a schemaVersion other than 1) reads as off marked unreadable, and
// a save then refuses with UnsupportedSchema and leaves the row as it is. A
// save checks and writes inside one immediate transaction.
//
// The connection functions run on the caller's thread with the connection
// the caller holds; the service functions run on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "persistence/connection.hpp"

namespace vz::persistence {

class PersistenceService;

namespace presence {

enum class PresenceLevel : std::uint8_t { Off, General, Detailed };

// "off", "general", "detailed".
std::string_view name(PresenceLevel level);
std::optional<PresenceLevel> level_named(std::string_view name);

inline constexpr std::string_view kKeyPrefix = "discord-presence:";
inline constexpr std::size_t kMaxOwnerBytes = 512;
inline constexpr std::size_t kMaxDocumentBytes = 1024;

struct StoredPresencePreferences {
  PresenceLevel level = PresenceLevel::Off;
  bool unreadable = false;  // a stored document this build must not replace

  bool operator==(const StoredPresencePreferences&) const = default;
};

// The owner's document key; "Invalid presence owner." for an owner outside
// 1 to 512 bytes.
DbResult<std::string> owner_key(std::string_view owner);

// The level of exactly {"schemaVersion":1,"level":...}, or none.
std::optional<PresenceLevel> read_document(std::string_view text);
std::string write_document(PresenceLevel level);

// Fails only when the database does.
DbResult<StoredPresencePreferences> load(Connection& connection, std::string_view key);
// In one immediate transaction on `writer`.
DbResult<void> save(Connection& writer, std::string_view key, PresenceLevel level);

}  // namespace presence

// On the blocking pool, with a reader and the writer.
boost::asio::awaitable<DbResult<presence::StoredPresencePreferences>> load_presence_preferences(
    PersistenceService service, std::string key);
boost::asio::awaitable<DbResult<void>> save_presence_preferences(PersistenceService service, std::string owner,
                                                                 presence::PresenceLevel level);

}  // namespace vz::persistence
