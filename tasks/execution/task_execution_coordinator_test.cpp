/*
 * Runs a task execution coordinator against a scripted runtime, a ticket board and an
 * `executions.json` file, and checks that the run records, the board and the announcements agree.
 * A test typically creates a board task, admits an attempt for it, waits with `started` or
 * `run_until`, ends the run through the runtime and reads the stored attempt back with `record`.
 * The waits matter because jobs and an event pump do the work in the background, so a state can be
 * reached some time after the call that causes it. `CoordinatorLife` is the plain fixture, while
 * `CoordinatorStorage` gives it the system clock for tests in which loading fails.
 */
#include "tasks/execution/task_execution_coordinator.hpp"

#include <fstream>

#include <sys/file.h>

#include "libs/core/async/race.hpp"
#include "tasks/execution/task_coordinator_test_fixture.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/process_gone.hpp"
#include "tests/support/session_with_tool.hpp"

namespace vz::tasks::execution {
namespace {

using domain::AgentRunOutcome;
using testing::accepted_reply;
using testing::CoordinatorTest;
using tickets::Json;
namespace fs = std::filesystem;
using vz::testing::error_of;

using CoordinatorLife = CoordinatorTest;

TEST_F(CoordinatorLife, AnAttemptRunsBothStagesAcrossTheBoardToOneResultComment) {
  const Json task = new_task("Ship the login fix", "Make the sign-in spinner stop.");
  const std::string main = task["uuid"].get<std::string>();
  const TaskExecution admitted = admit(task, {.reviewer = testing::kReviewer});
  EXPECT_EQ(admitted.state, TaskRunState::Preparing);

  const TaskExecution implementation = started(1);
  // The projection of a start moves the implementation subtask before the main task, so waiting
  // for the main task means that the subtask checks below need no wait of their own.
  ASSERT_TRUE(run_until([&] { return state_of(main) == "In Progress"; }));
  const TaskExecution running = *record(admitted.id);
  EXPECT_EQ(running.state, TaskRunState::Running);
  EXPECT_EQ(running.workspace, "7d0c5b1e-2f3a-4b4c-9d5e-6f708192a3b4");
  // Both optionals are dereferenced just below, so the test has to stop here if either is empty.
  ASSERT_TRUE(running.implementation_task_uuid && running.review_task_uuid);
  const std::string implementation_task = *running.implementation_task_uuid;
  const std::string review_task = *running.review_task_uuid;
  EXPECT_EQ(state_of(implementation_task), "In Progress");
  EXPECT_EQ(this->task(review_task)["blockedBy"], Json::array({*running.implementation_task_id}));

  // The reply is set before the run ends, so that it is already there when the coordinator takes
  // up the ended run.
  runtime().set_reply(*implementation.engine_run_id, accepted_reply("Fixed the spinner."));
  runtime().end(implementation, AgentRunOutcome::Completed);
  const TaskExecution review = started(2);
  // The review must not continue the implementation's conversation: it gets a thread and an engine
  // run of its own.
  EXPECT_NE(review.thread_id, implementation.thread_id);
  EXPECT_NE(review.engine_run_id, implementation.engine_run_id);
  ASSERT_TRUE(run_until([&] { return state_of(main) == "In Review"; }));
  // The attempt as a whole reads as Validating while the review runs, although the implementation
  // subtask is already Done.
  EXPECT_EQ(state(admitted.id), TaskRunState::Validating);
  EXPECT_EQ(state_of(implementation_task), "Done");
  EXPECT_EQ(state_of(review_task), "In Progress");

  runtime().set_reply(*review.engine_run_id, accepted_reply("Verified the spinner stops."));
  runtime().end(review, AgentRunOutcome::Completed);
  ASSERT_TRUE(finished(admitted.id));
  const TaskExecution done = *record(admitted.id);
  EXPECT_EQ(done.state, TaskRunState::Succeeded);
  // Only the opening and the closing of the summary are pinned, so text between them would not
  // fail the test. The whole summary is printed on failure.
  EXPECT_TRUE(
      done.summary.starts_with("Implementation:\nFixed the spinner.\nPASS tests: ctest: 12 passed\n\n"
                               "Independent review completed. Reported checks:\nVerified the spinner stops."))
      << done.summary;
  EXPECT_TRUE(
      done.summary.ends_with("\n\nWorkspace: 7d0c5b1e-2f3a-4b4c-9d5e-6f708192a3b4\nBranch: "
                             "zenth/task-scripted\nIntegration: the coordinator has not verified a merge or "
                             "release. Inspect the agent evidence, workspace and diff."));
  EXPECT_EQ(state_of(main), "Done");
  EXPECT_EQ(state_of(implementation_task), "Done");
  EXPECT_EQ(state_of(review_task), "Done");
  // Comparing with a list of one proves that both stages together left a single comment, made of
  // the attempt number, the final state and the stored summary.
  EXPECT_EQ(comments(main), std::vector<std::string>{"Attempt 1 · succeeded\n\n" + done.summary});
  // The announcement is waited for separately, since a finished attempt may not be marked as
  // announced yet. Two runs ended, but only one completion may be counted.
  ASSERT_TRUE(run_until([&] { return record(admitted.id)->announced; }));
  EXPECT_EQ(runtime().completions().size(), 1u);
  EXPECT_FALSE(last_error());
  // The front end heard of the end before it was announced.
  EXPECT_EQ(runtime().changes().back().runs.back().state, TaskRunState::Succeeded);
}

TEST_F(CoordinatorLife, ConcurrentReadyCallsLoadOnceAndStartOnePump) {
  // Two calls overlap and a third comes after the load is done. All of them must succeed, and a
  // second pump would show as a task count of 2.
  auto both = run(core::together(inner().ready(), inner().ready()));
  EXPECT_TRUE(std::get<0>(both).has_value());
  EXPECT_TRUE(std::get<1>(both).has_value());
  EXPECT_TRUE(run(inner().ready()).has_value());
  EXPECT_EQ(inner().running_tasks(), 1u) << "the event pump alone";
  EXPECT_TRUE(run(inner().snapshot()).available);
}

TEST_F(CoordinatorLife, LatestIsTheNewestAttemptOfTheTaskByIdentifierAndUuid) {
  const Json task = new_task("Task", "");
  const Json other = new_task("Other", "");
  std::vector<core::Uuid> ids;
  for (int i = 0; i < 3; ++i) {
    const TaskExecution attempt = admit(task, {.launch = false});
    ids.push_back(attempt.id);
    // Only one attempt of a task is active at a time.
    run(inner().finish(attempt.id, TaskRunState::Failed, "failed"));
  }
  EXPECT_EQ(run(inner().latest(task["id"].get<std::string>(), std::nullopt))->id, ids[2]);
  EXPECT_EQ(run(inner().latest(task["id"].get<std::string>(), task["uuid"].get<std::string>()))->id, ids[2]);
  // The identifier and the uuid must belong to the same task: the identifier of one with the uuid
  // of the other finds nothing, instead of falling back to the identifier.
  EXPECT_FALSE(run(inner().latest(task["id"].get<std::string>(), other["uuid"].get<std::string>())));
  EXPECT_FALSE(run(inner().latest("zth-1", std::nullopt))) << "byte for byte";
}

// Saving compares the copy's revision with the stored one and raises it by one. Both copies here
// carry the revision r of the admitted attempt: the first save leaves r + 1 in the store, so the
// second copy, still at r, is refused.
TEST_F(CoordinatorLife, PersistingAnOvertakenCopyFailsAndChangesNothing) {
  const TaskExecution attempt = admit(new_task("Task", ""), {.launch = false});
  TaskExecution first = attempt;
  first.summary = "first";
  ASSERT_TRUE(run(inner().persist(first)).has_value());
  // Read after the first save, so the comparison at the end shows that the refused saves did not
  // write the file at all.
  const std::string stored = vz::testing::read_file(folder() / "executions.json");
  TaskExecution stale = attempt;
  stale.summary = "second";
  EXPECT_EQ(error_of(run(inner().persist(stale))).code(), tickets::Error::RevisionConflict);
  EXPECT_EQ(error_of(run(inner().persist(stale))).error().message(),
            tickets::message(tickets::Error::RevisionConflict));
  EXPECT_EQ(record(attempt.id)->summary, "first");
  EXPECT_EQ(vz::testing::read_file(folder() / "executions.json"), stored);
}

TEST_F(CoordinatorLife, AttemptsAnEarlierProcessLeftActiveAreProjectedAndAnnouncedOnce) {
  const Json task = new_task("Task", "Work");
  {
    // What a program that ended during a run left behind.
    core::BlockingPool pool(1);
    // The repository keeps its ownership of the folder from its first load until it is destroyed,
    // so this block has to end before the coordinator loads the same folder.
    TaskExecutionRepository earlier(folder(), pool);
    TaskExecution attempt = TaskExecution::create({.id = core::Uuid::v4(),
                                                   .task_id = task["id"].get<std::string>(),
                                                   .task_uuid = task["uuid"].get<std::string>(),
                                                   .title = "Task",
                                                   .request = "Task\n\nWork",
                                                   .source_workspace = "ws",
                                                   .agent_id = testing::kAgent,
                                                   .reviewer_id = std::nullopt,
                                                   .receipt = "left",
                                                   .attempt = 1},
                                                  core::SystemClock());
    attempt.state = TaskRunState::Running;
    // Loading comes first because it takes the ownership; an insert without it answers
    // PersistenceUnavailable. It also settles the closing of earlier runs for this repository, so
    // the Running attempt stays active in the file.
    ASSERT_TRUE(earlier.load_blocking().has_value());
    ASSERT_TRUE(earlier.insert_blocking(attempt).has_value());
  }
  // The coordinator's repository is a new one, so its first load closes the active run: it becomes
  // Interrupted with `projection_pending` set. The checks below follow without a wait, so the
  // board and the announcement must be done when `ready` answers.
  ASSERT_TRUE(run(inner().ready()).has_value());
  const TaskExecution closed = run(inner().snapshot()).runs.at(0);
  EXPECT_EQ(closed.state, TaskRunState::Interrupted);
  EXPECT_FALSE(closed.projection_pending);
  EXPECT_TRUE(closed.announced);
  EXPECT_EQ(runtime().completions().size(), 1u);
  EXPECT_EQ(state_of(task["uuid"].get<std::string>()), "In Review");
  EXPECT_EQ(comments(task["uuid"].get<std::string>()),
            std::vector<std::string>{"Attempt 1 · interrupted\n\nThe app closed during this attempt. Inspect its "
                                     "workspace and resume explicitly."});
  // Another pass must find nothing pending, or the task would get a second comment and a second
  // completion.
  run(inner().refresh());
  EXPECT_EQ(runtime().completions().size(), 1u);
  EXPECT_EQ(comments(task["uuid"].get<std::string>()).size(), 1u);
}

// The engine's session goes with the attempt once its run has started, so
// that when this program dies with the engine's tool still at work, the
// next start ends it as it marks the attempt interrupted.
TEST_F(CoordinatorLife, AStartedRunKeepsItsEnginesSessionForTheNextStartToEnd) {
  vz::testing::SessionWithTool engine;
  ASSERT_GT(engine.tool, 0);
  const std::optional<pty::RecordedSession> session = pty::record_session(engine.leader);
  ASSERT_TRUE(session.has_value());
  // Set before the attempt is admitted, so that the runtime has the session to report when the run
  // starts.
  runtime().set_engine_session(session);
  const TaskExecution admitted = admit(new_task("Task", "Work"));
  started(1);
  ASSERT_TRUE(run_until([&] { return record(admitted.id)->engine_session.has_value(); }));
  EXPECT_EQ(record(admitted.id)->engine_session, session);
  EXPECT_EQ(record(admitted.id)->state, TaskRunState::Running);

  // The program ends without ending the run; the next one starts.
  end_coordinator();
  // The tool must still be alive here, otherwise the last check could not credit the next load
  // with ending it.
  ASSERT_FALSE(vz::testing::process_gone(engine.tool));
  TaskExecutionRepository next(folder(), pool());
  // The first load of a new repository ends the recorded session before it marks the run
  // Interrupted, so the engine cannot go on changing the worktree of a run that reads as closed.
  auto runs = next.load_blocking();
  ASSERT_TRUE(runs.has_value());
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ(runs->front().state, TaskRunState::Interrupted);
  EXPECT_TRUE(vz::testing::ends_soon(engine.tool)) << "the engine's tool outlived the program's next start";
}

TEST_F(CoordinatorLife, QuitStopsThePumpTheJobsAndTheProjectionWithNoTaskLeft) {
  runtime().script([](auto& script) { script.preparing.delay = std::chrono::milliseconds(500); });
  const TaskExecution preparing = admit(new_task("Preparing", ""));
  // The first attempt must have entered its preparation before the delay is cleared below, or it
  // could pass through without being held.
  ASSERT_TRUE(run_until([&] { return runtime().count("prepare") == 1; }));
  runtime().script([](auto& script) { script.preparing.delay = {}; });
  // The second attempt's run has started, and the projection of its start
  // has moved the implementation subtask but not yet the task.
  const Json task = new_task("Running", "");
  const TaskExecution running = admit(task);
  ASSERT_TRUE(run_until([&] { return record(running.id)->implementation_task_uuid.has_value(); }));
  const std::string implementation = *record(running.id)->implementation_task_uuid;
  // Reads the board alone, so that checking moves nothing on.
  ASSERT_TRUE(run_until([&] { return state_of(implementation) == "In Progress"; }));
  EXPECT_EQ(runtime().count("start"), 1u);
  ASSERT_EQ(inner().running_tasks(), 3u) << "the pump and two jobs, one of them projecting";

  run(inner().close(std::chrono::seconds(5)));
  EXPECT_EQ(inner().running_tasks(), 0u);
  EXPECT_EQ(runtime().stopped().size(), 2u) << "the runs of both active attempts";
  EXPECT_EQ(error_of(run(inner().ready())).message(), "Task execution is unavailable while Velmora is closing.");
  EXPECT_FALSE(run(inner().snapshot()).available);
  EXPECT_EQ(state(preparing.id), TaskRunState::Preparing) << "left for the next start to close";
  // Nothing is queued or started once closed.
  run(inner().project(running));
  EXPECT_TRUE(run(inner().lock_state())->pending.empty());
  // One second is longer than the 500 ms preparation. Had the first attempt's job survived the
  // close, it would now go on to start its run and the count would become 2.
  advance(std::chrono::seconds(1));
  settle();
  EXPECT_EQ(runtime().count("start"), 1u);
  EXPECT_EQ(inner().running_tasks(), 0u);
}

// A coordinator that reads its lock deadlines from the system clock, so a
// writer lock held by another program makes a load fail as it would.
class CoordinatorStorage : public CoordinatorTest {
 protected:
  CoordinatorStorage() : CoordinatorTest(1024, &system_clock_) {}

  // Holds `writer.lock` as another tickets process would.
  struct HeldWriterLock {
    explicit HeldWriterLock(const fs::path& folder)
        : fd(::open((folder / "writer.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
      // `flock` locks belong to the open file description, so this separate open competes with the
      // coordinator's even within one process. `LOCK_NB` makes a lock that is already taken fail
      // at once instead of hanging the test.
      EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    }
    core::UniqueFd fd;
  };

  // Static because its address goes to the base constructor, which runs before any ordinary member
  // of this class is constructed.
  static inline core::SystemClock system_clock_;
};

TEST_F(CoordinatorStorage, AFailedLoadIsTriedAgainByTheNextReady) {
  const Json task = new_task("Task", "");
  // Held through a pointer so that the lock can be let go in the middle of the test: `reset`
  // closes the descriptor, and the lock goes with it.
  auto busy = std::make_unique<HeldWriterLock>(folder());
  EXPECT_EQ(error_of(run(inner().ready())).message(), tickets::message(tickets::Error::StoreBusy));
  TaskExecutionSnapshot snapshot = run(inner().snapshot());
  EXPECT_FALSE(snapshot.available);
  EXPECT_EQ(snapshot.last_error, "Task execution storage is unavailable. Existing files were preserved.");
  EXPECT_EQ(inner().running_tasks(), 1u) << "the pump starts before the first read";

  busy.reset();
  ASSERT_TRUE(run(inner().ready()).has_value());
  snapshot = run(inner().snapshot());
  EXPECT_TRUE(snapshot.available);
  EXPECT_FALSE(snapshot.last_error);
  EXPECT_EQ(inner().running_tasks(), 1u) << "still one pump";
  admit(task);
  EXPECT_EQ(started(1).task_uuid, task["uuid"]);
}

TEST_F(CoordinatorStorage, ADamagedFileFailsEveryReadyAndKeepsItsBytes) {
  // The text breaks off inside the first run, so parsing fails and the load answers
  // RecoveryRequired before anything is stored. The temporary stream is closed at the end of the
  // statement, which puts the bytes in the file before they are read.
  std::ofstream(folder() / "executions.json") << R"({"schemaVersion":1,"runs":[{"id":)";
  ::chmod((folder() / "executions.json").c_str(), 0600);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(error_of(run(inner().ready())).message(), tickets::message(tickets::Error::RecoveryRequired));
    const TaskExecutionSnapshot snapshot = run(inner().snapshot());
    EXPECT_FALSE(snapshot.available);
    EXPECT_EQ(snapshot.last_error, "Task execution storage is unavailable. Existing files were preserved.");
    // Cleared so that the second round can pass only if its own `ready` sets the error again.
    run(inner().lock_state())->last_error.reset();
  }
  EXPECT_EQ(vz::testing::read_file(folder() / "executions.json"), R"({"schemaVersion":1,"runs":[{"id":)");
  // Storing a document turns the old one into the previous copy, so the absence of that file shows
  // that no store took place.
  EXPECT_FALSE(fs::exists(folder() / "executions.previous.json"));
}

TEST_F(CoordinatorLife, SignOutEndsEveryActiveAttemptAndStopsItsRun) {
  const Json first_task = new_task("First", "");
  const Json second_task = new_task("Second", "");
  const TaskExecution first = admit(first_task);
  const TaskExecution second = admit(second_task);
  started(2);
  // Taken once both runs have started, so that the later comparison measures the sign-out alone:
  // one step for the whole sign-out, not one for each attempt.
  const std::uint64_t generation = run(inner().lock_state())->generation;
  run(sign_out());
  for (const core::Uuid& id : {first.id, second.id}) {
    const TaskExecution ended = *record(id);
    EXPECT_EQ(ended.state, TaskRunState::Interrupted);
    EXPECT_TRUE(ended.summary.starts_with("Account access ended. Inspect the workspace before resuming.\n\n"));
  }
  EXPECT_EQ(run(inner().lock_state())->generation, generation + 1);
  EXPECT_EQ(runtime().stopped().size(), 2u);
  // The attempts are already Interrupted when the sign-out returns, but their board changes may
  // still be under way, so the board is read only after this wait.
  ASSERT_TRUE(finished(first.id) && finished(second.id));
  EXPECT_EQ(state_of(first_task["uuid"].get<std::string>()), "In Review");
  // A second sign-out finds nothing to end.
  run(sign_out());
  EXPECT_EQ(runtime().stopped().size(), 2u);
}

}  // namespace
}  // namespace vz::tasks::execution
