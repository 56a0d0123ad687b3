#pragma once

// The routines of standing Agents: one row of `agent_routines` per routine,
// whose payload is the compact JSON envelope
// {"schemaVersion":1,"routine":{...}} and whose other columns repeat the
// fields that due scans and ownership checks need in SQL. The rows of one
// Agent form its routine book.
//
// Every change of a book is a compare-and-swap of the whole book in one
// "BEGIN IMMEDIATE" transaction: the stored book must equal the one the
// caller last saw. The rows themselves are written by id: a routine that
// stays is updated in place (so rows that refer to it, such as the routine
// link of imported chat metadata, keep pointing at it), a new one is
// inserted and only the routines the new book left out are deleted.
//
// Loading checks every row whole (payload bytes equal to a fresh encoding,
// columns equal to the payload, canonical ids). A damaged row is moved aside
// into `quarantined_documents` (source key "agent-routine:<stored id>",
// reason "invalid_agent_routine") with the warning event
// `routine.row_quarantined`, so the rest of the book loads and can be
// replaced; a row of a newer data version fails the load instead.
//
// The functions over a `Connection&` run inside the caller's transaction on
// the writer; the `Database` forms take their connection and block (run them
// on the blocking pool; the PersistenceService forms do).

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/routine/routine_book.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/database.hpp"
#include "persistence/legacy_import/legacy_routine_waits.hpp"

namespace vz::persistence {

class PersistenceService;

inline constexpr std::int64_t kMaxRoutinePayloadBytes = 655'360;
inline constexpr std::int64_t kMaxAgentRoutinePayloadBytes = 16'777'216;
inline constexpr std::int64_t kMaxAgentRoutineRows = 20;
inline constexpr std::int64_t kMaxStoredRoutineRows = 4'096;
inline constexpr std::int64_t kMaxStoredRoutinePayloadBytes = 33'554'432;

// One encoded row, ready to write.
struct PreparedRoutineRow {
  std::string id;
  std::string agent_id;
  std::int64_t schema_version = 1;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t next_run_at_unix_ms = 0;
  bool enabled = false;
  std::string payload;
};

// The envelope of one routine as compact JSON.
DbResult<std::string> encode_routine_payload(const domain::Routine& routine);

enum class DamagedRoutineRows : std::uint8_t {
  // A damaged row fails the load (PersistedDataInvalid); for readers.
  Refuse,
  // A damaged row is moved aside and the rest loads; the writer inside a
  // transaction.
  SetAside,
};

// One Agent's book. A nil id is InvalidRequest "Agent identifiers must not be
// empty."; a missing Agent "The agent no longer exists.". More than 20 rows
// or 16 MiB of payload for the Agent is PersistedDataInvalid; a row of a
// newer data version UnsupportedSchema.
DbResult<domain::RoutineBook> load_agent_routine_book_from_connection(
    Connection& connection, const core::Uuid& agent_id, DamagedRoutineRows damaged = DamagedRoutineRows::SetAside);

// Validates a book and encodes its routines in book order.
DbResult<std::vector<PreparedRoutineRow>> encode_agent_routine_rows(const domain::RoutineBook& book);

// A caller's book normalized, sorted and validated, every routine of
// `agent_id`. Touches no database.
DbResult<domain::RoutineBook> canonical_agent_routine_book_input(const core::Uuid& agent_id, domain::RoutineBook book);

// At most 4,096 rows and 32 MiB of payload over all Agents once the Agent's
// rows are `rows`: else InvalidRequest "The routine book is invalid.". The
// other Agents' rows are taken from the totals `agent_routine_totals` keeps;
// a replacement those refuse, or totals that cannot be right, is decided by
// counting the other Agents' rows themselves.
DbResult<void> enforce_global_routine_replacement_limits(Connection& connection, const core::Uuid& agent_id,
                                                         const std::vector<PreparedRoutineRow>& rows);

// Makes the Agent's rows exactly `rows`: updates by id, inserts the new and
// deletes the ones left out. Inside the caller's immediate transaction.
DbResult<void> replace_agent_routine_rows(Connection& connection, const core::Uuid& agent_id,
                                          const std::vector<PreparedRoutineRow>& rows);

// On a reader in one read transaction; when a row is damaged, again on the
// writer, which moves the damaged rows aside.
DbResult<domain::RoutineBook> load_agent_routine_book(const Database& database, const core::Uuid& agent_id);

// Replaces the Agent's book `expected` by `next`: false (nothing written)
// when the stored book is not `expected` or the intent no longer applies.
DbResult<bool> replace_agent_routine_book_with_intent(const Database& database, const core::Uuid& agent_id,
                                                      domain::RoutineBook expected, domain::RoutineBook next,
                                                      legacy_routine_waits::RoutineWaitIntent intent);

boost::asio::awaitable<DbResult<domain::RoutineBook>> load_agent_routine_book(PersistenceService service,
                                                                              core::Uuid agent_id);
boost::asio::awaitable<DbResult<bool>> replace_agent_routine_book_if_unchanged(PersistenceService service,
                                                                               core::Uuid agent_id,
                                                                               domain::RoutineBook expected,
                                                                               domain::RoutineBook next);
boost::asio::awaitable<DbResult<bool>> replace_routines_with_intent(PersistenceService service, core::Uuid agent_id,
                                                                    domain::RoutineBook expected,
                                                                    domain::RoutineBook next,
                                                                    legacy_routine_waits::RoutineWaitIntent intent);

}  // namespace vz::persistence
