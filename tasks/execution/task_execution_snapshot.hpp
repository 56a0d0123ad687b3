#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "tasks/execution/task_execution.hpp"

namespace vz::tasks::execution {

inline constexpr std::uint32_t kSnapshotSchemaVersion = 1;

// What the front end sees of task execution: whether it can run attempts,
// every attempt in the coordinator's order, and the last failure shown.
struct TaskExecutionSnapshot {
  std::uint32_t schema_version = kSnapshotSchemaVersion;
  bool available = false;
  std::vector<TaskExecution> runs;
  std::optional<std::string> last_error;

  bool operator==(const TaskExecutionSnapshot&) const = default;
};

// {"schemaVersion", "available", "runs", "lastError"}. The description
// writes each run in its stored text form, as the commands answer it; it
// reads the runs in either form, so the front end's one check takes the
// answers and the events alike.
VZ_DESCRIBED(TaskExecutionSnapshot);

// The same object with each run in its value form (members in byte order
// of their names), as events carry it.
core::Json to_value(const TaskExecutionSnapshot& snapshot);

}  // namespace vz::tasks::execution
