/*
 * Drives the event pump and `finish` through a scripted runtime and checks how each attempt ends.
 * The usual course is to admit a task, wait for its run with `started`, end that run and wait with
 * `finished`; a reply has to be set before the end, because the pump asks for it when the end
 * arrives. The later tests set the coordinator at odds with the file or the events: a stop stored
 * only in the file, an end lost or not sent, a writer lock held elsewhere. The attempt must still
 * reach the right end.
 */
#include <fcntl.h>
#include <sys/file.h>

#include <string>

#include "tasks/execution/task_coordinator_test_fixture.hpp"

namespace vz::tasks::execution {
namespace {

using domain::AgentRunOutcome;
using testing::accepted_reply;
using testing::CoordinatorTest;
using testing::ScriptedTaskRuntime;
using tickets::Json;

constexpr std::string_view kWorkspaceLines =
    "\n\nWorkspace: 7d0c5b1e-2f3a-4b4c-9d5e-6f708192a3b4\nBranch: zenth/task-scripted\nIntegration: the "
    "coordinator has not verified a merge or release. Inspect the agent evidence, workspace and diff.";

std::string result_block(std::string_view json) {
  return "Report.\n<task-result>" + std::string(json) + "</task-result>";
}

using RunEventHandling = CoordinatorTest;

TEST_F(RunEventHandling, AnImplementationWithoutAcceptableEvidenceNeedsReview) {
  // The reply is 20'000 characters, of which the last 12'000 are kept: all of the y and none of
  // the x. With the sentence in front this stays below 16'000, so the summary's own limit cuts
  // nothing more.
  const std::string long_reply = std::string(8'000, 'x') + std::string(12'000, 'y');
  struct Case {
    std::string reply;
    std::string kept;  // the end of the reply kept in the summary
  };
  // Each row but the last fails `accepted` in another way: no result block, a status other than
  // complete, no checks, a check not passed, evidence of white space only. The last has no block
  // either and shows the cut.
  const Case cases[] = {
      {"I am done.", "I am done."},
      {result_block(R"({"status":"blocked","summary":"No access","checks":[{"name":"a","passed":true,)"
                    R"("evidence":"e"}]})"),
       ""},
      {result_block(R"({"status":"complete","summary":"Done","checks":[]})"), ""},
      {result_block(R"({"status":"complete","summary":"Done","checks":[{"name":"a","passed":false,)"
                    R"("evidence":"e"}]})"),
       ""},
      {result_block(R"({"status":"complete","summary":"Done","checks":[{"name":"a","passed":true,)"
                    R"("evidence":" \t"}]})"),
       ""},
      {long_reply, std::string(12'000, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 80));
    // One coordinator serves all rows, so the runs so far are counted first and `started` is asked
    // for the next one, not for a run of an earlier row.
    const std::size_t runs = runtime().started().size();
    const TaskExecution admitted = admit(new_task("Task", ""));
    const TaskExecution stage = started(runs + 1);
    runtime().set_reply(*stage.engine_run_id, c.reply);
    runtime().end(stage, AgentRunOutcome::Completed);
    ASSERT_TRUE(finished(admitted.id));
    const TaskExecution ended = *record(admitted.id);
    EXPECT_EQ(ended.state, TaskRunState::NeedsReview);
    const std::string kept = c.kept.empty() ? c.reply : c.kept;
    EXPECT_EQ(ended.summary,
              "The agent finished, but acceptance evidence is incomplete.\n" + kept + std::string(kWorkspaceLines));
    EXPECT_FALSE(ended.reviewing);
    EXPECT_EQ(state_of(ended.task_uuid), "In Review");
    EXPECT_TRUE(comments(ended.task_uuid).at(0).starts_with("Attempt 1 · needsReview\n\nThe agent finished"));
  }
}

TEST_F(RunEventHandling, InstructionsEditedDuringTheRunMakeASuccessNeedReview) {
  const Json task = new_task("Tidy the logs", "Remove the debug lines.");
  const std::string uuid = task["uuid"].get<std::string>();
  const TaskExecution admitted = admit(task);
  const TaskExecution implementation = started(1);
  runtime().set_reply(*implementation.engine_run_id, accepted_reply("Removed them."));
  runtime().end(implementation, AgentRunOutcome::Completed);
  const TaskExecution review = started(2);
  // The projection's own writes must be over before the agent edits, otherwise the edit could meet
  // a revision that has moved on and be refused.
  ASSERT_TRUE(run_until([&] { return state_of(uuid) == "In Review"; }));
  settle();

  // The agent rewrites the task through its tickets tool meanwhile.
  auto tools = agent_tools();
  // The description is part of the text that `finish` compares with `request`; an edit of the
  // priority alone would leave the success standing.
  const Json edited = tools.call("save_issue", {{"id", uuid},
                                                {"expectedRevision", this->task(uuid)["revision"]},
                                                {"description", "Remove the debug lines and the traces."},
                                                {"idempotencyKey", "agent-edit-1"}});
  ASSERT_EQ(edited["description"], "Remove the debug lines and the traces.") << edited.dump();

  runtime().set_reply(*review.engine_run_id, accepted_reply("Checked."));
  runtime().end(review, AgentRunOutcome::Completed);
  ASSERT_TRUE(finished(admitted.id));
  const TaskExecution ended = *record(admitted.id);
  EXPECT_EQ(ended.state, TaskRunState::NeedsReview);
  EXPECT_TRUE(
      ended.summary.starts_with("Task instructions changed during execution. Review the new scope before "
                                "accepting this result.\nImplementation:\nRemoved them.\n"))
      << ended.summary;
  EXPECT_EQ(state_of(uuid), "In Review");
  EXPECT_EQ(comments(uuid), std::vector<std::string>{"Attempt 1 · needsReview\n\n" + ended.summary});
}

TEST_F(RunEventHandling, WaitingForInputAndBackFollowTheStage) {
  const TaskExecution admitted = admit(new_task("Task", ""));
  const TaskExecution stage = started(1);
  runtime().ask_for_input(stage);
  ASSERT_TRUE(run_until([&] { return state(admitted.id) == TaskRunState::WaitingForInput; }));
  // The review flag is not set, so the attempt goes back to Running; in the review stage it would
  // go back to Validating.
  runtime().go_on(stage);
  ASSERT_TRUE(run_until([&] { return state(admitted.id) == TaskRunState::Running; }));
  // Going on while not waiting changes nothing.
  const std::uint64_t revision = record(admitted.id)->revision;
  runtime().go_on(stage);
  settle();
  EXPECT_EQ(record(admitted.id)->revision, revision);
}

TEST_F(RunEventHandling, AStoppedAttemptWaitsForNothingAndEndsCancelled) {
  const TaskExecution admitted = admit(new_task("Task", ""));
  const TaskExecution stage = started(1);
  settle();
  auto stopped = run(inner().repository().request_stop(admitted.id, "stop-1"));
  ASSERT_TRUE(stopped.has_value());
  {
    // The request above reaches only the file. Merging it here lets the coordinator know of the
    // stop before the next event, unlike in the tests below, where a conflict has to reveal it.
    auto state = run(inner().lock_state());
    state->executions = merge_runs(state->executions, *stopped);
  }
  runtime().ask_for_input(stage);
  settle();
  EXPECT_EQ(state(admitted.id), TaskRunState::CancelRequested);
  // The reply would be accepted, but `handle_end` looks at the stop first, so the runtime is not
  // asked for it and no review begins. `finish` then puts its own text for a stopped attempt in
  // place of the message it was given.
  runtime().set_reply(*stage.engine_run_id, accepted_reply("Done anyway."));
  runtime().end(stage, AgentRunOutcome::Completed);
  ASSERT_TRUE(finished(admitted.id));
  const TaskExecution ended = *record(admitted.id);
  EXPECT_EQ(ended.state, TaskRunState::Cancelled);
  EXPECT_EQ(ended.summary, "Stopped. Workspace files were retained." + std::string(kWorkspaceLines));
  EXPECT_EQ(runtime().count("reply"), 0u);
}

// The stop is in the file but not yet in the coordinator's copy, as when
// the user stops a run at the moment it ends: the end's save meets the
// newer record.
TEST_F(RunEventHandling, AStopStoredWhileTheEndIsOnItsWayEndsTheAttemptStopped) {
  struct Case {
    std::string name;
    AgentRunOutcome outcome;
    std::string reply;
  };
  // Both saves are refused because the file holds a newer record; `change_attempt` then loads it,
  // merges it and applies the change again. For the failed run that happens in `finish`, which
  // turns Failed into Cancelled. For the accepted implementation it happens in `begin_review`,
  // which declines to start a review and calls `finish` instead.
  const Case cases[] = {
      {"a failed run", AgentRunOutcome::Failed, ""},
      {"an accepted implementation", AgentRunOutcome::Completed, accepted_reply("Done.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t runs = runtime().started().size();
    const TaskExecution admitted = admit(new_task("Task", ""));
    const TaskExecution stage = started(runs + 1);
    settle();
    ASSERT_TRUE(run(inner().repository().request_stop(admitted.id, "stop-" + c.name)).has_value());
    if (!c.reply.empty()) runtime().set_reply(*stage.engine_run_id, c.reply);
    runtime().end(stage, c.outcome);
    ASSERT_TRUE(finished(admitted.id));
    const TaskExecution ended = *record(admitted.id);
    EXPECT_EQ(ended.state, TaskRunState::Cancelled);
    EXPECT_EQ(ended.summary.substr(0, ended.summary.find('\n')), "Stopped. Workspace files were retained.");
    // The receipt shows that the end was added to the stopped record and did not replace it with
    // the older copy.
    EXPECT_EQ(ended.stop_receipts, std::vector<std::string>{"stop-" + c.name});
    EXPECT_FALSE(last_error()) << *last_error();
    EXPECT_EQ(runtime().started().size(), runs + 1) << "no review stage after a stop";
  }
}

TEST_F(RunEventHandling, AStopStoredBeforeTheRunAsksForInputLeavesItStopping) {
  const TaskExecution admitted = admit(new_task("Task", ""));
  const TaskExecution stage = started(1);
  settle();
  ASSERT_TRUE(run(inner().repository().request_stop(admitted.id, "stop-1")).has_value());
  runtime().ask_for_input(stage);
  // The coordinator learns of the stop only here: saving WaitingForInput conflicts, and the
  // reloaded record makes the change decline. A declined change is no failure, so `fail_progress`
  // must not stop the run.
  ASSERT_TRUE(run_until([&] { return state(admitted.id) == TaskRunState::CancelRequested; }));
  settle();
  EXPECT_FALSE(last_error()) << *last_error();
  EXPECT_EQ(runtime().count("stop"), 0u) << "nothing failed to be stored";
  runtime().end(stage, AgentRunOutcome::Cancelled);
  ASSERT_TRUE(finished(admitted.id));
  EXPECT_EQ(state(admitted.id), TaskRunState::Cancelled);
}

TEST_F(RunEventHandling, EndsOfOtherRunsAndEarlierStagesChangeNothing) {
  const TaskExecution admitted = admit(new_task("Task", ""));
  const TaskExecution implementation = started(1);
  runtime().set_reply(*implementation.engine_run_id, accepted_reply("Done."));
  runtime().end(implementation, AgentRunOutcome::Completed);
  const TaskExecution review = started(2);
  settle();
  const TaskExecution before = *record(admitted.id);

  // The attempt now carries the review's run id, so `belongs` rejects the old run, and the next
  // event fails on its thread: both ids have to match.
  runtime().end(implementation, AgentRunOutcome::Failed);  // the implementation run once more
  TaskExecution stranger = review;
  stranger.thread_id = core::Uuid::v4();  // the review's run id under another thread
  runtime().end(stranger, AgentRunOutcome::Failed);
  settle();
  EXPECT_EQ(*record(admitted.id), before);
  EXPECT_EQ(before.state, TaskRunState::Validating);
}

TEST_F(RunEventHandling, FinishCutsTheMessageAndNamesTheWorkspace) {
  struct Case {
    std::string message;
    bool prepared;
    std::string summary;
  };
  // The 15'999 m and the é make exactly 16'000 characters but 16'001 bytes, so a cut counted in
  // bytes would split the é. The thousand z fall away.
  const std::string long_message = std::string(15'999, 'm') + "\u00e9" + std::string(1'000, 'z');
  const Case cases[] = {
      {long_message, true, std::string(15'999, 'm') + "\u00e9" + std::string(kWorkspaceLines)},
      {"Failed early.", false,
       "Failed early.\n\nWorkspace: not created\nIntegration: the coordinator has not verified a merge or "
       "release. Inspect the agent evidence, workspace and diff."},
  };
  for (const Case& c : cases) {
    // Nothing is launched, so no run event interferes and `finish` is called directly.
    const TaskExecution admitted = admit(new_task("Task", ""), {.launch = false});
    if (c.prepared) {
      TaskExecution prepared = admitted;
      prepared.workspace = "7d0c5b1e-2f3a-4b4c-9d5e-6f708192a3b4";
      prepared.branch = "zenth/task-scripted";
      ASSERT_TRUE(run(inner().persist(prepared)).has_value());
    }
    EXPECT_EQ(run(inner().finish(admitted.id, TaskRunState::Failed, c.message)), FinishOutcome::Stored);
    EXPECT_EQ(record(admitted.id)->summary, c.summary);
    // A finished attempt stays as it ended.
    EXPECT_EQ(run(inner().finish(admitted.id, TaskRunState::Interrupted, "Signed out.")), FinishOutcome::Ignored);
    EXPECT_EQ(record(admitted.id)->state, TaskRunState::Failed);
  }
}

// The pump falls behind a broadcast that keeps two events.
class LaggingRunEvents : public CoordinatorTest {
 protected:
  LaggingRunEvents() : CoordinatorTest(2) {}
};

TEST_F(LaggingRunEvents, AnEndLostBehindTheBroadcastIsHandledAfterTheLag) {
  const TaskExecution admitted = admit(new_task("Task", ""));
  const TaskExecution stage = started(1);
  settle();
  // The end is sent while the pump is not running, then pushed out by
  // events of other chats before the pump reads again.
  runtime().end(stage, AgentRunOutcome::Failed);
  // Six events go through two slots, so the end is gone when the pump reads, and it gets a lag
  // error instead.
  for (int i = 0; i < 5; ++i) {
    domain::AgentRunEvent other;
    other.run_id = core::Uuid::v4();
    other.target = {.source = domain::AgentRunSource::AgentChat, .id = core::Uuid::v4()};
    runtime().publish(other);
  }
  ASSERT_TRUE(finished(admitted.id));
  EXPECT_EQ(record(admitted.id)->state, TaskRunState::Failed);
  EXPECT_TRUE(record(admitted.id)
                  ->summary.starts_with("The agent run failed. Open its session for the error and retained work."));
  // The end came from asking the runtime, not from an event: `reconcile_missed_ends` found the run
  // still counted as active.
  EXPECT_GE(runtime().count("run_outcome"), 1u);
}

TEST_F(RunEventHandling, AnEndNeverReceivedIsHandledByTheNextRefresh) {
  const TaskExecution admitted = admit(new_task("Task", ""));
  const TaskExecution stage = started(1);
  settle();
  refresh();
  EXPECT_EQ(state(admitted.id), TaskRunState::Running) << "a live run is left alone";
  // The runtime records the end but sends no event, so the run stays in `active_runs` and the next
  // refresh asks for its outcome.
  runtime().end(stage, AgentRunOutcome::Cancelled, ScriptedTaskRuntime::Publish::No);
  refresh();
  EXPECT_EQ(state(admitted.id), TaskRunState::Cancelled) << "the missed end, as the run recorded it";
  EXPECT_TRUE(record(admitted.id)->summary.starts_with("Stopped. Any partial changes remain in the task workspace."));
}

// Lock deadlines on the system clock, so a held writer lock makes a store
// fail as it would.
class StoreFailingRunEvents : public CoordinatorTest {
 protected:
  StoreFailingRunEvents() : CoordinatorTest(1024, &system_clock_) {}
  // Static because its address goes to the base constructor, which runs before any ordinary member
  // of this class exists.
  static inline core::SystemClock system_clock_;
};

TEST_F(StoreFailingRunEvents, AnEndThatCouldNotBeStoredIsHandledAgainByTheNextRefresh) {
  const TaskExecution admitted = admit(new_task("Task", ""));
  const TaskExecution stage = started(1);
  settle();
  {
    // Another tickets process holds the folder for longer than a store waits.
    core::UniqueFd lock(::open((folder() / "writer.lock").c_str(), O_RDWR | O_CLOEXEC));
    // The lock belongs to this open file and goes when `lock` closes it at the end of the block.
    // LOCK_NB makes the test fail at once, and not hang, if the folder is still held.
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    // The end removes the run from `active_runs`; when the save fails, `count_as_active` puts it
    // back. Without that the refresh below would find no end to make up for.
    runtime().end(stage, AgentRunOutcome::Failed);
    ASSERT_TRUE(run_until([&] { return last_error().has_value(); }));
    EXPECT_EQ(last_error(), "Could not save the task result. Its session and workspace were retained.");
    EXPECT_EQ(state(admitted.id), TaskRunState::Running);
  }
  refresh();
  EXPECT_EQ(state(admitted.id), TaskRunState::Failed) << "the end stored once the folder is free";
  EXPECT_FALSE(last_error());
}

}  // namespace
}  // namespace vz::tasks::execution
