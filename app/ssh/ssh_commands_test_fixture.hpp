#pragma once

// The program's dispatcher over the setup step's services (as the terminal
// command tests have them) beside a real OpenSSH server on 127.0.0.1: the
// services run the server's ssh client (its known hosts, no ~/.ssh), and the
// shell's key file dialog answers as the test scripts it. The server offers
// no key by itself: a workspace signs in with the key chosen in the dialog.
// Tests only.

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/runtime/agent_runtime_module.hpp"
#include "agents/ssh/ssh_terminal.hpp"
#include "app/shell/dialogs.hpp"
#include "app/terminals/terminal_commands_test_fixture.hpp"
#include "terminals/workspaces/workspace_desk.hpp"
#include "tests/support/ssh_test_server.hpp"

namespace vz::app::ssh::testing {

namespace fs = std::filesystem;

// The open-file dialog: each call takes the next scripted answer (an empty
// list is Cancel); with none left the dialog ends without answering. Any
// other dialog fails the test.
class KeyFileDialogs final : public shell::Dialogs {
 public:
  void answer(std::vector<fs::path> paths) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(paths));
  }
  std::vector<std::string> titles() const {
    std::lock_guard lock(mutex_);
    return titles_;
  }

  void pick_files(shell::FileDialogOptions options, std::function<void(std::vector<fs::path>)> on_chosen) override {
    std::optional<std::vector<fs::path>> answer;
    {
      std::lock_guard lock(mutex_);
      titles_.push_back(options.title);
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    if (answer) on_chosen(std::move(*answer));
  }

  void message(shell::MessageKind, std::string, std::string, std::function<void()>) override { ADD_FAILURE(); }
  void confirm(std::string, std::string, std::function<void(bool)>) override { ADD_FAILURE(); }
  void confirm_action(shell::ConfirmRequest, std::function<void(bool)>) override { ADD_FAILURE(); }
  void pick_folder(shell::FileDialogOptions, std::function<void(std::optional<fs::path>)>) override { ADD_FAILURE(); }
  void save_file(shell::FileDialogOptions, std::function<void(std::optional<fs::path>)>) override { ADD_FAILURE(); }

 private:
  mutable std::mutex mutex_;
  std::deque<std::vector<fs::path>> answers_;
  std::vector<std::string> titles_;
};

class SshCommandsTest : public terminal_commands::testing::TerminalCommandsTest {
 protected:
  void SetUp() override {
    TerminalCommandsTest::SetUp();
    if (HasFatalFailure()) return;
    if (std::string why = server_.start(); !why.empty()) GTEST_SKIP() << why;
    remote_project_ = fs::canonical(server_.dir().path()) / "remote project";
    fs::create_directories(remote_project_);
    state_.register_state(std::shared_ptr<platform::Dialogs>(dialogs_));
    // Set before the first command, as the setup step's value would be.
    *services_->agent_runtime->ssh_client = vz::agents::SshTerminalOptions{
        .ssh_program = server_.client().string(),
        .environment = vz::agents::SshEnvironmentSources{"/bin/false", {{"PATH", "/usr/bin:/bin"}}}};
  }

  core::Json connect_request(const std::string& folder, bool choose_key) const {
    return request(core::Json{{"host", "127.0.0.1"},
                              {"username", vz::testing::current_user()},
                              {"folder", folder},
                              {"port", server_.port()},
                              {"chooseKey", choose_key}});
  }

  // Connects the remote project with the server's user key chosen in the
  // dialog: the enrolled workspace's summary.
  core::Json connect_remote_project() {
    dialogs_->answer({server_.user_key()});
    auto connected = call("connect_ssh_workspace", connect_request(remote_project_.string(), true));
    EXPECT_TRUE(connected.has_value()) << connected.error().dump();
    return connected.value_or(core::Json(nullptr));
  }

  // The code of a refused call; fails the test when it was answered.
  static std::string failure_code(const shell::CommandReply& reply) {
    if (reply) {
      ADD_FAILURE() << "expected a refusal, got " << reply->dump();
      return {};
    }
    return reply.error().value("code", std::string());
  }

  static core::Uuid id_of(const core::Json& summary) {
    return core::Uuid::parse(summary.value("id", std::string())).value_or(core::Uuid{});
  }

  // What the terminal prints until `needle` shows or it exits: an ssh
  // login is slower than a local shell, so a few rounds of the plain read.
  std::string read_remote_until(core::Uuid session, const core::Json& owner, std::string_view needle) {
    std::string text;
    for (int round = 0; round < 5 && text.find(needle) == std::string::npos; ++round) {
      text += read_until(session, owner, needle);
    }
    return text;
  }

  std::shared_ptr<KeyFileDialogs> dialogs_ = std::make_shared<KeyFileDialogs>();
  vz::testing::SshTestServer server_;
  fs::path remote_project_;
};

}  // namespace vz::app::ssh::testing
