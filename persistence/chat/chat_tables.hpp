#pragma once

// Bounds of the chat tables of the main database that code outside the
// schema must agree with. The tables themselves are created by the
// migrations (migration_list.cpp).

#include <cstdint>

#include "persistence/connection.hpp"

namespace vz::persistence {

// The CHECK on `archived_chat_threads.payload`: 1 to this many bytes.
inline constexpr std::int64_t kMaxArchivedChatPayloadBytes = 8'388'608;
// All archived payloads together, the new one included.
inline constexpr std::int64_t kMaxArchivedChatTotalBytes = 536'870'912;

// The space check every write to the archive shelf makes before its insert,
// given the payload's length and the shelf's current total
// ("SELECT COALESCE(sum(length(payload)), 0) FROM archived_chat_threads").
//
// A payload the table's CHECK would refuse is refused here, with the shelf's
// own sentence, instead of surfacing as a bare database failure at the
// insert: AppError::InvalidRequest "Archived chats exceeded the storage
// limit." when the payload is longer than kMaxArchivedChatPayloadBytes or
// the total plus the payload (saturating) exceeds `max_total_bytes`
// (kMaxArchivedChatTotalBytes; tests pass a smaller one).
DbResult<void> check_archive_shelf_space(std::int64_t payload_bytes, std::int64_t shelf_total_bytes,
                                         std::int64_t max_total_bytes = kMaxArchivedChatTotalBytes);

// Reads the shelf total and checks the space for one more payload.
DbResult<void> check_archive_shelf_space(Connection& connection, std::int64_t payload_bytes,
                                         std::int64_t max_total_bytes = kMaxArchivedChatTotalBytes);

// The `schema_version` row of `chat_archive_metadata` as a u16 (decimal, an
// optional leading "+", not 0); anything else is PersistedDataInvalid.
// Every store that reads or writes chats checks it first.
DbResult<std::uint16_t> chat_archive_schema_version(Connection& connection);

}  // namespace vz::persistence
