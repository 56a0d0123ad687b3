/*
 * Applies one batch of legacy agents, routines, place labels, chat metadata and chats as a single
 * step that happens completely or not at all. check_and_encode first tests the batch against
 * itself and encodes agents and routines, without a database. Under the writer lock and an
 * immediate transaction, the fingerprint is then looked up among the receipts: a known one ends
 * the call as already applied, an unknown one goes on to write_import, which rechecks the ids
 * against the stored rows and inserts. The receipt commits together with the data, so a failed
 * import leaves no receipt and can be tried again.
 */
#include "persistence/import/legacy_import.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "domain/routine/cadence.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "persistence/chat/chat_tables.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/row_helpers.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {

namespace {

using domain::RoutineError;
using IdSet = std::unordered_set<core::Uuid>;

// The bounds are inclusive. The first three count UTF-8 bytes, not characters; the last counts
// items.
constexpr std::size_t kMaxPlaceLabelBytes = 1'024;
constexpr std::size_t kMaxChatTitleBytes = 4'096;
constexpr std::size_t kMaxProviderBytes = 32;
constexpr std::uint64_t kMaxSourceItemCount = 10'000;

// Keeps one distinction for the caller: a book of an unsupported version reports the schema, while
// the other routine errors share one sentence.
AppError routine_book_invalid(RoutineError error) {
  if (domain::kind(error) == domain::RoutineErrorKind::UnsupportedVersion) return AppError::unsupported_schema();
  return AppError::invalid_request("The routine book is invalid.");
}

// Upper-case digits are refused, so one fingerprint cannot arrive in two spellings and be taken
// for two imports.
bool is_lower_hex_fingerprint(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Text that shows something, within `max_bytes`, without control characters.
bool valid_label_text(std::string_view text, std::size_t max_bytes) {
  // UTF-8 is checked before the control and white space tests, so those two see well-formed text.
  // A label of three spaces is short enough and has no control characters, yet trims to nothing
  // and fails.
  return text.size() <= max_bytes && core::is_valid_utf8(text) && !core::has_control(text) &&
         !core::trim_white_space(text).empty();
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::ranges::find(allowed, value) != allowed.end();
}

// Fills ids and compares counts: A, B, A gives three items but a set of two, hence false. ids must
// be empty on entry, since an id left from before would upset the count.
template <typename T, typename Id>
bool all_unique(const std::vector<T>& items, Id id_of, IdSet& ids) {
  ids.reserve(items.size());
  for (const T& item : items) ids.insert(id_of(item));
  return ids.size() == items.size();
}

// The size tests run first and guard the parse: an oversized or one-byte report is refused before
// parse_json sees it, while {} with its two bytes passes. Chats have no limit of their own here;
// check_chats ties each to a distinct metadata entry, so the metadata limit bounds them too.
DbResult<void> check_shape(const LegacyImportApplication& application) {
  const bool shaped = is_lower_hex_fingerprint(application.fingerprint) && application.report_version >= 1 &&
                      application.report_json.size() >= 2 &&
                      application.report_json.size() <= kMaxLegacyImportReportBytes &&
                      application.applied_at_unix_ms >= 0 && application.agents.size() <= kMaxLegacyImportAgents &&
                      application.routines.size() <= kMaxLegacyImportRoutines &&
                      application.place_labels.size() <= kMaxLegacyImportPlaceLabels &&
                      application.chat_metadata.size() <= kMaxLegacyImportChatMetadata;
  if (!shaped || !core::parse_json(application.report_json, {.max_bytes = kMaxLegacyImportReportBytes})) {
    return std::unexpected(AppError::invalid_request("The legacy import application is invalid."));
  }
  return {};
}

// Ids grouped by kind, kept after the uniqueness test so that later checks can ask whether a
// reference points into the batch. Uniqueness holds within a kind: an agent and a routine may
// share an id, and a chat has to share its id with its metadata.
struct Identities {
  IdSet agents;
  IdSet routines;
  IdSet places;
  IdSet chat_metadata;
};

// The && chain stops at the first duplicate and leaves later sets unfilled, which has no effect
// because ids is returned only when the whole chain succeeds.
DbResult<Identities> unique_identities(const LegacyImportApplication& application) {
  Identities ids;
  const bool unique =
      all_unique(
          application.agents, [](const domain::AgentProfile& a) { return a.id; }, ids.agents) &&
      all_unique(
          application.routines, [](const domain::Routine& r) { return r.id; }, ids.routines) &&
      all_unique(
          application.place_labels, [](const LegacyImportPlaceLabel& l) { return l.import_id; }, ids.places) &&
      all_unique(
          application.chat_metadata, [](const LegacyImportChatMetadata& m) { return m.id; }, ids.chat_metadata);
  if (!unique) return std::unexpected(AppError::invalid_request("Legacy import identities must be unique."));
  return ids;
}

// True if the chat would bring along places, a workspace, a resume cursor or an attachment; a
// single attachment on one item is enough.
bool carries_authority(const domain::ChatThread& chat) {
  if (!chat.places.empty() || chat.workspace_id || chat.resume_cursor) return true;
  return std::ranges::any_of(chat.items, [](const domain::ChatItem& item) { return !item.attachments.empty(); });
}

// Owners must be in the batch itself; an agent that is already stored does not count. A failed
// chat is reported as invalid persisted data, apart from a validate_scoped error, which is passed
// on unchanged.
DbResult<void> check_chats(const LegacyImportApplication& application, const Identities& ids) {
  IdSet seen;
  for (const domain::ChatThread& chat : application.chats) {
    VZ_TRY(chat.validate_scoped());
    // The second member is false for an id seen before, so two chats cannot share one metadata
    // entry. The reverse is allowed: metadata without a chat passes.
    const bool described = ids.chat_metadata.contains(chat.id) && seen.insert(chat.id).second;
    const bool owners_known = (!chat.profile_id || ids.agents.contains(*chat.profile_id)) &&
                              (!chat.routine_id || ids.routines.contains(*chat.routine_id));
    if (!described || carries_authority(chat) || !owners_known) {
      return std::unexpected(AppError::persisted_data_invalid());
    }
  }
  return {};
}

DbResult<void> check_agents(const LegacyImportApplication& application) {
  for (const domain::AgentProfile& agent : application.agents) {
    VZ_TRY(domain::AgentProfile::validate(agent));
    // An agent may not bring places along. The import carries place labels separately, and
    // insert_place_labels marks those as needing enrollment again.
    if (!agent.places.empty()) {
      return std::unexpected(AppError::invalid_request("Legacy paths require native re-enrollment."));
    }
  }
  return {};
}

DbResult<void> check_routines(const LegacyImportApplication& application, const Identities& ids) {
  for (const domain::Routine& routine : application.routines) {
    if (auto valid = domain::Routine::validate(routine); !valid)
      return std::unexpected(routine_book_invalid(valid.error()));
    // A routine has to belong to an agent of this batch. A workspace or a last run thread is
    // refused rather than dropped, so whoever builds the application must clear both.
    if (!ids.agents.contains(routine.agent_id) || routine.workspace_id || routine.last_run_thread_id) {
      return std::unexpected(AppError::invalid_request("Legacy routines cannot inherit path or transcript authority."));
    }
  }
  return {};
}

DbResult<void> check_place_labels(const LegacyImportApplication& application) {
  for (const LegacyImportPlaceLabel& label : application.place_labels) {
    // A nil import id is refused even though it would pass the uniqueness test if it occurred
    // once.
    if (label.import_id.is_nil() || !valid_label_text(label.display_name, kMaxPlaceLabelBytes)) {
      return std::unexpected(AppError::invalid_request("A legacy place label is invalid."));
    }
  }
  return {};
}

// Lower-case letters and underscores, 1 to 32 of them: open_code passes, open-code and gpt5 do
// not. The name is checked for form, not against a list of known providers.
bool valid_provider(std::string_view provider) {
  return !provider.empty() && provider.size() <= kMaxProviderBytes &&
         std::ranges::all_of(provider, [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// Absent profile and routine ids pass; present ones must be in the batch. Times may be equal but
// not reversed: created 100 with updated 100 passes, updated 99 does not.
bool valid_metadata(const LegacyImportChatMetadata& metadata, const Identities& ids) {
  return !metadata.id.is_nil() && (!metadata.profile_id || ids.agents.contains(*metadata.profile_id)) &&
         (!metadata.routine_id || ids.routines.contains(*metadata.routine_id)) &&
         valid_label_text(metadata.title, kMaxChatTitleBytes) && valid_provider(metadata.provider) &&
         one_of(metadata.mode, {"read_only", "full_access", "accept_edits"}) &&
         one_of(metadata.source_status, {"idle", "running", "waiting", "error"}) &&
         metadata.source_item_count <= kMaxSourceItemCount && metadata.created_at_unix_ms >= 0 &&
         metadata.updated_at_unix_ms >= metadata.created_at_unix_ms;
}

DbResult<void> check_chat_metadata(const LegacyImportApplication& application, const Identities& ids) {
  for (const LegacyImportChatMetadata& metadata : application.chat_metadata) {
    if (!valid_metadata(metadata, ids))
      return std::unexpected(AppError::invalid_request("Legacy Chat metadata is invalid."));
  }
  return {};
}

// agents runs parallel to application.agents, index for index, and insert_agents relies on that.
// The application must therefore stay unchanged between encoding and writing.
struct EncodedImport {
  std::vector<EncodedAgentProfile> agents;
  std::vector<PreparedRoutineRow> routines;
};

// Steps that need no database: shape, identities, every record, encoding.
DbResult<EncodedImport> check_and_encode(const LegacyImportApplication& application) {
  // Shape comes first so that the count limits hold before the records are walked; identities come
  // next because the chat, routine and metadata checks look references up in them.
  VZ_TRY(check_shape(application));
  auto ids = VZ_TRY(unique_identities(application));
  VZ_TRY(check_chats(application, ids));
  VZ_TRY(check_agents(application));
  VZ_TRY(check_routines(application, ids));
  VZ_TRY(check_place_labels(application));
  VZ_TRY(check_chat_metadata(application, ids));

  EncodedImport encoded;
  encoded.agents.reserve(application.agents.size());
  for (const domain::AgentProfile& agent : application.agents) {
    auto agent_rows = VZ_TRY(encode_agent_profile(agent));
    encoded.agents.push_back(std::move(agent_rows));
  }
  // The routines also have to be acceptable together as a book, not just one by one. This book
  // holds the batch alone; check_routine_totals adds what is stored.
  auto book = domain::RoutineBook::from_routines(domain::kRoutineBookSchemaVersion, application.routines);
  if (!book) return std::unexpected(routine_book_invalid(book.error()));
  auto routine_rows = VZ_TRY(encode_agent_routine_rows(*book));
  encoded.routines = std::move(routine_rows);
  return encoded;
}

// Applies the storage limits to stored and new routines together. Filling a limit exactly is
// allowed: with room for one more row, one new routine passes and two are refused.
DbResult<void> check_routine_totals(Connection& connection, const std::vector<PreparedRoutineRow>& rows) {
  auto totals = VZ_TRY(agent_routine_totals(connection));
  // Negative totals would suggest room that does not exist, so they are reported as damaged data
  // and not used.
  if (totals.rows < 0 || totals.payload_bytes < 0) return std::unexpected(AppError::persisted_data_invalid());
  std::int64_t new_bytes = 0;
  for (const PreparedRoutineRow& row : rows) {
    const auto size = static_cast<std::int64_t>(row.payload.size());
    // Compares by subtraction because adding first could overflow, which is undefined for signed
    // integers. If the maximum were 100 with 90 counted, a size of 10 would pass (90 > 90 is
    // false) and 11 would be refused (90 > 89).
    if (new_bytes > std::numeric_limits<std::int64_t>::max() - size) {
      return std::unexpected(AppError::persisted_data_invalid());
    }
    new_bytes += size;
  }
  const bool over_count = totals.rows + static_cast<std::int64_t>(rows.size()) > kMaxStoredRoutineRows;
  // The same subtraction guards the sum on the right, which || evaluates only when it cannot
  // overflow.
  const bool over_bytes = totals.payload_bytes > std::numeric_limits<std::int64_t>::max() - new_bytes ||
                          totals.payload_bytes + new_bytes > kMaxStoredRoutinePayloadBytes;
  if (over_count || over_bytes) return std::unexpected(AppError::invalid_request("The routine book is invalid."));
  return {};
}

// The receipt is what a later run with the same fingerprint finds. Place labels and chat metadata
// carry the fingerprint too, so their rows can be traced to this import.
DbResult<void> insert_import_receipt(Connection& connection, const LegacyImportApplication& application) {
  auto insert = VZ_TRY(connection.prepare(
      "INSERT INTO legacy_import_receipts(fingerprint, report_version, report_json, applied_at_unix_ms) "
      "VALUES (?1, ?2, ?3, ?4)"));
  VZ_TRY(insert.bind_all(application.fingerprint, static_cast<std::int64_t>(application.report_version),
                         application.report_json, application.applied_at_unix_ms));
  return insert.run();
}

// One statement serves the whole list; it has to be reset after a run before SQLite accepts new
// bindings. agent.brief goes into the purpose column, and encoded[i] must belong to agents[i].
DbResult<void> insert_agents(Connection& connection, const LegacyImportApplication& application,
                             const std::vector<EncodedAgentProfile>& encoded) {
  auto insert = VZ_TRY(connection.prepare(
      "INSERT INTO agents(id, name, engine_json, purpose, created_at_unix_ms, profile_schema_version, profile_json) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  for (std::size_t i = 0; i < application.agents.size(); ++i) {
    const domain::AgentProfile& agent = application.agents[i];
    VZ_TRY(insert.bind_all(agent.id, agent.name, encoded[i].engine_json, agent.brief, agent.created_at_unix_ms,
                           std::int64_t{1}, encoded[i].profile_json));
    VZ_TRY(insert.run());
    insert.reset();
  }
  return {};
}

// requires_reenrollment is fixed at 1 in the SQL: the row records a name for the place, not a
// path.
DbResult<void> insert_place_labels(Connection& connection, const LegacyImportApplication& application) {
  auto insert = VZ_TRY(connection.prepare(
      "INSERT INTO legacy_import_place_labels(import_id, receipt_fingerprint, display_name, requires_reenrollment) "
      "VALUES (?1, ?2, ?3, 1)"));
  for (const LegacyImportPlaceLabel& label : application.place_labels) {
    VZ_TRY(insert.bind_all(label.import_id, application.fingerprint, label.display_name));
    VZ_TRY(insert.run());
    insert.reset();
  }
  return {};
}

// source_item_count can be cast without loss because valid_metadata has capped it at 10,000.
DbResult<void> insert_chat_metadata(Connection& connection, const LegacyImportApplication& application) {
  auto insert = VZ_TRY(connection.prepare(
      "INSERT INTO legacy_import_chat_metadata(id, receipt_fingerprint, profile_id, routine_id, title, provider, "
      "mode, source_status, planned, source_item_count, created_at_unix_ms, updated_at_unix_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"));
  for (const LegacyImportChatMetadata& metadata : application.chat_metadata) {
    VZ_TRY(insert.bind_all(metadata.id, application.fingerprint, metadata.profile_id, metadata.routine_id,
                           metadata.title, metadata.provider, metadata.mode, metadata.source_status, metadata.planned,
                           static_cast<std::int64_t>(metadata.source_item_count), metadata.created_at_unix_ms,
                           metadata.updated_at_unix_ms));
    VZ_TRY(insert.run());
    insert.reset();
  }
  return {};
}

// Two limits apply: one to each payload before its insert, one to the whole table afterwards. The
// second counts chats stored earlier as well, and when it fails the rows just inserted are undone
// with the transaction.
DbResult<void> insert_chats(Connection& connection, const LegacyImportApplication& application) {
  auto insert = VZ_TRY(connection.prepare(
      "INSERT INTO chat_threads(id, profile_id, updated_at_unix_ms, payload) VALUES (?1, ?2, ?3, ?4)"));
  for (const domain::ChatThread& chat : application.chats) {
    const std::string payload = domain::write_chat_thread_json(chat);
    if (static_cast<std::int64_t>(payload.size()) > kMaxImportedChatPayloadBytes) {
      return std::unexpected(AppError::persisted_data_invalid());
    }
    VZ_TRY(insert.bind_all(chat.id, chat.profile_id, chat.updated_at_unix_ms, Blob{payload}));
    VZ_TRY(insert.run());
    insert.reset();
  }
  // In SQL the sum over an empty table is NULL, which COALESCE turns into 0; the length of a blob
  // counts bytes.
  auto total = VZ_TRY(connection.prepare("SELECT COALESCE(sum(length(payload)), 0) FROM chat_threads"));
  auto bytes = VZ_TRY(total.single_int64());
  if (bytes > kMaxChatPayloadTotalBytes) return std::unexpected(AppError::persisted_data_invalid());
  return {};
}

// Steps inside the transaction after the replay check.
DbResult<void> write_import(Connection& connection, const LegacyImportApplication& application,
                            const EncodedImport& encoded) {
  // Ids are compared with the tables inside the write transaction, so no other writer can claim
  // one between this check and the inserts.
  VZ_TRY(revalidate_legacy_import_collisions(connection, application));
  // A newer archive version blocks an import only if it brings chats; agents, routines and
  // metadata alone can still be applied.
  if (!application.chats.empty()) {
    auto version = VZ_TRY(chat_archive_schema_version(connection));
    if (version >= 2) return std::unexpected(AppError::unsupported_schema());
  }
  VZ_TRY(check_routine_totals(connection, encoded.routines));
  // The receipt goes in before the labels and metadata that name its fingerprint, and agents
  // before the routines that name them, so those references exist when a row is inserted.
  VZ_TRY(insert_import_receipt(connection, application));
  VZ_TRY(insert_agents(connection, application, encoded.agents));
  VZ_TRY(insert_legacy_import_routines(connection, encoded.routines));
  VZ_TRY(insert_place_labels(connection, application));
  VZ_TRY(insert_chat_metadata(connection, application));
  return insert_chats(connection, application);
}

}  // namespace

// Refuses the import if an id it brings is already stored. application.chats is not walked:
// check_chats must have matched each chat to a metadata entry, whose id is looked up in
// chat_threads below.
DbResult<void> revalidate_legacy_import_collisions(Connection& connection, const LegacyImportApplication& application) {
  struct Check {
    std::string_view table;
    std::string_view column;
  };
  // Stops at the first table that holds the id or fails to answer, and returns that outcome as it
  // is. False means that every listed table was asked.
  auto taken = [&connection](const core::Uuid& id, std::initializer_list<Check> checks) -> DbResult<bool> {
    for (const Check& check : checks) {
      auto exists = row_exists(connection, check.table, check.column, id);
      if (!exists || *exists) return exists;
    }
    return false;
  };
  // Separates the two outcomes: a failed lookup passes its own error on, while a found id becomes
  // the refusal.
  auto refuse_when = [](const DbResult<bool>& result) -> DbResult<void> {
    if (VZ_TRY(result)) return std::unexpected(AppError::invalid_request("A legacy import identity changed."));
    return {};
  };
  for (const domain::AgentProfile& agent : application.agents) {
    VZ_TRY(refuse_when(taken(agent.id, {{"agents", "id"}})));
  }
  for (const domain::Routine& routine : application.routines) {
    VZ_TRY(refuse_when(taken(routine.id, {{"agent_routines", "id"}})));
  }
  for (const LegacyImportPlaceLabel& label : application.place_labels) {
    // An import id must be free in both tables: as an enrolled workspace and as a label from an
    // earlier import.
    auto result = taken(label.import_id, {{"workspaces", "id"}, {"legacy_import_place_labels", "import_id"}});
    VZ_TRY(refuse_when(result));
  }
  for (const LegacyImportChatMetadata& metadata : application.chat_metadata) {
    auto result = taken(metadata.id, {{"chat_threads", "id"}, {"legacy_import_chat_metadata", "id"}});
    VZ_TRY(refuse_when(result));
  }
  return {};
}

// Runs in the caller's transaction and returns at the first failure, leaving rows already inserted
// for the caller to roll back.
DbResult<void> insert_legacy_import_routines(Connection& connection, const std::vector<PreparedRoutineRow>& rows) {
  auto insert = VZ_TRY(connection.prepare(
      "INSERT INTO agent_routines(id, agent_id, schema_version, created_at_unix_ms, next_run_at_unix_ms, enabled, "
      "payload) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  for (const PreparedRoutineRow& row : rows) {
    VZ_TRY(insert.bind_all(row.id, row.agent_id, row.schema_version, row.created_at_unix_ms, row.next_run_at_unix_ms,
                           row.enabled, Blob{row.payload}));
    VZ_TRY(insert.run());
    // A run without an error is not enough: exactly one row must have been added, otherwise the
    // import stops as invalid data.
    if (connection.changes() != 1) return std::unexpected(AppError::persisted_data_invalid());
    insert.reset();
  }
  return {};
}

DbResult<LegacyImportApplied> apply_legacy_import(const Database& database, LegacyImportApplication application) {
  // Done before the lock so that checking and encoding a large batch does not hold up other
  // writers. It also means that a replay must pass the checks before its receipt is looked up.
  auto encoded = VZ_TRY(check_and_encode(application));

  auto writer = VZ_TRY(database.lock());
  Connection& connection = *writer;
  auto transaction = VZ_TRY(Transaction::begin(connection, TransactionKind::Immediate));
  // Must come before write_import: a replayed batch would find its own agents already stored, and
  // the collision check would refuse it instead of reporting already_applied.
  auto replay = VZ_TRY(legacy_import_receipt_exists(connection, application.fingerprint));
  if (replay) {
    // Nothing has been written; the commit just ends the transaction.
    VZ_TRY(transaction.commit());
    return LegacyImportApplied{.already_applied = true};
  }
  // Any failure from here drops the transaction, which rolls everything back.
  VZ_TRY(write_import(connection, application, encoded));
  VZ_TRY(transaction.commit());
  return LegacyImportApplied{.already_applied = false};
}

boost::asio::awaitable<DbResult<LegacyImportApplied>> apply_legacy_import(PersistenceService service,
                                                                          LegacyImportApplication application) {
  // The body takes a Database, not a locked writer, because the blocking form does its checks
  // first and then locks for itself. It is mutable so that the application can be moved out, which
  // means the body can run once.
  auto body = [application = std::move(application)](const Database& database) mutable {
    return apply_legacy_import(database, std::move(application));
  };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
