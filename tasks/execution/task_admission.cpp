// Admission: a request to run a task becomes a new stored attempt handed to
// its job, or answers the attempt that already exists for it. Each failure
// before the insert changes nothing; the state lock is never held across an
// await, and `generation` tells a sign-out that came between the steps.

#include <algorithm>
#include <limits>
#include <utility>

#include "libs/core/json/json_codec.hpp"
#include "tasks/execution/task_execution_coordinator.hpp"

namespace vz::tasks::execution {

// A title or a description of another type than a text is none, and so is a
// revision that is no integer of 0 or more; members kept as given are judged
// where they are used.
struct AdmittedTask {
  std::string id;
  std::string uuid;
  // Kept as raw JSON, so a title of the wrong type falls back to the display id in build_attempt
  // instead of making the whole issue unreadable.
  std::optional<core::Json> title;
  std::optional<core::Json> description;
  std::optional<core::Json> revision;
  // Only its presence counts: whatever value it holds, execute refuses the task.
  std::optional<core::Json> archived_at;
};

namespace {

namespace codec = core::codec;

constexpr auto kAnyValue = codec::any_json();

// An issue of the board: its display id and its uuid are texts, an archived
// one has a non-null `archivedAt`.
constexpr auto kAdmittedTask = codec::record<AdmittedTask>(
    "AdmittedTask", {.unknown = core::UnknownMembers::Ignore}, codec::field("id", &AdmittedTask::id),
    codec::field("uuid", &AdmittedTask::uuid), codec::field("title", &AdmittedTask::title, kAnyValue).defaulted(),
    codec::field("description", &AdmittedTask::description, kAnyValue).defaulted(),
    codec::field("revision", &AdmittedTask::revision, kAnyValue).defaulted(),
    codec::field("archivedAt", &AdmittedTask::archived_at, kAnyValue));

// The pointer leads into the member itself, so it is valid only while that member lives unchanged.
// Null stands for both an absent member and one that is not a text.
const std::string* text_of(const std::optional<core::Json>& member) {
  return member && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

namespace asio = boost::asio;

constexpr domain::StaticSentence kOtherInstructions = "This request receipt belongs to different task instructions.";
constexpr domain::StaticSentence kChooseUnarchived = "Choose an unarchived task.";
constexpr domain::StaticSentence kAfterSignOut = "Task execution is unavailable after sign-out.";
constexpr domain::StaticSentence kOtherAssignment =
    "This task is already running with another assignment. Stop it before reassigning.";
constexpr domain::StaticSentence kFourActive =
    "Four tasks are already active. Wait for one to finish before starting another.";
constexpr domain::StaticSentence kReceiptNotSaved = "The run receipt could not be saved.";
constexpr domain::StaticSentence kInterruptedBySignOut = "Task execution was interrupted by sign-out.";
// Kept with the interrupted attempt by finish, while the caller of execute gets the sentence
// above.
constexpr std::string_view kEndedBeforeStart = "Account access ended before the agent started.";

// Independent of the locale: 'Q' becomes 'q', and bytes outside A to Z stay as they are.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The display id matches in any ASCII case, so "ab-7" names "AB-7"; the uuid must match exactly.
bool names_task(const TaskExecution& run, std::string_view task) {
  return equals_ignoring_ascii_case(run.task_id, task) || run.task_uuid == task;
}

// What place decided: either the attempt to answer with, in which case the number stays 0 and is
// not read, or the number for a new attempt, which is at least 1.
struct CoordinatorInner::Admitted {
  // The attempt that already runs the task with this assignment.
  std::optional<TaskExecution> running = std::nullopt;
  std::uint32_t number = 0;
};

// Makes a repeated request harmless: a receipt already held answers its attempt in whatever state
// that is, and an unknown receipt gives none, so admission goes on. The same receipt with another
// task or assignment is an error. The caller holds the state lock.
RuntimeResult<std::optional<TaskExecution>> CoordinatorInner::replay(const CoordinatorState& state,
                                                                     const AdmissionRequest& request) const {
  auto held = std::ranges::find(state.executions, request.receipt, &TaskExecution::receipt);
  if (held == state.executions.end()) return std::nullopt;
  // build_attempt gives a follow-up the previous attempt's value, not the request's. If the
  // previous attempt has true and the request says false, true was stored, so true must be
  // compared or an honest repeat would be refused.
  const bool new_project = request.previous ? request.previous->new_project : request.new_project;
  if (names_task(*held, request.task) && held->source_workspace == request.source_workspace &&
      held->agent_id == request.agent && held->reviewer_id == request.reviewer && held->new_project == new_project) {
    return *held;
  }
  return std::unexpected(TaskExecutionError(kOtherInstructions));
}

// Decides under the state lock whether a new attempt may be made. The task's own active attempt is
// looked for before the limit is checked, so asking again for a running task is answered even when
// no further attempt would be admitted.
RuntimeResult<CoordinatorInner::Admitted> CoordinatorInner::place(const CoordinatorState& state,
                                                                  const AdmissionRequest& request,
                                                                  const AdmittedTask& task) const {
  const std::string& uuid = task.uuid;
  const auto& runs = state.executions;
  // Compared by the uuid read from the issue, since the request may have named the task by its
  // display id. The search runs from the back, so the last active match in the list decides.
  auto same_task = std::find_if(runs.rbegin(), runs.rend(), [&](const TaskExecution& run) {
    return is_active(run.state) && run.task_uuid == uuid;
  });
  if (same_task != runs.rend()) {
    if (same_task->source_workspace == request.source_workspace && same_task->agent_id == request.agent &&
        same_task->reviewer_id == request.reviewer && same_task->new_project == request.new_project) {
      return Admitted{.running = *same_task};
    }
    return std::unexpected(TaskExecutionError(kOtherAssignment));
  }
  const auto active = std::ranges::count_if(runs, [](const TaskExecution& run) { return is_active(run.state); });
  if (static_cast<std::size_t>(active) >= kActiveRunLimit) return std::unexpected(TaskExecutionError(kFourActive));
  // Finished attempts count too: with two stored for this task the new one is number 3. The sum is
  // made in 64 bits and then capped, so the narrowing below cannot wrap.
  const auto earlier = static_cast<std::uint64_t>(std::ranges::count(runs, uuid, &TaskExecution::task_uuid));
  const std::uint64_t number = std::min<std::uint64_t>(earlier + 1, std::numeric_limits<std::uint32_t>::max());
  return Admitted{.number = static_cast<std::uint32_t>(number)};
}

TaskExecution CoordinatorInner::build_attempt(const AdmissionRequest& request, const AdmittedTask& task,
                                              std::uint32_t number) const {
  const std::string& display = task.id;
  const std::string* title_text = text_of(task.title);
  const std::string title = title_text != nullptr ? *title_text : display;
  // The agent's request is the title, an empty line and the description. Without a description
  // that is a text, it ends after the empty line.
  std::string text = title + "\n\n";
  if (const std::string* description = text_of(task.description)) text += *description;
  const core::Uuid id = core::Uuid::v4();
  TaskExecution attempt = TaskExecution::create({.id = id,
                                                 .task_id = display,
                                                 .task_uuid = task.uuid,
                                                 .title = title,
                                                 .request = std::move(text),
                                                 .source_workspace = request.source_workspace,
                                                 .agent_id = request.agent,
                                                 .reviewer_id = request.reviewer,
                                                 .receipt = request.receipt,
                                                 .attempt = number},
                                                *clock_);
  attempt.new_project = request.new_project;
  // A fresh attempt owns its workspace itself; a follow-up replaces this below.
  attempt.workspace_owner_id = id;
  const std::optional<core::Json>& revision = task.revision;
  // An unsigned value of 2^63 or more would read as negative through int64_t, so the sign only
  // counts for numbers not stored as unsigned. Thus -1 leaves the revision unset, while 0 and 2^63
  // are both taken.
  if (revision && revision->is_number_integer() &&
      !(revision->get<std::int64_t>() < 0 && !revision->is_number_unsigned())) {
    attempt.initial_task_revision = revision->get<std::uint64_t>();
  }
  if (const auto& previous = request.previous) {
    // The new attempt works in the same folder and branch and at the same
    // stage; it gets its own subtasks, thread and run.
    attempt.new_project = previous->new_project;
    // The owner is carried along a chain: when B follows A and C follows B, C gets A's id from B.
    // An earlier attempt with no owner recorded stands as the owner itself.
    attempt.workspace_owner_id =
        previous->workspace_owner_id.has_value() ? *previous->workspace_owner_id : previous->id;
    attempt.repository_root = previous->repository_root;
    attempt.base_commit = previous->base_commit;
    attempt.workspace = previous->workspace;
    attempt.branch = previous->branch;
    attempt.reviewing = previous->reviewing;
    attempt.implementation_reply = previous->implementation_reply;
  }
  return attempt;
}

// Takes the state lock twice, with the slow checks between: first to answer a repeated receipt,
// then to place the task against the state as it is by that time. A repeat is answered before
// validation and the issue read, so it does not depend on either still succeeding.
asio::awaitable<RuntimeResult<TaskExecution>> CoordinatorInner::execute(AdmissionRequest request) {
  auto readying = ready();
  if (auto loaded = co_await std::move(readying); !loaded) co_return std::unexpected(loaded.error());
  std::uint64_t generation = 0;
  {
    auto state = co_await lock_state();
    // Remembered so that the later steps can tell whether a sign-out came while this one was
    // waiting without the lock.
    generation = state->generation;
    auto replayed = replay(*state, request);
    if (!replayed) co_return std::unexpected(replayed.error());
    if (*replayed) co_return std::move(**replayed);
  }
  auto validating = runtime_->validate(request.source_workspace, request.agent, request.reviewer);
  if (auto valid = co_await std::move(validating); !valid) co_return std::unexpected(valid.error());
  auto reading = call("get_issue", tickets::Json{{"id", request.task}});
  auto answer = co_await std::move(reading);
  if (!answer) co_return std::unexpected(answer.error().error());
  auto task = kAdmittedTask.read(*answer);
  // An answer that cannot be read as an issue is refused with the same sentence as an archived
  // task.
  if (!task || task->archived_at) co_return std::unexpected(TaskExecutionError(kChooseUnarchived));
  std::uint32_t number = 0;
  {
    auto state = co_await lock_state();
    // Validation and the issue read ran without the lock, so the module may have closed or the
    // account signed out since the first look.
    if (state->closed || state->generation != generation) co_return std::unexpected(TaskExecutionError(kAfterSignOut));
    auto placed = place(*state, request, *task);
    if (!placed) co_return std::unexpected(placed.error());
    if (placed->running) co_return std::move(*placed->running);
    number = placed->number;
  }
  auto storing = store_admitted(build_attempt(request, *task, number), generation);
  co_return co_await std::move(storing);
}

// Stores the new attempt and launches it unless a sign-out came meanwhile.
asio::awaitable<RuntimeResult<TaskExecution>> CoordinatorInner::store_admitted(TaskExecution attempt,
                                                                               std::uint64_t generation) {
  // Copied before the attempt is moved into the insert; it is the key that finds the attempt again
  // in the merged state.
  const std::string receipt = attempt.receipt;
  auto inserting = repository_.insert(std::move(attempt));
  auto stored = co_await std::move(inserting);
  if (!stored) co_return std::unexpected(StoreFailure::of(stored.error()).error());
  core::Uuid id;
  {
    auto state = co_await lock_state();
    state->merge(std::move(*stored));
    const auto held = std::ranges::find(state->executions, receipt, &TaskExecution::receipt);
    if (held == state->executions.end()) co_return std::unexpected(TaskExecutionError(kReceiptNotSaved));
    id = held->id;
    // The check and the launch happen under one lock, so no sign-out can slip between them.
    // Otherwise the block is left first, which frees the lock before finish is awaited.
    if (!state->closed && state->generation == generation) {
      // Launched only when nothing has begun for it: a job already registered or a thread already
      // recorded means that the attempt is under way, and a second launch would run it twice.
      if (is_active(held->state) && !state->jobs.contains(id) && !held->thread_id) launch(*state, id);
      co_return *held;
    }
  }
  // The attempt is already stored as active at this point, so it has to be ended as interrupted;
  // returning the error alone would leave it looking like a run in progress that has no job.
  auto finishing = finish(id, TaskRunState::Interrupted, std::string(kEndedBeforeStart));
  co_await std::move(finishing);
  co_return std::unexpected(TaskExecutionError(kInterruptedBySignOut));
}

}  // namespace vz::tasks::execution
