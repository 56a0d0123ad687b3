/*
 * Turns the front end's task requests into calls on the coordinator and the runtime. The
 * descriptions at the top read the JSON. Each command then refuses a foreign window, checks what
 * its request carries and only then makes its call, so a refused request reaches neither of them.
 * The first failing check decides the answer. Commands are coroutines that take their state and
 * request by value, which keeps both alive while a call is suspended.
 */
#include "tasks/commands/task_execution_commands.hpp"

#include <array>
#include <utility>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::tasks::commands {
namespace {

namespace asio = boost::asio;
namespace codec = core::codec;
using execution::AdmissionRequest;
using execution::TaskExecution;

// Rows must stand in the order of the enum, because wire_name indexes by the enum's value: Retry
// is 2 and finds "retry". kControl reads the action through the same table, so a word without a
// row, such as "pause", is refused.
constexpr std::array<std::pair<TaskControlAction, std::string_view>, 3> kActions = {{
    {TaskControlAction::Stop, "stop"},
    {TaskControlAction::Resume, "resume"},
    {TaskControlAction::Retry, "retry"},
}};

constexpr auto kSelection = codec::record<TaskSelectionRequest>(
    "TaskSelectionRequest", codec::field("workspaceId", &TaskSelectionRequest::workspace_id),
    codec::field("agentId", &TaskSelectionRequest::agent_id),
    codec::field("reviewerId", &TaskSelectionRequest::reviewer_id));
// newProject may be left out and then stays false; an omitted reviewerId reads as no reviewer.
constexpr auto kExecute = codec::record<TaskExecuteRequest>(
    "TaskExecuteRequest", codec::field("taskId", &TaskExecuteRequest::task_id),
    codec::field("workspaceId", &TaskExecuteRequest::workspace_id),
    codec::field("agentId", &TaskExecuteRequest::agent_id),
    codec::field("reviewerId", &TaskExecuteRequest::reviewer_id), codec::field("receipt", &TaskExecuteRequest::receipt),
    codec::field("newProject", &TaskExecuteRequest::new_project).defaulted());
constexpr auto kControl =
    codec::record<TaskControlRequest>("TaskControlRequest", codec::field("taskId", &TaskControlRequest::task_id),
                                      codec::field("action", &TaskControlRequest::action, codec::enumeration(kActions)),
                                      codec::field("receipt", &TaskControlRequest::receipt));

// Counted in bytes of UTF-8 after trimming, so 128 two-byte letters already fill it.
constexpr std::size_t kIdentifierBytes = 256;
// Counted in characters, unlike the limit above, so a cut does not split a multi-byte character.
constexpr std::size_t kMessageCharacters = 500;

constexpr TaskCommandError kAccessDenied{"access_denied", "Task execution is available only in the main app window."};
constexpr TaskCommandError kChooseAgent{"invalid_request",
                                        "Choose a saved agent by name. Use list_agents to see available teammates."};
constexpr domain::StaticSentence kChooseWorkspace = "Choose a workspace for this task first.";
constexpr domain::StaticSentence kChooseTask = "Choose a task by its ID.";
constexpr domain::StaticSentence kRequestReceipt = "The request receipt is invalid.";
constexpr domain::StaticSentence kControlReceipt = "The control receipt is invalid.";

// Covers U+0000 to U+001F and U+007F to U+009F. It needs decoded scalars: in UTF-8 the bytes 0x80
// to 0x9F also occur inside ordinary letters, as in the bytes C3 80 of "À", which a test byte by
// byte would refuse.
bool is_control(char32_t scalar) { return scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F); }

// An absent reviewer passes, while one that is present but nil is refused like a nil agent, with
// the same sentence. Whether the ids belong to saved agents is not checked here.
std::optional<TaskCommandError> check_agents(const core::Uuid& agent, const std::optional<core::Uuid>& reviewer) {
  if (agent.is_nil() || (reviewer && reviewer->is_nil())) return kChooseAgent;
  return std::nullopt;
}

std::expected<TaskExecution, TaskCommandError> attempt_answer(execution::RuntimeResult<TaskExecution> attempt) {
  if (!attempt) return std::unexpected(execution_failed(attempt.error()));
  return std::move(*attempt);
}

}  // namespace

// The index is not range checked, so the action must be one of the three enumerators.
std::string_view wire_name(TaskControlAction action) { return kActions[static_cast<std::size_t>(action)].second; }

VZ_DESCRIBE(kSelection)

VZ_DESCRIBE(kExecute)

VZ_DESCRIBE(kControl)

std::expected<std::string, TaskCommandError> require_identifier(std::string_view value,
                                                                domain::StaticSentence message) {
  // Trimming comes before both checks: 256 letters between spaces still fit, and a line break at
  // either end is dropped instead of counting as a control character.
  const std::string_view trimmed = core::trim_white_space(value);
  bool refused = trimmed.empty() || trimmed.size() > kIdentifierBytes;
  // The earlier verdict is kept in the expression, so a clean later character cannot undo a
  // refusal.
  core::for_each_scalar(trimmed, [&](char32_t scalar) { refused = refused || is_control(scalar); });
  if (refused) return std::unexpected(TaskCommandError{"invalid_request", message.text()});
  // Copied because the trimmed view points into the caller's string.
  return std::string(trimmed);
}

TaskCommandError execution_failed(const execution::TaskExecutionError& error) {
  return {"execution_failed", core::clip_scalars(error.text(), kMessageCharacters)};
}

SnapshotAnswer task_execution_snapshot(domain::CommandCaller caller, std::shared_ptr<TaskExecutionState> state) {
  if (!caller.main_window()) co_return std::unexpected(kAccessDenied);
  // A failed load shows in the snapshot's last error.
  auto readying = state->coordinator().ready();
  // Has to finish before the snapshot is asked for, or the answer could describe the state before
  // loading.
  co_await std::move(readying);
  auto reading = state->coordinator().snapshot();
  co_return co_await std::move(reading);
}

SnapshotAnswer task_execution_refresh(domain::CommandCaller caller, std::shared_ptr<TaskExecutionState> state) {
  if (!caller.main_window()) co_return std::unexpected(kAccessDenied);
  auto refreshing = state->coordinator().refresh();
  co_return co_await std::move(refreshing);
}

// Works on the coordinator's state directly and does not wait for loading, so the answer may still
// say that execution is unavailable.
SnapshotAnswer task_execution_clear_error(domain::CommandCaller caller, std::shared_ptr<TaskExecutionState> state) {
  if (!caller.main_window()) co_return std::unexpected(kAccessDenied);
  execution::TaskExecutionSnapshot snapshot;
  {
    // Resetting the error and taking the snapshot happen under one lock, so no other holder can
    // change the state between them. The block ends the lock before the answer is returned; the
    // snapshot is declared outside it to outlive the lock.
    auto locked = co_await state->coordinator().lock_state();
    locked->last_error.reset();
    snapshot = locked->snapshot();
  }
  co_return snapshot;
}

ValidationAnswer task_validate_selection(domain::CommandCaller caller, std::shared_ptr<TaskExecutionState> state,
                                         TaskSelectionRequest request) {
  if (!caller.main_window()) co_return std::unexpected(kAccessDenied);
  auto workspace = require_identifier(request.workspace_id, kChooseWorkspace);
  if (!workspace) co_return std::unexpected(workspace.error());
  if (auto refused = check_agents(request.agent_id, request.reviewer_id)) co_return std::unexpected(*refused);
  // Asks the runtime directly, without the coordinator. Only the failure is passed on; success has
  // a fixed answer.
  auto validating = state->runtime().validate(std::move(*workspace), request.agent_id, request.reviewer_id);
  if (auto valid = co_await std::move(validating); !valid) co_return std::unexpected(execution_failed(valid.error()));
  co_return core::Json{{"ok", true}};
}

AttemptAnswer task_execute(domain::CommandCaller caller, std::shared_ptr<TaskExecutionState> state,
                           TaskExecuteRequest request) {
  if (!caller.main_window()) co_return std::unexpected(kAccessDenied);
  auto task = require_identifier(request.task_id, kChooseTask);
  if (!task) co_return std::unexpected(task.error());
  auto workspace = require_identifier(request.workspace_id, kChooseWorkspace);
  if (!workspace) co_return std::unexpected(workspace.error());
  auto receipt = require_identifier(request.receipt, kRequestReceipt);
  if (!receipt) co_return std::unexpected(receipt.error());
  if (auto refused = check_agents(request.agent_id, request.reviewer_id)) co_return std::unexpected(*refused);
  // Passes on the trimmed strings, not those of the request, so " start-1" and "start-1" are the
  // same receipt to the coordinator.
  auto admitting = state->coordinator().execute(AdmissionRequest{.task = std::move(*task),
                                                                 .source_workspace = std::move(*workspace),
                                                                 .agent = request.agent_id,
                                                                 .reviewer = request.reviewer_id,
                                                                 .receipt = std::move(*receipt),
                                                                 .new_project = request.new_project});
  co_return attempt_answer(co_await std::move(admitting));
}

// Needs no agent or workspace, since the task's id and the action are enough. The receipt has its
// own sentence here, which tells a bad control receipt from a bad start receipt.
AttemptAnswer task_control(domain::CommandCaller caller, std::shared_ptr<TaskExecutionState> state,
                           TaskControlRequest request) {
  if (!caller.main_window()) co_return std::unexpected(kAccessDenied);
  auto task = require_identifier(request.task_id, kChooseTask);
  if (!task) co_return std::unexpected(task.error());
  auto receipt = require_identifier(request.receipt, kControlReceipt);
  if (!receipt) co_return std::unexpected(receipt.error());
  // The coordinator takes the action as its word, the same one the front end sent.
  auto controlling =
      state->coordinator().control(std::move(*task), std::string(wire_name(request.action)), std::move(*receipt));
  co_return attempt_answer(co_await std::move(controlling));
}

}  // namespace vz::tasks::commands
