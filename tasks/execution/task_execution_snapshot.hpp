#pragma once

#include <optional>
#include <string>
#include <vector>

#include "libs/core/json.hpp"
#include "tasks/execution/task_execution.hpp"

namespace vz::tasks::execution {

inline constexpr int kSnapshotSchemaVersion = 1;

// What the front end sees of task execution: whether it can run attempts,
// every attempt in the coordinator's order, and the last failure shown.
struct TaskExecutionSnapshot {
  bool available = false;
  std::vector<TaskExecution> runs;
  std::optional<std::string> last_error;

  bool operator==(const TaskExecutionSnapshot&) const = default;
};

// {"schemaVersion", "available", "runs", "lastError"}, each run in its
// value form (members in byte order of their names), as events carry it.
core::Json to_value(const TaskExecutionSnapshot& snapshot);

}  // namespace vz::tasks::execution
