#include "tasks/execution/task_execution_snapshot.hpp"

#include "libs/core/json/json_codec.hpp"

namespace vz::tasks::execution {
namespace {

namespace codec = core::codec;
using Snapshot = TaskExecutionSnapshot;

constexpr auto kRun = codec::custom<TaskExecution>(
    [](const core::Json& value, const std::string& path) {
      return describe(std::type_identity<TaskExecution>{}).read(value, path);
    },
    [](const TaskExecution& run) { return describe(std::type_identity<TaskExecution>{}).write(run); });

// A snapshot of another schema is refused rather than misread.
constexpr auto kSnapshot = codec::record<Snapshot>(
    "TaskExecutionSnapshot",
    codec::field("schemaVersion", &Snapshot::schema_version,
                 codec::integer(kSnapshotSchemaVersion, kSnapshotSchemaVersion)),
    codec::field("available", &Snapshot::available), codec::field("runs", &Snapshot::runs, codec::array_of(kRun)),
    codec::field("lastError", &Snapshot::last_error));

}  // namespace

VZ_DESCRIBE(kSnapshot)

core::Json to_value(const TaskExecutionSnapshot& snapshot) {
  core::Json runs = core::Json::array();
  for (const TaskExecution& run : snapshot.runs) runs.push_back(to_value(run));
  core::Json value = core::Json::object();
  value["schemaVersion"] = snapshot.schema_version;
  value["available"] = snapshot.available;
  value["runs"] = std::move(runs);
  value["lastError"] = snapshot.last_error ? core::Json(*snapshot.last_error) : core::Json(nullptr);
  return value;
}

}  // namespace vz::tasks::execution
