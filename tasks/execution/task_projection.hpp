#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "libs/core/uuid.hpp"
#include "libs/tickets/ticket_json.hpp"
#include "tasks/execution/task_execution.hpp"

// What task execution writes onto the board, as pure functions of an attempt
// and the tasks as read: the two subtasks it creates, the board state each
// task moves to, when a state is written at all, the idempotency keys that
// make a repeated projection harmless, and the result comment. The
// coordinator's projection and job steps send exactly these (any thread).
namespace vz::tasks::execution {

// Bounds of the board's own texts, in UTF-8 bytes.
inline constexpr std::size_t kBoardTitleBytes = 512;
inline constexpr std::size_t kBoardDescriptionBytes = 65'536;
inline constexpr std::size_t kBoardNameBytes = 160;

// The "save_issue" arguments that create the attempt's implementation or
// review subtask under its task, delegated to `delegate` (an Agent's name).
// Titles and descriptions are cut to the board's bounds at a character
// boundary, so a long or non-ASCII task can still run.
vz::tickets::Json implementation_subtask(const TaskExecution& attempt, std::string_view delegate);
vz::tickets::Json review_subtask(const TaskExecution& attempt, std::string_view delegate);

// The board state each task of the attempt moves to; a subtask that is not
// written has none.
struct ProjectionTargets {
  std::string_view main;
  std::optional<std::string_view> implementation;
  std::optional<std::string_view> review;

  bool operator==(const ProjectionTargets&) const = default;
};
ProjectionTargets projection_targets(const TaskExecution& attempt);

// Whether the main task, as read, is to be moved to `target`: never an
// archived task, nor a closed one that changed since the attempt began, nor
// a cancelled attempt's task that waits in "Backlog" or "Todo".
bool main_task_needs_write(const TaskExecution& attempt, const vz::tickets::Json& task, std::string_view target);
// Whether a subtask, as read, is to be moved to `target`: never an archived,
// "Canceled" or "Duplicate" one, nor a "Done" one to "Canceled".
bool subtask_needs_write(const vz::tickets::Json& subtask, std::string_view target);

// "run-<attempt>-state-<target>-<revision>", "run-<attempt>-<subtask>-
// <target>-<revision>" and "run-<attempt>-result"; a revision that is no
// non-negative integer counts as 0.
std::string main_state_key(const core::Uuid& attempt, std::string_view target, const vz::tickets::Json& revision);
std::string subtask_state_key(const core::Uuid& attempt, std::string_view subtask, std::string_view target,
                              const vz::tickets::Json& revision);
std::string result_key(const core::Uuid& attempt);

// "Attempt N · state", a blank line and the summary.
std::string result_comment(const TaskExecution& attempt);

// A task's text as an attempt records it: title, a blank line and
// description, each empty when missing or not text.
std::string task_text(const vz::tickets::Json& task);

}  // namespace vz::tasks::execution
