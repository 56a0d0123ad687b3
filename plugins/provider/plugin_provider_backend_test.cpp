// Gateway-wired agent programs started through the real provider-process
// backend: what a fake Claude Code and Codex receive and reach, the launches
// that pass through unchanged, the session permits and the ways a session
// ends with its program.

#include "plugins/provider/plugin_provider_backend.hpp"

#include "plugins/provider/plugin_process.hpp"
#include "plugins/provider/provider_test_support.hpp"

namespace vz::plugins {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using agents::ProviderProcessError;
using agents::ProviderProcessLaunch;
using core::Json;
using domain::AgentEngine;

// The Agent exists in the fixture's database, but no chat run stands behind this thread, which is
// why a memory call made under it is refused.
const agents::PluginGatewayRequest kRequest{.agent_id = testing::kGatewayAgent,
                                            .thread_id = *core::Uuid::parse("b3000000-0000-4000-8000-000000000002"),
                                            .tools_agent_id = testing::kGatewayAgent};

// The launch handed to the wrapped backend, which starts nothing.
class RecordingBackend final : public agents::ProviderProcessBackend {
 public:
  // One entry per spawn, kept in step with `tokens`, so `back()` of both describes the same
  // launch.
  std::vector<std::vector<std::string>> arguments;
  std::vector<bool> tokens;
  asio::awaitable<std::expected<std::shared_ptr<agents::ProviderProcess>, ProviderProcessError>> spawn(
      ProviderProcessLaunch launch) override {
    arguments.push_back(launch.arguments());
    tokens.push_back(launch.carries_gateway_token());
    // This error is the sign that a launch got as far as the wrapped backend: a session that
    // cannot be prepared gives ExecutableUnavailable instead.
    co_return std::unexpected(ProviderProcessError::OperationFailed);
  }
};

// Returns the arguments as given and adds no environment, so it contributes nothing of its own to
// what a test compares.
class NoSsh final : public agents::SshProviderTarget {
 public:
  std::expected<std::vector<std::string>, ProviderProcessError> provider_arguments(
      std::string_view, const std::vector<std::string>& arguments) const override {
    return arguments;
  }
  std::expected<std::vector<pty::EnvironmentEntry>, ProviderProcessError> environment() const override { return {}; }
};

class PluginProviderBackendTest : public testing::GatewayProgramFixture {
 protected:
  // Already names an empty server list and bars MCP tools, as a launch without the gateway would.
  // Launches that pass through must come out with exactly this list.
  std::vector<std::string> claude_arguments() const {
    return {"-p",
            "--mcp-config",
            R"({"mcpServers":{}})",
            "--strict-mcp-config",
            "--disallowedTools",
            "mcp__*",
            "--append-system-prompt",
            "Brief."};
  }
  // With `gateway` false the request stays unset, and the launch fails the first test of
  // `wirable`.
  ProviderProcessLaunch launch(AgentEngine engine, std::vector<std::string> arguments, bool gateway = true) const {
    auto made = ProviderProcessLaunch::try_new_with_additional_directories(
        engine, std::move(arguments), *agents::ProviderWorkingDirectory::try_from_backend_path(dir_.path()),
        agents::ProviderInputMode::PlainText);
    EXPECT_TRUE(made.has_value());
    if (gateway) made->set_plugin_gateway_request(kRequest);
    return std::move(*made);
  }
  std::expected<std::shared_ptr<agents::ProviderProcess>, ProviderProcessError> spawn(PluginProviderBackend& backend,
                                                                                      ProviderProcessLaunch launch) {
    // Runs `io_` until the coroutine is done, so a test can treat the spawn as a plain call.
    return vz::testing::run_to_completion(io_, backend.spawn(std::move(launch)));
  }
  // Every event of the program to its end.
  void drain(agents::ProviderProcess& process) {
    auto output = vz::testing::run_to_completion(io_, process.take_output());
    ASSERT_TRUE(output.has_value());
    // `recv` gives an empty optional at the end of the output, which stops the loop. The plugin
    // service was created on the executor of this same `io_`, so its work there proceeds while the
    // loop waits.
    while (vz::testing::run_to_completion(io_, output->recv())) {
    }
  }
  // The first argument is where GatewayChatFixture passes its chat service; null here leaves the
  // tools listed without a chat behind them.
  void install_tools() { plugins_->install_agent_tools(nullptr, nullptr, executor_); }
  // The real backend, installed, with the Agent tools and no client steps.
  std::shared_ptr<PluginProviderBackend> installed_backend(const std::string& options = "") {
    install_tools();
    auto backend = wired_backend(options);
    backend->install(plugins_);
    // An empty list, so the client only lists its tools. A test that wants calls writes its own
    // steps after this and before it spawns.
    write_steps(Json::array());
    return backend;
  }
};

TEST_F(PluginProviderBackendTest, LaunchesThatCannotOrNeedNotBeWiredPassThroughUnchanged) {
  install_tools();
  auto inner = std::make_shared<RecordingBackend>();
  auto ssh = ProviderProcessLaunch::ssh_transport(AgentEngine::ClaudeCode, claude_arguments(),
                                                  *agents::ProviderWorkingDirectory::try_from_backend_path(dir_.path()),
                                                  agents::ProviderInputMode::PlainText, std::make_shared<NoSsh>());
  ASSERT_TRUE(ssh);
  // With the request set, the transport is the only thing that keeps this launch from being wired.
  ssh->set_plugin_gateway_request(kRequest);
  struct Row {
    const char* what;
    ProviderProcessLaunch launch;
    bool installed;
  };
  std::vector<Row> rows;
  rows.push_back({"no gateway request", launch(AgentEngine::ClaudeCode, claude_arguments(), false), true});
  rows.push_back({"over SSH", std::move(*ssh), true});
  rows.push_back({"no plugin service yet", launch(AgentEngine::ClaudeCode, claude_arguments()), false});
  for (Row& row : rows) {
    // A new backend per row, because `install` works once and cannot be undone: sharing one would
    // leave the service installed for the last row, which needs it absent.
    auto backend = PluginProviderBackend::create(inner, *clock_, nullptr);
    if (row.installed) backend->install(plugins_);
    // The recorder's own error, so the launch did reach it; the next two checks then show that it
    // arrived without rewriting or token.
    EXPECT_EQ(spawn(*backend, std::move(row.launch)).error(), ProviderProcessError::OperationFailed) << row.what;
    EXPECT_EQ(inner->arguments.back(), claude_arguments()) << row.what;
    EXPECT_FALSE(inner->tokens.back()) << row.what;
  }
  // The full count of 32 is still free: no row left a session behind.
  EXPECT_EQ(plugins_->session_permits()->available(), kGatewaySessionPermits);
}

// Unlike the rows above, this launch is wirable and its service is installed, so `spawn` does ask
// for a session. It gets a success holding no turn and passes the launch on.
TEST_F(PluginProviderBackendTest, AnAgentWithNothingToServeGetsNoSession) {
  auto inner = std::make_shared<RecordingBackend>();
  auto backend = PluginProviderBackend::create(inner, *clock_, nullptr);
  backend->install(plugins_);
  // No connected plugin, and the Agent tools are not installed.
  (void)spawn(*backend, launch(AgentEngine::ClaudeCode, claude_arguments()));
  ASSERT_EQ(inner->arguments.size(), 1u);
  EXPECT_EQ(inner->arguments[0], claude_arguments());
  EXPECT_EQ(plugins_->session_permits()->available(), kGatewaySessionPermits);
}

TEST_F(PluginProviderBackendTest, ClaudeCodeReadsItsConfigurationOnceFromAPrivatePipeAndListsItsTools) {
  auto backend = installed_backend();
  // Replaces the empty list that `installed_backend` wrote; the program has not started yet.
  write_steps(Json::array({Json{{"name", "memory_add"}, {"arguments", Json{{"text", "Fridays are for notes."}}}}}));
  auto process = spawn(*backend, launch(AgentEngine::ClaudeCode, claude_arguments()));
  ASSERT_TRUE(process.has_value()) << static_cast<int>(process.error());
  // Checked before draining, while the handle is held: 31 of 32 remain, as the session keeps its
  // permit until the program ends.
  EXPECT_EQ(plugins_->session_permits()->available(), kGatewaySessionPermits - 1);
  drain(**process);

  const std::vector<Json> lines = report_lines();
  // One line for the configuration, one for the tool list and one for the call's result.
  ASSERT_GE(lines.size(), 3u) << Json(lines).dump();
  const Json& info = lines[0]["info"];
  EXPECT_TRUE(info["fifo"].get<bool>());
  EXPECT_EQ(info["folder_mode"], "0o700");
  // Two levels up is the fixture's TMPDIR, so the pipe sits in a folder of its own directly
  // beneath it.
  EXPECT_EQ(fs::path(info["path"].get<std::string>()).parent_path().parent_path(), tmp());
  // Compact, keys in order, the token only in the header.
  const std::string text = info["text"];
  // The program reports the parsed URL apart from the raw text, so the two can be held against
  // each other. The token between the fixed start and end is not compared.
  const std::string url = lines[0]["url"];
  EXPECT_TRUE(text.starts_with(R"({"mcpServers":{"velmora_plugins":{"headers":{"Authorization":"Bearer )")) << text;
  EXPECT_TRUE(text.ends_with(R"("},"type":"http","url":")" + url + R"("}}})")) << text;
  // A read-write Agent with scheduling and messaging sees all nine of its
  // tools after the gateway's two.
  EXPECT_EQ(lines[1]["names"],
            Json::array({"plugin_search_tools", "plugin_call_tool", "memory_add", "memory_update", "memory_forget",
                         "memory_search", "session_search", "skill_used", "schedule", "agents_list", "agent_send"}))
      << lines[1];
  // The tool call needs a live chat run of the conversation: there is none.
  EXPECT_NE(lines[2].value("message", "").find(message(PluginError::PolicyBlocked)), std::string::npos) << lines[2];
  // The helper gives an empty string for an absent file too; either way the refused call stored
  // nothing.
  EXPECT_EQ(memory_file(), "");
  // The exit ended the session: its permit is back.
  EXPECT_TRUE(
      vz::testing::pump_until(io_, [&] { return plugins_->session_permits()->available() == kGatewaySessionPermits; }));
}

TEST_F(PluginProviderBackendTest, CodexFindsTheGatewayInItsOverridesAndTheTokenInItsEnvironment) {
  auto backend = installed_backend();
  // The "--" matters: the wiring refuses Codex arguments that have neither it nor "resume", as the
  // second half shows.
  auto process = spawn(*backend, launch(AgentEngine::Codex, {"exec", "--json", "--", "Go"}));
  ASSERT_TRUE(process.has_value()) << static_cast<int>(process.error());
  drain(**process);
  const std::vector<Json> lines = report_lines();
  // Just the configuration and the tool list, since the step list is empty.
  ASSERT_EQ(lines.size(), 2u) << Json(lines).dump();
  EXPECT_EQ(lines[0]["info"]["overrides"].size(), 2u);
  EXPECT_TRUE(lines[0]["info"]["overrides"][1].get<std::string>().starts_with("developer_instructions="));
  EXPECT_EQ(lines[1]["step"], "tools") << lines[1];
  // The gateway's 2 and the Agent's 9, the same total that Claude Code sees.
  EXPECT_EQ(lines[1]["names"].size(), 11u);

  // Without "resume" or "--" the wiring refuses the launch: nothing starts
  // and the session made for it is gone.
  std::filesystem::remove(report());
  // The error comes from `configure_plugin_gateway`, after the session was prepared and before the
  // wrapped backend is called. The report of the first run was removed above, so a file found now
  // could only come from this launch.
  EXPECT_EQ(spawn(*backend, launch(AgentEngine::Codex, {"exec", "--json"})).error(),
            ProviderProcessError::InvalidLaunch);
  EXPECT_FALSE(fs::exists(report()));
  EXPECT_TRUE(
      vz::testing::pump_until(io_, [&] { return plugins_->session_permits()->available() == kGatewaySessionPermits; }));
}

TEST_F(PluginProviderBackendTest, InterruptingTheProgramEndsItsSessionBeforeTheProgramSeesTheSignal) {
  // With this option the program holds its gateway steps back until the signal arrives.
  auto backend = installed_backend("--after-interrupt");
  auto process = spawn(*backend, launch(AgentEngine::ClaudeCode, claude_arguments()));
  ASSERT_TRUE(process.has_value());
  auto output = vz::testing::run_to_completion(io_, (*process)->take_output());
  ASSERT_TRUE(output.has_value());
  // "ready": the configuration was read and the program waits for the signal.
  auto first = vz::testing::run_to_completion(io_, output->recv());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(vz::testing::run_to_completion(io_, (*process)->interrupt()).has_value());
  // Reads to the end so that the program has written its report before it is examined.
  while (vz::testing::run_to_completion(io_, output->recv())) {
  }
  const std::vector<Json> lines = report_lines();
  ASSERT_EQ(lines.size(), 2u) << Json(lines).dump();
  // The first step after the signal already fails, so the session was gone by the time the program
  // acted on it.
  EXPECT_EQ(lines[1]["step"], "failed") << lines[1];
}

TEST_F(PluginProviderBackendTest, DroppingTheOutputReceiverEndsTheSession) {
  auto backend = installed_backend("--after-interrupt");
  auto process = spawn(*backend, launch(AgentEngine::ClaudeCode, claude_arguments()));
  ASSERT_TRUE(process.has_value());
  // The cast succeeds only for a wired launch; a handle straight from the wrapped backend would
  // give null. The pointer is borrowed and lasts as long as `process`.
  auto* wired = dynamic_cast<PluginProcess*>(process->get());
  ASSERT_NE(wired, nullptr);
  (void)vz::testing::run_to_completion(io_, (*process)->take_output());
  // The receiver was a temporary and is already gone. Its loss is noticed by work on `io_`, hence
  // the pumping instead of a direct check.
  EXPECT_TRUE(vz::testing::pump_until(io_, [&] { return wired->control()->is_cancelled(); }));
  // The program still waits for a signal that this test never sends, so it is ended by hand.
  EXPECT_TRUE(vz::testing::run_to_completion(io_, (*process)->terminate_process_tree()).has_value());
}

TEST_F(PluginProviderBackendTest, AnOutputTakenOnceTheProgramTasksStoppedEndsAtOnceWithItsSession) {
  auto backend = installed_backend("--after-interrupt");
  auto process = spawn(*backend, launch(AgentEngine::ClaudeCode, claude_arguments()));
  ASSERT_TRUE(process.has_value());
  auto* wired = dynamic_cast<PluginProcess*>(process->get());
  ASSERT_NE(wired, nullptr);
  // This is the set `spawn_wired` passed to the handle. It is stopped before the output is taken,
  // so the order here is the case under test.
  vz::testing::run_to_completion(io_, plugins_->program_tasks()->stop());
  auto output = vz::testing::run_to_completion(io_, (*process)->take_output());
  ASSERT_TRUE(output.has_value());
  // The relay never runs: the receiver sees the end at once all the same.
  std::optional<std::optional<agents::ProviderOutputEvent>> received;
  // Started without waiting, so that the pump below can bound the wait: a receiver that never ends
  // fails the test after 10 seconds instead of hanging it.
  asio::co_spawn(io_, output->recv(), [&](std::exception_ptr, std::optional<agents::ProviderOutputEvent> event) {
    received.emplace(std::move(event));
  });
  ASSERT_TRUE(vz::testing::pump_until(
      io_, [&] { return received.has_value(); }, std::chrono::seconds(10)));
  // The outer optional says that `recv` finished, the inner one whether it brought an event. Set
  // outside and empty inside is the end of the output.
  EXPECT_FALSE(received->has_value());
  EXPECT_TRUE(wired->control()->is_cancelled());
  EXPECT_TRUE(vz::testing::run_to_completion(io_, (*process)->terminate_process_tree()).has_value());
}

TEST_F(PluginProviderBackendTest, ASpawnBeyondTheSessionPermitsFailsWithoutStartingTheProgram) {
  auto backend = installed_backend();
  std::vector<gateway::Slots::Permit> taken;
  while (auto permit = plugins_->session_permits()->try_take()) taken.push_back(std::move(*permit));
  // All permits sit in `taken`, so preparing the session fails at once and `spawn` returns before
  // it reaches the wrapped backend.
  EXPECT_EQ(spawn(*backend, launch(AgentEngine::Codex, {"exec", "--"})).error(),
            ProviderProcessError::ExecutableUnavailable);
  EXPECT_FALSE(fs::exists(report()));
  // Destroying one permit frees one place, which is enough for the same launch to succeed.
  taken.pop_back();
  auto process = spawn(*backend, launch(AgentEngine::Codex, {"exec", "--"}));
  ASSERT_TRUE(process.has_value());
  drain(**process);
  EXPECT_TRUE(fs::exists(report()));

  // A signed-out owner gets no session either.
  taken.clear();
  // Comes after the permits are given back, so they cannot cause the refusal. `issue_lease` still
  // hands out a lease; it is `revalidate_lease` that now says no.
  leases_->signed_in = false;
  EXPECT_EQ(spawn(*backend, launch(AgentEngine::Codex, {"exec", "--"})).error(),
            ProviderProcessError::ExecutableUnavailable);
}

}  // namespace
}  // namespace vz::plugins
