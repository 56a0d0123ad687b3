#pragma once

// The keep-alive preference: one document per installation under
// "keep-alive-preference" (row version 1), holding
// {"schemaVersion":1,"enabled":...}.
//
// Nothing stored reads as disabled. A stored document that cannot be used
// (another row version, a text over 1,024 bytes, anything but the exact two
// members, a schemaVersion other than 1) reads as disabled marked
// unreadable, and a save then refuses with UnsupportedSchema and leaves the
// row as it is. A save checks and writes inside one immediate transaction.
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

namespace keep_alive {

inline constexpr std::string_view kKey = "keep-alive-preference";
inline constexpr std::size_t kMaxDocumentBytes = 1024;

struct StoredKeepAlivePreference {
  bool enabled = false;
  bool unreadable = false;  // a stored document this build must not replace

  bool operator==(const StoredKeepAlivePreference&) const = default;
};

// The choice of exactly {"schemaVersion":1,"enabled":...}, or none.
std::optional<bool> read_document(std::string_view text);
std::string write_document(bool enabled);

// Fails only when the database does.
DbResult<StoredKeepAlivePreference> load(Connection& connection);
// In one immediate transaction on `writer`.
DbResult<void> save(Connection& writer, bool enabled);

}  // namespace keep_alive

// On the blocking pool, with a reader and the writer.
boost::asio::awaitable<DbResult<keep_alive::StoredKeepAlivePreference>> load_keep_alive_preference(
    PersistenceService service);
boost::asio::awaitable<DbResult<void>> save_keep_alive_preference(PersistenceService service, bool enabled);

}  // namespace vz::persistence
