#include "app/state/app_state.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/pty_host/native_pty_session.hpp"
#include "libs/pty_host/pty_test_support.hpp"

namespace vz::app {
namespace {

using namespace std::chrono_literals;

// What a terminal printed until `needle` showed (or its output ended).
std::string output_until(AppState& state, pty::TerminalOutputReceiver& receiver, std::string_view needle) {
  std::string text;
  while (text.find(needle) == std::string::npos) {
    auto next = pty::testing::block_on(state.runtime().executor(), receiver.recv());
    if (!next) break;
    if (auto* output = std::get_if<pty::TerminalOutputEvent::Output>(&next->payload)) {
      text.append(output->bytes.begin(), output->bytes.end());
    }
  }
  return text;
}

TEST(AppStateTerminals, TerminalsInheritTheCorrectedEnvironmentAndNothingOutlivesTheState) {
  ::setenv("VZ_APPSTATE_TOOLKIT", "x11", 1);
  ::setenv("VZ_APPSTATE_KEPT", "kept", 1);
  AppStateOptions options;
  options.terminal_removed_variables = {"VZ_APPSTATE_TOOLKIT"};
  auto state = std::make_unique<AppState>(std::move(options));
  auto backend = state->native_terminal_backend();
  EXPECT_EQ(backend, state->native_terminal_backend()) << "built once";

  auto session = pty::testing::block_on(
      state->runtime().executor(),
      backend->spawn(pty::testing::shell_launch("echo pid=$$; env; echo end-of-env; exec sleep 600")));
  ::unsetenv("VZ_APPSTATE_TOOLKIT");
  ::unsetenv("VZ_APPSTATE_KEPT");
  ASSERT_TRUE(session.has_value());
  auto receiver = pty::testing::block_on(state->runtime().executor(), (*session)->take_output());
  ASSERT_TRUE(receiver.has_value());
  const std::string text = output_until(*state, **receiver, "end-of-env");
  EXPECT_NE(text.find("VZ_APPSTATE_KEPT=kept"), std::string::npos) << text;
  EXPECT_EQ(text.find("VZ_APPSTATE_TOOLKIT"), std::string::npos) << "the program's own toolkit setting stays with it";
  const auto at = text.find("pid=");
  ASSERT_NE(at, std::string::npos) << text;
  const int pid = std::stoi(text.substr(at + 4));
  EXPECT_EQ(state->child_reaper().watched_children(), 1u);

  receiver->reset();
  session->reset();
  state.reset();
  EXPECT_FALSE(pty::testing::process_alive(pid)) << "the state's reaper killed and reaped the terminal";
}

// Services go after the runtime has stopped; the task handles they hold
// still cancel into its loop, which stays until the state goes.
TEST(AppStateRuntime, TaskHandlesReleasedAfterTheRuntimeStoppedStillFindItsLoop) {
  auto state = std::make_unique<AppState>();
  core::SystemClock clock;  // its waits are timers of the loop, released with it
  core::TaskHandle waiting = state->runtime().spawn(clock.sleep_for(std::chrono::hours(1)));
  state->stop_runtime();
  waiting.cancel();
  EXPECT_EQ(waiting.outcome(), core::TaskOutcome::Running) << "nothing runs on a stopped loop";
  waiting = core::TaskHandle();
  state.reset();
}

// A manual clock's waits are its own, not timers of the loop. One whose last
// holder is the state goes with it while the stopped loop still stands: the
// waits it aborts are dropped with that loop, and the waiting task's frame
// with them.
TEST(AppStateRuntime, AManualClockGoingWithTheStateDropsItsWaitsWithTheLoop) {
  auto clock = std::make_shared<core::ManualClock>();
  AppStateOptions options;
  options.clock = clock;
  auto state = std::make_unique<AppState>(std::move(options));
  struct Mark {
    std::shared_ptr<bool> ended;
    ~Mark() { *ended = true; }
  };
  auto ended = std::make_shared<bool>(false);
  auto wait = [](const core::Clock& on, std::shared_ptr<bool> flag) -> boost::asio::awaitable<void> {
    const Mark mark{std::move(flag)};
    co_await on.sleep_for(std::chrono::hours(1));
  };
  state->runtime().spawn(wait(state->clock(), ended)).detach();
  while (clock->pending_waits() == 0) std::this_thread::yield();
  clock.reset();
  state.reset();
  EXPECT_TRUE(*ended);
}

}  // namespace
}  // namespace vz::app
