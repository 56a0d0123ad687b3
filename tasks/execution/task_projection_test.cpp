/*
 * Checks what an attempt writes onto the board, first with plain calls and then through a
 * coordinator. The table tests pass hand-built attempts and JSON tasks to the projection
 * functions, so they need no board. The fixture tests store finished attempts with
 * `projection_pending` set, or run one to its end, then call `refresh` or `project` and read back
 * states, comments and completions. An attempt is done with the board once the flag is cleared and
 * its completion announced; a failed projection leaves both open for a later refresh.
 */
#include "tasks/execution/task_projection.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "libs/core/log.hpp"
#include "tasks/execution/task_coordinator_test_fixture.hpp"

namespace vz::tasks::execution {
namespace {

using testing::attempt_of;
using testing::CoordinatorTest;
using tickets::Json;
using State = TaskRunState;

TEST(TaskProjectionTargets, EachRunStateHasItsBoardStates) {
  struct Case {
    State state;
    bool reviewing;
    ProjectionTargets targets;
  };
  // With `reviewing` set the implementation target is "Done" in each row, even for Cancelled or
  // Failed, because the review stage begins only after an accepted implementation. Without it the
  // review subtask is left alone, except for Cancelled, which closes both.
  const Case cases[] = {
      {State::Preparing, false, {"In Progress", "In Progress", std::nullopt}},
      {State::Queued, false, {"In Progress", "In Progress", std::nullopt}},
      {State::CancelRequested, false, {"In Progress", "In Progress", std::nullopt}},
      {State::Validating, true, {"In Review", "Done", "In Progress"}},
      {State::WaitingForInput, true, {"In Review", "Done", "In Progress"}},
      {State::Succeeded, true, {"Done", "Done", "Done"}},
      {State::Succeeded, false, {"Done", "Done", std::nullopt}},
      {State::Cancelled, false, {"Todo", "Canceled", "Canceled"}},
      {State::Cancelled, true, {"Todo", "Done", "Canceled"}},
      {State::NeedsReview, false, {"In Review", "In Review", std::nullopt}},
      {State::Failed, true, {"In Review", "Done", "In Review"}},
      {State::Interrupted, true, {"In Review", "Done", "In Review"}},
  };
  for (const Case& c : cases) {
    TaskExecution attempt = attempt_of(1, c.state);
    attempt.reviewing = c.reviewing;
    attempt.implementation_task_uuid = "impl";
    attempt.review_task_uuid = "review";
    EXPECT_EQ(projection_targets(attempt), c.targets) << wire_name(c.state) << " " << c.reviewing;
    attempt.implementation_task_uuid.reset();
    attempt.review_task_uuid.reset();
    EXPECT_EQ(projection_targets(attempt), (ProjectionTargets{c.targets.main, std::nullopt, std::nullopt}));
  }
}

TEST(TaskProjectionWrites, ATaskIsWrittenOnlyWhenTheMoveIsTheRunsToMake) {
  struct Case {
    State state;
    std::string task;  // as read
    std::string_view target;
    bool written;
  };
  // Revision 3 means untouched since the attempt began, 4 means edited meanwhile. A running
  // attempt reopens a "Done" task at 3 but not at 4, and a failed one leaves it closed even at 3.
  // A null `archivedAt` counts as not archived, and a task with no state is still written.
  const Case cases[] = {
      {State::Running, R"({"state":"Todo","revision":3})", "In Progress", true},
      {State::Running, R"({"state":"In Progress","revision":3})", "In Progress", false},
      // A closed task moves only while it is unchanged since the run began.
      {State::Running, R"({"state":"Done","revision":3})", "In Progress", true},
      {State::Running, R"({"state":"Done","revision":4})", "In Progress", false},
      {State::Failed, R"({"state":"Done","revision":3})", "In Review", false},
      {State::Running, R"({"state":"Todo","revision":3,"archivedAt":"2024-05-01T09:30:00.000Z"})", "In Progress",
       false},
      {State::Running, R"({"state":"Todo","revision":3,"archivedAt":null})", "In Progress", true},
      {State::Cancelled, R"({"state":"In Progress","revision":3})", "Todo", true},
      {State::Cancelled, R"({"state":"Backlog","revision":3})", "Todo", false},
      {State::Cancelled, R"({"state":"Canceled","revision":3})", "Todo", false},
      {State::Succeeded, R"({"revision":3})", "Done", true},
  };
  for (const Case& c : cases) {
    TaskExecution attempt = attempt_of(1, c.state);
    attempt.initial_task_revision = 3;
    EXPECT_EQ(main_task_needs_write(attempt, Json::parse(c.task), c.target), c.written)
        << wire_name(c.state) << " " << c.task;
  }
  const std::pair<std::string, std::string_view> subtasks[] = {
      {R"({"state":"In Progress"})", "Done"}, {R"({"state":"Done"})", "In Review"}, {R"({})", "Canceled"}};
  for (const auto& [subtask, target] : subtasks) EXPECT_TRUE(subtask_needs_write(Json::parse(subtask), target));
  // Work that is "Done" does not become "Canceled", a cancelled, duplicate or archived subtask
  // stays put, and a subtask already at its target is not written again.
  const std::pair<std::string, std::string_view> left[] = {
      {R"({"state":"Done"})", "Canceled"},
      {R"({"state":"Canceled"})", "In Progress"},
      {R"({"state":"Duplicate"})", "Done"},
      {R"({"state":"Todo","archivedAt":"2024-05-01T09:30:00.000Z"})", "Done"},
      {R"({"state":"Done"})", "Done"}};
  for (const auto& [subtask, target] : left) EXPECT_FALSE(subtask_needs_write(Json::parse(subtask), target)) << subtask;
}

TEST(TaskProjectionWrites, KeysAndTheCommentFollowTheAttempt) {
  TaskExecution attempt = attempt_of(12, State::NeedsReview);
  // Parsed from upper case while the expected keys are lower case: the key depends on the id's
  // value, not on how it was typed, so a repeat finds the same key.
  attempt.id = *core::Uuid::parse("9B2F4C1E-8D7A-4B6C-9E5F-1A2B3C4D5E6F");
  attempt.attempt = 4'294'967'295;
  attempt.summary = "Look at it.";
  const std::string run = "run-9b2f4c1e-8d7a-4b6c-9e5f-1a2b3c4d5e6f";
  EXPECT_EQ(main_state_key(attempt.id, "In Review", Json(7)), run + "-state-In Review-7");
  EXPECT_EQ(main_state_key(attempt.id, "In Review", Json()), run + "-state-In Review-0");
  EXPECT_EQ(main_state_key(attempt.id, "In Review", Json(-2)), run + "-state-In Review-0");
  EXPECT_EQ(subtask_state_key(attempt.id, "00000001-0001-4000-8000-000000000001", "Done", Json(2)),
            run + "-00000001-0001-4000-8000-000000000001-Done-2");
  // Two 36-character ids, "In Progress" and a 16-digit revision make 4 + 36 + 1 + 36 + 1 + 11 + 1
  // + 16 = 106 bytes, inside the limit of 160 checked here.
  EXPECT_LE(subtask_state_key(attempt.id, std::string(36, 'u'), "In Progress", Json(9'007'199'254'740'990)).size(),
            160u);
  EXPECT_EQ(result_key(attempt.id), run + "-result");
  EXPECT_EQ(result_comment(attempt), "Attempt 4294967295 \u00b7 needsReview\n\nLook at it.");
  // The blank line stays when either part is absent, so the same word as a title and as a
  // description gives two different texts. `finish` relies on this text to tell whether the
  // instructions changed.
  EXPECT_EQ(task_text(Json::parse(R"({"title":"T","description":null})")), "T\n\n");
  EXPECT_EQ(task_text(Json::parse(R"({"description":"D"})")), "\n\nD");
}

using Projection = CoordinatorTest;

// A finished attempt of `task` whose result is owed to the board, stored
// as an earlier process may have left it.
TaskExecution owed(const Json& task, State state, std::string created_at) {
  TaskExecution attempt = attempt_of(1, state);
  attempt.task_id = task["id"].get<std::string>();
  attempt.task_uuid = task["uuid"].get<std::string>();
  // Taken from the task as passed in, so an edit made on the board afterwards shows as a
  // difference between the task's text and `request`.
  attempt.request = task_text(task);
  attempt.summary = "Result.";
  attempt.projection_pending = true;
  attempt.created_at = std::move(created_at);
  return attempt;
}

// Holding `projecting` true makes `project` queue without working, so all four attempts are
// pending before anything is written. Once it is false again, a single further call empties the
// queue, and the announcements show the order.
TEST_F(Projection, QueuedAttemptsGoOldestFirstAndOneEntryPerAttempt) {
  ASSERT_TRUE(run(inner().ready()).has_value());
  std::vector<TaskExecution> attempts;
  // The times differ from the order of queueing and two of them are equal, so neither arrival
  // order nor time alone would give the expected result.
  for (const char* created : {"2024-05-03T00:00:00.000Z", "2024-05-01T00:00:00.000Z", "2024-05-02T00:00:00.000Z",
                              "2024-05-02T00:00:00.000Z"}) {
    TaskExecution attempt = owed(new_task("Task", ""), State::Failed, created);
    keep(attempt);
    attempts.push_back(attempt);
  }
  {
    // As if a loop were running: the calls below only queue.
    auto state = run(inner().lock_state());
    state->projecting = true;
  }
  for (const TaskExecution& attempt : attempts) run(inner().project(attempt));
  // Queued a second time, this attempt must take the place of its first entry: the count stays 4
  // and does not become 5.
  run(inner().project(attempts[0]));
  EXPECT_EQ(run(inner().lock_state())->pending.size(), 4u);
  {
    auto state = run(inner().lock_state());
    state->projecting = false;
  }
  run(inner().project(attempts[1]));
  EXPECT_TRUE(run(inner().lock_state())->pending.empty());
  std::vector<core::Uuid> order;
  for (const TaskExecution& announced : runtime().completions()) order.push_back(announced.id);
  // Equal times are settled by the smaller id, worked out here since the test does not set the
  // ids. The references from `std::minmax` stay valid because they refer to elements of
  // `attempts`.
  const auto& [tie_first, tie_second] = std::minmax(attempts[2].id, attempts[3].id);
  EXPECT_EQ(order, (std::vector<core::Uuid>{attempts[1].id, tie_first, tie_second, attempts[0].id}));
  for (const TaskExecution& attempt : attempts) EXPECT_EQ(comments(attempt.task_uuid).size(), 1u);
}

// The attempt is stored as a success already, past the check in `finish`, so the projection has to
// compare the task's text with `request` itself before it tells the board "Done".
TEST_F(Projection, ASuccessWhoseTaskChangedBeforeItsResultWasSavedNeedsReview) {
  const Json task = new_task("Write the docs", "Cover the install.");
  TaskExecution attempt = owed(task, State::Succeeded, "2024-05-01T00:00:00.000Z");
  board("save_issue", {{"id", task["id"]},
                       {"expectedRevision", task["revision"]},
                       {"title", "Write the docs and the FAQ"},
                       {"idempotencyKey", "edit"}});
  keep(attempt);
  run(inner().refresh());
  const TaskExecution projected = *record(attempt.id);
  EXPECT_EQ(projected.state, State::NeedsReview);
  EXPECT_EQ(projected.summary, "Task instructions changed before completion was saved. Review the new scope.\nResult.");
  EXPECT_FALSE(projected.projection_pending);
  EXPECT_EQ(state_of(attempt.task_uuid), "In Review");
  EXPECT_EQ(comments(attempt.task_uuid), std::vector<std::string>{"Attempt 1 · needsReview\n\n" + projected.summary});
}

TEST_F(Projection, ATaskEditedBetweenReadAndWriteIsProjectedByTheNextRefresh) {
  const Json task = new_task("Task", "");
  const std::string uuid = task["uuid"].get<std::string>();
  const TaskExecution admitted = admit(task);
  const TaskExecution stage = started(1);
  ASSERT_TRUE(run_until([&] { return state_of(uuid) == "In Progress"; }));
  settle();
  const std::string implementation = *record(admitted.id)->implementation_task_uuid;

  std::vector<std::string> log;
  std::mutex log_mutex;
  // The sink may be called from another thread, hence the mutex. Removing it further down lets
  // `log` be read without the lock.
  core::set_log_sink([&](std::string_view line) {
    std::lock_guard lock(log_mutex);
    if (line.find("task_execution.") != std::string_view::npos) log.emplace_back(line);
  });
  runtime().end(stage, domain::AgentRunOutcome::Failed);
  // The projection has read the task and moved the subtask; the agent edits
  // the task before the projection writes it.
  ASSERT_TRUE(run_until([&] { return state_of(implementation) == "In Review"; }));
  auto tools = agent_tools();
  // Only the priority changes, so the task's text still equals `request`; what defeats the
  // projection is the raised revision, which no longer matches the one it read.
  const Json edited = tools.call("save_issue", {{"id", uuid},
                                                {"expectedRevision", this->task(uuid)["revision"]},
                                                {"priority", 2},
                                                {"idempotencyKey", "agent-edit"}});
  ASSERT_EQ(edited["priority"], 2) << edited.dump();
  ASSERT_TRUE(run_until([&] { return last_error().has_value(); }));
  core::set_log_sink({});
  EXPECT_EQ(last_error(),
            "Task progress could not be copied to the task library. The execution result is retained; refresh to "
            "retry.");
  EXPECT_EQ(log,
            std::vector<std::string>{core::format_log_line(core::LogLevel::Warn, "task_execution.projection_failed",
                                                           {{"code", "revision_conflict"}}, core::LogColour::Off)});
  // The refused move ends this round before the later steps: no comment, no completion, and the
  // flag stays set for the refresh below.
  EXPECT_TRUE(comments(uuid).empty());
  EXPECT_TRUE(record(admitted.id)->projection_pending);
  EXPECT_EQ(runtime().completions().size(), 0u);

  const TaskExecutionSnapshot snapshot = refresh();
  EXPECT_FALSE(snapshot.last_error);
  EXPECT_EQ(state_of(uuid), "In Review");
  EXPECT_EQ(comments(uuid).size(), 1u);
  EXPECT_FALSE(record(admitted.id)->projection_pending);
  EXPECT_EQ(runtime().completions().size(), 1u);

  // Projecting the finished attempt again writes nothing more.
  const std::uint64_t revision = this->task(uuid)["revision"].get<std::uint64_t>();
  // The task is already "In Review" and the result key is the same for the same attempt, so
  // neither the comment count nor the revision may move.
  run(inner().project(*record(admitted.id)));
  EXPECT_EQ(comments(uuid).size(), 1u);
  EXPECT_EQ(this->task(uuid)["revision"], revision);
}

TEST_F(Projection, AnAttemptOfAMissingTaskFailsEveryProjection) {
  const Json task = new_task("Task", "");
  Json missing = task;
  // The id still names a real task while the uuid names none, so the failure shows that the
  // projection looks the task up by uuid.
  missing["uuid"] = core::Uuid::v4().to_string();
  TaskExecution attempt = owed(missing, State::Failed, "2024-05-01T00:00:00.000Z");
  keep(attempt);
  for (int round = 0; round < 2; ++round) {
    const TaskExecutionSnapshot snapshot = refresh();
    EXPECT_EQ(snapshot.last_error,
              "Task progress could not be copied to the task library. The execution result is retained; refresh to "
              "retry.");
    EXPECT_TRUE(record(attempt.id)->projection_pending);
  }
  EXPECT_EQ(runtime().completions().size(), 0u);
}

TEST_F(Projection, ACancelledRunPutsTheTaskBackUnlessItWaitsOrClosed) {
  struct Case {
    std::string_view task_state;
    std::string_view expected;
  };
  for (const Case c : {Case{"In Progress", "Todo"}, Case{"Backlog", "Backlog"}, Case{"Done", "Done"}}) {
    Json task = new_task("Task", "");
    task = board("save_issue", {{"id", task["id"]},
                                {"expectedRevision", task["revision"]},
                                {"state", c.task_state},
                                {"idempotencyKey", "state-" + task["uuid"].get<std::string>()}});
    Json done_subtask = new_task("Implementation", "");
    done_subtask = board("save_issue", {{"id", done_subtask["id"]},
                                        {"expectedRevision", done_subtask["revision"]},
                                        {"state", "Done"},
                                        {"idempotencyKey", "done-" + done_subtask["uuid"].get<std::string>()}});
    const Json review_subtask = new_task("Review", "");
    TaskExecution attempt = owed(task, State::Cancelled, "2024-05-01T00:00:00.000Z");
    // An attempt cancelled before its review aims both subtasks at "Canceled". This one is already
    // "Done", so only the review subtask moves.
    attempt.implementation_task_uuid = done_subtask["uuid"].get<std::string>();
    attempt.review_task_uuid = review_subtask["uuid"].get<std::string>();
    keep(attempt);
    refresh();
    EXPECT_EQ(state_of(attempt.task_uuid), c.expected) << c.task_state;
    EXPECT_EQ(state_of(*attempt.implementation_task_uuid), "Done") << "never from Done to Canceled";
    EXPECT_EQ(state_of(*attempt.review_task_uuid), "Canceled");
    EXPECT_EQ(comments(attempt.task_uuid).size(), 1u);
  }
}

}  // namespace
}  // namespace vz::tasks::execution
