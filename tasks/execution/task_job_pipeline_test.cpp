/*
 * Runs whole attempts against a scripted runtime and checks what the stored record and the board
 * show afterwards. Each test sets delays or failures in the script, admits a task, waits for a
 * step to be reached, and may step in with a stop, a sign-out or a second launch. A scripted delay
 * holds a step open until advance() lets it pass, which fixes where the interruption falls. Counts
 * kept by the runtime add up over the cases of one test.
 */
#include <string>

#include "libs/core/text/unicode.hpp"
#include "tasks/execution/task_coordinator_test_fixture.hpp"

namespace vz::tasks::execution {
namespace {

using testing::CoordinatorTest;
using testing::ScriptedStep;
using tickets::Json;
using namespace std::chrono_literals;

// Repeats whole pieces, so no character is split: 400 euro signs of three bytes each give 1200
// bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

using JobPipeline = CoordinatorTest;

// Checks the bounds in bytes, not characters. The title and the agent's name are cut at their end,
// so what is stored has to be a prefix of what was given.
TEST_F(JobPipeline, SubtasksOfLongAndNonAsciiTasksFitTheBoard) {
  struct Case {
    std::string title;
    std::string description;
    std::string agent_name;
    // The length after the cut. 600 one-byte letters fill the bound of 512 exactly, while
    // three-byte characters stop at 510.
    std::size_t implementation_title_bytes;
  };
  // The second description is 21845 * 3 + 1 = 65536 bytes, and each emoji sequence in the name is
  // 4 + 3 + 4 = 11 bytes, so 80 of them make 880.
  const Case cases[] = {
      {repeat("a", 600), "Short.", "Scout", 512},
      // 170 whole three-byte characters are 510 bytes; the 171st would not fit.
      // A description at the board's bound makes both subtask descriptions
      // longer than it before they are cut.
      {repeat("\u20ac", 400), repeat("\u20ac", 21'845) + "a", repeat("\U0001F468\u200D\U0001F4BB", 80), 510},
  };
  for (const Case& c : cases) {
    // The board's title differs from the title given to admit() below: the subtask titles come
    // from the latter, the request text from the former.
    const Json task = new_task("Board title", c.description);
    runtime().script([&](auto& script) { script.agent_names[testing::kAgent] = c.agent_name; });
    // Starts from the earlier case are still counted, so the wait below is for one more than this.
    const std::size_t runs = runtime().started().size();
    const TaskExecution admitted = admit(task, {.title = c.title});
    started(runs + 1);
    const TaskExecution attempt = *record(admitted.id);
    ASSERT_TRUE(attempt.implementation_task_uuid && attempt.review_task_uuid) << c.title.size();
    const Json implementation = this->task(*attempt.implementation_task_uuid);
    const Json review = this->task(*attempt.review_task_uuid);
    const std::string implementation_title = implementation["title"].get<std::string>();
    EXPECT_EQ(implementation_title.size(), c.implementation_title_bytes);
    EXPECT_TRUE(core::is_valid_utf8(implementation_title));
    // The tail " · Implementation" is appended before the cut, so with titles this long it is lost
    // and only a prefix of the title remains.
    EXPECT_TRUE(c.title.starts_with(implementation_title));
    EXPECT_LE(review["description"].get<std::string>().size(), kBoardDescriptionBytes);
    EXPECT_LE(implementation["description"].get<std::string>().size(), kBoardDescriptionBytes);
    // The brief stands before the request, so a cut takes the end of the request and leaves the
    // brief whole.
    EXPECT_TRUE(
        review["description"].get<std::string>().starts_with("Independently verify the acceptance criteria.\n"
                                                             "Board title\n\n"));
    EXPECT_TRUE(core::is_valid_utf8(review["description"].get<std::string>()));
    EXPECT_EQ(implementation["parentId"], task["id"]);
    const std::string delegate = implementation["delegate"].get<std::string>();
    EXPECT_LE(delegate.size(), kBoardNameBytes);
    EXPECT_TRUE(c.agent_name.starts_with(delegate));
    // Without a reviewer the implementing Agent also reviews.
    EXPECT_EQ(review["delegate"], implementation["delegate"]);
    // Ends this attempt before the next case admits its own.
    run(inner().finish(admitted.id, TaskRunState::Failed, "Done with this case."));
  }
}

// Makes a second job meet an attempt that has forgotten its subtasks. It has to send save_issue
// again, and the idempotency key, built from the unchanged attempt id, has to lead back to the
// subtasks made before.
TEST_F(JobPipeline, RunningTheSubtaskStepsAgainCreatesNoSecondSubtask) {
  const Json task = new_task("Task", "Work");
  const TaskExecution admitted = admit(task, {.reviewer = testing::kReviewer});
  started(1);
  TaskExecution attempt = *record(admitted.id);
  const auto children = this->task(task["uuid"].get<std::string>())["children"];
  ASSERT_EQ(children.size(), 2u);
  // With a reviewer given, the two subtasks go to different agents; the fallback to the
  // implementing agent does not apply.
  EXPECT_EQ(this->task(*attempt.review_task_uuid)["delegate"], "Agent 0a1b2c3d");
  EXPECT_EQ(this->task(*attempt.implementation_task_uuid)["delegate"], "Agent 6f1c2a9e");

  // The same steps once more, as a job that ran again would take them.
  const TaskExecution known = attempt;
  // With an id still set, create_subtask() would return before it calls the board and the key
  // would go untested. The uuids are cleared too, so the equality below shows they were filled in
  // anew.
  attempt.implementation_task_id.reset();
  attempt.implementation_task_uuid.reset();
  attempt.review_task_id.reset();
  attempt.review_task_uuid.reset();
  attempt.state = TaskRunState::Preparing;
  ASSERT_TRUE(run(inner().persist(attempt)).has_value());
  {
    // The block gives the state back before the wait, because the job's first step takes the same
    // lock.
    auto state = run(inner().lock_state());
    inner().launch(*state, admitted.id);
  }
  started(2);
  attempt = *record(admitted.id);
  EXPECT_EQ(attempt.implementation_task_uuid, known.implementation_task_uuid);
  EXPECT_EQ(attempt.review_task_uuid, known.review_task_uuid);
  // The whole list is compared, so an added subtask would show here.
  EXPECT_EQ(this->task(task["uuid"].get<std::string>())["children"], children);
}

// Covers a stop flag alone and a flag together with a recorded stop request. The job hands
// finish() the same sentence in both cases, yet the stored summary differs.
TEST_F(JobPipeline, AStopDuringPrepareEndsTheAttemptWithItsWorkspaceKept) {
  struct Case {
    bool stop_requested;  // recorded as "cancelRequested" too, as a stop request does
    std::string_view summary;
  };
  for (const Case c : {Case{false, "Stopped during workspace setup. The workspace was retained."},
                       Case{true, "Stopped. Workspace files were retained."}}) {
    // Holds prepare open, so that the stop arrives while it is under way.
    runtime().script([](auto& script) { script.preparing.delay = 100ms; });
    const TaskExecution admitted = admit(new_task("Task", ""));
    // The count runs on from the first case, so the second waits for 2.
    ASSERT_TRUE(run_until([&] { return runtime().count("prepare") == (c.stop_requested ? 2u : 1u); }));
    {
      auto state = run(inner().lock_state());
      // The job reads the flag only after prepare has returned and its workspace and branch are
      // stored, which is why the summary can name both.
      state->jobs.at(admitted.id)->store(true);
    }
    if (c.stop_requested) {
      auto stopped = run(inner().repository().request_stop(admitted.id, "stop-1"));
      ASSERT_TRUE(stopped.has_value());
      auto state = run(inner().lock_state());
      // The repository was called directly, so its result has to be merged into the coordinator's
      // list by hand.
      state->executions = merge_runs(state->executions, *stopped);
    }
    advance(100ms);
    ASSERT_TRUE(finished(admitted.id));
    const TaskExecution ended = *record(admitted.id);
    EXPECT_EQ(ended.state, TaskRunState::Cancelled);
    EXPECT_TRUE(ended.summary.starts_with(std::string(c.summary) +
                                          "\n\nWorkspace: 7d0c5b1e-2f3a-4b4c-9d5e-6f708192a3b4\nBranch: "))
        << ended.summary;
    EXPECT_EQ(state_of(ended.task_uuid), "Backlog") << "a waiting task stays where it is";
    // Cancelled before the review stage, so projection_targets() gives Canceled for both subtasks.
    EXPECT_EQ(state_of(*ended.implementation_task_uuid), "Canceled");
    EXPECT_EQ(state_of(*ended.review_task_uuid), "Canceled");
    // The job removes its flag as its last step, after finish(); waiting for that keeps it from
    // running into the next case.
    ASSERT_TRUE(run_until([&] { return run(inner().lock_state())->jobs.empty(); }));
  }
  EXPECT_EQ(runtime().count("start"), 0u);
}

// The sign-out ends the attempt while prepare runs. When prepare returns, the job finds a finished
// state and leaves without storing the workspace or calling finish().
TEST_F(JobPipeline, ASignOutDuringPrepareEndsTheAttemptAndTheJobLeavesItAlone) {
  runtime().script([](auto& script) { script.preparing.delay = 100ms; });
  const TaskExecution admitted = admit(new_task("Task", ""));
  ASSERT_TRUE(run_until([&] { return runtime().count("prepare") == 1; }));
  run(sign_out());
  EXPECT_EQ(state(admitted.id), TaskRunState::Interrupted);
  // The job is still waiting in prepare, so its entry is still there, with the flag raised.
  EXPECT_TRUE(run(inner().lock_state())->jobs.at(admitted.id)->load());
  advance(100ms);
  ASSERT_TRUE(run_until([&] { return run(inner().lock_state())->jobs.empty(); }));
  const TaskExecution ended = *record(admitted.id);
  EXPECT_EQ(ended.state, TaskRunState::Interrupted);
  EXPECT_FALSE(ended.workspace) << "the workspace prepared after the end is not recorded";
  EXPECT_EQ(ended.summary,
            "Account access ended. Inspect the workspace before resuming.\n\nWorkspace: not created\nIntegration: "
            "the coordinator has not verified a merge or release. Inspect the agent evidence, workspace and diff.");
  EXPECT_EQ(runtime().count("start"), 0u);
  // The job returns before start_stage(), so this one stop comes from the sign-out.
  EXPECT_EQ(runtime().stopped().size(), 1u);
}

// Fails planning, preparing and starting in turn. The first two get their opening words from
// job(); a failed start is finished inside start_stage(), which then reports success so that job()
// does not finish the attempt again.
TEST_F(JobPipeline, SetupFailuresEndTheAttemptWithTheirSentence) {
  struct Case {
    std::function<void(testing::ScriptedTaskRuntime::Script&)> script;
    TaskRunState state;
    std::string_view summary;
  };
  const Case cases[] = {
      {[](auto& script) {
         script.planning.failure = TaskExecutionError(
             "Enroll the repository's main checkout and ensure the source has a commit before executing this task.");
       },
       TaskRunState::Failed,
       "Task setup could not complete: Enroll the repository's main checkout and ensure the source has a commit "
       "before executing this task."},
      {[](auto& script) { script.preparing.failure = TaskExecutionError("Task worktree ownership changed."); },
       TaskRunState::Failed, "Task setup could not complete: Task worktree ownership changed."},
      {[](auto& script) {
         script.starting.failure =
             TaskExecutionError("The agent did not accept the task. Check its account and availability.");
       },
       TaskRunState::Failed,
       "The agent could not start: The agent did not accept the task. Check its account and availability."},
  };
  for (const Case& c : cases) {
    runtime().script([&](auto& script) {
      // Clears the failure of the case before, which would otherwise strike first.
      script = {};
      c.script(script);
    });
    const TaskExecution admitted = admit(new_task("Task", ""));
    ASSERT_TRUE(finished(admitted.id)) << c.summary;
    const TaskExecution ended = *record(admitted.id);
    EXPECT_EQ(ended.state, c.state);
    EXPECT_TRUE(ended.summary.starts_with(std::string(c.summary) + "\n\nWorkspace: ")) << ended.summary;
    EXPECT_EQ(state_of(ended.task_uuid), "In Review");
    auto state = run(inner().lock_state());
    // Only the failed start has a run id, since start_stage() assigns it; the run must have left
    // active_runs again.
    if (ended.engine_run_id) {
      EXPECT_FALSE(state->active_runs.contains(*ended.engine_run_id));
    }
  }
}

TEST_F(JobPipeline, AStopWhileTheRunStartsStopsTheNewRun) {
  runtime().script([](auto& script) { script.starting.delay = 100ms; });
  const TaskExecution admitted = admit(new_task("Task", ""));
  // start_stage() stores Running before it calls start(), so this state is visible while the delay
  // still holds the launch.
  ASSERT_TRUE(run_until([&] { return state(admitted.id) == TaskRunState::Running; }));
  auto stopped = run(inner().repository().request_stop(admitted.id, "stop-1"));
  ASSERT_TRUE(stopped.has_value());
  {
    auto state = run(inner().lock_state());
    state->executions = merge_runs(state->executions, *stopped);
  }
  advance(100ms);
  ASSERT_TRUE(run_until([&] { return runtime().stopped().size() == 1; }));
  // The stop has to name the run just started, not merely the attempt.
  EXPECT_EQ(runtime().stopped()[0].engine_run_id, record(admitted.id)->engine_run_id);
  EXPECT_EQ(state(admitted.id), TaskRunState::CancelRequested) << "its end event finishes it";
}

}  // namespace
}  // namespace vz::tasks::execution
