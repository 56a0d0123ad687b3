/*
 * Runs the commands against the coordinator and the scripted runtime of the shared fixture and
 * compares their answers as JSON. Requests are built as structs for the commands and as JSON for
 * the strict reading test. Besides the answer, several tests check the runtime's recorded calls,
 * which shows whether a refusal came before any work was asked for. The tests of
 * require_identifier and execution_failed call those helpers directly.
 */
#include "tasks/commands/task_execution_commands.hpp"

#include <string>

#include "tasks/execution/task_coordinator_test_fixture.hpp"
#include "tests/support/error_of.hpp"

namespace vz::tasks::commands {
namespace {

using execution::testing::CoordinatorTest;
using tickets::Json;
using vz::testing::error_of;
using namespace std::chrono_literals;

constexpr domain::CommandCaller kMain{"main"};

// The type_identity argument picks the description of T, so the JSON passes through the same field
// rules that the commands' header declares.
template <typename T>
std::expected<T, core::JsonError> read_request(const Json& value) {
  return describe(std::type_identity<T>{}).read(value, "request");
}

// Adds the commands' state to the coordinator fixture, with helpers that run a command to its end
// and build a start request.
class TaskCommands : public CoordinatorTest {
 protected:
  // The base class is constructed before this initializer runs, so the coordinator and the runtime
  // it asks for belong to the same test.
  std::shared_ptr<TaskExecutionState> state_ =
      std::make_shared<TaskExecutionState>(coordinator_handle(), runtime_handle());

  // Shares ownership with the coordinator's existing owner; a new shared_ptr made from its address
  // would delete it a second time.
  std::shared_ptr<execution::CoordinatorInner> coordinator_handle() { return inner().shared_from_this(); }
  // The answer as the dispatcher sends it: a described record through its
  // description.
  template <typename T>
  std::expected<core::Json, TaskCommandError> answer(TaskReply<T> body) {
    // An error is handed back before anything is written, so tests can compare it with error_of.
    auto answered = run(std::move(body));
    if (!answered) return std::unexpected(answered.error());
    // Snapshots and attempts have a description and are written through it; the answer of
    // task_validate_selection is JSON already and goes out unchanged. A failed write throws from
    // value() and fails the test.
    if constexpr (core::DescribedRecord<T>) {
      return describe(std::type_identity<T>{}).write(*answered).value();
    } else {
      return *answered;
    }
  }
  // Leaves new_project at false. Tests change single fields of the result to make one value bad at
  // a time.
  TaskExecuteRequest start(const Json& task, std::string receipt) {
    return {.task_id = task["id"].get<std::string>(),
            .workspace_id = std::string(execution::testing::kSourceWorkspace),
            .agent_id = execution::testing::kAgent,
            .reviewer_id = std::nullopt,
            .receipt = std::move(receipt)};
  }
};

TEST_F(TaskCommands, EveryCommandRefusesAnyWindowButTheMainOne) {
  const domain::CommandCaller other{"settings"};
  const Json task = new_task("Task", "");
  const TaskCommandError denied{"access_denied", "Task execution is available only in the main app window."};
  EXPECT_EQ(error_of(answer(task_execution_snapshot(other, state_))), denied);
  EXPECT_EQ(error_of(answer(task_execution_refresh(other, state_))), denied);
  EXPECT_EQ(error_of(answer(task_execution_clear_error(other, state_))), denied);
  EXPECT_EQ(error_of(answer(task_validate_selection(
                other, state_, {.workspace_id = "w", .agent_id = core::Uuid::v4(), .reviewer_id = std::nullopt}))),
            denied);
  EXPECT_EQ(error_of(answer(task_execute(other, state_, start(task, "start-1")))), denied);
  // The action is left out and so is Stop, the struct's default.
  EXPECT_EQ(error_of(answer(task_control(other, state_, {.task_id = "ZTH-1", .receipt = "stop-1"}))), denied);
  // The refusals must also leave no trace: no call recorded by the runtime and no run in the
  // coordinator. The snapshot is read from the coordinator, as the command would refuse this
  // window.
  EXPECT_TRUE(runtime().calls().empty());
  EXPECT_TRUE(run(inner().snapshot()).runs.empty());
}

TEST_F(TaskCommands, IdentifiersAreTrimmedAndBoundedAndControlCharactersRefused) {
  struct Case {
    std::string value;
    std::optional<std::string> accepted;
  };
  // The same characters are accepted at the ends and refused in the middle: U+0085 is trimmed from
  // "receipt" but not allowed inside it. 256 bytes is the longest value accepted, and the 257
  // letters are still too long once their spaces are gone. The literal after \x7f is split because
  // the escape would otherwise take the following "ce" as further hex digits.
  const Case cases[] = {
      {"  ZTH-1 \t", "ZTH-1"},
      {"\nreceipt\u0085", "receipt"},
      {std::string(256, 'a'), std::string(256, 'a')},
      {"   ", std::nullopt},
      {" " + std::string(257, 'a') + " ", std::nullopt},
      {"re\nceipt", std::nullopt},
      {"re\u0085ceipt", std::nullopt},
      {"re\x7f"
       "ceipt",
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto checked = require_identifier(c.value, "The request receipt is invalid.");
    if (c.accepted) {
      // A wrongly refused value shows up as "refused" in the failure message instead of throwing.
      EXPECT_EQ(checked.value_or("refused"), *c.accepted) << c.value;
    } else {
      EXPECT_EQ(error_of(checked), (TaskCommandError{"invalid_request", "The request receipt is invalid."})) << c.value;
    }
  }
}

TEST_F(TaskCommands, RequestsAreReadStrictly) {
  const std::string agent = execution::testing::kAgent.to_string();
  auto plain = read_request<TaskExecuteRequest>(
      {{"taskId", "ZTH-1"}, {"workspaceId", "w"}, {"agentId", agent}, {"receipt", "r"}});
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->new_project);
  EXPECT_FALSE(plain->reviewer_id.has_value());
  // An explicit null reviewer is read like a missing one.
  EXPECT_TRUE(read_request<TaskSelectionRequest>({{"workspaceId", "w"}, {"agentId", agent}, {"reviewerId", nullptr}}));
  // The unknown member "title" alone makes this request fail; the rest equals the accepted one
  // above.
  EXPECT_FALSE(read_request<TaskExecuteRequest>(
      {{"taskId", "ZTH-1"}, {"workspaceId", "w"}, {"agentId", agent}, {"receipt", "r"}, {"title", "x"}}));
  EXPECT_FALSE(read_request<TaskControlRequest>({{"taskId", "ZTH-1"}, {"action", "pause"}, {"receipt", "r"}}));
  auto retry = read_request<TaskControlRequest>({{"taskId", "ZTH-1"}, {"action", "retry"}, {"receipt", "r"}});
  ASSERT_TRUE(retry.has_value());
  EXPECT_EQ(retry->action, TaskControlAction::Retry);
}

TEST_F(TaskCommands, ANilAgentOrReviewerIsRefusedBeforeTheRuntimeIsAsked) {
  const TaskCommandError choose{"invalid_request",
                                "Choose a saved agent by name. Use list_agents to see available teammates."};
  const Json task = new_task("Task", "");
  TaskExecuteRequest nil_agent = start(task, "start-1");
  nil_agent.agent_id = core::Uuid();
  EXPECT_EQ(error_of(answer(task_execute(kMain, state_, nil_agent))), choose);
  TaskExecuteRequest nil_reviewer = start(task, "start-1");
  nil_reviewer.reviewer_id = core::Uuid();
  EXPECT_EQ(error_of(answer(task_execute(kMain, state_, nil_reviewer))), choose);
  EXPECT_EQ(error_of(answer(task_validate_selection(
                kMain, state_, {.workspace_id = "w", .agent_id = core::Uuid(), .reviewer_id = std::nullopt}))),
            choose);
  // The workspace is blank but the agent is valid, so the answer carries the workspace's sentence.
  EXPECT_EQ(
      error_of(answer(task_validate_selection(
          kMain, state_, {.workspace_id = " ", .agent_id = execution::testing::kAgent, .reviewer_id = std::nullopt}))),
      (TaskCommandError{"invalid_request", "Choose a workspace for this task first."}));
  // Counted before the valid request below, which does reach the runtime.
  EXPECT_EQ(runtime().count("validate"), 0u);
  EXPECT_EQ(answer(task_validate_selection(
                       kMain, state_,
                       {.workspace_id = " w ", .agent_id = execution::testing::kAgent, .reviewer_id = std::nullopt}))
                .value(),
            (Json{{"ok", true}}));
}

TEST_F(TaskCommands, AStartAndAStopThroughTheCommandsAnswerTheAttemptInItsStoredForm) {
  // The long planning delay holds the attempt in "preparing", so the later stop finds it
  // unfinished.
  runtime().script([](auto& script) { script.planning.delay = 10min; });
  const Json task = new_task("Task", "");
  TaskExecuteRequest request = start(task, " start-1\n");
  request.task_id = "  " + request.task_id + "  ";
  const core::Json attempt = answer(task_execute(kMain, state_, request)).value();
  // Looks at the first member, not just any member, so it also holds the order in which the fields
  // are written.
  EXPECT_EQ(attempt.begin().key(), "id");
  EXPECT_EQ(attempt["receipt"], "start-1");
  EXPECT_EQ(attempt["state"], "preparing");
  // Sending the same receipt again answers the first attempt instead of starting a second.
  EXPECT_EQ(answer(task_execute(kMain, state_, request)).value()["id"], attempt["id"]);
  // Waits until planning has begun, so the stop interrupts running work.
  ASSERT_TRUE(run_until([&] { return runtime().count("plan") == 1; }));

  const TaskControlRequest stop{
      .task_id = task["id"].get<std::string>(), .action = TaskControlAction::Stop, .receipt = "stop-1"};
  const core::Json stopped = answer(task_control(kMain, state_, stop)).value();
  EXPECT_EQ(stopped["state"], "cancelled");
  // Keeps the receipt "stop-1" and changes only the action. The coordinator refuses that as
  // execution_failed, whereas the broken receipt further down fails the command's own check as
  // invalid_request.
  TaskControlRequest resume = stop;
  resume.action = TaskControlAction::Resume;
  EXPECT_EQ(error_of(answer(task_control(kMain, state_, resume))),
            (TaskCommandError{"execution_failed", "This control receipt belongs to another action."}));
  resume.receipt = "re\nsume";
  EXPECT_EQ(error_of(answer(task_control(kMain, state_, resume))),
            (TaskCommandError{"invalid_request", "The control receipt is invalid."}));

  const core::Json snapshot = answer(task_execution_snapshot(kMain, state_)).value();
  EXPECT_EQ(snapshot["schemaVersion"], 1);
  EXPECT_EQ(snapshot["available"], true);
  // Two starts with one receipt, a stop and two refused controls leave a single run.
  ASSERT_EQ(snapshot["runs"].size(), 1u);
  EXPECT_EQ(snapshot["runs"][0].begin().key(), "id");
  EXPECT_EQ(snapshot["lastError"], nullptr);
}

// The cleared snapshot still says unavailable, which shows that clearing did not load anything;
// the refresh at the end makes execution available.
TEST_F(TaskCommands, ClearErrorForgetsTheLastErrorWithoutLoading) {
  run(inner().report_error("Task execution storage is unavailable. Existing files were preserved."));
  const core::Json cleared = answer(task_execution_clear_error(kMain, state_)).value();
  EXPECT_EQ(cleared["lastError"], nullptr);
  EXPECT_EQ(cleared["available"], false);
  EXPECT_EQ(runtime().count("changed"), 0u);
  EXPECT_EQ(answer(task_execution_refresh(kMain, state_)).value()["available"], true);
}

TEST(TaskCommandErrors, LongMessagesAreCutToFiveHundredCharacters) {
  // 601 characters long. The cut keeps all 300 of the first letter and 200 of the second, 500
  // together, and adds no mark where it ends.
  static const std::string long_sentence = std::string(300, 'a') + std::string(300, 'b') + ".";
  const execution::TaskExecutionError error(domain::StaticSentence::from_table(long_sentence));
  const TaskCommandError failed = execution_failed(error);
  EXPECT_EQ(failed.code, "execution_failed");
  EXPECT_EQ(failed.message, std::string(300, 'a') + std::string(200, 'b'));
}

}  // namespace
}  // namespace vz::tasks::commands
