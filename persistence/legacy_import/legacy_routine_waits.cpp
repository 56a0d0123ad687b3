/*
 * Keeps one JSON document per routine in the documents table, saying whether the routine is on a
 * wait, is completed or belongs to the builder. prepare_write gets an agent's routines before and
 * after a change and acts on the intent: an import puts routines on a wait, a completion ends one
 * if the routine is still as it was. Functions that take a Connection work on the caller's
 * connection and open no transaction, so the caller decides what is kept. The overloads on
 * Database take the lock themselves, and the awaitable ones run those through PersistenceService.
 */
#include "persistence/legacy_import/legacy_routine_waits.hpp"

#include <string>
#include <vector>

#include "libs/core/crypto.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/try.hpp"
#include "persistence/database.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/row_helpers.hpp"

namespace vz::persistence::legacy_routine_waits {
namespace {

constexpr std::string_view kWaitKeyPrefix = "legacy-routine-account-wait:";
// Has to stay readable by read_document and keep the member names that write_document uses,
// because mark_builder_owned stores this text as it stands.
constexpr std::string_view kBuilderOwned = R"({"schemaVersion":2,"state":"builderOwned","wait":null,"digest":null})";
// NOCASE lets the agent's id match whichever letter case the row holds.
constexpr std::string_view kSelectAgentRoutineIds =
    "SELECT id FROM agent_routines WHERE agent_id = ?1 COLLATE NOCASE ORDER BY created_at_unix_ms, id";
// A later state replaces the earlier one under the same key, so a routine has at most one
// document.
constexpr std::string_view kUpsertWait =
    "INSERT INTO documents(key,schema_version,document_json,updated_at_unix_ms) VALUES(?1,?2,?3,?4) "
    "ON CONFLICT(key) DO UPDATE SET schema_version=excluded.schema_version,"
    "document_json=excluded.document_json,updated_at_unix_ms=excluded.updated_at_unix_ms";
// Only keys of the wait prefix, and only well-formed JSON is looked into.
constexpr std::string_view kDeleteWaitsNamingAgent =
    "DELETE FROM documents WHERE key >= ?1 AND key < ?2 AND json_valid(document_json) "
    "AND json_extract(document_json, '$.wait.agentId') = ?3";
constexpr std::string_view kDeleteWait = "DELETE FROM documents WHERE key = ?1";
constexpr std::string_view kWaitExists = "SELECT EXISTS(SELECT 1 FROM documents WHERE key=?1)";
// Text longer than 1,024 is not handed out, so an outsized row is never loaded or parsed. SQLite's
// length() counts characters for text, not bytes.
constexpr std::string_view kSelectWaitDocument =
    "SELECT schema_version, CASE WHEN length(document_json)<=1024 THEN document_json ELSE '' END FROM documents "
    "WHERE key=?1";
constexpr std::string_view kSelectAgentEngine = "SELECT engine_json FROM agents WHERE id=?1";
constexpr std::string_view kSelectWaitKeys = "SELECT key FROM documents WHERE key>=?1 AND key<?2";
// Ordering by key makes the list, and the place where kMaxWaitingRoutines cuts it, the same from
// call to call.
constexpr std::string_view kSelectWaitDocuments =
    "SELECT key,schema_version,CASE WHEN length(document_json)<=1024 THEN document_json ELSE '' END FROM documents "
    "WHERE key>=?1 AND key<?2 ORDER BY key";
constexpr std::size_t kMaxWaitingRoutines = 1'024;

// Past every key of the prefix under byte-wise collation.
std::string wait_key_upper_bound() { return std::string(kWaitKeyPrefix) + "\xF4\x8F\xBF\xBF"; }

std::string_view provider_name(WaitProvider provider) { return provider == WaitProvider::Codex ? "codex" : "claude"; }

// A state added to WaitState without a case here would be written as builderOwned, so a new one
// needs a case both here and in read_document.
std::string_view state_name(WaitState state) {
  switch (state) {
    case WaitState::Waiting:
      return "waiting";
    case WaitState::Completed:
      return "completed";
    case WaitState::BuilderOwned:
      break;
  }
  return "builderOwned";
}

// An engine other than these two matches neither provider, so a wait for such an agent can be
// neither imported nor completed.
bool provider_matches(WaitProvider provider, domain::AgentEngine engine) {
  return (provider == WaitProvider::Claude && engine == domain::AgentEngine::ClaudeCode) ||
         (provider == WaitProvider::Codex && engine == domain::AgentEngine::Codex);
}

// "claude" or "codex", exactly.
constexpr auto kWaitProvider = core::codec::custom<WaitProvider>(
    [](const core::Json& value, const std::string& path) -> std::expected<WaitProvider, core::JsonError> {
      auto name = VZ_TRY(core::codec::read_string(value, path));
      if (name == "claude") return WaitProvider::Claude;
      if (name == "codex") return WaitProvider::Codex;
      return std::unexpected(core::JsonError{path, "invalid value: string, expected `claude` or `codex`"});
    },
    [](WaitProvider provider) { return core::Json(std::string(provider_name(provider))); });

// A stored wait: its four members and no others.
constexpr auto kWait = core::codec::record<LegacyRoutineWait>(
    "LegacyRoutineWait", core::codec::field("routineId", &LegacyRoutineWait::routine_id),
    core::codec::field("agentId", &LegacyRoutineWait::agent_id),
    core::codec::field("accountId", &LegacyRoutineWait::account_id),
    core::codec::field("provider", &LegacyRoutineWait::provider, kWaitProvider));

std::optional<LegacyRoutineWait> read_wait(const core::Json& value) {
  auto read = kWait.read(value);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Takes the engine from the agent's row, not from the caller. A missing row or unreadable engine
// is an error, which callers pass on instead of answering false.
DbResult<domain::AgentEngine> stored_agent_engine(Connection& connection, const core::Uuid& agent_id) {
  Statement query = VZ_TRY(connection.prepare(kSelectAgentEngine));
  VZ_TRY(query.bind(1, agent_id));
  if (!VZ_TRY(query.step())) return std::unexpected(AppError::database("the Agent's row is missing"));
  auto parsed = core::parse_json(VZ_TRY(query.column_text(0)));
  if (!parsed) return std::unexpected(AppError::serialization("the Agent's engine does not read"));
  auto engine = domain::read_agent_engine(*parsed);
  if (!engine) return std::unexpected(AppError::serialization("the Agent's engine does not read"));
  return *engine;
}

// The pointer leads into the given vector and holds only while that vector is left unchanged;
// nullptr means no such id.
const domain::Routine* routine_with_id(const std::vector<domain::Routine>& routines, const core::Uuid& id) {
  for (const domain::Routine& routine : routines) {
    if (routine.id == id) return &routine;
  }
  return nullptr;
}

// Each false answer comes before the first write, so a refused import leaves the documents as they
// were. An error can come after some waits were written, and then the caller has to roll back.
DbResult<bool> prepare_import(Connection& writer, const core::Uuid& agent_id,
                              const std::vector<domain::Routine>& stored, const std::vector<domain::Routine>& next,
                              const ImportWaits& intent) {
  const domain::AgentEngine engine = VZ_TRY(stored_agent_engine(writer, agent_id));
  if (engine != intent.engine) return false;
  std::vector<const domain::Routine*> changed;
  for (const domain::Routine& routine : next) {
    const domain::Routine* before = routine_with_id(stored, routine.id);
    // Collects routines that are new or differ from their stored form. With A and B stored and A,
    // an edited B and C arriving, changed holds B and C.
    if (before == nullptr || !(*before == routine)) changed.push_back(&routine);
  }
  for (const domain::Routine* routine : changed) {
    // A document in any state means the routine was dealt with before, so one such routine refuses
    // the whole import.
    if (VZ_TRY(exists(writer, routine->id))) return false;
  }
  for (const LegacyRoutineWait& wait : intent.waits) {
    // exists() is asked again here because a routine on a wait may be unchanged and so not be in
    // the list checked above.
    if (wait.agent_id != agent_id || wait.routine_id.is_nil() || wait.account_id.is_nil() ||
        VZ_TRY(exists(writer, wait.routine_id)) || !provider_matches(wait.provider, engine)) {
      return false;
    }
  }
  std::set<core::Uuid> waiting;
  for (const LegacyRoutineWait& wait : intent.waits) {
    const domain::Routine* routine = routine_with_id(next, wait.routine_id);
    // A waiting routine must arrive paused.
    if (routine == nullptr || routine->enabled) return std::unexpected(AppError::persisted_data_invalid());
    // The digest records the routine as it arrives. prepare_completion compares it with the stored
    // routine later, so an edit made in between shows up.
    VZ_TRY(write(writer, wait.routine_id, Document{2, WaitState::Waiting, wait, VZ_TRY(digest(*routine))}));
    waiting.insert(wait.routine_id);
  }
  for (const domain::Routine* routine : changed) {
    // Without this skip the Completed document would replace the Waiting one just written. With B
    // and C changed and a wait for C, C stays Waiting and B becomes Completed.
    if (waiting.contains(routine->id)) continue;
    VZ_TRY(write(writer, routine->id, Document{2, WaitState::Completed, std::nullopt, std::nullopt}));
  }
  return true;
}

// Ends a wait only if the stored document still matches the caller's copy and the routine is
// untouched. False has two meanings for the database: nothing was written, or the routine was
// handed to the builder.
DbResult<bool> prepare_completion(Connection& writer, const core::Uuid& agent_id,
                                  const std::vector<domain::Routine>& stored, const CompleteWait& intent) {
  const LegacyRoutineWait& expected = intent.wait;
  std::optional<Document> document;
  {
    // The block ends the query before the code below writes to the same row.
    Statement query = VZ_TRY(writer.prepare(kSelectWaitDocument));
    VZ_TRY(query.bind(1, document_key(expected.routine_id)));
    if (!VZ_TRY(query.step())) return false;
    const std::int64_t column_version = VZ_TRY(query.column_int64(0));
    document = read_document(VZ_TRY(query.column_text(1)));
    // The version column is checked apart from the schemaVersion inside the text; both have to be
    // 2.
    if (column_version != 2) return false;
  }
  // A mismatch here means the caller's copy is out of date or the wait is over, so the document is
  // left alone.
  if (!document || document->schema_version != 2 || document->state != WaitState::Waiting || !document->wait ||
      !(*document->wait == expected) || document->wait->agent_id != agent_id) {
    return false;
  }
  // From here a failed test means the routine is no longer the one that was
  // put on the wait: the builder owns it now.
  const domain::Routine* routine = routine_with_id(stored, expected.routine_id);
  // The digest is computed only for a routine that exists and is still paused; enabling it is
  // enough to end the wait.
  bool still_waiting =
      routine != nullptr && !routine->enabled && document->digest && *document->digest == VZ_TRY(digest(*routine));
  if (still_waiting) still_waiting = provider_matches(expected.provider, VZ_TRY(stored_agent_engine(writer, agent_id)));
  if (!still_waiting) {
    // This write goes with a false answer, so a caller that rolls back on false would lose the
    // mark.
    VZ_TRY(mark_builder_owned(writer, expected.routine_id));
    return false;
  }
  // Keeps the wait in the completed document, so delete_for_agent can still find it by the agent's
  // id.
  VZ_TRY(write(writer, expected.routine_id, Document{2, WaitState::Completed, document->wait, document->digest}));
  return true;
}

// Gathers the ids first, so the query is finished before callers change any documents.
DbResult<std::vector<std::string>> stored_routine_id_texts(Connection& writer, const core::Uuid& agent_id) {
  std::vector<std::string> ids;
  Statement query = VZ_TRY(writer.prepare(kSelectAgentRoutineIds));
  VZ_TRY(query.bind(1, agent_id));
  while (VZ_TRY(query.step())) ids.push_back(VZ_TRY(query.column_text(0)));
  return ids;
}

}  // namespace

// waiting_legacy_routines compares stored keys with this exact spelling, so changing it would hide
// waits already stored.
std::string document_key(const core::Uuid& routine_id) { return std::string(kWaitKeyPrefix) + routine_id.to_string(); }

// An absent wait or digest is written as null, so the text has the same four members in each
// state. read_document treats null and a missing member alike.
std::string write_document(const Document& document) {
  core::Json json = core::Json::object();
  json["schemaVersion"] = document.schema_version;
  json["state"] = std::string(state_name(document.state));
  if (document.wait) {
    core::Json wait = core::Json::object();
    wait["routineId"] = document.wait->routine_id.to_string();
    wait["agentId"] = document.wait->agent_id.to_string();
    wait["provider"] = std::string(provider_name(document.wait->provider));
    wait["accountId"] = document.wait->account_id.to_string();
    json["wait"] = std::move(wait);
  } else {
    json["wait"] = nullptr;
  }
  if (document.digest) {
    json["digest"] = *document.digest;
  } else {
    json["digest"] = nullptr;
  }
  return core::write_json(json);
}

// Strict about shape: an unknown member, a wrong type or an unknown state gives nullopt. It does
// not judge the version, so callers have to compare schema_version with 2 themselves.
std::optional<Document> read_document(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Document document;
  bool has_version = false;
  bool has_state = false;
  for (const auto& [key, value] : parsed->items()) {
    if (key == "schemaVersion") {
      // The bound is the largest 16-bit value, so the cast below loses nothing.
      auto version = core::read_unsigned(value, "$.schemaVersion", 65'535);
      if (!version) return std::nullopt;
      document.schema_version = static_cast<std::uint16_t>(*version);
      has_version = true;
    } else if (key == "state") {
      if (!value.is_string()) return std::nullopt;
      const std::string& name = value.get_ref<const std::string&>();
      if (name == "waiting") {
        document.state = WaitState::Waiting;
      } else if (name == "completed") {
        document.state = WaitState::Completed;
      } else if (name == "builderOwned") {
        document.state = WaitState::BuilderOwned;
      } else {
        return std::nullopt;
      }
      has_state = true;
    } else if (key == "wait") {
      if (value.is_null()) continue;
      document.wait = read_wait(value);
      if (!document.wait) return std::nullopt;
    } else if (key == "digest") {
      if (value.is_null()) continue;
      if (!value.is_string()) return std::nullopt;
      document.digest = value.get<std::string>();
    } else {
      return std::nullopt;
    }
  }
  // The flags are needed because a default Document would look the same whether these members were
  // left out or given.
  if (!has_version || !has_state) return std::nullopt;
  return document;
}

// Hashes the routine's JSON text. A change in how domain::to_json writes a routine therefore
// changes its digest, and waits already stored would then go to the builder instead of completing.
DbResult<std::string> digest(const domain::Routine& routine) {
  try {
    return core::sha256_hex(core::write_json(domain::to_json(routine)));
  } catch (const std::exception& error) {
    return std::unexpected(AppError::serialization(error.what()));
  }
}

// The version column is written as 2 whatever document.schema_version holds, so a caller has to
// pass 2 there for the two to agree.
DbResult<void> write(Connection& writer, const core::Uuid& routine_id, const Document& document) {
  std::string json;
  try {
    json = write_document(document);
  } catch (const std::exception& error) {
    return std::unexpected(AppError::serialization(error.what()));
  }
  Statement upsert = VZ_TRY(writer.prepare(kUpsertWait));
  VZ_TRY(upsert.bind_all(document_key(routine_id), std::int64_t{2}, json, now_unix_ms(writer)));
  return upsert.run();
}

// Looks only at the key, so a document that no longer reads still counts as existing.
DbResult<bool> exists(Connection& connection, const core::Uuid& routine_id) {
  Statement query = VZ_TRY(connection.prepare(kWaitExists));
  VZ_TRY(query.bind(1, document_key(routine_id)));
  return query.single_bool();
}

// Creates the document if there is none and otherwise replaces it, dropping the wait and digest.
// From then on prepare_import refuses the routine.
DbResult<void> mark_builder_owned(Connection& writer, const core::Uuid& routine_id) {
  Statement upsert = VZ_TRY(writer.prepare(kUpsertWait));
  VZ_TRY(upsert.bind_all(document_key(routine_id), std::int64_t{2}, kBuilderOwned, now_unix_ms(writer)));
  return upsert.run();
}

// True means the routine change may go ahead. A BuilderOwned intent marks its routine and then
// reaches the final return, as does an intent that calls for no work here.
DbResult<bool> prepare_write(Connection& writer, const core::Uuid& agent_id, const std::vector<domain::Routine>& stored,
                             const std::vector<domain::Routine>& next, const RoutineWaitIntent& intent) {
  if (const auto* owned = std::get_if<BuilderOwned>(&intent)) VZ_TRY(mark_builder_owned(writer, owned->routine_id));
  if (const auto* import = std::get_if<ImportWaits>(&intent))
    return prepare_import(writer, agent_id, stored, next, *import);
  if (const auto* completion = std::get_if<CompleteWait>(&intent)) {
    return prepare_completion(writer, agent_id, stored, *completion);
  }
  return true;
}

// A wait is tied to the agent's engine, so all the agent's routines go to the builder, including
// those that had no document.
DbResult<void> agent_changed(Connection& writer, const core::Uuid& agent_id) {
  // The ids come straight from the rows, so a damaged routine row never
  // blocks the Agent's engine change.
  std::vector<core::Uuid> routines;
  for (std::string& text : VZ_TRY(stored_routine_id_texts(writer, agent_id))) {
    routines.push_back(VZ_TRY(parse_uuid(std::move(text))));
  }
  for (const core::Uuid& routine : routines) VZ_TRY(mark_builder_owned(writer, routine));
  return {};
}

// Works in two passes. The first goes by the agent's routine rows and also reaches documents whose
// wait is null; the second goes by the agent's id inside the wait and reaches those whose routine
// row is gone. Call it while the routine rows still exist, or the documents with a null wait stay
// behind.
DbResult<void> delete_for_agent(Connection& writer, const core::Uuid& agent_id) {
  for (std::string& text : VZ_TRY(stored_routine_id_texts(writer, agent_id))) {
    // A row id that is no UUID has no document under a well-formed key.
    const std::optional<core::Uuid> routine = core::Uuid::parse(text);
    if (!routine) continue;
    Statement remove = VZ_TRY(writer.prepare(kDeleteWait));
    VZ_TRY(remove.bind(1, document_key(*routine)));
    VZ_TRY(remove.run());
  }
  Statement remove = VZ_TRY(writer.prepare(kDeleteWaitsNamingAgent));
  VZ_TRY(remove.bind_all(kWaitKeyPrefix, wait_key_upper_bound(), agent_id));
  return remove.run();
}

DbResult<void> clear_legacy_routine_wait(const Database& database, const core::Uuid& routine_id) {
  auto writer = VZ_TRY(database.lock());
  return mark_builder_owned(*writer, routine_id);
}

// Being handled means having a document in any state, waiting included. Only keys are read, so
// damaged text does not hide a routine.
DbResult<std::set<core::Uuid>> handled_legacy_routines(const Database& database) {
  auto reader = VZ_TRY(database.read_lock());
  Statement query = VZ_TRY(reader->prepare(kSelectWaitKeys));
  VZ_TRY(query.bind_all(kWaitKeyPrefix, wait_key_upper_bound()));
  std::set<core::Uuid> handled;
  while (VZ_TRY(query.step())) {
    const std::string key = VZ_TRY(query.column_text(0));
    if (key.size() <= kWaitKeyPrefix.size() || !key.starts_with(kWaitKeyPrefix)) continue;
    // A key whose tail is no UUID is passed over instead of failing the whole call.
    if (auto id = core::Uuid::parse(std::string_view(key).substr(kWaitKeyPrefix.size()))) handled.insert(*id);
  }
  return handled;
}

DbResult<std::vector<LegacyRoutineWait>> waiting_legacy_routines(const Database& database) {
  auto reader = VZ_TRY(database.read_lock());
  Statement query = VZ_TRY(reader->prepare(kSelectWaitDocuments));
  VZ_TRY(query.bind_all(kWaitKeyPrefix, wait_key_upper_bound()));
  std::vector<LegacyRoutineWait> waits;
  // The cap is tested before the next step and counts accepted waits, so skipped rows do not use
  // it up.
  while (waits.size() < kMaxWaitingRoutines && VZ_TRY(query.step())) {
    const std::string key = VZ_TRY(query.column_text(0));
    const std::int64_t version = VZ_TRY(query.column_int64(1));
    const std::optional<Document> document = read_document(VZ_TRY(query.column_text(2)));
    // The key has to match the routine named inside, so a document stored under another routine's
    // key is not listed. Rows failing any of these tests are skipped and left in place.
    if (!document || version != 2 || document->schema_version != 2 || document->state != WaitState::Waiting ||
        !document->wait || key != document_key(document->wait->routine_id) || document->wait->agent_id.is_nil() ||
        document->wait->account_id.is_nil()) {
      continue;
    }
    waits.push_back(*document->wait);
  }
  return waits;
}

// Parameters are taken by value because the coroutine can outlive the caller's arguments, and the
// lambda copies the id for the same reason.
boost::asio::awaitable<DbResult<void>> clear_legacy_routine_wait(PersistenceService service, core::Uuid routine_id) {
  auto pending =
      service.run([routine_id](const Database& database) { return clear_legacy_routine_wait(database, routine_id); });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::set<core::Uuid>>> handled_legacy_routines(PersistenceService service) {
  // The Database argument selects the synchronous overload above, not this coroutine again.
  auto pending = service.run([](const Database& database) { return handled_legacy_routines(database); });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::vector<LegacyRoutineWait>>> waiting_legacy_routines(PersistenceService service) {
  auto pending = service.run([](const Database& database) { return waiting_legacy_routines(database); });
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence::legacy_routine_waits
