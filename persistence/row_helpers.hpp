#pragma once

// Small functions that the stores of the main database share: the row
// clock, stored UUID text, bounded existence checks and column snapshots,
// the document version probe and the quarantine that sets a damaged
// document aside. All take a borrowed connection, run on the caller's
// thread and take no lock themselves.

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "libs/core/uuid.hpp"
#include "persistence/connection.hpp"

namespace vz::persistence {

// Milliseconds since the Unix epoch on the connection's clock, 0 before the
// epoch. Stamps rows and documents.
std::int64_t now_unix_ms(const Connection& connection);
// The same conversion for a given instant.
std::int64_t unix_ms_at(std::chrono::system_clock::time_point instant);

// Stored id text in any of the standard UUID forms (simple, hyphenated,
// braced, URN), either case. Anything else is AppError::PersistedDataInvalid.
DbResult<core::Uuid> parse_uuid(std::string text);

// Whether a row with this id exists. Only six (table, column) pairs are
// known, each with its own fixed query; any other pair is
// AppError::PersistedDataInvalid before a query runs. The id is bound as
// lower-case text, so the match is exact.
//   agents.id, workspaces.id, chat_threads.id, agent_routines.id,
//   legacy_import_place_labels.import_id, legacy_import_chat_metadata.id
DbResult<bool> row_exists(Connection& connection, std::string_view table, std::string_view column,
                          const core::Uuid& id);

// Succeeds when the workspace has a row (hidden or not); otherwise
// AppError::InvalidRequest "The workspace does not exist."
DbResult<void> ensure_workspace_exists(Connection& connection, const core::Uuid& workspace_id);

// Most distinct values a column snapshot may hold.
inline constexpr std::size_t kMaxBoundedColumnValues = 65'536;

// The distinct values of column 0 of a parameterless query, in byte order.
// A NULL or non-text value is AppError::Database; more than
// kMaxBoundedColumnValues distinct values is AppError::PersistedDataInvalid.
DbResult<std::set<std::string>> load_bounded_text_column(Connection& connection, std::string_view sql);
// As above, each value parsed as a UUID; texts of one UUID collapse.
DbResult<std::set<core::Uuid>> load_uuid_column(Connection& connection, std::string_view sql);

// Copies the document, exactly as the caller read it, into
// `quarantined_documents` with the reason code and removes it from
// `documents`. Runs inside the caller's transaction.
DbResult<void> quarantine_document_from_connection(Connection& connection, std::string_view source_key,
                                                   std::uint16_t schema_version, std::string_view document_json,
                                                   std::string_view reason_code);
// The same in a transaction of its own (deferred) on the writer: either the
// copy exists and the document is gone, or nothing changed.
DbResult<void> quarantine_document(Connection& writer, std::string_view source_key, std::uint16_t schema_version,
                                   std::string_view document_json, std::string_view reason_code);

// The stored schema version of a document. No row, or a version outside
// the u16 range, is AppError::Database.
DbResult<std::uint16_t> document_schema_version(Connection& connection, std::string_view key);

DbResult<bool> legacy_import_receipt_exists(Connection& connection, std::string_view fingerprint);

struct RoutineTotals {
  std::int64_t rows = 0;
  std::int64_t payload_bytes = 0;
};
DbResult<RoutineTotals> agent_routine_totals(Connection& connection);

}  // namespace vz::persistence
