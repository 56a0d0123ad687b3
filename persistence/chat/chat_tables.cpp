/*
 * Checks the size limits of the archive shelf and parses the stored schema version strictly. The
 * overload that takes a connection only reads the current total and leaves the decision to the
 * arithmetic one, which needs no database.
 */
#include "persistence/chat/chat_tables.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include "libs/core/try.hpp"

namespace vz::persistence {

DbResult<void> check_archive_shelf_space(std::int64_t payload_bytes, std::int64_t shelf_total_bytes,
                                         std::int64_t max_total_bytes) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Signed overflow is undefined, so the sum is tested by subtraction first: with a payload of 10
  // and a shelf at kMax - 5, the total becomes kMax. Testing payload_bytes > 0 keeps that
  // subtraction itself from overflowing.
  const std::int64_t total =
      payload_bytes > 0 && shelf_total_bytes > kMax - payload_bytes ? kMax : shelf_total_bytes + payload_bytes;
  // Both limits are inclusive; a payload that fills the shelf exactly is accepted.
  if (payload_bytes > kMaxArchivedChatPayloadBytes || total > max_total_bytes) {
    return std::unexpected(AppError::invalid_request("Archived chats exceeded the storage limit."));
  }
  return {};
}

DbResult<void> check_archive_shelf_space(Connection& connection, std::int64_t payload_bytes,
                                         std::int64_t max_total_bytes) {
  // Without COALESCE, the sum over an empty table would be NULL rather than 0.
  auto query = VZ_TRY(connection.prepare("SELECT COALESCE(sum(length(payload)), 0) FROM archived_chat_threads"));
  auto total = VZ_TRY(query.single_int64());
  return check_archive_shelf_space(payload_bytes, total, max_total_bytes);
}

DbResult<std::uint16_t> chat_archive_schema_version(Connection& connection) {
  auto query =
      VZ_TRY(connection.prepare("SELECT value FROM chat_archive_metadata WHERE key = 'schema_version' LIMIT 1"));
  auto row = VZ_TRY(query.step());
  if (!row || query.column_type(0) != ColumnType::Text) return std::unexpected(AppError::persisted_data_invalid());
  auto text = VZ_TRY(query.column_text(0));
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // At most five digits reach std::stoul, so it cannot throw. Leading zeros count: "00001" gives
  // 1, "000001" is refused, and "65536" passes here but fails the range check below.
  if (digits.empty() || digits.size() > 5 ||
      !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(AppError::persisted_data_invalid());
  }
  const unsigned long value = std::stoul(std::string(digits));
  if (value == 0 || value > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(AppError::persisted_data_invalid());
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace vz::persistence
