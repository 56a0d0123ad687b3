/*
 * Starts real child processes through the spawn code and compares what they report with what the
 * launch described. The child is a small Python script that reads its input to the end and prints
 * that input, its arguments, folder and environment as one JSON line. The fixture writes the
 * script into a temporary folder and supplies the reaper, the pool and a resolver that answers
 * with `executable_`, so a test changes that member to change what is found. Refused launches are
 * checked by their error alone, and the ssh path runs the same script in place of the ssh client.
 */
#include "agents/process/provider_spawn.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/json.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using domain::AgentEngine;
using SpawnResult = std::expected<std::shared_ptr<ProviderProcess>, ProviderProcessError>;

// A stand-in agent program: it prints, as one JSON line, what it was given.
constexpr std::string_view kFakeAgent = R"(#!/usr/bin/python3
import json, os, sys
data = sys.stdin.read()
print(json.dumps({"input": data, "args": sys.argv[1:], "cwd": os.getcwd(), "env": dict(os.environ)}))
)";

// Builds a fixed command line with the program's name after the host and the agent's arguments
// last. The single environment entry is a marker that the ssh test looks for in the child.
class FakeSsh final : public SshProviderTarget {
 public:
  std::expected<std::vector<std::string>, ProviderProcessError> provider_arguments(
      std::string_view program, const std::vector<std::string>& arguments) const override {
    std::vector<std::string> ssh = {"-T", "--", "example.host", std::string(program)};
    ssh.insert(ssh.end(), arguments.begin(), arguments.end());
    return ssh;
  }
  std::expected<std::vector<pty::EnvironmentEntry>, ProviderProcessError> environment() const override {
    return std::vector<pty::EnvironmentEntry>{{"SSH_ASKPASS_REQUIRE", "force"}};
  }
};

// Takes the receiver before writing, and keeps it until the end because dropping it closes the
// event channel. The loop stops at the nullopt that follows the exit event.
asio::awaitable<std::vector<ProviderOutputEvent>> drain(std::shared_ptr<ProviderProcess> process, std::string input) {
  auto output = co_await process->take_output();
  if (!input.empty()) co_await process->write_stdin_chunk(std::move(input));
  // The script reads its input to the end before it prints, so without this close it would wait
  // forever and so would the loop below.
  co_await process->close_stdin();
  std::vector<ProviderOutputEvent> events;
  while (auto event = co_await output->recv()) events.push_back(std::move(*event));
  co_return events;
}

// Members are built in the order declared: `clock_` has to stand before `reaper_`, which is
// constructed from it.
class ProviderSpawnTest : public ::testing::Test {
 protected:
  ProviderSpawnTest() {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "work");
    fs::create_directories(dir_ / "extra");
    agent_ = dir_.write("bin/claude", kFakeAgent);
    fs::permissions(agent_, fs::perms::owner_all);
    // The path is stored in canonical form because the spawn compares it with a freshly resolved
    // one; a temporary folder reached through a link would otherwise be refused.
    executable_ = ProviderExecutable{.engine = AgentEngine::ClaudeCode,
                                     .canonical_path = fs::canonical(agent_),
                                     .launch_path = std::nullopt,
                                     .search_path = std::nullopt};
  }
  // Dereferences the result unchecked, so it is meant for descriptions that are valid; refusals
  // are provoked later, in spawn.
  ProviderProcessLaunch launch(AgentEngine engine, ProviderWorkingDirectory folder) {
    return *ProviderProcessLaunch::try_new_with_additional_directories(engine, {"-p", "--verbose"}, std::move(folder),
                                                                       ProviderInputMode::StdinChunk);
  }
  ProviderWorkingDirectory work() { return *ProviderWorkingDirectory::try_from_backend_path(dir_ / "work"); }
  SpawnResult spawn(ProviderProcessLaunch launch) {
    // The backend is a local that the coroutine refers to, which works because the call below
    // returns only when the coroutine has finished. The resolver ignores the engine asked for,
    // which lets a test offer the wrong program.
    NativeProviderProcessBackend backend(
        [this](AgentEngine) -> asio::awaitable<std::expected<ProviderExecutable, ProviderProcessError>> {
          co_return executable_;
        },
        ProviderProcessContext{reaper_.handle()}, runtime_.blocking());
    return testing::run_to_completion(io_, backend.spawn(std::move(launch)));
  }
  core::Json run_agent(ProviderProcessLaunch launch, std::string input) {
    auto process = spawn(std::move(launch));
    EXPECT_TRUE(process.has_value());
    if (!process) return {};
    auto events = testing::run_to_completion(io_, drain(*process, std::move(input)));
    // One output line and then the exit event; the script's JSON is therefore at the front and the
    // status at the back.
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<ProviderOutputEvent::Exited>(events.back().value).status.code, 0);
    return *core::parse_json(std::get<ProviderOutputEvent::Output>(events.front().value).text);
  }

  testing::TempDir dir_;
  core::SystemClock clock_;
  pty::ChildReaper reaper_{clock_};
  asio::io_context io_;
  core::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 2}};
  fs::path agent_;
  ProviderExecutable executable_;
};

// Two variables are set in the test's own environment for the whole run: one must not reach the
// agent at all, the other must be replaced by the launch's Claude home.
TEST_F(ProviderSpawnTest, TheAgentGetsItsArgumentsFolderAndAContainedEnvironment) {
  ::setenv("VZ_SPAWN_SECRET_TOKEN", "do-not-pass", 1);
  ::setenv("CLAUDE_CONFIG_DIR", "/inherited/claude", 1);
  auto described = launch(AgentEngine::ClaudeCode, work());
  described.set_additional_directories({fs::canonical(dir_ / "extra")});
  described.set_claude_home(ClaudeHome(dir_ / "claude-home"));
  executable_.search_path = "/usr/bin:/bin:" + (dir_ / "bin").string();
  const core::Json seen = run_agent(std::move(described), "the prompt");
  ::unsetenv("VZ_SPAWN_SECRET_TOKEN");
  ::unsetenv("CLAUDE_CONFIG_DIR");

  EXPECT_EQ(seen["input"], "the prompt");
  // The extra folder becomes an option pair placed ahead of the launch's own arguments.
  EXPECT_EQ(seen["args"], core::Json::array({"--add-dir", fs::canonical(dir_ / "extra").string(), "-p", "--verbose"}));
  EXPECT_EQ(seen["cwd"], fs::canonical(dir_ / "work").string());
  const core::Json& env = seen["env"];
  EXPECT_FALSE(env.contains("VZ_SPAWN_SECRET_TOKEN"));
  EXPECT_EQ(env["CLAUDE_CONFIG_DIR"], (dir_ / "claude-home").string());
  // The executable's search path replaces PATH as a whole and is not appended to the inherited
  // one.
  EXPECT_EQ(env["PATH"], executable_.search_path);
  // HOME does pass through, so the environment is filtered and not simply empty.
  EXPECT_EQ(env.value("HOME", ""), std::getenv("HOME"));
}

// Each row spoils one thing in an otherwise valid launch and names the error expected. The
// attempts are closures so that the damage is done in the row's turn, after the loop has repaired
// what the row before it left.
TEST_F(ProviderSpawnTest, RefusalsTable) {
  struct Case {
    const char* what;
    std::function<SpawnResult()> attempt;
    ProviderProcessError error;
  };
  // Holds the same script as the agent, so the row with the link is refused for where the path
  // leads and not for the content.
  const fs::path other = dir_.write("bin/other", kFakeAgent);
  const std::vector<Case> cases = {
      {"another engine's program",
       [&] {
         executable_.engine = AgentEngine::Codex;
         return spawn(launch(AgentEngine::ClaudeCode, work()));
       },
       ProviderProcessError::InvalidLaunch},
      {"the program lost its execute bits",
       [&] {
         // Leaves mode 0600, and 0600 & 0111 is 0, so the path still matches but the executable
         // check fails.
         fs::permissions(agent_, fs::perms::owner_read | fs::perms::owner_write);
         return spawn(launch(AgentEngine::ClaudeCode, work()));
       },
       ProviderProcessError::ExecutableUnavailable},
      {"the launch path leads elsewhere now",
       [&] {
         fs::create_symlink(other, dir_ / "bin" / "link");
         executable_.launch_path = dir_ / "bin" / "link";
         return spawn(launch(AgentEngine::ClaudeCode, work()));
       },
       ProviderProcessError::ExecutableUnavailable},
      {"the working folder is gone",
       [&] {
         // The launch is described while the folder still exists, so that the refusal comes from
         // the check right before the start.
         auto described = launch(AgentEngine::ClaudeCode, work());
         fs::remove(dir_ / "work");
         return spawn(std::move(described));
       },
       ProviderProcessError::InvalidLaunch},
      {"a WSL placement",
       [&] {
         // Codex without extra folders passes the engine and folder limits, so this row gets as
         // far as the backend's last return.
         return spawn(launch(AgentEngine::Codex, ProviderWorkingDirectory::wsl("/home/u", {"Ubuntu", "/home/u"})));
       },
       ProviderProcessError::ExecutableUnavailable},
      {"an SSH placement for Cursor's agent",
       [&] {
         return spawn(
             launch(AgentEngine::Cursor, ProviderWorkingDirectory::ssh("/srv", {std::make_shared<FakeSsh>()})));
       },
       ProviderProcessError::InvalidLaunch},
      {"an SSH placement with extra folders",
       [&] {
         // Codex is allowed over ssh, which leaves the extra folder as the only ground for the
         // refusal.
         auto described =
             launch(AgentEngine::Codex, ProviderWorkingDirectory::ssh("/srv", {std::make_shared<FakeSsh>()}));
         described.set_additional_directories({dir_ / "extra"});
         return spawn(std::move(described));
       },
       ProviderProcessError::InvalidLaunch},
  };
  for (const Case& c : cases) {
    // The copy undoes changes to `executable_` after the row, while the two calls below bring back
    // a removed folder and lost execute bits before the next attempt.
    const ProviderExecutable kept = executable_;
    fs::create_directories(dir_ / "work");
    fs::permissions(agent_, fs::perms::owner_all);
    auto result = c.attempt();
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
    executable_ = kept;
  }
}

// Calls spawn_ssh_transport directly because the backend's spawn leaves the client's path at its
// default, and the fake client has to be passed in.
TEST_F(ProviderSpawnTest, AnSshPlacementRunsTheSshClientWithItsOwnEnvironmentOnly) {
  const fs::path fake_ssh = dir_.write("bin/ssh", kFakeAgent);
  fs::permissions(fake_ssh, fs::perms::owner_all);
  auto described = launch(AgentEngine::Codex, ProviderWorkingDirectory::ssh("/srv/app", {std::make_shared<FakeSsh>()}));
  // Builds the arguments from the target in the same way as the backend does for an SSH placement.
  auto arguments = FakeSsh().provider_arguments("codex", described.arguments());
  auto process = testing::run_to_completion(
      io_,
      spawn_ssh_transport(*arguments, ProviderInputMode::StdinChunk, AgentEngine::Codex, std::make_shared<FakeSsh>(),
                          ProviderProcessContext{reaper_.handle()}, runtime_.blocking(), fake_ssh));
  ASSERT_TRUE(process.has_value());
  auto events = testing::run_to_completion(io_, drain(*process, "x"));
  ASSERT_EQ(events.size(), 2u);
  auto seen = *core::parse_json(std::get<ProviderOutputEvent::Output>(events.front().value).text);
  // The script reports what follows its own name, so this is the target's full command line with
  // the agent's two arguments at the end.
  EXPECT_EQ(seen["args"], core::Json::array({"-T", "--", "example.host", "codex", "-p", "--verbose"}));
  EXPECT_EQ(seen["env"]["SSH_ASKPASS_REQUIRE"], "force");
  // A launch on this machine passes HOME on, as the first test shows; its absence here shows that
  // the ssh client did not get that environment.
  EXPECT_FALSE(seen["env"].contains("HOME"));
}

}  // namespace
}  // namespace vz::agents
