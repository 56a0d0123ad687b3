#pragma once

// What the gateway-wired program tests stand on: a real main database with
// one Agent and its real home, the plugin service with the Agent tools
// installed (the memory executor over that home), the real provider-process
// backend running a fake Claude Code or Codex that reaches the gateway as
// the real program does (tests/fixtures/fake_engines/gateway_agent.py, with
// the official MCP client from npm), and a private temporary folder for the
// configuration channels.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "account/session/session_lease.hpp"
#include "agents/mind/agent_mind.hpp"
#include "agents/process/provider_spawn.hpp"
#include "agents/tools/agent_tool_executor.hpp"
#include "chat/service/chat_service.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/json.hpp"
#include "libs/process/child_reaper.hpp"
#include "persistence/agents/agent_store.hpp"
#include "plugins/http/plugin_http.hpp"
#include "plugins/provider/plugin_provider_backend.hpp"
#include "plugins/upstream/upstream.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/platform_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::plugins::testing {

namespace fs = std::filesystem;

inline const core::Uuid kGatewayAgent = *core::Uuid::parse("a3000000-0000-4000-8000-000000000001");

// One signed-in owner; `signed_in` ends every lease at once.
class OwnerLeases final : public account::SessionLeases {
 public:
  std::atomic<bool> signed_in{true};
  std::expected<account::SessionLease, domain::AuthServiceError> issue_lease() const override {
    account::SessionLease lease;
    lease.user_id = "owner-1";
    return lease;
  }
  bool revalidate_lease(const account::SessionLease&) const override { return signed_in; }
  void revoke_lease(std::uint64_t) const override {}
};

class GatewayProgramFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "data" / "agents");
    fs::permissions(dir_ / "data", fs::perms::owner_all);
    fs::permissions(dir_ / "data" / "agents", fs::perms::owner_all);
    fs::create_directories(tmp());
    if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
    ::setenv("TMPDIR", tmp().c_str(), 1);
    auto opened = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", runtime_.blocking());
    ASSERT_TRUE(opened.has_value());
    persistence_.emplace(std::move(*opened));
    auto profile =
        domain::AgentProfile::create(kGatewayAgent, "Ada", domain::AgentEngine::ClaudeCode, "Keeps notes.", 1'000);
    ASSERT_TRUE(profile.has_value());
    ASSERT_TRUE(persistence::create_agent_profile(persistence_->database(), *profile).has_value());
    auto minds = agents::AgentMindService::open(dir_ / "data" / "agents", runtime_.blocking());
    ASSERT_TRUE(minds.has_value());
    minds_ = *minds;
    plugins_ = PluginService::create({.sign_in = leases_,
                                      .persistence = *persistence_,
                                      .dialogs = [this]() -> platform::Dialogs* { return dialogs_; },
                                      .vault = std::make_shared<vz::testing::FakeCredentialVault>(),
                                      .home = dir_.path(),
                                      .executor = io_.get_executor()});
    executor_ = std::make_shared<agents::AgentToolExecutor>(*persistence_, minds_);
  }
  void TearDown() override {
    // No configuration folder outlives its channel, whatever the path.
    EXPECT_TRUE(vz::testing::pump_until(
        io_, [&] { return fs::is_empty(tmp()); }, std::chrono::seconds(5)));
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  fs::path tmp() const { return dir_ / "tmp"; }
  fs::path report() const { return dir_ / "report.jsonl"; }

  // The fake program of `engine`: the gateway steps, then `then` (a shell
  // line; "$@" holds the engine's arguments).
  fs::path fake_program(domain::AgentEngine engine, const std::string& options, const std::string& then) const {
    const std::string name = engine == domain::AgentEngine::Codex ? "bin/codex" : "bin/claude";
    const std::string script = "#!/bin/sh\n/usr/bin/python3 '" +
                               vz::testing::fixture_path("fake_engines/gateway_agent.py").string() + "' '" +
                               VZ_NODE_PROGRAM + "' '" + VZ_MCP_STEPS_SCRIPT + "' '" + report().string() + "' '" +
                               (dir_ / "steps.json").string() + "' " + options + " -- \"$@\" || exit 3\n" + then + "\n";
    const fs::path program = dir_.write(name, script);
    fs::permissions(program, fs::perms::owner_all);
    return fs::canonical(program);
  }

  // The real backend starting the fake programs, wrapped for the gateway.
  std::shared_ptr<PluginProviderBackend> wired_backend(const std::string& options = "",
                                                       const std::string& then = "exit 0",
                                                       const UpstreamContext* upstream = nullptr) {
    const fs::path claude = fake_program(domain::AgentEngine::ClaudeCode, options, then);
    const fs::path codex = fake_program(domain::AgentEngine::Codex, options, then);
    auto native = std::make_shared<agents::NativeProviderProcessBackend>(
        [claude, codex](domain::AgentEngine engine)
            -> boost::asio::awaitable<std::expected<agents::ProviderExecutable, agents::ProviderProcessError>> {
          co_return agents::ProviderExecutable{.engine = engine,
                                               .canonical_path = engine == domain::AgentEngine::Codex ? codex : claude,
                                               .launch_path = std::nullopt,
                                               .search_path = std::nullopt};
        },
        agents::ProviderProcessContext{reaper_.handle()}, runtime_.blocking());
    return PluginProviderBackend::create(std::move(native), *clock_, upstream);
  }

  // Plugins reached as the application reaches them, Blender's add-on on
  // `blender_port` of this machine; made by the first call.
  const UpstreamContext* plugin_upstream(std::uint16_t blender_port) {
    if (!upstream_) {
      auto made = PluginHttp::create_for_tests(runtime_.blocking(), *clock_, {});
      EXPECT_TRUE(made);
      if (!made) return nullptr;
      http_ = std::move(*made);
      upstream_.emplace(UpstreamContext{
          .http = *http_,
          .clock = *clock_,
          .rest = {.http = *http_, .clock = *clock_, .blender_port_for_tests = blender_port}});
    }
    return &*upstream_;
  }
  // The owner's connection of Blender on this computer.
  void connect_blender() {
    auto stored = vz::testing::run_to_completion(
        io_, plugins_->store().replace("owner-1", PluginId::Blender,
                                       Record{.revision = core::Uuid::v4(),
                                              .account = "Blender on this computer",
                                              .credential = Credential{Credential::Local{}}},
                                       std::nullopt));
    EXPECT_TRUE(stored);
  }

  void write_steps(const core::Json& steps) const { std::ofstream(dir_ / "steps.json") << steps.dump(); }
  std::vector<core::Json> report_lines() const {
    std::vector<core::Json> lines;
    std::ifstream in(report());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(core::Json::parse(line));
    }
    return lines;
  }
  std::string memory_file() const {
    const fs::path file = minds_->disk().agents_path() / agents::AgentMindDisk::home_name(kGatewayAgent) / "MEMORY.md";
    return fs::exists(file) ? vz::testing::read_file(file) : "";
  }

  vz::testing::TempDir dir_;
  std::optional<std::string> saved_tmpdir_;
  std::shared_ptr<core::SystemClock> clock_ = std::make_shared<core::SystemClock>();
  pty::ChildReaper reaper_{*clock_};
  boost::asio::io_context io_;
  core::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 2}};
  std::optional<persistence::PersistenceService> persistence_;
  std::shared_ptr<agents::AgentMindService> minds_;
  std::shared_ptr<OwnerLeases> leases_ = std::make_shared<OwnerLeases>();
  std::shared_ptr<PluginService> plugins_;
  std::shared_ptr<agents::AgentToolExecutor> executor_;
  // The shell's dialogs; none: no window is up.
  platform::Dialogs* dialogs_ = nullptr;
  std::unique_ptr<PluginHttp> http_;
  std::optional<UpstreamContext> upstream_;
};

// Agent chat turns through the real launch path and a real gateway session.
class GatewayChatFixture : public GatewayProgramFixture {
 protected:
  void TearDown() override {
    if (chat_) vz::testing::run_to_completion(io_, chat_->stop_tasks());
    GatewayProgramFixture::TearDown();
  }

  // The shell line that replays the fixture `answers` as the engine's output.
  std::string replay_line(const std::string& answers) const {
    return "exec /usr/bin/python3 '" + vz::testing::fixture_path("fake_engines/replay_engine.py").string() + "' '" +
           (dir_ / "input.txt").string() + "' replay '" + vz::testing::fixture_path(answers).string() +
           "' 0 -- \"$@\"";
  }
  // The chat service whose Agent turns start the fake programs (the gateway
  // steps with `options`, then `then`) through the gateway.
  void make_chat(const std::string& options, const std::string& then, const UpstreamContext* upstream = nullptr) {
    backend_ = wired_backend(options, then, upstream);
    chat_ = std::make_shared<chat::ChatService>(chat::ChatService::Options{.persistence = *persistence_,
                                                                           .clock = clock_,
                                                                           .provider_backend = backend_,
                                                                           .workspace_folder_base = dir_.path()});
    chat_->with_agent_minds(minds_);
    plugins_->install_agent_tools(chat_, nullptr, executor_);
    chat_->install_tool_server(plugins_);
    backend_->install(plugins_);
  }

  std::shared_ptr<PluginProviderBackend> backend_;
  std::shared_ptr<chat::ChatService> chat_;
};

// The text of a tool result line of the client.
inline std::string result_text(const core::Json& line) {
  return line.at("result").at("content").at(0).at("text").get<std::string>();
}

}  // namespace vz::plugins::testing
