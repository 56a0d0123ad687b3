/*
 * Reads what a database already holds before a legacy import is planned, and the place labels kept
 * under one receipt. Each read has a blocking form that takes the writer's guard and queries
 * through it, and a coroutine form that hands the blocking one to PersistenceService::run and
 * awaits it. The first error ends a read, so a caller gets a complete result or none.
 */
#include "persistence/import/legacy_snapshot.hpp"

#include <algorithm>
#include <utility>

#include "libs/core/try.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/row_helpers.hpp"

namespace vz::persistence {

namespace {

// Counted in bytes, not characters: a stored name of 4,096 bytes is read, one of 4,097 fails.
constexpr std::size_t kMaxStoredLabelBytes = 4'096;

// Reads the second column of a pair into the set of the first.
DbResult<std::set<core::Uuid>> merged_ids(Connection& connection, std::string_view first_sql,
                                          std::string_view second_sql) {
  auto first = VZ_TRY(load_uuid_column(connection, first_sql));
  auto second = VZ_TRY(load_uuid_column(connection, second_sql));
  // merge moves over the ids that `first` lacks; an id in both tables stays behind in `second` and
  // is dropped with it, so {1,2} and {1,9} give {1,2,9}.
  first.merge(second);
  return first;
}

bool is_snapshot_fingerprint(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

DbResult<std::vector<LegacyImportPlaceLabel>> read_labels(Connection& connection, std::string_view fingerprint) {
  // The 100 is written into the SQL text and must stay equal to kMaxPlaceLabelsRead in the header.
  auto query = VZ_TRY(connection.prepare(
      "SELECT import_id, display_name FROM legacy_import_place_labels WHERE receipt_fingerprint = ?1 "
      "ORDER BY import_id LIMIT 100"));
  VZ_TRY(query.bind_all(fingerprint));
  std::vector<LegacyImportPlaceLabel> labels;
  for (;;) {
    auto row = VZ_TRY(query.step());
    if (!row) break;
    auto id_text = VZ_TRY(query.column_text(0));
    auto name = VZ_TRY(query.column_text(1));
    // One empty or oversized name fails the whole list; the labels read before it are not
    // returned.
    if (name.empty() || name.size() > kMaxStoredLabelBytes) return std::unexpected(AppError::persisted_data_invalid());
    auto id = VZ_TRY(parse_uuid(std::move(id_text)));
    labels.push_back(LegacyImportPlaceLabel{.import_id = id, .display_name = std::move(name)});
  }
  return labels;
}

}  // namespace

DbResult<LegacyImportTargetSnapshot> legacy_import_target_snapshot(const Database& database) {
  // One guard covers all seven queries, so the five sets describe the same state of the database.
  // Locking per query would let an import land between two of them.
  auto writer = VZ_TRY(database.lock());
  Connection& connection = *writer;
  LegacyImportTargetSnapshot snapshot;
  auto chats =
      VZ_TRY(merged_ids(connection, "SELECT id FROM chat_threads", "SELECT id FROM legacy_import_chat_metadata"));
  auto places =
      VZ_TRY(merged_ids(connection, "SELECT id FROM workspaces", "SELECT import_id FROM legacy_import_place_labels"));
  auto agents = VZ_TRY(load_uuid_column(connection, "SELECT id FROM agents"));
  auto routines = VZ_TRY(load_uuid_column(connection, "SELECT id FROM agent_routines"));
  auto receipts = VZ_TRY(load_bounded_text_column(connection, "SELECT fingerprint FROM legacy_import_receipts"));
  snapshot.chat_ids = std::move(chats);
  snapshot.place_ids = std::move(places);
  snapshot.agent_ids = std::move(agents);
  snapshot.routine_ids = std::move(routines);
  snapshot.receipt_fingerprints = std::move(receipts);
  return snapshot;
}

DbResult<std::vector<LegacyImportPlaceLabel>> legacy_import_place_labels(const Database& database,
                                                                         std::string_view fingerprint) {
  if (!is_snapshot_fingerprint(fingerprint)) {
    return std::unexpected(AppError::invalid_request("The import receipt is invalid."));
  }
  auto writer = VZ_TRY(database.lock());
  return read_labels(*writer, fingerprint);
}

boost::asio::awaitable<DbResult<LegacyImportTargetSnapshot>> legacy_import_target_snapshot(PersistenceService service) {
  auto body = [](const Database& database) { return legacy_import_target_snapshot(database); };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::vector<LegacyImportPlaceLabel>>> legacy_import_place_labels(
    PersistenceService service, std::string fingerprint) {
  // The body owns the text because the blocking read takes a string_view, which has to stay valid
  // while the body runs.
  auto body = [fingerprint = std::move(fingerprint)](const Database& database) {
    return legacy_import_place_labels(database, fingerprint);
  };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
