#pragma once

// The desktop a phone's operations act on in the resource tests: a real
// chat service over a main database in a temporary folder, with Agent
// homes, and the real provider backend running the fake engines of
// tests/fixtures/ (chat_claude.py as Claude Code, chat_codex.py as Codex,
// acp/scripted_agent.py as OpenCode); the account work that phone turns
// join; and authorities issued as command delivery issues them.
//
// Everything runs on a runtime of its own; `run` waits for one operation.

#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/session/authenticated_resources.hpp"
#include "account/sign_in/test_support/sign_in_fixture.hpp"
#include "agents/mind/agent_mind.hpp"
#include "agents/process/provider_spawn.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/agent/agent_profile.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/workspaces/ssh_workspace.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "remote/authority/authorities.hpp"
#include "remote/desktop/desktop_snapshot.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::remote::testing {

namespace fs = std::filesystem;

// The scopes of a phone that may do everything a phone may; `writable`
// adds the two that lift the read-only mode.
inline std::vector<kit::RemoteScope> phone_scopes(bool writable) {
  std::vector<kit::RemoteScope> scopes = {kit::RemoteScope::Read, kit::RemoteScope::Control, kit::RemoteScope::Manage};
  if (writable) {
    scopes.push_back(kit::RemoteScope::FilesWrite);
    scopes.push_back(kit::RemoteScope::TerminalControl);
  }
  return scopes;
}

class PhoneDesktop {
 public:
  PhoneDesktop() {
    fs::create_directories(dir_ / "agents");
    fs::permissions(dir_ / "agents", fs::perms::owner_all);
    fs::create_directories(dir_ / "chat");
    auto opened = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", runtime_.blocking());
    EXPECT_TRUE(opened.has_value());
    persistence_.emplace(std::move(*opened));
    auto minds = agents::AgentMindService::open(dir_ / "agents", runtime_.blocking());
    EXPECT_TRUE(minds.has_value());
    programs_[domain::AgentEngine::ClaudeCode] = engine_program("claude", "fake_engines/chat_claude.py");
    programs_[domain::AgentEngine::Codex] = engine_program("codex", "fake_engines/chat_codex.py");
    programs_[domain::AgentEngine::OpenCode] = engine_program("opencode", "acp/scripted_agent.py");
    chat_ = std::make_shared<chat::ChatService>(chat::ChatService::Options{
        .persistence = *persistence_,
        .clock = clock_,
        .provider_backend = backend(),
        .default_working_directory = std::make_shared<const agents::ProviderWorkingDirectory>(
            *agents::ProviderWorkingDirectory::try_from_backend_path(dir_ / "chat")),
        .workspace_folder_base = dir_.path(),
        .blocking = &runtime_.blocking(),
        .client_version = "0.3.4"});
    if (minds) chat_->with_agent_minds(*minds);
  }
  ~PhoneDesktop() { run(chat_->stop_tasks()); }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return vz::testing::run_on(runtime_.executor(), std::move(operation));
  }
  void run(boost::asio::awaitable<void> operation) { vz::testing::run_on(runtime_.executor(), std::move(operation)); }

  DesktopServices services() const {
    return DesktopServices{
        .chat = chat_, .app_version = "0.3.4", .resources = resources_, .admission = nullptr, .home = dir_.path()};
  }
  // A live authority of the phone's link, like one command's.
  OperationScope scope(bool writable = true, bool files_read = true) {
    authorities_held_.push_back(authorities_.issue_until("link-a", phone_scopes(writable),
                                                         std::numeric_limits<std::int64_t>::max(), files_read));
    return OperationScope(authorities_held_.back());
  }

  // A local workspace over a new folder of the temporary folder.
  core::Uuid local_workspace(const std::string& name) {
    fs::create_directories(dir_ / "projects" / name);
    auto added = run(persistence::add_workspace(*persistence_, dir_ / "projects" / name, dir_.path()));
    EXPECT_TRUE(added.has_value());
    return added ? added->summary.id : core::Uuid{};
  }
  core::Uuid ssh_workspace() {
    auto added = run(persistence::add_ssh_workspace(
        *persistence_, {.host = "build.example", .username = "ada", .folder = "~/work", .agents = {"claude"}}));
    EXPECT_TRUE(added.has_value());
    return added ? added->id : core::Uuid{};
  }
  core::Uuid agent(const std::string& id, domain::AgentEngine engine,
                   std::optional<domain::ChatRunMode> mode = std::nullopt,
                   std::optional<std::string> model = std::nullopt) {
    const core::Uuid agent_id = *core::Uuid::parse(id);
    auto profile = domain::AgentProfile::create(agent_id, "Ada " + id.substr(id.size() - 2), engine,
                                                "Keeps the inbox tidy.", 1'600'000'000'000);
    EXPECT_TRUE(profile.has_value());
    profile->default_mode = mode;
    profile->default_model = std::move(model);
    auto created = persistence::create_agent_profile(persistence_->database(), *profile);
    EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().detail());
    return agent_id;
  }

  // Whether the run of `thread` ended, and its chat's status then.
  bool run_finished(core::Uuid thread, core::Uuid run_id) {
    auto found = run(chat_->run_for_pair(thread, run_id));
    if (!found) return true;
    return run([](std::shared_ptr<chat::ActiveChatRun> active) -> boost::asio::awaitable<bool> {
      auto state = co_await active->state.lock();
      co_return state->finished;
    }(*found));
  }
  std::shared_ptr<chat::ActiveChatRun> active_run(core::Uuid thread) {
    return run(chat_->active_run_for_thread(thread));
  }

  const fs::path& work_dir() const { return dir_.path(); }

 protected:
  // A wrapper that runs the fixture with the control FIFO as its first
  // argument, as the engines' own tests start them.
  fs::path engine_program(const std::string& name, const std::string& fixture) {
    const std::string script = "#!/bin/sh\nexec /usr/bin/python3 '" + vz::testing::fixture_path(fixture).string() +
                               "' '" + (dir_ / "control.fifo").string() + "' \"$@\"\n";
    const fs::path program = dir_.write("bin/" + name, script);
    fs::permissions(program, fs::perms::owner_all);
    return fs::canonical(program);
  }
  // The program of `kind` among `programs`; none is ExecutableUnavailable.
  static boost::asio::awaitable<std::expected<agents::ProviderExecutable, agents::ProviderProcessError>> program_of(
      std::map<domain::AgentEngine, fs::path> programs, domain::AgentEngine kind) {
    const auto found = programs.find(kind);
    if (found == programs.end()) co_return std::unexpected(agents::ProviderProcessError::ExecutableUnavailable);
    co_return agents::ProviderExecutable{
        .engine = kind, .canonical_path = found->second, .launch_path = std::nullopt, .search_path = std::nullopt};
  }
  std::shared_ptr<agents::ProviderProcessBackend> backend() {
    return std::make_shared<agents::NativeProviderProcessBackend>(
        [programs = programs_](domain::AgentEngine kind) { return program_of(programs, kind); },
        agents::ProviderProcessContext{reaper_.handle()}, runtime_.blocking());
  }

  vz::testing::TempDir dir_;
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  core::SystemClock reaper_clock_;
  pty::ChildReaper reaper_{reaper_clock_};
  std::shared_ptr<const core::Clock> clock_ = std::make_shared<core::SystemClock>();
  std::optional<persistence::PersistenceService> persistence_;
  std::map<domain::AgentEngine, fs::path> programs_;
  std::shared_ptr<account::AuthenticatedResources> resources_ = std::make_shared<account::AuthenticatedResources>();
  std::shared_ptr<chat::ChatService> chat_;
  Authorities authorities_{clock_};
  std::vector<std::shared_ptr<Authority>> authorities_held_;
};

}  // namespace vz::remote::testing
