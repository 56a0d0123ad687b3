#include "tasks/execution/task_execution_snapshot.hpp"

namespace vz::tasks::execution {

core::Json to_value(const TaskExecutionSnapshot& snapshot) {
  core::Json runs = core::Json::array();
  for (const TaskExecution& run : snapshot.runs) runs.push_back(to_value(run));
  core::Json value = core::Json::object();
  value["schemaVersion"] = kSnapshotSchemaVersion;
  value["available"] = snapshot.available;
  value["runs"] = std::move(runs);
  value["lastError"] = snapshot.last_error ? core::Json(*snapshot.last_error) : core::Json(nullptr);
  return value;
}

}  // namespace vz::tasks::execution
