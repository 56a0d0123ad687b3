#pragma once

// The one-time rebuild of `chat_thread_summaries` from the stored threads.
//
// The summary table started empty when it was introduced, with the metadata
// row 'summary_projection_version' at '0'. The first open after that fills
// it from every thread that still reads, field by field from the validated
// thread, and sets the version to '1'; from then on the triggers of
// `chat_threads` keep it current and the rebuild is one read. A thread that
// does not read is left without a summary (the listing counts it) until its
// next write.

#include "domain/chat/chat_thread.hpp"
#include "persistence/connection.hpp"
#include "persistence/database.hpp"

namespace vz::persistence {

// Runs on the writer at open, before any service uses the database, in one
// "BEGIN IMMEDIATE" transaction. A version other than '0' or '1', a missing
// row, a recorded total above the live limit or a thread count that differs
// from the rows is PersistedDataInvalid; a database failure ends it too.
// Every failure rolls back, so the version stays '0' and the next open
// tries again. Damaged threads are skipped, not failures.
DbResult<void> rebuild_chat_summary_projection_if_needed(Connection& writer);
// The rebuild as a start-up repair: a failure logs
// "chat.summary_projection_rebuild_failed".
StartupRepair chat_summary_projection_repair();

// Inserts or replaces the summary row of a thread from its fields. A thread
// that does not validate, has no items or runs on a non-chat engine is
// PersistedDataInvalid, and so is a statement that changes other than one
// row. Used by the rebuild only; the triggers write every other summary.
DbResult<void> upsert_chat_summary(Connection& connection, const domain::ChatThread& thread);

}  // namespace vz::persistence
