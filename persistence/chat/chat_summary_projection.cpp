/*
 * Fills the summary table from the stored threads, gated by a version value in the metadata table.
 * Control runs from the version read into one immediate transaction, which checks the recorded
 * totals, empties the table, projects the threads one by one and marks the version last. All steps
 * use the same connection, so later ones see the uncommitted work of earlier ones. The order
 * matters: the version may change only after the loop over the threads has finished.
 */
#include "persistence/chat/chat_summary_projection.hpp"

#include <string>
#include <vector>

#include "domain/agent/agent_engine.hpp"
#include "domain/chat/chat_run_mode.hpp"
#include "libs/core/try.hpp"
#include "persistence/chat/chat_store_queries.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {

namespace {

// The literal 1 for has_content holds because upsert_chat_summary refuses threads without items.
// It takes no placeholder, so ?8 is tab_order, and the order of the bind_all arguments must follow
// this numbering.
constexpr std::string_view kUpsertSummary =
    "INSERT INTO chat_thread_summaries (thread_id, profile_id, place_count, routine_id, title, provider, status, "
    "has_content, tab_order, workspace_id, pinned, created_at_unix_ms, updated_at_unix_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, ?8, ?9, ?10, ?11, ?12) "
    "ON CONFLICT(thread_id) DO UPDATE SET profile_id = excluded.profile_id, place_count = excluded.place_count, "
    "routine_id = excluded.routine_id, title = excluded.title, provider = excluded.provider, "
    "status = excluded.status, has_content = excluded.has_content, tab_order = excluded.tab_order, "
    "workspace_id = excluded.workspace_id, pinned = excluded.pinned, "
    "created_at_unix_ms = excluded.created_at_unix_ms, updated_at_unix_ms = excluded.updated_at_unix_ms";

enum class ProjectionVersion : std::uint8_t { NotBuilt, Built };

DbResult<ProjectionVersion> read_projection_version(Connection& connection) {
  Statement query =
      VZ_TRY(connection.prepare("SELECT value FROM chat_archive_metadata WHERE key = 'summary_projection_version'"));
  // The step must come first, as a column can be read only once there is a row. A value stored as
  // an integer 1 is refused too, since only text is compared below.
  if (!VZ_TRY(query.step()) || query.column_type(0) != ColumnType::Text) {
    return std::unexpected(AppError::persisted_data_invalid());
  }
  const std::string value = VZ_TRY(query.column_text(0));
  if (value == "1") return ProjectionVersion::Built;
  if (value == "0") return ProjectionVersion::NotBuilt;
  return std::unexpected(AppError::persisted_data_invalid());
}

DbResult<std::vector<std::string>> stored_thread_ids(Connection& writer) {
  // The ids are collected in full before any thread is loaded, so this query is no longer being
  // stepped while summaries are written.
  Statement query = VZ_TRY(writer.prepare_uncached("SELECT id FROM chat_threads ORDER BY updated_at_unix_ms DESC, id"));
  std::vector<std::string> ids;
  while (VZ_TRY(query.step())) ids.push_back(VZ_TRY(query.column_text(0)));
  return ids;
}

// One thread of the rebuild. A thread that does not read, or whose summary
// cannot be written, is skipped (the listing counts it); only other
// failures of the load end the rebuild.
DbResult<void> project_thread(Connection& writer, std::string_view id_text) {
  const std::optional<core::Uuid> id = canonical_chat_id(id_text);
  if (!id) return {};
  auto thread = load_chat_thread_from_connection(writer, *id);
  if (!thread) {
    const auto kind = thread.error().kind();
    if (kind == domain::AppErrorKind::PersistedDataInvalid || kind == domain::AppErrorKind::InvalidRequest) return {};
    return std::unexpected(thread.error());
  }
  // A load can succeed and still hold no thread; then nothing is written.
  if (*thread) (void)upsert_chat_summary(writer, **thread);
  return {};
}

DbResult<void> rebuild_in_transaction(Connection& writer) {
  const ChatArchiveTotals totals = VZ_TRY(chat_archive_totals(writer));
  if (totals.payload_bytes > kChatThreadLimits.max_live_payload_bytes) {
    return std::unexpected(AppError::persisted_data_invalid());
  }
  VZ_TRY(writer.execute("DELETE FROM chat_thread_summaries"));
  const std::vector<std::string> ids = VZ_TRY(stored_thread_ids(writer));
  // This compares stored ids, not written summaries, so skipped threads do not upset it: four rows
  // of which two are unreadable still match a recorded count of 4.
  if (static_cast<std::int64_t>(ids.size()) != totals.thread_count) {
    return std::unexpected(AppError::persisted_data_invalid());
  }
  for (const std::string& id : ids) VZ_TRY(project_thread(writer, id));
  VZ_TRY(writer.execute(
      "UPDATE chat_archive_metadata SET value = '1' WHERE key = 'summary_projection_version' AND value = '0'"));
  return {};
}

}  // namespace

DbResult<void> rebuild_chat_summary_projection_if_needed(Connection& writer) {
  // Reading the version before BEGIN IMMEDIATE spares an already built projection the write lock.
  if (VZ_TRY(read_projection_version(writer)) == ProjectionVersion::Built) return {};
  Transaction transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Immediate));
  // A failure here returns before the commit, which also undoes the DELETE of the old summaries.
  VZ_TRY(rebuild_in_transaction(writer));
  return transaction.commit();
}

DbResult<void> upsert_chat_summary(Connection& connection, const domain::ChatThread& thread) {
  if (!thread.validate_scoped() || thread.items.empty() || !domain::is_chat_engine(thread.provider)) {
    return std::unexpected(AppError::persisted_data_invalid());
  }
  Statement upsert = VZ_TRY(connection.prepare(kUpsertSummary));
  VZ_TRY(upsert.bind_all(thread.id, thread.profile_id, static_cast<std::int64_t>(thread.places.size()),
                         thread.routine_id, thread.title, domain::agent_engine_id(thread.provider),
                         domain::chat_thread_status_name(thread.status), thread.tab_order, thread.workspace_id,
                         thread.pinned, thread.created_at_unix_ms, thread.updated_at_unix_ms));
  VZ_TRY(upsert.run());
  // SQLite counts one change both for a fresh insert and for an update through the conflict
  // clause, so 1 is right in either case.
  if (connection.changes() != 1) return std::unexpected(AppError::persisted_data_invalid());
  return {};
}

StartupRepair chat_summary_projection_repair() {
  return uncounted_repair("chat.summary_projection_rebuild_failed", rebuild_chat_summary_projection_if_needed);
}

}  // namespace vz::persistence
