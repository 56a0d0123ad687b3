#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/commands/command_dispatcher.hpp"
#include "app/lifecycle/quit_confirmation.hpp"
#include "app/lifecycle/quit_coordinator.hpp"
#include "app/lifecycle/shell_quit_stages.hpp"
#include "app/shell/shell_types.hpp"
#include "app/startup/update_restart_host.hpp"
#include "app/state/app_state.hpp"
#include "app/state/quit_guard.hpp"
#include "app/test_support/command_calls.hpp"
#include "app/test_support/fake_app_handle.hpp"
#include "tests/support/async_test.hpp"
#include "updates/update_installer.hpp"
#include "updates/update_test_fixture.hpp"
#include "updates/updates_module.hpp"

namespace vz::app {
namespace {

using namespace std::chrono_literals;

// Stages that record their calls (from whichever thread runs them) and tell
// the front end nothing, so no acknowledgement is waited for.
class HandoffStages final : public QuitStages {
 public:
  void refuse_new_sessions() override { note("refuse"); }
  bool announce(const core::Uuid&, AppExitIntent intent) override {
    note("announce " + std::string(name(intent)));
    return false;
  }
  boost::asio::awaitable<void> record_lifecycle(AppExitIntent intent) override {
    note("lifecycle " + std::string(name(intent)));
    co_return;
  }
  boost::asio::awaitable<void> prepare_terminals(AppExitIntent intent) override {
    note("terminals " + std::string(name(intent)));
    co_return;
  }
  boost::asio::awaitable<void> teardown() override {
    note("teardown");
    co_return;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

const std::vector<std::string> kUpdateStages = {"refuse", "announce update", "lifecycle update", "terminals update",
                                                "teardown"};

// An install step that notes when it runs, after what, and answers `action`.
updates::InstallStep noted_install(std::shared_ptr<HandoffStages> stages, std::vector<std::string>* seen,
                                   std::optional<updates::InstallAction> action) {
  return [stages, seen, action]() -> boost::asio::awaitable<std::optional<updates::InstallAction>> {
    seen->push_back("install after " + std::to_string(stages->calls().size()) + " stages");
    return [](std::optional<updates::InstallAction> answer)
               -> boost::asio::awaitable<std::optional<updates::InstallAction>> { co_return answer; }(action);
  };
}

TEST(UpdateHandoff, EachWayOfHandingOverComesToItsOutcome) {
  struct Case {
    std::string name;
    bool coordinator;
    bool quit_running;
    std::optional<updates::InstallAction> action;
    updates::HandoffOutcome outcome;
    bool stages_run;
    bool install_runs;
  };
  const std::vector<Case> cases = {
      {"no coordinator", false, false, updates::InstallAction::Restart,
       updates::HandoffOutcome::installed(updates::InstallAction::Restart), false, true},
      {"no coordinator, failed", false, false, std::nullopt, updates::HandoffOutcome::recovered(), false, true},
      {"a quit under way", true, true, updates::InstallAction::Restart, updates::HandoffOutcome::busy(), false, false},
      {"installed", true, false, updates::InstallAction::Restart,
       updates::HandoffOutcome::installed(updates::InstallAction::Restart), true, true},
      {"installed, waiting", true, false, updates::InstallAction::AwaitTermination,
       updates::HandoffOutcome::installed(updates::InstallAction::AwaitTermination), true, true},
      {"failed after the stages", true, false, std::nullopt, updates::HandoffOutcome::recovered(), true, true},
  };
  for (const Case& c : cases) {
    auto clock = std::make_shared<core::ManualClock>();
    auto coordinator = c.coordinator ? std::make_shared<QuitCoordinator>(
                                           clock, QuitCoordinator::Options{.deadlines = {}, .exit = [](int) {}})
                                     : nullptr;
    if (c.quit_running) {
      ASSERT_TRUE(coordinator->claim());
    }
    auto stages = std::make_shared<HandoffStages>();
    std::vector<std::string> seen;
    std::optional<bool> claimed;
    testing::LogCapture log;
    const updates::HandoffOutcome outcome = vz::testing::run_to_completion(update_handoff(
        coordinator, stages, noted_install(stages, &seen, c.action), [&claimed](bool won) { claimed = won; }));
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(stages->calls(), c.stages_run ? kUpdateStages : std::vector<std::string>{}) << c.name;
    EXPECT_EQ(seen.size(), c.install_runs ? 1u : 0u) << c.name;
    if (c.stages_run && !seen.empty()) {
      EXPECT_EQ(seen[0], "install after 5 stages") << c.name;
    }
    EXPECT_EQ(claimed, !c.quit_running) << c.name;
    EXPECT_TRUE(log.contains("event=app_update.handoff outcome=" + debug_text(c.outcome))) << c.name;
    if (coordinator) {
      EXPECT_NE(coordinator->phase(), QuitPhase::Idle) << c.name;
    }
  }
}

TEST(UpdateHandoff, TheWatchdogIsOffWhileTheInstallerRunsAndEndsTheProcessAfterIt) {
  auto clock = std::make_shared<core::ManualClock>();
  std::atomic<int> fired{-1};
  auto coordinator = std::make_shared<QuitCoordinator>(
      clock, QuitCoordinator::Options{.deadlines = {}, .exit = [&fired](int code) { fired = code; }});
  auto stages = std::make_shared<HandoffStages>();
  updates::InstallStep slow_install = [clock,
                                       coordinator]() -> boost::asio::awaitable<std::optional<updates::InstallAction>> {
    // The user takes a minute to give the installer its rights.
    clock->advance(60s);
    return [](QuitPhase phase) -> boost::asio::awaitable<std::optional<updates::InstallAction>> {
      if (phase != QuitPhase::Exiting) co_return std::nullopt;
      co_return updates::InstallAction::Restart;
    }(coordinator->phase());
  };
  const updates::HandoffOutcome outcome =
      vz::testing::run_to_completion(update_handoff(coordinator, stages, slow_install));
  EXPECT_EQ(outcome, updates::HandoffOutcome::installed(updates::InstallAction::Restart))
      << "the stages had ended before the install";
  EXPECT_EQ(fired.load(), -1) << "no watchdog watched the installer";
  while (clock->pending_waits() == 0) std::this_thread::yield();
  clock->advance(6s);
  for (int i = 0; i < 10'000 && fired.load() == -1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fired.load(), 0) << "the watchdog armed again after the install ends the process with code 0";
}

}  // namespace
}  // namespace vz::app

namespace vz::app {
namespace {

using updates::testing::EventLog;
using updates::testing::ReleaseHost;

constexpr std::string_view kHandoffVersion = "1.4.0";

// `update_restart` through the program's own host: the real quit
// coordinator with recording stages, a fake shell, and the updater over the
// fake release host installing into a temporary AppImage.
class ShellUpdateRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = release_.dir.write("apps/Velmora.AppImage", "#!/bin/sh\necho 1.0.0\n");
    ::chmod(image_.c_str(), 0755);
    install_into(image_);
    ASSERT_TRUE(state_.set_quit_coordinator(coordinator_));
    host_ = std::make_shared<ShellUpdateRestart>(
        state_, app_,
        ShellUpdateRestart::Parts{.stages = [stages = stages_] { return stages; },
                                  .restart_now = [] { ADD_FAILURE() << "the shell took the exit request"; }});
  }
  void install_into(const std::filesystem::path& image) {
    release_.state = release_.make(
        release_.settings(), [] { return std::optional<platform::UpdateTarget>(updates::testing::kTarget); },
        updates::make_appimage_installer(image.string()));
  }
  void stage() {
    const auto file =
        release_.dir.write("artifacts/" + platform::UpdateTarget::file(updates::testing::kTarget, kHandoffVersion),
                           "#!/bin/sh\necho 1.4.0\n");
    release_.serve_release(kHandoffVersion, file,
                           release_.key.sign(file, updates::testing::release_comment(kHandoffVersion)));
    ASSERT_TRUE(release_.check().has_value());
    ASSERT_TRUE(release_.download().has_value());
  }
  std::expected<std::string, updates::UpdateError> restart() {
    return release_.run(updates::restart_into_update(release_.state, host_));
  }

  ReleaseHost release_;
  EventLog log_;
  std::filesystem::path image_;
  AppState state_;
  testing::FakeAppHandle app_;
  std::shared_ptr<QuitCoordinator> coordinator_ =
      std::make_shared<QuitCoordinator>(state_.shared_clock(), QuitCoordinator::Options{.deadlines = {}, .exit = [](int) {}});
  std::shared_ptr<HandoffStages> stages_ = std::make_shared<HandoffStages>();
  std::shared_ptr<ShellUpdateRestart> host_;
};

TEST_F(ShellUpdateRestartTest, TheQuitRunsThenTheImageIsReplacedAndTheShellRestarts) {
  stage();
  EXPECT_EQ(restart(), "restarting") << log_.text();
  EXPECT_TRUE(log_.contains("event=quit_guard.update_restart confirmed=true")) << "nothing ran, so nothing was asked";
  EXPECT_TRUE(app_.dialogs_.questions.empty());
  EXPECT_EQ(app_.wait_for_exit(30s), shell::kRestartExitCode);
  EXPECT_EQ(stages_->calls(), kUpdateStages);
  EXPECT_EQ(vz::testing::read_file(image_), "#!/bin/sh\necho 1.4.0\n");
  EXPECT_TRUE(log_.contains("event=app_update.handoff outcome=Installed(Restart)"));
  EXPECT_EQ(coordinator_->phase(), QuitPhase::Exiting);
}

TEST_F(ShellUpdateRestartTest, AnInstallationThatFailsAfterTheStagesStillRestarts) {
  install_into("relative/Velmora.AppImage");
  stage();
  EXPECT_EQ(restart(), "restarting");
  EXPECT_EQ(app_.wait_for_exit(30s), shell::kRestartExitCode);
  EXPECT_EQ(stages_->calls(), kUpdateStages);
  EXPECT_TRUE(log_.contains("event=app_update.install_failed"));
  EXPECT_TRUE(log_.contains("event=app_update.handoff outcome=Recovered"));
  EXPECT_EQ(vz::testing::read_file(image_), "#!/bin/sh\necho 1.0.0\n");
}

TEST_F(ShellUpdateRestartTest, AQuitUnderWayOrAnOpenConfirmationLeavesEverythingAsItWas) {
  stage();
  ASSERT_TRUE(state_.quit_guard().try_begin());  // a confirmation is open
  EXPECT_EQ(restart(), "cancelled");
  EXPECT_TRUE(log_.contains("event=quit_guard.update_restart confirmed=false"));
  state_.quit_guard().end();
  ASSERT_TRUE(coordinator_->claim());  // a quit is under way
  EXPECT_EQ(restart(), std::unexpected(updates::UpdateError::Failed));
  // The hand-off's task logs its outcome after the claim was answered.
  for (int i = 0; i < 10'000 && !log_.contains("event=app_update.handoff outcome=Busy"); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(log_.contains("event=app_update.handoff outcome=Busy"));
  EXPECT_TRUE(stages_->calls().empty());
  EXPECT_TRUE(app_.exit_codes.empty());
  EXPECT_EQ(vz::testing::read_file(image_), "#!/bin/sh\necho 1.0.0\n");
  EXPECT_TRUE(release_.state->lifecycle().staged.has_value());
}

// The program ends without unwinding what it holds: the quit's teardown
// drops the staged release, so its installer does not stay behind in the
// temporary folder.
TEST_F(ShellUpdateRestartTest, TheQuitDropsTheStagedReleaseAndItsInstaller) {
  stage();
  auto updater = std::make_shared<updates::UpdatesModule>();
  updater->state = release_.state;
  ASSERT_TRUE(state_.set_modules({updater}));
  const std::filesystem::path staged = release_.state->lifecycle().staged->file->path();
  ASSERT_TRUE(std::filesystem::exists(staged));
  vz::testing::run_on(state_.runtime().executor(), quit_teardown(state_, app_));
  EXPECT_FALSE(release_.state->lifecycle().staged.has_value());
  EXPECT_FALSE(std::filesystem::exists(staged));
}

TEST_F(ShellUpdateRestartTest, TheCommandsAnswerTheMainWindowAndRefuseEveryOtherSurface) {
  ASSERT_TRUE(state_.register_state(release_.state));
  ASSERT_TRUE(state_.register_state(std::shared_ptr<updates::UpdateRestartHost>(host_)));
  commands::Dispatcher dispatcher(state_);
  const auto error = [](std::string code, std::string message) {
    return shell::CommandReply(std::unexpect, core::Json{{"code", std::move(code)}, {"message", std::move(message)}});
  };
  const auto unavailable = error("update_unavailable", "Updates are not available in this build.");
  const auto refused = error("invalid_request", "This request is not allowed from this surface.");
  for (const char* command : {"native_updater_status", "native_updater_install_now", "update_restart"}) {
    EXPECT_EQ(testing::call_command(dispatcher, command, "{}", "browser-surface-1"), refused) << command;
  }
  EXPECT_EQ(testing::call_command(dispatcher, "native_updater_status", "{}"), unavailable);
  EXPECT_EQ(testing::call_command(dispatcher, "native_updater_install_now", "{}"), unavailable);
  EXPECT_EQ(testing::call_command(dispatcher, "update_restart", "{}"),
            error("update_not_ready", "No verified update is staged for install."));
  stage();
  EXPECT_EQ(testing::call_command(dispatcher, "update_restart", "{}"), shell::CommandReply(core::Json("restarting")));
  EXPECT_EQ(app_.wait_for_exit(30s), shell::kRestartExitCode);
  EXPECT_EQ(vz::testing::read_file(image_), "#!/bin/sh\necho 1.4.0\n");
}

TEST(UpdateConfirmation, OnlyTheConfirmButtonSaysYesAndADialogThatNeverAnswersSaysNo) {
  testing::FakeDialogs dialogs;
  const shell::ConfirmRequest request{.kind = shell::MessageKind::Warning,
                                      .title = "Update and restart?",
                                      .text = "1 agent is still running. Updating Velmora stops it.",
                                      .confirm_label = "Update",
                                      .cancel_label = "Cancel"};
  for (const std::optional<bool> given : {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
    boost::asio::io_context io;
    std::optional<bool> answer;
    boost::asio::co_spawn(io, ask_to_confirm(dialogs, request), [&answer](std::exception_ptr, bool yes) { answer = yes; });
    io.poll();
    ASSERT_EQ(dialogs.questions.size(), 1u);
    EXPECT_EQ(dialogs.questions[0].first.title, "Update and restart?");
    EXPECT_EQ(dialogs.questions[0].first.confirm_label, "Update");
    if (given) dialogs.questions[0].second(*given);
    dialogs.questions.clear();  // the dialog goes; one that was never shown goes unanswered
    io.restart();
    io.poll();
    EXPECT_EQ(answer, given.value_or(false)) << (given ? (*given ? "confirmed" : "cancelled") : "never shown");
  }
}

}  // namespace
}  // namespace vz::app
