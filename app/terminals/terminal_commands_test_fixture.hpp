#pragma once

// The program's dispatcher over the services the setup step builds, with a
// real main database file, an enrolled workspace folder and real shells in
// real pseudo-terminals, for the terminal commands' tests.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/command_calls.hpp"
#include "app/test_support/test_services.hpp"
#include "libs/core/text/encoding.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::terminal_commands {
// The commands' own code lives with the terminals.
using namespace ::vz::terminals;  // NOLINT(google-build-using-namespace)
}  // namespace vz::app::terminal_commands

namespace vz::app::terminal_commands::testing {

// Stand-in agent programs (claude, codex, gemini ...) on a PATH of the
// test's own, in `dir`/agents-bin, each running `script` under /bin/sh; the
// PATH is put back when it goes.
class FakeAgentPrograms {
 public:
  FakeAgentPrograms(const std::filesystem::path& dir, std::initializer_list<const char*> names,
                    const std::string& script) {
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    const std::filesystem::path bin = dir / "agents-bin";
    std::filesystem::create_directories(bin);
    for (const char* name : names) {
      const std::filesystem::path program = bin / name;
      std::ofstream(program) << "#!/bin/sh\n" << script;
      std::filesystem::permissions(program, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                std::filesystem::perms::group_exec |
                                                std::filesystem::perms::others_read |
                                                std::filesystem::perms::others_exec);
    }
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  FakeAgentPrograms(const FakeAgentPrograms&) = delete;
  FakeAgentPrograms& operator=(const FakeAgentPrograms&) = delete;
  ~FakeAgentPrograms() { ::setenv("PATH", saved_path_.c_str(), 1); }

 private:
  std::string saved_path_;
};

class TerminalCommandsTest : public ::testing::Test {
 protected:
  // Changes the services before they are published.
  virtual void adjust_services(AppModules&) {}

  void SetUp() override {
    // The shells started are this shell, which reads no start-up files of
    // this machine's account (whose own may take long or ask questions).
    ::setenv("SHELL", "/bin/sh", 1);
    auto database = persistence::PersistenceService::open(dir_ / "main.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ = app::testing::publish_test_services(state_, std::move(*database), dir_.path(),
                                                    [this](AppModules& services) { adjust_services(services); });
    ASSERT_TRUE(services_);
    project_ = services_->folders.home / "project";
    std::filesystem::create_directories(project_);
    auto enrolled = vz::testing::run_to_completion(
        persistence::add_workspace(services_->persistence, project_, services_->folders.home));
    ASSERT_TRUE(enrolled.has_value());
    workspace_ = enrolled->summary.id;
  }

  shell::CommandReply call(std::string command, core::Json arguments, std::string label = "main") {
    return wait(send(std::move(command), std::move(arguments), std::move(label)));
  }

  std::future<shell::CommandReply> send(std::string command, core::Json arguments, std::string label = "main") {
    return app::testing::send_command(dispatcher_, std::move(command), arguments.dump(), std::move(label));
  }

  // A command that never answers fails the test with its name instead of
  // holding it until the runner's time limit.
  static shell::CommandReply wait(std::future<shell::CommandReply> future) {
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the command did not answer within 60 s";
      return std::unexpected(core::Json{{"code", "no_answer"}});
    }
    return future.get();
  }

  static core::Json request(core::Json body) { return core::Json{{"request", std::move(body)}}; }

  core::Json shell_owner() const {
    return core::Json{
        {"kind", "workspace"}, {"workspaceId", workspace_.to_string()}, {"profile", {{"kind", "default"}}}};
  }

  // The owner of an agent pane `pane` of the workspace, started by `engine`.
  core::Json pane_owner(std::string engine, core::Uuid pane) const {
    return core::Json{{"kind", "workspaceLaunch"},
                      {"workspaceId", workspace_.to_string()},
                      {"paneId", pane.to_string()},
                      {"engine", std::move(engine)}};
  }

  const persistence::Database& database() const { return services_->persistence.database(); }

  core::Json start_request(core::Uuid session, core::Json owner, int rows = 24, int columns = 80) const {
    return request(core::Json{{"sessionId", session.to_string()},
                              {"owner", std::move(owner)},
                              {"rows", rows},
                              {"columns", columns},
                              {"confirmedByBuilder", true}});
  }

  // Reads the terminal's output until it holds `needle`, the terminal
  // exits or forty reads (each waits at most a second) pass.
  std::string read_until(core::Uuid session, const core::Json& owner, std::string_view needle) {
    std::string text;
    for (int i = 0; i < 40 && text.find(needle) == std::string::npos; ++i) {
      auto reply =
          call("read_terminal_output", request(core::Json{{"sessionId", session.to_string()}, {"owner", owner}}));
      if (!reply || (*reply)["kind"] == "exited") break;
      if ((*reply)["kind"] == "output") {
        text += core::to_string(*core::base64_decode((*reply)["bytesBase64"].get<std::string>()));
      }
    }
    return text;
  }

  static core::Json error(std::string_view code, std::string_view message) {
    return core::Json{{"code", code}, {"message", message}};
  }

  // An SSH workspace of ann on build.example.
  static persistence::SshWorkspace ssh_workspace() {
    return {.host = "build.example",
            .username = "ann",
            .folder = "~/app",
            .port = 22,
            .identity_file = std::nullopt,
            .agents = {"claude"}};
  }
  // Enrols `ssh_workspace()`; its id.
  core::Uuid enroll_ssh_workspace() {
    auto enrolled =
        vz::testing::run_to_completion(persistence::add_ssh_workspace(services_->persistence, ssh_workspace()));
    EXPECT_TRUE(enrolled.has_value());
    return enrolled ? enrolled->id : core::Uuid{};
  }

  vz::testing::TempDir dir_;
  AppState state_;
  commands::Dispatcher dispatcher_{state_};
  std::shared_ptr<AppModules> services_;
  std::filesystem::path project_;
  core::Uuid workspace_;
};

}  // namespace vz::app::terminal_commands::testing
