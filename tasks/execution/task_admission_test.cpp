/*
 * Sends start, stop, resume and retry requests to a real coordinator that works on a real task
 * board and a scripted runtime. The fixture's execute and control drive one request to its answer,
 * while spawn only starts work that later driving carries on. A test typically admits an attempt,
 * waits with started until the runtime has begun its run, calls settle so that nothing is left in
 * motion, and then ends the run or sends the next request. Refusals are compared by their full
 * sentence, so rewording one in the coordinator fails these tests.
 */
#include <string>

#include "tasks/execution/task_coordinator_test_fixture.hpp"
#include "tests/support/error_of.hpp"

namespace vz::tasks::execution {
namespace {

using domain::AgentRunOutcome;
using testing::accepted_reply;
using testing::CoordinatorTest;
using tickets::Json;
using vz::testing::error_of;
using namespace std::chrono_literals;

using TaskAdmission = CoordinatorTest;

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF. The tests use the result to name a known task in another letter case.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST_F(TaskAdmission, TheSameStartTwiceAnswersOneAttemptAndStartsOneJob) {
  const Json task = new_task("Fix the spinner", "It never stops.");
  const AdmissionRequest request = start_request(task, "start-1");
  const TaskExecution first = execute(request).value();
  EXPECT_EQ(first.task_id, task["id"]);
  EXPECT_EQ(first.title, "Fix the spinner");
  EXPECT_EQ(first.request, "Fix the spinner\n\nIt never stops.");
  EXPECT_EQ(first.attempt, 1u);
  EXPECT_EQ(first.workspace_owner_id, first.id);
  EXPECT_EQ(first.initial_task_revision, task["revision"].get<std::uint64_t>());

  // Task ids match without regard to case, so the same request in lower case is a replay and not
  // different instructions.
  AdmissionRequest lower_case = request;
  lower_case.task = lower(lower_case.task);
  EXPECT_EQ(execute(request).value().id, first.id);
  EXPECT_EQ(execute(lower_case).value().id, first.id);
  started(1);
  // Lets a wrongly launched second job reach the runtime before the count is taken; without it the
  // check could pass too early.
  settle();
  EXPECT_EQ(runtime().started().size(), 1u);
  // A replay is answered before anything is validated.
  EXPECT_EQ(runtime().count("validate"), 1u);

  // A known receipt is not enough for a replay: with one changed field, here the workspace, the
  // request is refused instead of answered with the old attempt.
  AdmissionRequest elsewhere = request;
  elsewhere.source_workspace = "another-workspace";
  EXPECT_EQ(error_of(execute(elsewhere)).message(), "This request receipt belongs to different task instructions.");

  // A new receipt for the running task: the same assignment answers the
  // running attempt, another Agent is refused.
  AdmissionRequest again = start_request(task, "start-2");
  EXPECT_EQ(execute(again).value().id, first.id);
  again.receipt = "start-3";
  again.agent = testing::kReviewer;
  EXPECT_EQ(error_of(execute(again)).message(),
            "This task is already running with another assignment. Stop it before reassigning.");
  // Six requests under three receipts have left one stored attempt.
  EXPECT_EQ(run(inner().snapshot()).runs.size(), 1u);
}

TEST_F(TaskAdmission, AtMostFourAttemptsAreActiveAndAStopRequestStillCounts) {
  std::vector<TaskExecution> admitted;
  for (int i = 0; i < 4; ++i) {
    const Json task = new_task("Task " + std::to_string(i), "");
    admitted.push_back(execute(start_request(task, "start-" + std::to_string(i))).value());
  }
  // All four agents must be at work before the stop below, since an attempt without a running
  // agent is cancelled at once and would free its place.
  started(4);
  // With an agent running, a stop only asks for the end. The attempt stays CancelRequested and
  // keeps its place among the four until the runtime reports the run over.
  const TaskExecution stopping = control(admitted[0].task_id, "stop", "stop-0").value();
  EXPECT_EQ(stopping.state, TaskRunState::CancelRequested);
  const Json fifth = new_task("Fifth", "");
  EXPECT_EQ(error_of(execute(start_request(fifth, "start-5"))).message(),
            "Four tasks are already active. Wait for one to finish before starting another.");
  // started(1) answers the first run the runtime began, which has to be the one of admitted[0] for
  // the next check to hold.
  runtime().end(started(1), AgentRunOutcome::Cancelled);
  ASSERT_TRUE(finished(admitted[0].id));
  EXPECT_EQ(state(admitted[0].id), TaskRunState::Cancelled);
  // The refusal did not use up the receipt: "start-5" is admitted as soon as a place is free.
  EXPECT_TRUE(execute(start_request(fifth, "start-5")).has_value());
}

TEST_F(TaskAdmission, AttemptsAreNumberedPerTaskAndArchivedTasksAreRefused) {
  const Json task = new_task("Numbered", "Work");
  // Each round needs a new receipt and a finished predecessor; otherwise the start would answer
  // the earlier attempt instead of numbering a new one.
  for (std::uint32_t number = 1; number <= 3; ++number) {
    const TaskExecution attempt = execute(start_request(task, "start-" + std::to_string(number))).value();
    EXPECT_EQ(attempt.attempt, number);
    // The count covers all runs of the test, so round 2 waits for the second run overall.
    started(number);
    settle();
    // Finishing through the coordinator lets the test choose the Failed state without scripting an
    // agent's outcome.
    run(inner().finish(attempt.id, TaskRunState::Failed, "Failed for the test."));
    ASSERT_TRUE(finished(attempt.id));
  }
  const Json archived = new_task("Archived", "");
  board("archive_issue",
        {{"id", archived["id"]}, {"expectedRevision", archived["revision"]}, {"idempotencyKey", "archive-1"}});
  EXPECT_EQ(error_of(execute(start_request(archived, "start-archived"))).message(), "Choose an unarchived task.");
  AdmissionRequest missing = start_request(task, "start-missing");
  missing.task = "ZTH-999";
  EXPECT_TRUE(!execute(missing).has_value());
}

TEST_F(TaskAdmission, ASignOutDuringValidationStoresNothing) {
  const Json task = new_task("Task", "");
  // The hook fires while execute is being driven, so the sign-out is spawned on the same context
  // and takes its turn among the admission's steps.
  runtime().on_call([this](std::string_view operation, const TaskExecution&) {
    if (operation == "validate") spawn(sign_out());
  });
  EXPECT_EQ(error_of(execute(start_request(task, "start-1"))).message(),
            "Task execution is unavailable after sign-out.");
  EXPECT_TRUE(run(inner().snapshot()).runs.empty());
}

// Unlike the fixture's execute, this can stay suspended while the test goes on, and the answer is
// empty until admission ends. The shared pointer keeps the coordinator's inner part alive in the
// coroutine; the answer is held by reference and must outlive it.
boost::asio::awaitable<void> admit_into(std::shared_ptr<CoordinatorInner> inner, AdmissionRequest request,
                                       std::optional<RuntimeResult<TaskExecution>>& answer) {
  auto admitting = inner->execute(std::move(request));
  answer = co_await std::move(admitting);
}

// The sign-out comes after the last check before the insert: it cannot see
// the attempt that is being stored, so admission ends it itself.
TEST_F(TaskAdmission, ASignOutWhileTheAttemptIsStoredEndsItBeforeItsLaunch) {
  const Json task = new_task("Task", "");
  // The delay runs on the manual clock, so validation stays open until the test advances it.
  runtime().script([](auto& script) { script.validating.delay = 1s; });
  std::optional<RuntimeResult<TaskExecution>> answer;
  spawn(admit_into(inner().shared_from_this(), start_request(task, "start-1"), answer));
  ASSERT_TRUE(run_until([&] { return runtime().count("validate") == 1; }));
  // Admission waits for the lock of its last check; the sign-out queues
  // behind it, so it runs once admission has passed that check.
  auto held = run(inner().lock_state());
  // The order fixes the queue: advancing ends validation, settle brings admission to the held
  // lock, and only then does the sign-out arrive behind it. Spawned earlier, the sign-out would
  // come first and the attempt would never be stored.
  advance(1s);
  settle();
  spawn(sign_out());
  settle();
  // An answer here would mean that admission had not been waiting for the lock, and the rest would
  // test another case.
  ASSERT_FALSE(answer.has_value());
  held.release();
  ASSERT_TRUE(run_until([&] { return answer.has_value(); }));
  EXPECT_EQ(error_of(*answer).message(), "Task execution was interrupted by sign-out.");

  // The caller got an error, yet the attempt is on record, so it must reach a final state instead
  // of staying active with no job.
  const auto runs = run(inner().snapshot()).runs;
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_TRUE(finished(runs[0].id));
  const TaskExecution ended = record(runs[0].id).value();
  EXPECT_EQ(ended.state, TaskRunState::Interrupted);
  EXPECT_NE(ended.summary.find("Account access ended before the agent started."), std::string::npos) << ended.summary;
  EXPECT_EQ(runtime().count("plan"), 0u) << "never launched";
  EXPECT_TRUE(runtime().started().empty());
}

TEST_F(TaskAdmission, AValidationFailurePassesThroughUnchanged) {
  const Json task = new_task("Task", "");
  runtime().script([](auto& script) {
    script.validating.failure =
        TaskExecutionError("Choose a saved agent by name. Use list_agents to see available teammates.");
  });
  EXPECT_EQ(error_of(execute(start_request(task, "start-1"))).message(),
            "Choose a saved agent by name. Use list_agents to see available teammates.");
}

using TaskControl = CoordinatorTest;

TEST_F(TaskControl, AStopBeforeTheAgentStartedCancelsAtOnceAndItsReplayCallsNothing) {
  // The clock is never advanced here, so the launch stays parked in planning and no engine run
  // exists when the stop arrives.
  runtime().script([](auto& script) { script.planning.delay = 10min; });
  const Json task = new_task("Task", "");
  const TaskExecution attempt = execute(start_request(task, "start-1")).value();
  ASSERT_TRUE(run_until([&] { return runtime().count("plan") == 1; }));
  const TaskExecution stopped = control(attempt.task_id, "stop", "stop-1").value();
  EXPECT_EQ(stopped.id, attempt.id);
  EXPECT_EQ(stopped.state, TaskRunState::Cancelled);
  // This is the message for an attempt already marked as cancel requested, not the "before the
  // agent started" text that the stop hands to finish.
  EXPECT_TRUE(stopped.summary.starts_with("Stopped. Workspace files were retained.")) << stopped.summary;
  EXPECT_EQ(stopped.stop_receipts, std::vector<std::string>{"stop-1"});
  const std::size_t stops = runtime().count("stop");

  // The replay answers from the records held in memory, so the runtime's stop count must not move.
  EXPECT_EQ(control(lower(attempt.task_id), "stop", "stop-1").value().id, attempt.id);
  EXPECT_EQ(runtime().count("stop"), stops);
  const std::string other_action = "This control receipt belongs to another action.";
  EXPECT_EQ(error_of(control(attempt.task_id, "resume", "stop-1")).message(), other_action);
  // "start-1" is the attempt's own receipt, which stands for a start and can therefore not be
  // reused for a stop.
  EXPECT_EQ(error_of(control(attempt.task_id, "stop", "start-1")).message(), other_action);
  const Json other = new_task("Other", "");
  EXPECT_EQ(error_of(control(other["id"].get<std::string>(), "stop", "stop-1")).message(), other_action);
  // With an unused receipt the request gets past the replay check and fails because the task was
  // never started.
  EXPECT_EQ(error_of(control(other["id"].get<std::string>(), "stop", "stop-2")).message(),
            "This task has no execution attempt.");
  EXPECT_EQ(error_of(control(attempt.task_id, "pause", "pause-1")).message(), "Choose stop, resume or retry.");
}

TEST_F(TaskControl, AStopDuringARunWaitsForItsEndAndARetryContinuesTheReview) {
  const Json task = new_task("Task", "Work");
  const TaskExecution attempt = execute(start_request(task, "start-1")).value();
  const TaskExecution implementation = started(1);
  settle();
  const std::string reply = accepted_reply("Implemented.");
  // The reply has to be in place before the run ends. Its complete result with a passed check is
  // what moves the attempt on to its review, the second run.
  runtime().set_reply(*implementation.engine_run_id, reply);
  runtime().end(implementation, AgentRunOutcome::Completed);
  const TaskExecution review = started(2);
  EXPECT_TRUE(review.reviewing);
  settle();

  EXPECT_EQ(control(attempt.task_id, "stop", "stop-1").value().state, TaskRunState::CancelRequested);
  EXPECT_EQ(runtime().stopped().back().id, attempt.id);
  // A cancel-requested attempt still counts as active. The call also shows that a task may be
  // named by its uuid.
  EXPECT_EQ(error_of(control(attempt.task_uuid, "retry", "retry-1")).message(),
            "Stop the current attempt before retrying.");
  runtime().end(review, AgentRunOutcome::Cancelled);
  ASSERT_TRUE(finished(attempt.id));
  EXPECT_EQ(state(attempt.id), TaskRunState::Cancelled);

  // "retry-1" was refused above and so belongs to no attempt; it now admits the second one.
  const TaskExecution retried = control(attempt.task_id, "retry", "retry-1").value();
  EXPECT_NE(retried.id, attempt.id);
  EXPECT_EQ(retried.attempt, 2u);
  EXPECT_TRUE(retried.reviewing);
  // The implementation is not done again: its reply is carried over, and the new attempt goes
  // straight to the review.
  EXPECT_EQ(retried.implementation_reply, record(attempt.id)->implementation_reply);
  EXPECT_FALSE(retried.implementation_reply.empty());
  // The first attempt still owns the workspace, whereas a fresh start owns its own.
  EXPECT_EQ(retried.workspace_owner_id, attempt.id);
  EXPECT_EQ(retried.workspace, record(attempt.id)->workspace);
  EXPECT_EQ(retried.branch, record(attempt.id)->branch);
  // Both are non-stop actions: the retry receipt sent as a resume answers
  // the same attempt.
  EXPECT_EQ(control(attempt.task_id, "resume", "retry-1").value().id, retried.id);
  EXPECT_TRUE(started(3).reviewing);
}

TEST_F(TaskControl, AFinishedAttemptOnlyRecordsTheStopUpToItsReceiptLimit) {
  const Json task = new_task("Task", "");
  const TaskExecution attempt = execute(start_request(task, "start-1")).value();
  started(1);
  settle();
  run(inner().finish(attempt.id, TaskRunState::Failed, "Failed for the test."));
  ASSERT_TRUE(finished(attempt.id));
  const std::size_t stops = runtime().count("stop");
  const TaskExecution stopped = control(attempt.task_id, "stop", "stop-1").value();
  EXPECT_EQ(stopped.state, TaskRunState::Failed);
  EXPECT_EQ(stopped.stop_receipts, std::vector<std::string>{"stop-1"});
  EXPECT_EQ(runtime().count("stop"), stops);

  // "stop-1" is already stored, so 2 to 128 fill the list to exactly 128 and the next new receipt
  // is refused.
  for (int i = 2; i <= 128; ++i) ASSERT_TRUE(control(attempt.task_id, "stop", "stop-" + std::to_string(i)));
  EXPECT_EQ(record(attempt.id)->stop_receipts.size(), 128u);
  EXPECT_EQ(error_of(control(attempt.task_id, "stop", "stop-129")).message(),
            "This attempt has too many control receipts.");
}

}  // namespace
}  // namespace vz::tasks::execution
