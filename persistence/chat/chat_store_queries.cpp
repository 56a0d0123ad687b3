/*
 * Answers the chat store's small questions about counts, byte totals and shelf membership, and
 * decides which stored ids count as valid. The plain totals share one helper that prepares a
 * statement and reads its single integer, while the statistics and the shelf lookup step their own
 * statements. Nothing is cached here between calls, so each answer reflects the connection's
 * current transaction.
 */
#include "persistence/chat/chat_store_queries.hpp"

#include <array>
#include <cstdint>

#include "libs/core/text/encoding.hpp"
#include "libs/core/try.hpp"

namespace vz::persistence {

namespace {

DbResult<std::int64_t> chat_query_single_int64(Connection& connection, std::string_view sql) {
  Statement query = VZ_TRY(connection.prepare(sql));
  return query.single_int64();
}

// The value of a lower-case hex digit, or -1 for any other byte.
constexpr std::array<std::int8_t, 256> kLowerHexDigits = [] {
  std::array<std::int8_t, 256> digits{};
  digits.fill(-1);
  for (std::size_t c = 0; c < digits.size(); ++c) {
    digits[c] = static_cast<std::int8_t>(core::hex_digit_value(static_cast<char>(c), core::HexCase::Lower));
  }
  return digits;
}();

// Where the two digits of each byte stand in the canonical text.
constexpr std::array<std::uint8_t, 16> kByteOffsets = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

}  // namespace

std::optional<core::Uuid> canonical_chat_id(std::string_view text) {
  // Decoded in one pass over the text: listings check thousands of ids, and
  // only the exact canonical form (lower-case digits, hyphens at 8, 13, 18
  // and 23) is accepted, which is a subset of what Uuid::parse reads.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  core::Uuid::ByteArray bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The cast matters where char is signed: a byte of 0x80 or above would otherwise give a
    // negative index.
    const std::int8_t high = kLowerHexDigits[static_cast<unsigned char>(text[kByteOffsets[i]])];
    const std::int8_t low = kLowerHexDigits[static_cast<unsigned char>(text[kByteOffsets[i] + 1])];
    if (high < 0 || low < 0) return std::nullopt;
    // For "3f", high is 3 and low is 15, so the byte is 48 | 15 = 63.
    bytes[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  const core::Uuid id(bytes);
  if (id.is_nil()) return std::nullopt;
  return id;
}

DbResult<ChatThreadArchiveStats> chat_thread_archive_stats(Connection& connection) {
  Statement query = VZ_TRY(connection.prepare(
      "SELECT count(*), COALESCE(sum(length(payload)),0), COALESCE(max(length(payload)),0) FROM chat_threads"));
  if (!VZ_TRY(query.step())) return std::unexpected(AppError::database("query returned no rows"));
  return ChatThreadArchiveStats{.thread_count = VZ_TRY(query.column_int64(0)),
                                .payload_bytes = VZ_TRY(query.column_int64(1)),
                                .largest_payload_bytes = VZ_TRY(query.column_int64(2))};
}

DbResult<std::int64_t> archived_chat_payload_bytes(Connection& connection) {
  // A sum over no rows is NULL in SQL, so COALESCE turns an empty shelf into 0.
  return chat_query_single_int64(connection, "SELECT COALESCE(sum(length(payload)), 0) FROM archived_chat_threads");
}

DbResult<bool> archived_chat_row_exists(Connection& connection, const core::Uuid& thread_id) {
  // NOCASE also finds a row whose id was stored in upper case, which canonical_chat_id would
  // reject, so such a damaged row still counts as present.
  Statement query = VZ_TRY(connection.prepare("SELECT 1 FROM archived_chat_threads WHERE id = ?1 COLLATE NOCASE"));
  VZ_TRY(query.bind(1, thread_id));
  return query.step();
}

DbResult<std::int64_t> chat_summary_count(Connection& connection) {
  return chat_query_single_int64(connection, "SELECT count(*) FROM chat_thread_summaries");
}

DbResult<std::int64_t> chat_thread_payload_bytes(Connection& connection) {
  return chat_query_single_int64(connection, "SELECT COALESCE(sum(length(payload)),0) FROM chat_threads");
}

DbResult<std::int64_t> chat_thread_count(Connection& connection) {
  return chat_query_single_int64(connection, "SELECT count(*) FROM chat_threads");
}

}  // namespace vz::persistence
