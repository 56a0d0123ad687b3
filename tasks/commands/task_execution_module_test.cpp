/*
 * Drives the module's two stage handlers against a scripted runtime and a clock that the test
 * moves by hand. Each test first sends a stage that must change nothing, then the one that acts,
 * and reads the result from the attempts' records and the runtime's list of stopped runs.
 */
#include "tasks/commands/task_execution_module.hpp"

#include <memory>
#include <optional>

#include "tasks/commands/task_execution_commands.hpp"
#include "tasks/execution/task_coordinator_test_fixture.hpp"

namespace vz::tasks::commands {
namespace {

using execution::TaskExecution;
using execution::TaskRunState;
using namespace std::chrono_literals;

// The module as the program holds it, over the test's coordinator and its
// two running attempts.
class TaskExecutionModuleStages : public execution::testing::CoordinatorTest {
 protected:
  // The empty owner makes a pointer that counts no references and never deletes the fixture's
  // coordinator. The module's loading stays null, so quit_stage is done once the coordinator has
  // closed.
  void SetUp() override {
    // The module shares the coordinator that the fixture owns and closes.
    module_->coordinator = std::shared_ptr<execution::TaskExecutionCoordinator>(
        std::shared_ptr<void>(), &coordinator());
    module_->state = std::make_shared<TaskExecutionState>(inner().shared_from_this(), runtime_handle());
    first_ = admit(new_task("First", "")).id;
    second_ = admit(new_task("Second", "")).id;
    started(2);
    settle();
  }

  // Starts the stage; the flag is set once it has finished.
  std::shared_ptr<bool> begin(boost::asio::awaitable<void> stage) {
    // The flag is shared because a stage may still be waiting when begin returns.
    auto done = std::make_shared<bool>(false);
    // The lambda captures nothing: parameters live in the coroutine's frame, while captures would
    // go with the temporary lambda at the end of this statement.
    spawn([](boost::asio::awaitable<void> running, std::shared_ptr<bool> flag) -> boost::asio::awaitable<void> {
      co_await std::move(running);
      *flag = true;
    }(std::move(stage), done));
    settle();
    return done;
  }
  // Whether the stage finishes with what there is to do now.
  bool finishes(boost::asio::awaitable<void> stage) { return *begin(std::move(stage)); }

  std::shared_ptr<TaskExecutionModule> module_ = std::make_shared<TaskExecutionModule>();
  core::Uuid first_;
  core::Uuid second_;
};

TEST_F(TaskExecutionModuleStages, SignOutInterruptsEveryRunningAttemptBeforeTheChatsCancelTheirRuns) {
  ASSERT_TRUE(finishes(module_->account_stage(platform::AccountStage::CancelWork)));
  EXPECT_EQ(state(first_), TaskRunState::Running) << "the chats' stage leaves the attempts alone";
  EXPECT_TRUE(runtime().stopped().empty());

  ASSERT_TRUE(finishes(module_->account_stage(platform::AccountStage::InterruptRequests)));
  ASSERT_TRUE(finished(first_));
  ASSERT_TRUE(finished(second_));
  for (const core::Uuid& id : {first_, second_}) {
    const TaskExecution ended = record(id).value();
    EXPECT_EQ(ended.state, TaskRunState::Interrupted);
  }
  EXPECT_EQ(runtime().stopped().size(), 2u);
}

TEST_F(TaskExecutionModuleStages, QuitWaitsFiveSecondsOnTheClockForRunsThatDoNotStop) {
  ASSERT_TRUE(finishes(module_->quit_stage(platform::QuitStage::Last, pool())));
  EXPECT_TRUE(runtime().stopped().empty()) << "the joins leave the executions to the teardown's first step";

  // An hour is far beyond the quit bound, so the stage can only finish because the bound runs out.
  runtime().script([](auto& script) { script.stopping.delay = 1h; });
  const auto done = begin(module_->quit_stage(platform::QuitStage::StopTasks, pool()));
  EXPECT_EQ(runtime().stopped().size(), 2u);
  // 4,999 ms leaves the five-second bound one millisecond short; the single millisecond advanced
  // below reaches it exactly.
  advance(4'999ms);
  settle();
  EXPECT_FALSE(*done) << "the runs are given the whole bound";
  advance(1ms);
  ASSERT_TRUE(run_until([&] { return *done; }));
  EXPECT_EQ(inner().running_tasks(), 0u);
  EXPECT_FALSE(run(inner().snapshot()).available);
  // The delay is taken back so that it does not also apply when the fixture closes the
  // coordinator.
  runtime().script([](auto& script) { script.stopping.delay = {}; });
}

}  // namespace
}  // namespace vz::tasks::commands
