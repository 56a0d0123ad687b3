#pragma once

// Small single-row queries over the chat tables, for counts and byte quotas,
// and the id rule the chat store reads with. Each query prepares its
// statement (cached), binds ids as canonical text, reads the first row and
// fails with the database's no-rows outcome when there is none. They run on
// the caller's connection, inside the caller's transaction if any.

#include <cstdint>
#include <optional>
#include <string_view>

#include "libs/core/uuid.hpp"
#include "persistence/connection.hpp"

namespace vz::persistence {

// The id that `text` spells when it is a non-nil UUID written exactly in
// canonical form (36 lower-case hex digits, hyphenated 8-4-4-4-12); none for
// anything else. The chat store treats any other stored id as damage.
std::optional<core::Uuid> canonical_chat_id(std::string_view text);

struct ChatThreadArchiveStats {
  std::int64_t thread_count = 0;
  std::int64_t payload_bytes = 0;
  std::int64_t largest_payload_bytes = 0;
};

// count(*), total and largest payload length of `chat_threads`.
DbResult<ChatThreadArchiveStats> chat_thread_archive_stats(Connection& connection);
// Total payload bytes of the archive shelf.
DbResult<std::int64_t> archived_chat_payload_bytes(Connection& connection);
// Whether the shelf holds the id, compared case-insensitively.
DbResult<bool> archived_chat_row_exists(Connection& connection, const core::Uuid& thread_id);
// Number of summary rows.
DbResult<std::int64_t> chat_summary_count(Connection& connection);
// Total payload bytes of the live store.
DbResult<std::int64_t> chat_thread_payload_bytes(Connection& connection);
// Number of live threads.
DbResult<std::int64_t> chat_thread_count(Connection& connection);

}  // namespace vz::persistence
