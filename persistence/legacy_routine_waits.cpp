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

}  // namespace

DbResult<void> agent_changed(Connection& writer, const core::Uuid& agent_id) {
  std::vector<core::Uuid> routines;
  {
    Statement query = VZ_TRY(writer.prepare(kSelectAgentRoutineIds));
    VZ_TRY(query.bind(1, agent_id));
    while (VZ_TRY(query.step())) routines.push_back(VZ_TRY(parse_uuid(VZ_TRY(query.column_text(0)))));
  }
  for (const core::Uuid& routine : routines) {
    Statement upsert = VZ_TRY(writer.prepare(kUpsertWait));
    VZ_TRY(upsert.bind_all(std::string(kWaitKeyPrefix) + routine.to_string(), std::int64_t{2}, kBuilderOwned,
                           now_unix_ms(writer)));
    VZ_TRY(upsert.run());
  }
  return {};
}

}  // namespace vz::persistence::legacy_routine_waits
