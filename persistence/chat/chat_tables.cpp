#include "persistence/chat/chat_tables.hpp"

#include <limits>

#include "libs/core/try.hpp"

namespace vz::persistence {

DbResult<void> check_archive_shelf_space(std::int64_t payload_bytes, std::int64_t shelf_total_bytes,
                                         std::int64_t max_total_bytes) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t total =
      payload_bytes > 0 && shelf_total_bytes > kMax - payload_bytes ? kMax : shelf_total_bytes + payload_bytes;
  if (payload_bytes > kMaxArchivedChatPayloadBytes || total > max_total_bytes) {
    return std::unexpected(AppError::invalid_request("Archived chats exceeded the storage limit."));
  }
  return {};
}

DbResult<void> check_archive_shelf_space(Connection& connection, std::int64_t payload_bytes,
                                         std::int64_t max_total_bytes) {
  auto query = VZ_TRY(connection.prepare("SELECT COALESCE(sum(length(payload)), 0) FROM archived_chat_threads"));
  auto total = VZ_TRY(query.single_int64());
  return check_archive_shelf_space(payload_bytes, total, max_total_bytes);
}

}  // namespace vz::persistence
