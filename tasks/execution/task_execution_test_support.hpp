#pragma once

// Records for the tests of task execution.

#include <cstdint>
#include <ostream>
#include <string>

#include "libs/core/uuid.hpp"
#include "libs/tickets/ticket_error.hpp"
#include "tasks/execution/task_execution.hpp"

namespace vz::tickets {
inline void PrintTo(Error error, std::ostream* out) { *out << code(error); }
}  // namespace vz::tickets

namespace vz::tasks::execution {

inline void PrintTo(TaskRunState state, std::ostream* out) { *out << wire_name(state); }

namespace testing {

inline constexpr std::string_view kCreatedAt = "2024-05-01T09:30:00.000Z";
inline const core::Uuid kAgent = *core::Uuid::parse("6f1c2a9e-3b4d-4e5f-8a6b-7c8d9e0f1a2b");
inline constexpr std::string_view kSourceWorkspace = "0b0e7f3c-5d1e-4f9a-8a77-0d8a1f0c2b11";

// An attempt of task `number` in `state`, with its own id and receipt.
inline TaskExecution attempt_of(std::uint64_t number, TaskRunState state = TaskRunState::Preparing) {
  TaskExecution run;
  run.id = core::Uuid::v4();
  run.task_id = "ZTH-" + std::to_string(number);
  run.task_uuid = core::Uuid::v4().to_string();
  run.title = "Task " + std::to_string(number);
  run.request = run.title + "\n\nDo the work.";
  run.source_workspace = std::string(kSourceWorkspace);
  run.agent_id = kAgent;
  run.receipt = "receipt-" + run.id.to_string();
  run.attempt = 1;
  run.state = state;
  run.created_at = kCreatedAt;
  run.updated_at = kCreatedAt;
  return run;
}

}  // namespace testing
}  // namespace vz::tasks::execution
