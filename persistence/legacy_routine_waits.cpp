/*
 * Keeps routine wait documents in step with what happens to routines and their Agents, as rows of
 * the documents table. Replacing a routine book or changing an Agent overwrites documents with one
 * fixed builder-owned text, while deleting an Agent removes them. Both Agent paths start from the
 * routine ids stored for that Agent, so they need the routine rows still in place.
 */
#include "persistence/legacy_routine_waits.hpp"

#include <string>
#include <vector>

#include "libs/core/try.hpp"
#include "persistence/row_helpers.hpp"

namespace vz::persistence::legacy_routine_waits {
namespace {

constexpr std::string_view kWaitKeyPrefix = "legacy-routine-account-wait:";
constexpr std::string_view kBuilderOwned = R"({"schemaVersion":2,"state":"builderOwned","wait":null,"digest":null})";
constexpr std::string_view kSelectAgentRoutineIds =
    "SELECT id FROM agent_routines WHERE agent_id = ?1 COLLATE NOCASE ORDER BY created_at_unix_ms, id";
constexpr std::string_view kUpsertWait =
    "INSERT INTO documents(key,schema_version,document_json,updated_at_unix_ms) VALUES(?1,?2,?3,?4) "
    "ON CONFLICT(key) DO UPDATE SET schema_version=excluded.schema_version,"
    "document_json=excluded.document_json,updated_at_unix_ms=excluded.updated_at_unix_ms";
// Only keys of the wait prefix, and only well-formed JSON is looked into.
constexpr std::string_view kDeleteWaitsNamingAgent =
    "DELETE FROM documents WHERE key >= ?1 AND key < ?2 AND json_valid(document_json) "
    "AND json_extract(document_json, '$.wait.agentId') = ?3";
constexpr std::string_view kDeleteWait = "DELETE FROM documents WHERE key = ?1";

// Reads all ids into memory, so the query is finished before a caller starts to write.
DbResult<std::vector<std::string>> stored_routine_id_texts(Connection& writer, const core::Uuid& agent_id) {
  std::vector<std::string> ids;
  Statement query = VZ_TRY(writer.prepare(kSelectAgentRoutineIds));
  VZ_TRY(query.bind(1, agent_id));
  while (VZ_TRY(query.step())) ids.push_back(VZ_TRY(query.column_text(0)));
  return ids;
}

}  // namespace

std::string document_key(const core::Uuid& routine_id) { return std::string(kWaitKeyPrefix) + routine_id.to_string(); }

// The version is stored twice, in the row's column and inside kBuilderOwned, and the two must
// change together.
DbResult<void> mark_builder_owned(Connection& writer, const core::Uuid& routine_id) {
  Statement upsert = VZ_TRY(writer.prepare(kUpsertWait));
  VZ_TRY(upsert.bind_all(document_key(routine_id), std::int64_t{2}, kBuilderOwned, now_unix_ms(writer)));
  return upsert.run();
}

// Only a BuilderOwned intent writes; NoWaitChange passes straight through to true. The Agent id
// and both routine lists have no influence on the result.
DbResult<bool> prepare_write(Connection& writer, const core::Uuid&, const std::vector<domain::Routine>&,
                             const std::vector<domain::Routine>&, const RoutineWaitIntent& intent) {
  if (const auto* owned = std::get_if<BuilderOwned>(&intent)) VZ_TRY(mark_builder_owned(writer, owned->routine_id));
  return true;
}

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

// The trigger agents_cascade_routines removes the routine rows along with the Agent, so run later
// this would find no ids and leave their documents behind.
DbResult<void> delete_for_agent(Connection& writer, const core::Uuid& agent_id) {
  for (std::string& text : VZ_TRY(stored_routine_id_texts(writer, agent_id))) {
    // A row id that is no UUID has no document under a well-formed key.
    const std::optional<core::Uuid> routine = core::Uuid::parse(text);
    if (!routine) continue;
    Statement remove = VZ_TRY(writer.prepare(kDeleteWait));
    VZ_TRY(remove.bind(1, document_key(*routine)));
    VZ_TRY(remove.run());
  }
  // The added bytes are U+10FFFF in UTF-8. Keys compare bytewise, so a key that goes on with a hex
  // digit sorts below this bound ('3' is 0x33, under 0xF4) and the range takes in the whole
  // prefix.
  const std::string upper = std::string(kWaitKeyPrefix) + "\xF4\x8F\xBF\xBF";
  // Catches waits whose routine row is already gone. A builder-owned document has a null wait,
  // gives NULL here and is reached by the loop above alone.
  Statement remove = VZ_TRY(writer.prepare(kDeleteWaitsNamingAgent));
  VZ_TRY(remove.bind_all(kWaitKeyPrefix, upper, agent_id));
  return remove.run();
}

}  // namespace vz::persistence::legacy_routine_waits
