// Gateway-wired agent programs.
//
// WiredClaudeSpawn: `spawn` of a Claude Code launch that asks for the
// gateway, through the plugin backend over the real provider-process
// backend, up to the started program (a stand-in that reads its
// configuration pipe and exits): the session permit, the sign-in lease, the
// Agent's profile, the connection records, the session's listener and
// token, the configuration pipe and the rewritten arguments. PlainSpawn is
// the same launch without the gateway, so the difference is our own
// wiring's time (aim: under 5 ms).
// AgentToolCallThroughGateway: one memory_add POSTed to a live gateway
// session over loopback and run with its receipt (claim, write, settle) on
// a real database and Agent home, up to the 200 calls a session serves;
// p50 and p99 in milliseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "agents/mind/agent_mind.hpp"
#include "agents/process/provider_spawn.hpp"
#include "agents/tools/agent_tool_executor.hpp"
#include "bench/bench_checks.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_service.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/process/child_reaper.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "platform/vault/credential_vault.hpp"
#include "plugins/authority/gateway_turn.hpp"
#include "plugins/provider/plugin_provider_backend.hpp"
#include "tests/support/async_test.hpp"

namespace {

using vz::bench::must;
using vz::bench::percentile;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vz::core::Uuid;
using vz::domain::AgentEngine;

class OneOwner final : public vz::account::SessionLeases {
 public:
  std::expected<vz::account::SessionLease, vz::domain::AuthServiceError> issue_lease() const override {
    vz::account::SessionLease lease;
    lease.user_id = "owner-1";
    return lease;
  }
  bool revalidate_lease(const vz::account::SessionLease&) const override { return true; }
  void revoke_lease(std::uint64_t) const override {}
};

// One Agent with its stored chat and home, the plugin service with the
// Agent tools, and a live run of the chat.
class GatewayBench {
 public:
  // The order matters: the profile and the chat are written through the plain database handle,
  // which is then moved into the persistence service, and the chat service, the plugin service and
  // the tool executor are built on that. The agents folder is made first because the mind service
  // is opened on it.
  GatewayBench() {
    // The benchmark library may call a benchmark function several times while it settles on an
    // iteration count; the random name gives each fixture its own database and home.
    path_ = fs::temp_directory_path() / ("vz-provider-bench-" + Uuid::v4().to_string());
    fs::create_directories(path_ / "agents");
    auto database = vz::persistence::Database::open(path_ / "main.sqlite3");
    must(database.has_value(), "database");
    auto profile = vz::domain::AgentProfile::create(agent, "Bench", AgentEngine::ClaudeCode, "", 1);
    must(profile && vz::persistence::create_agent_profile(*database, *profile), "agent");
    const vz::domain::ChatThread chat =
        vz::bench::store_greeting_chat(*database, thread, agent, AgentEngine::ClaudeCode, "Bench");
    persistence_.emplace(std::move(*database), runtime_.blocking());
    auto minds = vz::agents::AgentMindService::open(path_ / "agents", runtime_.blocking());
    must(minds.has_value(), "minds");
    chat_ = std::make_shared<vz::chat::ChatService>(
        vz::chat::ChatService::Options{.persistence = *persistence_, .clock = clock_});
    plugins_ = vz::plugins::PluginService::create({.sign_in = std::make_shared<OneOwner>(),
                                                   .persistence = *persistence_,
                                                   .dialogs = []() -> vz::platform::Dialogs* { return nullptr; },
                                                   .vault = std::make_shared<vz::platform::FallbackCredentialVault>(),
                                                   .home = path_,
                                                   .executor = runtime_.executor()});
    // The Agent's home is refreshed, and the result checked, before the tools that work on it are
    // installed.
    must(vz::testing::run_on(runtime_.executor(), (*minds)->refresh(agent)).has_value(), "home");
    plugins_->install_agent_tools(chat_, nullptr,
                                  std::make_shared<vz::agents::AgentToolExecutor>(*persistence_, *minds));
    // The run's state takes its thread by move and `chat` is const, so a copy is made to be moved
    // from.
    vz::domain::ChatThread running = chat;
    auto run = std::make_shared<vz::chat::ActiveChatRun>(
        Uuid::v4(), thread, vz::chat::ActiveChatRunState::create(std::move(running), "r1", *clock_));
    vz::testing::run_on(runtime_.executor(), chat_->register_run(std::move(run)));
  }
  // This body runs before any member is destroyed, so the sessions are revoked while the runtime
  // and the database still exist, and the folder goes after that. The error_code overload keeps a
  // failed removal from throwing out of the destructor, which would end the program.
  ~GatewayBench() {
    plugins_->revoke_sessions();
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  vz::core::Runtime& runtime() { return runtime_; }
  const std::shared_ptr<vz::plugins::PluginService>& plugins() const { return plugins_; }
  const vz::core::SystemClock& clock() const { return *clock_; }
  const fs::path& path() const { return path_; }

  // The stored profile, the stored chat, the live run and the gateway requests all use these two
  // ids; a launch with other ids would not match what the constructor stored.
  const Uuid agent = Uuid::v4();
  const Uuid thread = Uuid::v4();

 private:
  // Members are destroyed in reverse order: the plugin and chat services go first, then
  // persistence, then the runtime and the clock they were given. Keep the services below the
  // runtime.
  fs::path path_;
  std::shared_ptr<vz::core::SystemClock> clock_ = std::make_shared<vz::core::SystemClock>();
  vz::core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  // Optional because it can be built only in the constructor's body, once the database is open.
  std::optional<vz::persistence::PersistenceService> persistence_;
  std::shared_ptr<vz::chat::ChatService> chat_;
  std::shared_ptr<vz::plugins::PluginService> plugins_;
};

std::vector<std::string> claude_arguments() {
  return {"-p",
          "--mcp-config",
          R"({"mcpServers":{}})",
          "--strict-mcp-config",
          "--disallowedTools",
          "mcp__*",
          "--append-system-prompt",
          "Brief."};
}

// The program's events to its end.
asio::awaitable<void> drain(std::shared_ptr<vz::agents::ProviderProcess> process) {
  // The process is held by value, so it stays alive while this coroutine is suspended. With no
  // output to take the loop is skipped; otherwise it ends at the first receive that yields
  // nothing.
  auto taking = process->take_output();
  auto output = co_await std::move(taking);
  while (output) {
    auto receiving = output->recv();
    if (!co_await std::move(receiving)) break;
  }
}

template <bool kWired>
void ClaudeSpawn(benchmark::State& state) {
  // Declared first and so destroyed last: the reaper and both backends below use its clock,
  // runtime and plugin service.
  GatewayBench bench;
  vz::pty::ChildReaper reaper(bench.clock());
  const fs::path program = bench.path() / "claude";
  // The script shifts until `$1` is --mcp-config, so the arguments must contain that flag. In the
  // plain launch `$2` is the inline JSON, which starts with `{`, and the script exits without
  // reading. A value that starts with `/` is taken as a path and read to its end. The temporary
  // stream closes at the end of this statement, so the file is complete before it is run.
  std::ofstream(program) << "#!/bin/sh\nwhile [ \"$1\" != --mcp-config ]; do shift; done\n"
                            "case \"$2\" in /*) cat \"$2\" >/dev/null;; esac\n";
  // A file made by ofstream has no execute permission, and without it the program could not be
  // started.
  fs::permissions(program, fs::perms::owner_all);
  const vz::agents::ProviderExecutable executable{.engine = AgentEngine::ClaudeCode,
                                                  .canonical_path = fs::canonical(program),
                                                  .launch_path = std::nullopt,
                                                  .search_path = std::nullopt};
  // The resolver returns the prepared script for whichever engine is asked for, so no search for
  // an installed program enters the timing.
  auto native = std::make_shared<vz::agents::NativeProviderProcessBackend>(
      [executable](AgentEngine)
          -> asio::awaitable<std::expected<vz::agents::ProviderExecutable, vz::agents::ProviderProcessError>> {
        co_return executable;
      },
      vz::agents::ProviderProcessContext{reaper.handle()}, bench.runtime().blocking());
  // Both variants spawn through this wrapper; they differ only in whether the launch carries a
  // gateway request.
  auto backend = vz::plugins::PluginProviderBackend::create(native, bench.clock(), nullptr);
  backend->install(bench.plugins());
  const auto folder = *vz::agents::ProviderWorkingDirectory::try_from_backend_path(bench.path());
  for (auto _ : state) {
    // Spawning consumes the launch, so each round builds a new one, before the clock starts.
    auto launch = *vz::agents::ProviderProcessLaunch::try_new_with_additional_directories(
        AgentEngine::ClaudeCode, claude_arguments(), folder, vz::agents::ProviderInputMode::PlainText);
    if (kWired)
      launch.set_plugin_gateway_request(
          {.agent_id = bench.agent, .thread_id = bench.thread, .tools_agent_id = bench.agent});
    // Only the spawn is timed, including the hand-over to the runtime's executor and back.
    // Building the launch and draining the output stay outside.
    const auto start = Clock::now();
    auto process = vz::testing::run_on(bench.runtime().executor(), backend->spawn(std::move(launch)));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    must(process.has_value(), "spawn");
    // Reading to the end of the output before the next round keeps one program's work from
    // overlapping the next timing.
    vz::testing::run_on(bench.runtime().executor(), drain(*process));
  }
}
// With manual time the library reports the durations given to SetIterationTime, and also picks the
// iteration count from them.
BENCHMARK(ClaudeSpawn<true>)->Name("WiredClaudeSpawn")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ClaudeSpawn<false>)->Name("PlainSpawn")->UseManualTime()->Unit(benchmark::kMillisecond);

// The id serves twice, as the JSON-RPC id and in the note's text, so call 7 adds "note 7" and no
// two calls of a run add the same text. MCP over HTTP asks clients to accept both JSON and event
// streams, hence the Accept header.
std::string tool_call(std::uint16_t port, const vz::core::SecretText& token, int id) {
  const std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                           R"(,"method":"tools/call","params":{"name":"memory_add","arguments":{"text":"note )" +
                           std::to_string(id) + R"("}}})";
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
         std::string(token.reveal()) +
         "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void AgentToolCallThroughGateway(benchmark::State& state) {
  GatewayBench bench;
  auto lease = std::make_shared<vz::account::SessionLease>();
  lease->user_id = "owner-1";
  // Starts the session directly, without a provider process, so the samples hold tool calls alone.
  auto started = vz::testing::run_on(
      bench.runtime().executor(),
      vz::plugins::start_gateway_turn(bench.clock(), vz::plugins::GatewayLaunch{.service = bench.plugins(),
                                                                                .lease = std::move(lease),
                                                                                .agent_id = bench.agent,
                                                                                .thread_id = bench.thread,
                                                                                .tools_agent_id = bench.agent,
                                                                                .connected = {},
                                                                                .access = {}}));
  must(started.has_value(), "session");
  const auto port = static_cast<std::uint16_t>(std::stoi(started->url().substr(17)));
  const asio::ip::tcp::endpoint address(asio::ip::make_address("127.0.0.1"), port);
  // Never run: the client uses blocking calls only, and the context is there because a socket
  // needs one.
  asio::io_context io;
  std::vector<double> samples;
  int id = 0;
  for (auto _ : state) {
    // Built before the clock starts, so the samples leave out formatting the request, though the
    // benchmark's own time includes it.
    const std::string request = tool_call(port, started->token(), ++id);
    const auto start = Clock::now();
    // A new connection for each call, so every sample includes the connect.
    asio::ip::tcp::socket client(io);
    client.connect(address);
    asio::write(client, asio::buffer(request));
    std::string answer;
    boost::system::error_code ended;
    // Reads until the connection ends, so the sample runs up to the server's close. End of file
    // arrives as an error code, which is why `ended` is not examined; the text of the answer
    // decides instead.
    asio::read(client, asio::dynamic_buffer(answer), ended);
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // The backslashes are part of the searched text: the tool's result is JSON inside a JSON
    // string, so its quotes arrive escaped.
    if (answer.find(R"(\"ok\":true)") == std::string::npos) state.SkipWithError(answer.c_str());
  }
  state.counters["p50_ms"] = percentile(samples, 0.50);
  state.counters["p99_ms"] = percentile(samples, 0.99);
}
// A fixed count keeps the library from choosing its own, which could pass the number of calls one
// session serves, as the whole run shares a single session.
BENCHMARK(AgentToolCallThroughGateway)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
