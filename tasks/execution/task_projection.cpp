/*
 * Carries an attempt over to the board: it creates and links the two subtasks during setup, and
 * later moves the main task and the subtasks to the states that fit the attempt and posts its
 * result. project() puts an attempt into the shared pending map, and a single loop takes entries
 * out, reads the stored record again and applies it. The free functions decide targets and keys
 * without any calls; the coordinator methods do the reading and writing. Board writes carry a key
 * derived from the attempt, so a repeated step sends the same key. A projection that fails is
 * reported and does not change the execution result.
 */
#include "tasks/execution/task_projection.hpp"

#include <algorithm>
#include <utility>

#include "libs/core/log.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/tickets/workspace.hpp"
#include "tasks/execution/task_execution_coordinator.hpp"

namespace vz::tasks::execution {
namespace {

namespace asio = boost::asio;
using tickets::Json;
using tickets::TicketStatus;

constexpr std::string_view kReviewBrief = "Independently verify the acceptance criteria.\n";
constexpr std::string_view kProjectionFailed =
    "Task progress could not be copied to the task library. The execution result is retained; refresh to retry.";
// Goes in front of the existing summary when a success is turned into NeedsReview.
constexpr std::string_view kChangedBeforeSaved =
    "Task instructions changed before completion was saved. Review the new scope.\n";

std::string_view board(TicketStatus status) { return tickets::status_name(status); }

// Cuts by bytes but keeps characters whole: 400 three-byte characters with a bound of 512 become
// 170 of them, 510 bytes.
std::string clipped(std::string_view text, std::size_t max_bytes) {
  return std::string(core::clip_bytes_utf8(text, max_bytes));
}

// Builds the save_issue arguments shared by both subtasks. Every text is cut to the board's bound
// here, so callers may pass any length.
Json subtask(const TaskExecution& attempt, std::string_view title_tail, std::string description,
             std::string_view delegate, std::string_view key_tail) {
  Json arguments = Json::object();
  // The tail is added before the cut, so a title that fills the bound by itself loses it.
  arguments["title"] = clipped(attempt.title + std::string(title_tail), kBoardTitleBytes);
  arguments["description"] = clipped(description, kBoardDescriptionBytes);
  arguments["parentId"] = attempt.task_uuid;
  arguments["delegate"] = clipped(delegate, kBoardNameBytes);
  // The attempt's id makes the key differ between attempts of one task, and the tail between the
  // two subtasks of one attempt.
  arguments["idempotencyKey"] = "run-" + attempt.id.to_string() + std::string(key_tail);
  return arguments;
}

// A revision that does not read as a non-negative number becomes "0", so a key can still be
// formed.
std::string revision_text(const Json& revision) { return std::to_string(tickets::non_negative(revision).value_or(0)); }

bool archived(const Json& task) { return !tickets::member(task, "archivedAt").is_null(); }

// Returns a view, so the task must outlive the result.
std::string_view state_of(const Json& task) { return tickets::text_of(tickets::member(task, "state")); }

// The main task is not moved out of these states, apart from the one exception in
// main_task_needs_write().
bool is_closed(std::string_view state) {
  return state == board(TicketStatus::Done) || state == board(TicketStatus::Canceled) ||
         state == board(TicketStatus::Duplicate);
}

// Sends along the revision the caller read, so the change is tied to the task as it was when the
// decision was made.
Json state_change(Json id, Json revision, std::string_view target, std::string key) {
  Json arguments = Json::object();
  arguments["id"] = std::move(id);
  arguments["expectedRevision"] = std::move(revision);
  arguments["state"] = std::string(target);
  arguments["idempotencyKey"] = std::move(key);
  return arguments;
}

}  // namespace

Json implementation_subtask(const TaskExecution& attempt, std::string_view delegate) {
  return subtask(attempt, " · Implementation", attempt.request, delegate, "-implementation");
}

// The brief comes first, so that cutting a long request cannot remove it.
Json review_subtask(const TaskExecution& attempt, std::string_view delegate) {
  return subtask(attempt, " · Review", std::string(kReviewBrief) + attempt.request, delegate, "-review");
}

ProjectionTargets projection_targets(const TaskExecution& attempt) {
  const bool reviewing = attempt.reviewing;
  const bool cancelled = attempt.state == TaskRunState::Cancelled;
  ProjectionTargets targets;
  std::string_view implementation;
  std::string_view review;
  if (is_active(attempt.state)) {
    targets.main = board(reviewing ? TicketStatus::InReview : TicketStatus::InProgress);
    implementation = board(reviewing ? TicketStatus::Done : TicketStatus::InProgress);
    // Also set before the review stage has begun; the condition at the end then drops it.
    review = board(TicketStatus::InProgress);
  } else if (attempt.state == TaskRunState::Succeeded) {
    targets.main = implementation = review = board(TicketStatus::Done);
  } else if (cancelled) {
    targets.main = board(TicketStatus::Todo);
    implementation = board(reviewing ? TicketStatus::Done : TicketStatus::Canceled);
    review = board(TicketStatus::Canceled);
  } else {
    // Attempts that ended in another way, such as Failed, leave the main task in In Review.
    targets.main = board(TicketStatus::InReview);
    implementation = board(reviewing ? TicketStatus::Done : TicketStatus::InReview);
    review = board(TicketStatus::InReview);
  }
  // A target is given only when the uuid is known; try_apply_projection() relies on this when it
  // dereferences the uuid.
  if (attempt.implementation_task_uuid) targets.implementation = implementation;
  // Before the review stage the review subtask is left where it is, even when the attempt fails.
  // Only a cancellation closes it early.
  if (attempt.review_task_uuid && (reviewing || cancelled)) targets.review = review;
  return targets;
}

// Decides whether the main task may be moved, so that a projection does not override what was done
// on the board meanwhile.
bool main_task_needs_write(const TaskExecution& attempt, const Json& task, std::string_view target) {
  const std::string_view state = state_of(task);
  const auto revision = tickets::non_negative(tickets::member(task, "revision"));
  // A closed task is reopened only by an active attempt and only while its revision is still the
  // one the attempt began with. If the attempt began at revision 4 and the task is now Done at 5,
  // it stays Done.
  const bool unchanged = is_active(attempt.state) && revision == attempt.initial_task_revision;
  const bool waiting = state == board(TicketStatus::Backlog) || state == board(TicketStatus::Todo);
  return !archived(task) && (!is_closed(state) || unchanged) && state != target &&
         !(attempt.state == TaskRunState::Cancelled && waiting);
}

// Archived, Canceled and Duplicate subtasks are final. A Done subtask can still move, for example
// back to In Progress.
bool subtask_needs_write(const Json& subtask, std::string_view target) {
  const std::string_view state = state_of(subtask);
  if (archived(subtask) || state == board(TicketStatus::Canceled) || state == board(TicketStatus::Duplicate)) {
    return false;
  }
  // Work that was completed stays Done when the attempt is cancelled later.
  if (state == board(TicketStatus::Done) && target == board(TicketStatus::Canceled)) return false;
  return state != target;
}

// The revision is part of the key because one attempt may ask for the same state more than once. A
// retry at revision 7 repeats the key ending in "-In Review-7"; after the task has changed, the
// key is a new one.
std::string main_state_key(const core::Uuid& attempt, std::string_view target, const Json& revision) {
  return "run-" + attempt.to_string() + "-state-" + std::string(target) + "-" + revision_text(revision);
}

// Follows the same rule as the main task's key, with the subtask's id in place of "state" to keep
// the two subtasks apart.
std::string subtask_state_key(const core::Uuid& attempt, std::string_view subtask, std::string_view target,
                              const Json& revision) {
  return "run-" + attempt.to_string() + "-" + std::string(subtask) + "-" + std::string(target) + "-" +
         revision_text(revision);
}

// Holds neither state nor revision, so each attempt has one key for its result, however often the
// comment is sent.
std::string result_key(const core::Uuid& attempt) { return "run-" + attempt.to_string() + "-result"; }

std::string result_comment(const TaskExecution& attempt) {
  return "Attempt " + std::to_string(attempt.attempt) + " · " + std::string(wire_name(attempt.state)) + "\n\n" +
         attempt.summary;
}

// Must keep the form of the stored request, because try_apply_projection() compares the two
// exactly. Title "Task" and description "Work" give "Task", an empty line, then "Work".
std::string task_text(const Json& task) {
  return std::string(tickets::text_of(tickets::member(task, "title"))) + "\n\n" +
         std::string(tickets::text_of(tickets::member(task, "description")));
}

// --- The subtasks of an attempt -------------------------------------------

asio::awaitable<StoreResult<void>> CoordinatorInner::ensure_assignments(core::Uuid id) {
  // Both subtasks come before the link, which needs their uuids. Each is stored as soon as it is
  // created, so after a failure in a later step the next run skips what is already known.
  auto implementing = create_subtask(id, false);
  if (auto created = co_await std::move(implementing); !created) co_return created;
  auto reviewing = create_subtask(id, true);
  if (auto created = co_await std::move(reviewing); !created) co_return created;
  co_return co_await link_subtasks(id);
}

// Creates one subtask unless the attempt knows it already; the key derived
// from the attempt finds the earlier subtask when the step runs again.
asio::awaitable<StoreResult<void>> CoordinatorInner::create_subtask(core::Uuid id, bool review) {
  auto attempt = co_await record(id);
  if (!attempt) co_return StoreResult<void>();
  // Refers into the attempt, so it may be used only until the attempt is assigned again below. An
  // empty id counts as unknown.
  const auto& known = review ? attempt->review_task_id : attempt->implementation_task_id;
  if (known && !known->empty()) co_return StoreResult<void>();
  // Without a reviewer the implementing agent gets the review too.
  const core::Uuid delegate = review ? attempt->reviewer_id.value_or(attempt->agent_id) : attempt->agent_id;
  auto naming = runtime_->agent_name(delegate);
  const std::string name = co_await std::move(naming);
  auto saving = call("save_issue", review ? review_subtask(*attempt, name) : implementation_subtask(*attempt, name));
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(saved.error());
  // The ids go into a fresh copy: storing the one read before the two calls could undo changes
  // made in between.
  attempt = co_await record(id);
  if (!attempt) co_return StoreResult<void>();
  const Json& task_id = tickets::member(*saved, "id");
  const Json& task_uuid = tickets::member(*saved, "uuid");
  // Anything but a string is stored as no id, and without an id a later run asks the board again.
  auto text = [](const Json& value) -> std::optional<std::string> {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
  };
  (review ? attempt->review_task_id : attempt->implementation_task_id) = text(task_id);
  (review ? attempt->review_task_uuid : attempt->implementation_task_uuid) = text(task_uuid);
  co_return co_await persist(std::move(*attempt));
}

// The review subtask waits on the implementation subtask.
asio::awaitable<StoreResult<void>> CoordinatorInner::link_subtasks(core::Uuid id) {
  // With either uuid unknown there is nothing to link, which counts as success.
  auto attempt = co_await record(id);
  if (!attempt || !attempt->implementation_task_uuid || !attempt->review_task_uuid) co_return StoreResult<void>();
  // Read only for its revision, which the change below has to state.
  auto reading = call("get_issue", Json{{"id", *attempt->review_task_uuid}});
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(read.error());
  Json arguments = Json::object();
  arguments["id"] = *attempt->review_task_uuid;
  arguments["expectedRevision"] = tickets::member(*read, "revision");
  arguments["blockedBy"] = Json::array({*attempt->implementation_task_uuid});
  arguments["idempotencyKey"] = "run-" + id.to_string() + "-dependency";
  auto linking = call("save_issue", std::move(arguments));
  auto linked = co_await std::move(linking);
  if (!linked) co_return std::unexpected(linked.error());
  co_return StoreResult<void>();
}

// --- Projection -------------------------------------------------------------

asio::awaitable<void> CoordinatorInner::project(TaskExecution execution) {
  {
    auto state = co_await lock_state();
    if (state->closed) co_return;
    // Copied first: in the call below the execution is moved from, and the order in which
    // arguments are evaluated is not fixed.
    const core::Uuid id = execution.id;
    // A newer entry replaces a waiting one, so an attempt queued twice before its turn is applied
    // once.
    state->pending.insert_or_assign(id, std::move(execution));
    // The running loop takes the entry.
    if (state->projecting) co_return;
    // Set under the same lock as the check, so two callers cannot both start a loop.
    state->projecting = true;
  }
  // The caller that starts the loop stays in it until the map is empty, and so also applies what
  // others queue meanwhile.
  co_await projection_loop();
}

asio::awaitable<void> CoordinatorInner::projection_loop() {
  for (;;) {
    TaskExecution next;
    {
      auto state = co_await lock_state();
      if (state->closed || state->pending.empty()) {
        // Cleared under the lock that saw the map empty. Were the lock released in between,
        // project() could add an entry, see a loop still marked as running and leave the entry
        // with nobody to take it.
        state->projecting = false;
        co_return;
      }
      // Oldest first; attempts of one moment in the order of their ids.
      auto oldest = std::ranges::min_element(state->pending, [](const auto& a, const auto& b) {
        return std::tie(a.second.created_at, a.first) < std::tie(b.second.created_at, b.first);
      });
      // Moved out before the erase, which ends the iterator.
      next = std::move(oldest->second);
      state->pending.erase(oldest);
    }
    // The stored record is the newest.
    auto stored = co_await record(next.id);
    // The queued copy serves only when no record is found any more.
    auto applying = apply_projection(stored ? std::move(*stored) : std::move(next));
    co_await std::move(applying);
  }
}

// Ends every failure here by reporting and logging it, so the loop goes on to the next attempt.
asio::awaitable<void> CoordinatorInner::apply_projection(TaskExecution execution) {
  auto trying = try_apply_projection(std::move(execution));
  auto applied = co_await std::move(trying);
  if (applied) co_return;
  co_await report_error(kProjectionFailed);
  // The board's code only: the message it replaces may quote the task.
  if (const auto& code = applied.error().code()) {
    core::log_warn("task_execution.projection_failed", {{"code", tickets::code(*code)}});
  } else {
    core::log_warn("task_execution.projection_failed");
  }
}

// Works in a fixed order: confirm a success, move the subtasks, move the main task, post the
// result, clear the pending flag. The first failing call ends it, and a failure before the last
// step leaves the flag set.
asio::awaitable<CoordinatorInner::ProjectionResult> CoordinatorInner::try_apply_projection(TaskExecution execution) {
  auto reading = call("get_issue", Json{{"id", execution.task_uuid}});
  auto task = co_await std::move(reading);
  if (!task) co_return std::unexpected(task.error());

  // A success is only a success for the instructions it was given.
  if (execution.state == TaskRunState::Succeeded && task_text(*task) != execution.request) {
    // The stored attempt may have left Succeeded while the board was read; then nothing is changed
    // here.
    auto fresh = co_await record(execution.id);
    if (!fresh || fresh->state != TaskRunState::Succeeded) co_return Projected::Quiet;
    fresh->state = TaskRunState::NeedsReview;
    fresh->summary = std::string(kChangedBeforeSaved) + fresh->summary;
    // Stores a copy, because the changed record is still needed below.
    auto storing = persist(*fresh);
    if (auto stored = co_await std::move(storing); !stored) co_return std::unexpected(stored.error());
    // From here on the attempt counts as NeedsReview, so the targets and the comment below no
    // longer describe a success.
    execution = std::move(*fresh);
  }

  const ProjectionTargets targets = projection_targets(execution);
  if (targets.implementation) {
    auto moving = project_state(*execution.implementation_task_uuid, std::string(*targets.implementation), execution);
    if (auto moved = co_await std::move(moving); !moved) co_return std::unexpected(moved.error());
  }
  if (targets.review) {
    auto moving = project_state(*execution.review_task_uuid, std::string(*targets.review), execution);
    if (auto moved = co_await std::move(moving); !moved) co_return std::unexpected(moved.error());
  }
  if (main_task_needs_write(execution, *task, targets.main)) {
    const Json& revision = tickets::member(*task, "revision");
    auto moving = call("save_issue", state_change(tickets::member(*task, "id"), revision, targets.main,
                                                  main_state_key(execution.id, targets.main, revision)));
    if (auto moved = co_await std::move(moving); !moved) co_return std::unexpected(moved.error());
  }

  if (execution.projection_pending) {
    Json comment = Json::object();
    comment["issueId"] = execution.task_uuid;
    comment["body"] = result_comment(execution);
    comment["idempotencyKey"] = result_key(execution.id);
    auto commenting = call("save_comment", std::move(comment));
    if (auto commented = co_await std::move(commenting); !commented) co_return std::unexpected(commented.error());
    // A later change of state queues a projection of its own.
    auto fresh = co_await record(execution.id);
    // If the state has changed since, the flag belongs to the newer state and must stay set.
    if (!fresh || fresh->state != execution.state) co_return Projected::Quiet;
    if (fresh->projection_pending) {
      fresh->projection_pending = false;
      // Cleared only after the comment is saved. If this store fails, the next projection sends
      // the comment again under the same key.
      auto storing = persist(std::move(*fresh));
      if (auto stored = co_await std::move(storing); !stored) co_return std::unexpected(stored.error());
    }
    co_await announce(execution.id);
  }

  // Taken after the flag is stored, so the runtime is told of the cleared state. The Quiet exits
  // above skip this.
  TaskExecutionSnapshot current = co_await snapshot();
  auto telling = runtime_->changed(std::move(current));
  co_await std::move(telling);
  co_return Projected::Done;
}

// Takes its arguments by value because the coroutine starts only when awaited. The callers pass
// temporary strings that are gone by then, and a reference or view would dangle.
asio::awaitable<StoreResult<void>> CoordinatorInner::project_state(std::string task_id, std::string target,
                                                                   TaskExecution execution) {
  auto reading = call("get_issue", Json{{"id", task_id}});
  auto subtask = co_await std::move(reading);
  if (!subtask) co_return std::unexpected(subtask.error());
  // A subtask that is already in place, or must not be moved, counts as success.
  if (!subtask_needs_write(*subtask, target)) co_return StoreResult<void>();
  const Json& revision = tickets::member(*subtask, "revision");
  auto moving = call("save_issue", state_change(Json(task_id), revision, target,
                                                subtask_state_key(execution.id, task_id, target, revision)));
  auto moved = co_await std::move(moving);
  if (!moved) co_return std::unexpected(moved.error());
  co_return StoreResult<void>();
}

}  // namespace vz::tasks::execution
