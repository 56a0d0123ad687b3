#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "libs/process/process_tree.hpp"

namespace vz::core {
class Clock;
}

// One attempt to have a standing Agent carry out one task of the board, and
// the small pure operations on such records. The coordinator keeps the list
// of attempts in memory, the executions repository stores it in
// `executions.json`, the front end receives it in events and answers. All
// functions here are pure (the clock aside) and may be called from any
// thread; records are plain values.
namespace vz::tasks::execution {

// Run states in their stored order. Preparing to CancelRequested are
// active, Succeeded to Interrupted finished: code compares against that
// boundary, so the order is part of the model.
enum class TaskRunState : std::uint8_t {
  Preparing,
  Queued,  // nothing sets it yet; read, shown and counted as active
  Running,
  Validating,
  WaitingForInput,
  CancelRequested,
  Succeeded,
  NeedsReview,
  Failed,
  Cancelled,
  Interrupted,
};

inline constexpr std::size_t kTaskRunStateCount = 11;

// "preparing", "waitingForInput", ...
std::string_view wire_name(TaskRunState state);
// Exactly one of the eleven wire names, case-sensitive.
std::optional<TaskRunState> task_run_state_from_wire(std::string_view name);

constexpr bool is_active(TaskRunState state) { return state <= TaskRunState::CancelRequested; }
constexpr bool is_finished(TaskRunState state) { return !is_active(state); }

// The subsystem's failure: one complete sentence addressed to the user and
// nothing else. Sentences are fixed texts, never built from outside input.
class TaskExecutionError {
 public:
  explicit TaskExecutionError(domain::StaticSentence message) : message_(message.text()), text_(message.text()) {}

  const std::string& message() const { return message_; }
  // The same sentence, in its static storage.
  std::string_view text() const { return text_; }
  bool operator==(const TaskExecutionError& other) const { return message_ == other.message_; }

 private:
  std::string message_;
  std::string_view text_;
};

// What a new attempt is created from: the first ten members of the record.
struct TaskExecutionStart {
  core::Uuid id;
  std::string task_id;
  std::string task_uuid;
  std::string title;
  std::string request;
  std::string source_workspace;
  core::Uuid agent_id;
  std::optional<core::Uuid> reviewer_id;
  std::string receipt;
  std::uint32_t attempt = 0;
};

// One attempt. Members in the order of the stored text form.
struct TaskExecution {
  core::Uuid id;
  std::string task_id;
  std::string task_uuid;
  std::string title;
  std::string request;
  std::string source_workspace;
  core::Uuid agent_id;
  std::optional<core::Uuid> reviewer_id;  // none: the implementing Agent reviews
  std::string receipt;
  std::uint32_t attempt = 0;
  std::uint64_t revision = 0;
  bool new_project = false;
  std::optional<std::string> repository_root;  // a workspace id, never a path
  std::optional<std::string> base_commit;
  std::optional<core::Uuid> workspace_owner_id;
  std::uint64_t initial_task_revision = 0;
  TaskRunState state = TaskRunState::Preparing;
  std::optional<std::string> workspace;  // a workspace id, never a path
  std::optional<std::string> branch;
  std::optional<core::Uuid> thread_id;
  std::optional<core::Uuid> engine_run_id;
  std::optional<std::string> implementation_task_id;
  std::optional<std::string> implementation_task_uuid;
  std::optional<std::string> review_task_id;
  std::optional<std::string> review_task_uuid;
  bool reviewing = false;
  std::string implementation_reply;
  std::string summary;
  bool projection_pending = false;
  bool announced = false;
  std::vector<std::string> stop_receipts;  // oldest first
  std::string created_at;
  std::string updated_at;
  // The session of the engine program of the current stage while it may
  // run, so that the next start of the program ends what is left of it.
  // Stored only: neither events nor answers carry it.
  std::optional<pty::RecordedSession> engine_session;

  // A new record in state "preparing" at revision 0, both times the clock's
  // present moment (read once).
  static TaskExecution create(TaskExecutionStart start, const core::Clock& clock);

  bool operator==(const TaskExecution&) const = default;
};

// The stored text form: compact JSON, the 33 members in the record's order,
// absent values as null, then `engineSession` ({leader, started, bootId})
// when there is one. The description writes the same 33 members in the
// same order and reads them as `read_task_execution` does, without its
// time stamp defaults and the engine's session.
VZ_DESCRIBED(TaskExecution);
std::string to_text(const TaskExecution& run);
// The same members as a JSON value whose members stand in byte order of
// their names (`agentId` first), as events carry it.
core::Json to_value(const TaskExecution& run);

// Reads a stored record. Members in any order; unknown ones are skipped;
// `engineSession` absent or null reads as none (records written before it);
// the nine identifying members are required; the others take their
// defaults, a missing `createdAt` or `updatedAt` the time stamp `now`.
// Repeated members are refused by the JSON parser before this runs.
std::expected<TaskExecution, core::JsonError> read_task_execution(const core::Json& value, const std::string& path,
                                                                  std::string_view now);

// The records of `existing`, each replaced in place by an incoming record of
// the same id unless that one has a lower revision, then the incoming
// records of new ids appended in their order. Nothing is removed.
// `existing` holds each id once, as every list merged here does.
std::vector<TaskExecution> merge_runs(const std::vector<TaskExecution>& existing,
                                      const std::vector<TaskExecution>& incoming);
// The same over lists the caller gives up: the runs are moved, not copied,
// which is most of what merging thousands of stored attempts costs.
std::vector<TaskExecution> merge_runs(std::vector<TaskExecution>&& existing, std::vector<TaskExecution>&& incoming);
// Into a list the caller gives up, from one it keeps: only the incoming
// records that change something are copied.
std::vector<TaskExecution> merge_runs(std::vector<TaskExecution>&& existing,
                                      const std::vector<TaskExecution>& incoming);

// The last `limit` characters (Unicode scalar values) of `text`; never cuts
// inside a character.
std::string tail_characters(std::string_view text, std::size_t limit);

}  // namespace vz::tasks::execution
