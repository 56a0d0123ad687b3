#include "persistence/routines/agent_routine_store.hpp"

#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "libs/core/json/json.hpp"
#include "libs/core/log.hpp"
#include "libs/core/try.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/row_helpers.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {
namespace {

using domain::Routine;
using domain::RoutineBook;
using domain::RoutineError;

constexpr std::string_view kSelectAgentTotals =
    "SELECT count(*), COALESCE(sum(length(payload)), 0) FROM agent_routines WHERE agent_id = ?1";
constexpr std::string_view kSelectAgentRows =
    "SELECT rowid, id, agent_id, schema_version, created_at_unix_ms, next_run_at_unix_ms, enabled, length(payload), "
    "payload FROM agent_routines WHERE agent_id = ?1 ORDER BY created_at_unix_ms, id";
constexpr std::string_view kSelectOtherTotals =
    "SELECT count(*), COALESCE(sum(length(payload)), 0) FROM agent_routines WHERE agent_id <> ?1";
// The same from the totals the triggers keep, less the Agent's own rows:
// an indexed read of at most 20 rows instead of every other Agent's.
constexpr std::string_view kSelectKeptOtherTotals =
    "SELECT totals.routine_count - own.n, totals.payload_bytes - own.bytes FROM agent_routine_totals AS totals, "
    "(SELECT count(*) AS n, COALESCE(sum(length(payload)), 0) AS bytes FROM agent_routines WHERE agent_id = ?1) "
    "AS own WHERE totals.singleton = 1";
constexpr std::string_view kSelectAgentRowIds = "SELECT id FROM agent_routines WHERE agent_id = ?1";
constexpr std::string_view kDeleteRow = "DELETE FROM agent_routines WHERE id = ?1 AND agent_id = ?2";
constexpr std::string_view kUpdateRow =
    "UPDATE agent_routines SET schema_version = ?3, created_at_unix_ms = ?4, next_run_at_unix_ms = ?5, "
    "enabled = ?6, payload = ?7 WHERE id = ?1 AND agent_id = ?2";
constexpr std::string_view kInsertRow =
    "INSERT INTO agent_routines(id, agent_id, schema_version, created_at_unix_ms, next_run_at_unix_ms, enabled, "
    "payload) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// The whole row as stored, payload bytes in hexadecimal, so nothing of it is
// lost or reinterpreted on the way aside.
constexpr std::string_view kQuarantineRow =
    "INSERT INTO quarantined_documents(source_key, schema_version, document_json, reason_code, "
    "quarantined_at_unix_ms) SELECT 'agent-routine:' || id, schema_version, json_object('id', id, 'agentId', "
    "agent_id, 'schemaVersion', schema_version, 'createdAtUnixMs', created_at_unix_ms, 'nextRunAtUnixMs', "
    "next_run_at_unix_ms, 'enabled', enabled, 'payloadHex', hex(payload)), 'invalid_agent_routine', ?2 "
    "FROM agent_routines WHERE rowid = ?1";
constexpr std::string_view kDeleteRowByRowid = "DELETE FROM agent_routines WHERE rowid = ?1";

AppError book_input_error(RoutineError error) {
  if (error == RoutineError::UnsupportedVersion) return AppError::unsupported_schema();
  return AppError::invalid_request("The routine book is invalid.");
}

AppError stored_routine_error(RoutineError error) {
  if (error == RoutineError::UnsupportedVersion) return AppError::unsupported_schema();
  return AppError::persisted_data_invalid();
}

DbResult<void> require_agent_id(const core::Uuid& agent_id) {
  if (agent_id.is_nil()) return std::unexpected(AppError::invalid_request("Agent identifiers must not be empty."));
  return {};
}

// A row that failed its checks, with why.
struct DamagedRoutineRow {
  std::int64_t rowid = 0;
  std::string id;
  std::string reason;
};

// A routine of one row, read by the row's checks in order. A failure kind
// other than PersistedDataInvalid fails the whole load.
DbResult<Routine> decode_routine_row(Statement& row, const core::Uuid& agent_id, std::string& reason) {
  const std::string id_text = VZ_TRY(row.column_text(1));
  const std::string agent_text = VZ_TRY(row.column_text(2));
  const std::int64_t schema_version = VZ_TRY(row.column_int64(3));
  const std::int64_t created = VZ_TRY(row.column_int64(4));
  const std::int64_t next_run = VZ_TRY(row.column_int64(5));
  const std::int64_t enabled = VZ_TRY(row.column_int64(6));
  const std::int64_t length = VZ_TRY(row.column_int64(7));
  auto damaged = [&reason](std::string_view why) {
    reason = why;
    return std::unexpected(AppError::persisted_data_invalid());
  };
  if (length < 2 || length > kMaxRoutinePayloadBytes) return damaged("payload length");
  if (schema_version > 1) return std::unexpected(AppError::unsupported_schema());
  if (schema_version != 1) return damaged("row schema version");
  const std::string payload = VZ_TRY(row.column_bytes_as_text(8));
  if (static_cast<std::int64_t>(payload.size()) != length) return damaged("payload length");

  auto parsed = core::parse_json(payload);
  if (!parsed || !parsed->is_object() || parsed->size() != 2 || !parsed->contains("schemaVersion") ||
      !parsed->contains("routine")) {
    return damaged("envelope");
  }
  auto envelope_version = core::read_unsigned((*parsed)["schemaVersion"], "$.schemaVersion", 65'535);
  if (!envelope_version) return damaged("envelope");
  if (*envelope_version > 1) return std::unexpected(AppError::unsupported_schema());
  if (*envelope_version == 0) return damaged("envelope version");
  auto stored = domain::read_stored_routine(*parsed);
  if (!stored) return damaged("envelope");
  const Routine& routine = stored->routine;
  if (auto valid = Routine::validate(routine); !valid) {
    if (valid.error() == RoutineError::UnsupportedVersion) return std::unexpected(AppError::unsupported_schema());
    return damaged("routine");
  }

  const std::optional<core::Uuid> id = core::Uuid::parse(id_text);
  const std::optional<core::Uuid> owner = core::Uuid::parse(agent_text);
  if (!id || !owner || id->is_nil() || owner->is_nil() || id->to_string() != id_text ||
      owner->to_string() != agent_text) {
    return damaged("identifier text");
  }
  if (*id != routine.id || *owner != agent_id || routine.agent_id != agent_id) return damaged("identity");
  if (created != routine.created_at_unix_ms || next_run != routine.next_run_at_unix_ms ||
      enabled != (routine.enabled ? 1 : 0)) {
    return damaged("columns");
  }
  auto again = encode_routine_payload(routine);
  if (!again || *again != payload) return damaged("payload bytes");
  return routine;
}

DbResult<void> set_row_aside(Connection& connection, const DamagedRoutineRow& row, const core::Uuid& agent_id) {
  Statement copy = VZ_TRY(connection.prepare(kQuarantineRow));
  VZ_TRY(copy.bind_all(row.rowid, now_unix_ms(connection)));
  VZ_TRY(copy.run());
  if (connection.changes() != 1) return std::unexpected(AppError::persisted_data_invalid());
  Statement remove = VZ_TRY(connection.prepare(kDeleteRowByRowid));
  VZ_TRY(remove.bind(1, row.rowid));
  VZ_TRY(remove.run());
  if (connection.changes() != 1) return std::unexpected(AppError::persisted_data_invalid());
  core::log_warn("routine.row_quarantined",
                 {{"routine_id", row.id}, {"agent_id", agent_id.to_string()}, {"reason", row.reason}});
  return {};
}

std::int64_t routine_rows_payload_bytes(const std::vector<PreparedRoutineRow>& rows, bool& overflow) {
  std::int64_t total = 0;
  for (const PreparedRoutineRow& row : rows) {
    if (__builtin_add_overflow(total, static_cast<std::int64_t>(row.payload.size()), &total)) overflow = true;
  }
  return total;
}

// The rows and payload bytes of every Agent but one.
struct RoutineStoreTotals {
  std::int64_t rows = 0;
  std::int64_t bytes = 0;
};

DbResult<std::optional<RoutineStoreTotals>> other_routine_totals(Connection& connection, std::string_view sql,
                                                                 const core::Uuid& agent_id) {
  Statement totals = VZ_TRY(connection.prepare(sql));
  VZ_TRY(totals.bind(1, agent_id));
  if (!VZ_TRY(totals.step())) return std::nullopt;
  return RoutineStoreTotals{VZ_TRY(totals.column_int64(0)), VZ_TRY(totals.column_int64(1))};
}

// Whether the other Agents' rows and `new_rows` rows of `new_bytes` stay
// within the limits over all Agents; an overflow does not.
bool fits_global_routine_limits(const RoutineStoreTotals& others, std::size_t new_rows, std::int64_t new_bytes) {
  std::int64_t all_rows = 0;
  std::int64_t all_bytes = 0;
  return !__builtin_add_overflow(others.rows, static_cast<std::int64_t>(new_rows), &all_rows) &&
         !__builtin_add_overflow(others.bytes, new_bytes, &all_bytes) && all_rows <= kMaxStoredRoutineRows &&
         all_bytes <= kMaxStoredRoutinePayloadBytes;
}

// Nothing is written before the compare-and-swap but rows the load moved
// aside, so a stale `expected` commits those alone; so does an intent that
// no longer applies, which keeps the documents it wrote.
DbResult<bool> replace_routine_book_in_transaction(Connection& writer, const core::Uuid& agent_id,
                                                   const RoutineBook& expected, const RoutineBook& next,
                                                   const std::vector<PreparedRoutineRow>& rows,
                                                   const legacy_routine_waits::RoutineWaitIntent& intent) {
  VZ_TRY(load_required_agent_profile(writer, agent_id));
  const RoutineBook stored = VZ_TRY(load_agent_routine_book_from_connection(writer, agent_id));
  // Compared in the form the window's revision is taken of, so a book the
  // window saw under a revision is exactly the book this swap accepts.
  if (VZ_TRY(domain::write_routine_book(stored)) != VZ_TRY(domain::write_routine_book(expected))) return false;
  if (!VZ_TRY(legacy_routine_waits::prepare_write(writer, agent_id, stored.routines(), next.routines(), intent))) {
    return false;
  }
  VZ_TRY(enforce_global_routine_replacement_limits(writer, agent_id, rows));
  VZ_TRY(replace_agent_routine_rows(writer, agent_id, rows));
  const RoutineBook written =
      VZ_TRY(load_agent_routine_book_from_connection(writer, agent_id, DamagedRoutineRows::Refuse));
  if (!(written == next)) return std::unexpected(AppError::persisted_data_invalid());
  return true;
}

}  // namespace

DbResult<std::string> encode_routine_payload(const Routine& routine) {
  try {
    // The stored envelope {"schemaVersion":1,"routine":...}, written as
    // write_json(to_json(StoredRoutine)) writes it.
    std::string out = R"({"schemaVersion":1,"routine":)";
    core::StringSink sink(out);
    domain::write_routine_json(routine, sink);
    out += '}';
    return out;
  } catch (const std::exception& error) {
    return std::unexpected(AppError::serialization(error.what()));
  }
}

DbResult<RoutineBook> load_agent_routine_book_from_connection(Connection& connection, const core::Uuid& agent_id,
                                                              DamagedRoutineRows damaged) {
  VZ_TRY(require_agent_id(agent_id));
  VZ_TRY(load_required_agent_profile(connection, agent_id));

  Statement totals = VZ_TRY(connection.prepare(kSelectAgentTotals));
  VZ_TRY(totals.bind(1, agent_id));
  if (!VZ_TRY(totals.step())) return std::unexpected(AppError::database("routine totals returned no row"));
  const std::int64_t total_rows = VZ_TRY(totals.column_int64(0));
  const std::int64_t total_bytes = VZ_TRY(totals.column_int64(1));
  totals.reset();
  if (total_rows < 0 || total_bytes < 0 || total_bytes > kMaxAgentRoutinePayloadBytes ||
      total_rows > kMaxAgentRoutineRows) {
    return std::unexpected(AppError::persisted_data_invalid());
  }

  std::vector<Routine> routines;
  std::vector<DamagedRoutineRow> set_aside;
  std::int64_t read_rows = 0;
  std::int64_t read_bytes = 0;
  {
    Statement rows = VZ_TRY(connection.prepare(kSelectAgentRows));
    VZ_TRY(rows.bind(1, agent_id));
    while (VZ_TRY(rows.step())) {
      if (++read_rows > kMaxAgentRoutineRows) return std::unexpected(AppError::persisted_data_invalid());
      const std::int64_t length = VZ_TRY(rows.column_int64(7));
      if (length < 0 || __builtin_add_overflow(read_bytes, length, &read_bytes) ||
          read_bytes > kMaxAgentRoutinePayloadBytes) {
        return std::unexpected(AppError::persisted_data_invalid());
      }
      std::string reason;
      auto routine = decode_routine_row(rows, agent_id, reason);
      if (routine) {
        routines.push_back(std::move(*routine));
        continue;
      }
      if (routine.error().kind() != domain::AppErrorKind::PersistedDataInvalid || reason.empty()) {
        return std::unexpected(routine.error());
      }
      if (damaged == DamagedRoutineRows::Refuse) return std::unexpected(routine.error());
      set_aside.push_back({VZ_TRY(rows.column_int64(0)), VZ_TRY(rows.column_text(1)), std::move(reason)});
    }
  }
  if (read_rows != total_rows || read_bytes != total_bytes) {
    return std::unexpected(AppError::persisted_data_invalid());
  }
  for (const DamagedRoutineRow& row : set_aside) VZ_TRY(set_row_aside(connection, row, agent_id));

  auto book = RoutineBook::from_routines(domain::kRoutineBookSchemaVersion, std::move(routines));
  if (!book) return std::unexpected(stored_routine_error(book.error()));
  return std::move(*book);
}

DbResult<std::vector<PreparedRoutineRow>> encode_agent_routine_rows(const RoutineBook& book) {
  if (auto valid = RoutineBook::validate(book); !valid) return std::unexpected(book_input_error(valid.error()));
  std::vector<PreparedRoutineRow> rows;
  rows.reserve(book.routines().size());
  std::int64_t total = 0;
  for (const Routine& routine : book.routines()) {
    std::string payload = VZ_TRY(encode_routine_payload(routine));
    const auto length = static_cast<std::int64_t>(payload.size());
    if (length < 2 || length > kMaxRoutinePayloadBytes) {
      return std::unexpected(AppError::invalid_request("A routine exceeds the safe persistence limit."));
    }
    total += length;
    if (total > kMaxAgentRoutinePayloadBytes) {
      return std::unexpected(AppError::invalid_request("The agent routine book is too large."));
    }
    rows.push_back({.id = routine.id.to_string(),
                    .agent_id = routine.agent_id.to_string(),
                    .schema_version = 1,
                    .created_at_unix_ms = routine.created_at_unix_ms,
                    .next_run_at_unix_ms = routine.next_run_at_unix_ms,
                    .enabled = routine.enabled,
                    .payload = std::move(payload)});
  }
  return rows;
}

DbResult<RoutineBook> canonical_agent_routine_book_input(const core::Uuid& agent_id, RoutineBook book) {
  VZ_TRY(require_agent_id(agent_id));
  auto canonical = RoutineBook::from_routines(book.schema_version(), book.routines());
  if (!canonical) return std::unexpected(book_input_error(canonical.error()));
  for (const Routine& routine : canonical->routines()) {
    if (routine.agent_id != agent_id) {
      return std::unexpected(AppError::invalid_request("Every routine must belong to the selected agent."));
    }
  }
  return std::move(*canonical);
}

DbResult<void> enforce_global_routine_replacement_limits(Connection& connection, const core::Uuid& agent_id,
                                                         const std::vector<PreparedRoutineRow>& rows) {
  bool overflow = false;
  const std::int64_t new_bytes = routine_rows_payload_bytes(rows, overflow);
  if (overflow) return std::unexpected(AppError::persisted_data_invalid());
  // The kept totals decide only a replacement that fits; one that does not,
  // or totals that cannot be right, is decided by counting the rows.
  if (const auto kept = VZ_TRY(other_routine_totals(connection, kSelectKeptOtherTotals, agent_id))) {
    if (kept->rows >= 0 && kept->bytes >= 0 && fits_global_routine_limits(*kept, rows.size(), new_bytes)) return {};
  }
  const auto counted = VZ_TRY(other_routine_totals(connection, kSelectOtherTotals, agent_id));
  if (!counted) return std::unexpected(AppError::database("routine totals returned no row"));
  if (counted->rows < 0 || counted->bytes < 0) return std::unexpected(AppError::persisted_data_invalid());
  if (!fits_global_routine_limits(*counted, rows.size(), new_bytes)) {
    return std::unexpected(AppError::invalid_request("The routine book is invalid."));
  }
  return {};
}

DbResult<void> replace_agent_routine_rows(Connection& connection, const core::Uuid& agent_id,
                                          const std::vector<PreparedRoutineRow>& rows) {
  std::set<std::string> kept;
  for (const PreparedRoutineRow& row : rows) kept.insert(row.id);
  std::vector<std::string> removed;
  {
    Statement existing = VZ_TRY(connection.prepare(kSelectAgentRowIds));
    VZ_TRY(existing.bind(1, agent_id));
    while (VZ_TRY(existing.step())) {
      std::string id = VZ_TRY(existing.column_text(0));
      if (!kept.contains(id)) removed.push_back(std::move(id));
    }
  }
  for (const std::string& id : removed) {
    Statement remove = VZ_TRY(connection.prepare(kDeleteRow));
    VZ_TRY(remove.bind_all(id, agent_id));
    VZ_TRY(remove.run());
    if (connection.changes() != 1) return std::unexpected(AppError::persisted_data_invalid());
  }
  Statement update = VZ_TRY(connection.prepare(kUpdateRow));
  Statement insert = VZ_TRY(connection.prepare(kInsertRow));
  for (const PreparedRoutineRow& row : rows) {
    VZ_TRY(update.bind_all(row.id, row.agent_id, row.schema_version, row.created_at_unix_ms, row.next_run_at_unix_ms,
                           row.enabled, Blob{row.payload}));
    VZ_TRY(update.run());
    update.reset();
    const std::int64_t updated = connection.changes();
    if (updated == 1) continue;
    if (updated != 0) return std::unexpected(AppError::persisted_data_invalid());
    VZ_TRY(insert.bind_all(row.id, row.agent_id, row.schema_version, row.created_at_unix_ms, row.next_run_at_unix_ms,
                           row.enabled, Blob{row.payload}));
    VZ_TRY(insert.run());
    insert.reset();
    if (connection.changes() != 1) return std::unexpected(AppError::persisted_data_invalid());
  }
  return {};
}

DbResult<RoutineBook> load_agent_routine_book(const Database& database, const core::Uuid& agent_id) {
  VZ_TRY(require_agent_id(agent_id));
  {
    auto reader = VZ_TRY(database.read_lock());
    Transaction transaction = VZ_TRY(Transaction::begin(*reader, TransactionKind::Deferred));
    auto book = load_agent_routine_book_from_connection(*reader, agent_id, DamagedRoutineRows::Refuse);
    if (book) {
      VZ_TRY(transaction.commit());
      return book;
    }
    if (book.error().kind() != domain::AppErrorKind::PersistedDataInvalid) return book;
  }
  // A damaged row: load again on the writer, which moves it aside.
  auto writer = VZ_TRY(database.lock());
  Transaction transaction = VZ_TRY(Transaction::begin(*writer, TransactionKind::Immediate));
  RoutineBook book = VZ_TRY(load_agent_routine_book_from_connection(*writer, agent_id, DamagedRoutineRows::SetAside));
  VZ_TRY(transaction.commit());
  return book;
}

DbResult<bool> replace_agent_routine_book_with_intent(const Database& database, const core::Uuid& agent_id,
                                                      RoutineBook expected, RoutineBook next,
                                                      legacy_routine_waits::RoutineWaitIntent intent) {
  const RoutineBook canonical_expected = VZ_TRY(canonical_agent_routine_book_input(agent_id, std::move(expected)));
  const RoutineBook canonical_next = VZ_TRY(canonical_agent_routine_book_input(agent_id, std::move(next)));
  const std::vector<PreparedRoutineRow> rows = VZ_TRY(encode_agent_routine_rows(canonical_next));

  auto writer = VZ_TRY(database.lock());
  Transaction transaction = VZ_TRY(Transaction::begin(*writer, TransactionKind::Immediate));
  const bool replaced =
      VZ_TRY(replace_routine_book_in_transaction(*writer, agent_id, canonical_expected, canonical_next, rows, intent));
  VZ_TRY(transaction.commit());
  return replaced;
}

boost::asio::awaitable<DbResult<RoutineBook>> load_agent_routine_book(PersistenceService service, core::Uuid agent_id) {
  auto pending =
      service.run([agent_id](const Database& database) { return load_agent_routine_book(database, agent_id); });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> replace_agent_routine_book_if_unchanged(PersistenceService service,
                                                                               core::Uuid agent_id,
                                                                               RoutineBook expected, RoutineBook next) {
  auto pending =
      service.run([agent_id, expected = std::move(expected), next = std::move(next)](const Database& database) mutable {
        return replace_agent_routine_book_with_intent(database, agent_id, std::move(expected), std::move(next),
                                                      legacy_routine_waits::NoWaitChange{});
      });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> replace_routines_with_intent(PersistenceService service, core::Uuid agent_id,
                                                                    RoutineBook expected, RoutineBook next,
                                                                    legacy_routine_waits::RoutineWaitIntent intent) {
  auto pending = service.run([agent_id, expected = std::move(expected), next = std::move(next),
                              intent = std::move(intent)](const Database& database) mutable {
    return replace_agent_routine_book_with_intent(database, agent_id, std::move(expected), std::move(next),
                                                  std::move(intent));
  });
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
