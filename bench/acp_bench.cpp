// The Agent Client Protocol client against a real agent, and its
// translation of streamed updates.
//  - AgentRoundTrip: one request the SDK agent ("tests/acp_sdk/agent.mjs",
//    run with node through the provider process backend) answers at once,
//    sent and answered through a started session; p50 and p99.
//  - BareResponderRoundTrip: the same request through the same client and
//    backend, answered by a bare node JSON-RPC responder
//    ("tests/acp_sdk/bare_responder.mjs": readline, JSON.parse,
//    JSON.stringify), so node's own handling is there and the SDK's is not.
//  - AgentRoundTripOverPipesAndClient: the SDK agent through our client
//    and, alternated with it in the same run, another SDK agent over plain
//    pipes that the benchmark writes and reads itself; their difference at
//    p50 and p99 is our time on top of node's and the SDK's.
//  - NodeEcho: the same line echoed by a bare node program over pipes, the
//    part of the round trip that is node's own; p50 and p99.
//  - BareResponderOverPipes: the bare responder answering the same line
//    over the same plain pipes as NodeEcho, without our client.
//  The SDK's share is AgentRoundTrip less BareResponderRoundTrip; our
//  client's time on top of node is BareResponderRoundTrip less NodeEcho,
//  of which the responder's own parse and answer is BareResponderOverPipes
//  less NodeEcho.
//  Sessions run on the machine's clock, as in the application, so the
//  request deadlines' timers are part of what is timed.
//  - BoundaryRead / PlainRead: a 1 MiB text file read as an agent's
//    "fs/read_text_file" is (resolved, confined and opened beneath the
//    workspace), and read plainly by name; p50 and p99.
//  - RegistryHitTurn: a second turn on a session the thread registry holds
//    (no spawn), from the lookup to the agent's first update; p50 and p99.
//  - ParseChunks / TranslateChunks: 10,000 "agent_message_chunk" lines
//    parsed as JSON alone, and parsed then translated into chat events. The
//    ratio of the two is printed after the runs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agents/process/provider_spawn.hpp"
#include "chat/acp/acp_session.hpp"
#include "chat/acp/chat_acp_runtime.hpp"
#include "chat/acp/protocol/acp_event_translator.hpp"
#include "chat/acp/protocol/acp_fs_boundary.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "libs/core/json/json.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/process/process_exit_signal.hpp"
#include "libs/process/stop_state.hpp"
#include "libs/pty_host/terminal_session.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using vz::core::Json;

constexpr int kChunks = 10'000;

// Times each iteration and reports the 50th and 99th percentiles.
class AcpPercentiles {
 public:
  template <typename F>
  void time(benchmark::State& state, F&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    samples_.push_back(elapsed * 1000.0);
  }
  void report(benchmark::State& state) {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    auto at = [&](double q) { return samples_[std::min(samples_.size() - 1, std::size_t(q * samples_.size()))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
  }

 private:
  std::vector<double> samples_;
};

// CPU time of this whole process (every thread of ours, no child) in
// microseconds, so a round trip's own cost can be told apart from waiting.
double process_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

template <typename T>
T acp_run(asio::io_context& io, asio::awaitable<T> operation) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (!done) throw std::runtime_error("operation never finished");
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

void acp_run(asio::io_context& io, asio::awaitable<void> operation) {
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (!done) throw std::runtime_error("operation never finished");
  if (error) std::rethrow_exception(error);
}

std::string acp_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A folder holding the agent's launcher and its working folder; `script`
// is the node program under tests/acp_sdk/ that the launcher runs.
class AgentFolder {
 public:
  explicit AgentFolder(const char* script) {
    char pattern[] = "/tmp/vz-acp-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "work");
    // The agent's log of every request is a file write per round trip: off.
    std::ofstream(program()) << "#!/bin/sh\nVZ_AGENT_LOG=0 exec " << acp_quoted(VZ_NODE_PROGRAM) << " "
                             << acp_quoted((fs::path(VZ_ACP_SDK_DIR) / script).string()) << " \"$@\"\n";
    fs::permissions(program(), fs::perms::owner_all);
  }
  AgentFolder(const AgentFolder&) = delete;
  AgentFolder& operator=(const AgentFolder&) = delete;
  ~AgentFolder() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path program() const { return root_ / "bin" / "agent"; }
  fs::path work() const { return root_ / "work"; }

 private:
  fs::path root_;
};

// An agent program (the SDK agent unless told otherwise) in a temporary
// folder behind the real provider process backend, with what its sessions
// need: a child reaper, a runtime for the file work and a loop for the
// session's tasks. `clock` times the sessions' deadlines.
class BenchAgent {
 public:
  explicit BenchAgent(const vz::core::Clock& clock, const char* script = "agent.mjs") : folder_(script), clock_(clock) {
    const fs::path program = fs::canonical(folder_.program());
    backend_ = std::make_shared<vz::agents::NativeProviderProcessBackend>(
        [program](vz::domain::AgentEngine engine)
            -> asio::awaitable<std::expected<vz::agents::ProviderExecutable, vz::agents::ProviderProcessError>> {
          co_return vz::agents::ProviderExecutable{
              .engine = engine, .canonical_path = program, .launch_path = std::nullopt, .search_path = "/usr/bin:/bin"};
        },
        vz::agents::ProviderProcessContext{reaper_.handle()}, runtime_.blocking());
  }

  // A started, initialized OpenCode session, or null (and the reason set
  // on `state`).
  std::unique_ptr<vz::chat::acp::AcpSession> start(benchmark::State& state) {
    using namespace vz::chat::acp;
    AcpSessionLaunch launch{*vz::agents::ProviderWorkingDirectory::try_from_backend_path(folder_.work()),
                            {},
                            false,
                            vz::domain::ChatRunMode::AcceptEdits};
    auto session = acp_run(io_, AcpSession::spawn(std::move(launch), backend_, AcpAgentKind::OpenCode,
                                                  AcpSessionContext{io_.get_executor(), &clock_, "0.3.4", endings_,
                                                                    &runtime_.blocking()}));
    if (!session) {
      state.SkipWithError("the agent did not start");
      return nullptr;
    }
    if (!acp_run(io_, (*session)->initialize())) {
      state.SkipWithError("the agent did not initialize");
      acp_run(io_, AcpSession::dispose(std::move(*session)));
      return nullptr;
    }
    return std::move(*session);
  }

  const AgentFolder& folder() const { return folder_; }
  asio::io_context& io() { return io_; }

 private:
  AgentFolder folder_;
  const vz::core::Clock& clock_;
  vz::core::SystemClock system_clock_;
  vz::pty::ChildReaper reaper_{system_clock_};
  asio::io_context io_;
  vz::core::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 2}};
  std::shared_ptr<vz::core::TaskSet> endings_ = std::make_shared<vz::core::TaskSet>(io_.get_executor());
  std::shared_ptr<vz::agents::ProviderProcessBackend> backend_;
};

// Requests answered at once: "authenticate" as Cursor signs in, through a
// started and initialized session of the agent `script`.
void RoundTripThroughTheClient(benchmark::State& state, const char* script) {
  using namespace vz::chat::acp;
  vz::core::SystemClock clock;
  BenchAgent agent(clock, script);
  asio::io_context& io = agent.io();
  std::optional<std::unique_ptr<AcpSession>> session;
  session.emplace(agent.start(state));
  if (!*session) return;
  const Json params{{"methodId", "cursor_login"}};
  AcpPercentiles percentiles;
  bool failed = false;
  const double cpu_before = process_cpu_us();
  for (auto _ : state) {
    percentiles.time(state, [&] {
      auto answer = acp_run(io, (*session)->required_request("authenticate", params));
      if (!answer) failed = true;
    });
    if (failed) break;
  }
  if (failed) state.SkipWithError("the agent refused the request");
  percentiles.report(state);
  // Our threads' CPU per round trip: the caller's loop, the read loop and
  // the process backend's reader and writer.
  state.counters["cpu_us"] =
      (process_cpu_us() - cpu_before) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  acp_run(io, AcpSession::dispose(std::move(*session)));
}

void AgentRoundTrip(benchmark::State& state) { RoundTripThroughTheClient(state, "agent.mjs"); }
void BareResponderRoundTrip(benchmark::State& state) { RoundTripThroughTheClient(state, "bare_responder.mjs"); }

// node's arguments for echoing each line of its input.
std::vector<std::string> node_echo_arguments() {
  return {"-e",
          "const rl = require('readline').createInterface({input: process.stdin});"
          "rl.on('line', (line) => process.stdout.write(line + '\\n'));"};
}

// A node program (run with `arguments`) answering each line of its input,
// over plain pipes that the benchmark's thread writes and reads itself,
// started and reaped by the child reaper like every program child.
class NodeEcho {
 public:
  // `extra` is added to this process's environment for node.
  NodeEcho(const vz::pty::ReaperHandle& reaper, std::vector<std::string> arguments,
           std::vector<vz::pty::EnvironmentEntry> extra = {}) {
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    vz::core::UniqueFd child_input(input[0]);
    to_ = vz::core::UniqueFd(input[1]);
    if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    vz::core::UniqueFd child_output(output[1]);
    from_ = vz::core::UniqueFd(output[0]);
    vz::core::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    std::vector<vz::pty::EnvironmentEntry> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      const auto equals = text.find('=');
      if (equals != std::string::npos) environment.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    }
    for (auto& entry : extra) environment.push_back(std::move(entry));
    auto started = reaper.start_piped_child(vz::pty::PipedChildStart{
        .command = {.program = VZ_NODE_PROGRAM,
                    .arguments = std::move(arguments),
                    .working_directory = "/",
                    .environment = std::move(environment)},
        .stdio = {.input = child_input.get(), .output = child_output.get(), .error = null.get()},
        .stop = vz::pty::StopState::create()});
    if (!started) throw std::runtime_error("spawn node");
    child_ = std::move(*started);
  }
  NodeEcho(const NodeEcho&) = delete;
  NodeEcho& operator=(const NodeEcho&) = delete;
  // Closing its input ends node; the reaper reaps it.
  ~NodeEcho() {
    to_.reset();
    from_.reset();
    child_.exit->wait_blocking();
  }

  void round_trip(const std::string& line) {
    if (!vz::core::write_all(to_.get(), line)) throw std::runtime_error("write");
    for (;;) {
      if (auto end = pending_.find('\n'); end != std::string::npos) {
        pending_.erase(0, end + 1);
        return;
      }
      char block[4096];
      const ssize_t got = ::read(from_.get(), block, sizeof block);
      if (got <= 0) throw std::runtime_error("node ended");
      pending_.append(block, static_cast<std::size_t>(got));
    }
  }

 private:
  vz::core::UniqueFd to_;
  vz::core::UniqueFd from_;
  vz::pty::WatchedChild child_;
  std::string pending_;
};

void RoundTripOverPipes(benchmark::State& state, std::optional<std::string> script) {
  vz::core::SystemClock system_clock;
  vz::pty::ChildReaper reaper{system_clock};
  NodeEcho echo(reaper.handle(), script ? std::vector<std::string>{(fs::path(VZ_ACP_SDK_DIR) / *script).string()}
                                        : node_echo_arguments());
  const std::string line = R"({"jsonrpc":"2.0","id":7,"method":"authenticate","params":{"methodId":"cursor_login"}})"
                           "\n";
  echo.round_trip(line);
  AcpPercentiles percentiles;
  const double cpu_before = process_cpu_us();
  for (auto _ : state) percentiles.time(state, [&] { echo.round_trip(line); });
  percentiles.report(state);
  state.counters["cpu_us"] =
      (process_cpu_us() - cpu_before) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}

void NodeEchoRoundTrip(benchmark::State& state) { RoundTripOverPipes(state, std::nullopt); }
void BareResponderOverPipes(benchmark::State& state) { RoundTripOverPipes(state, "bare_responder.mjs"); }

// Times `body` in milliseconds.
template <typename F>
double elapsed_ms(F&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double percentile(std::vector<double>& samples, double q) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, std::size_t(q * samples.size()))];
}

// Two SDK agents, each initialized: one through our client as in
// AgentRoundTrip, one over plain pipes that this thread writes and reads
// itself, each sent the same "authenticate" line as our client writes it.
// Every iteration makes one round trip to each, the one first that went
// second last time, so that both see the same machine. What is ours is the
// client's percentile less the pipes' (the iteration time is the client's).
void AgentRoundTripOverPipesAndClient(benchmark::State& state) {
  using namespace vz::chat::acp;
  vz::core::SystemClock clock;
  BenchAgent agent(clock);
  asio::io_context& io = agent.io();
  std::optional<std::unique_ptr<AcpSession>> session;
  session.emplace(agent.start(state));
  if (!*session) return;
  vz::core::SystemClock pipe_clock;
  vz::pty::ChildReaper reaper{pipe_clock};
  NodeEcho piped(reaper.handle(), {(fs::path(VZ_ACP_SDK_DIR) / "agent.mjs").string()}, {{"VZ_AGENT_LOG", "0"}});
  piped.round_trip(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"_meta":)"
                   R"({"parameterizedModelPicker":false},"fs":{"readTextFile":true,"writeTextFile":true},)"
                   R"("terminal":false},"clientInfo":{"name":"Velmora Zenth","version":"0.3.4"},"protocolVersion":1}})"
                   "\n");
  const Json params{{"methodId", "cursor_login"}};
  std::vector<double> through_client;
  std::vector<double> over_pipes;
  std::int64_t next_id = 2;
  bool failed = false;
  for (auto _ : state) {
    const std::string line = R"({"id":)" + std::to_string(next_id++) +
                             R"(,"jsonrpc":"2.0","method":"authenticate","params":{"methodId":"cursor_login"}})"
                             "\n";
    auto by_client = [&] {
      return elapsed_ms([&] {
        auto answer = acp_run(io, (*session)->required_request("authenticate", params));
        if (!answer) failed = true;
      });
    };
    auto by_pipes = [&] { return elapsed_ms([&] { piped.round_trip(line); }); };
    double client_ms = 0;
    if (through_client.size() % 2 == 0) {
      client_ms = by_client();
      over_pipes.push_back(by_pipes());
    } else {
      over_pipes.push_back(by_pipes());
      client_ms = by_client();
    }
    through_client.push_back(client_ms);
    state.SetIterationTime(client_ms / 1000.0);
    if (failed) break;
  }
  if (failed) state.SkipWithError("the agent refused the request");
  if (!through_client.empty()) {
    const double client_p50 = percentile(through_client, 0.50);
    const double client_p99 = percentile(through_client, 0.99);
    const double pipes_p50 = percentile(over_pipes, 0.50);
    const double pipes_p99 = percentile(over_pipes, 0.99);
    state.counters["client_p50_ms"] = client_p50;
    state.counters["client_p99_ms"] = client_p99;
    state.counters["pipes_p50_ms"] = pipes_p50;
    state.counters["pipes_p99_ms"] = pipes_p99;
    state.counters["ours_p50_ms"] = client_p50 - pipes_p50;
    state.counters["ours_p99_ms"] = client_p99 - pipes_p99;
  }
  acp_run(io, AcpSession::dispose(std::move(*session)));
}

const std::vector<std::string>& chunk_lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    out.reserve(kChunks);
    for (int i = 0; i < kChunks; ++i) {
      Json message{{"jsonrpc", "2.0"},
                   {"method", "session/update"},
                   {"params",
                    {{"sessionId", "sdk-1"},
                     {"update",
                      {{"sessionUpdate", "agent_message_chunk"},
                       {"content", {{"type", "text"}, {"text", "chunk " + std::to_string(i) + " of the answer "}}}}}}}};
      out.push_back(message.dump());
    }
    return out;
  }();
  return lines;
}

std::int64_t chunk_bytes() {
  std::int64_t bytes = 0;
  for (const auto& line : chunk_lines()) bytes += static_cast<std::int64_t>(line.size());
  return bytes;
}

void ParseChunks(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& line : chunk_lines()) {
      auto message = vz::core::parse_json(line);
      if (!message) {
        state.SkipWithError("unparsable line");
        return;
      }
      benchmark::DoNotOptimize(message);
    }
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
  state.SetBytesProcessed(state.iterations() * chunk_bytes());
}

void TranslateChunks(benchmark::State& state) {
  for (auto _ : state) {
    vz::chat::acp::AcpEventTranslator translator("0a1b2c3d");
    translator.begin_turn();
    std::optional<std::string> mode;
    std::size_t events = 0;
    for (const auto& line : chunk_lines()) {
      auto message = vz::core::parse_json(line);
      if (!message) {
        state.SkipWithError("unparsable line");
        return;
      }
      events += translator.translate((*message)["params"]["update"], 1'700'000'000'000, mode).size();
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
  state.SetBytesProcessed(state.iterations() * chunk_bytes());
}

// A workspace holding a 1 MiB text file.
class ReadFolder {
 public:
  ReadFolder() {
    char pattern[] = "/tmp/vz-acp-read-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = fs::canonical(pattern);
    fs::create_directories(root_ / "src");
    std::string line = "a line of source text, long enough to look like code;\n";
    std::string text;
    while (text.size() + line.size() <= 1'048'576) text += line;
    text.resize(1'048'576, 'x');
    std::ofstream(root_ / "src" / "big.txt") << text;
  }
  ReadFolder(const ReadFolder&) = delete;
  ReadFolder& operator=(const ReadFolder&) = delete;
  ~ReadFolder() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

void BoundaryRead(benchmark::State& state) {
  ReadFolder folder;
  const vz::chat::acp::FsBoundary boundary{folder.root(), {folder.root()}};
  AcpPercentiles percentiles;
  for (auto _ : state) {
    percentiles.time(state, [&] {
      auto resolved = boundary.resolve_for_reading("src/big.txt");
      if (!resolved) throw std::runtime_error("refused");
      auto text = boundary.read_text(*resolved);
      if (!text) throw std::runtime_error("unread");
      benchmark::DoNotOptimize(text->data());
    });
  }
  percentiles.report(state);
}

void PlainRead(benchmark::State& state) {
  ReadFolder folder;
  const fs::path path = folder.root() / "src" / "big.txt";
  AcpPercentiles percentiles;
  for (auto _ : state) {
    percentiles.time(state, [&] {
      auto text = vz::core::read_bounded(path, 8'388'608);
      if (!text) throw std::runtime_error("unread");
      benchmark::DoNotOptimize(text->data());
    });
  }
  percentiles.report(state);
}

void RegistryHitTurn(benchmark::State& state) {
  using namespace vz::chat::acp;
  vz::core::SystemClock clock;
  BenchAgent agent(clock);
  asio::io_context& io = agent.io();
  const AgentFolder& folder = agent.folder();
  std::optional<std::unique_ptr<AcpSession>> session;
  session.emplace(agent.start(state));
  if (!*session) return;
  Json params{{"cwd", folder.work().string()}, {"mcpServers", Json::array()}};
  auto opened = acp_run(io, (*session)->request_with_auth_retry("session/new", std::move(params), false));
  if (!opened) {
    state.SkipWithError("no session");
    return;
  }
  (*session)->adopt(opened->value("sessionId", ""), *opened, false);
  vz::chat::ChatAcpRuntime registry(clock);
  const vz::core::Uuid thread = vz::core::Uuid::v4();
  const vz::chat::AcpSessionKey key{folder.work(), false, AcpAgentKind::OpenCode, vz::domain::ChatRunMode::AcceptEdits};
  acp_run(io, registry.admit(thread, key, std::move(*session)));
  AcpPercentiles percentiles;
  bool failed = false;
  for (auto _ : state) {
    std::shared_ptr<AcpTurnChannel> turn;
    percentiles.time(state, [&] {
      turn = acp_run(io, [&]() -> asio::awaitable<std::shared_ptr<AcpTurnChannel>> {
        auto shared = co_await registry.reusable(thread, key);
        if (!shared) co_return nullptr;
        auto guard = co_await shared->mutex().lock();
        // Named first: g++ 12 may destroy temporaries of a co_await twice.
        auto starting = shared->session()->start_prompt(std::string("hi"), std::string());
        auto started = co_await std::move(starting);
        if (!started) co_return nullptr;
        std::shared_ptr<AcpTurnChannel> channel = *started;
        co_await channel->recv();   // the session's own first event
        co_await channel->ready();  // the agent's first update
        co_return channel;
      }());
    });
    if (!turn) {
      failed = true;
      break;
    }
    acp_run(io, [&]() -> asio::awaitable<void> {
      while (co_await turn->recv()) {
      }
    }());
  }
  if (failed) state.SkipWithError("the turn did not start");
  percentiles.report(state);
  acp_run(io, registry.dispose_all());
}

BENCHMARK(BoundaryRead)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);
BENCHMARK(PlainRead)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);
BENCHMARK(RegistryHitTurn)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(AgentRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2'000);
BENCHMARK(AgentRoundTripOverPipesAndClient)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2'000);
BENCHMARK(BareResponderRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2'000);
BENCHMARK(NodeEchoRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2'000);
BENCHMARK(BareResponderOverPipes)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2'000);
BENCHMARK(ParseChunks)->Unit(benchmark::kMillisecond);
BENCHMARK(TranslateChunks)->Unit(benchmark::kMillisecond);

class AcpRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio() const {
    const auto parse = times_.find("ParseChunks");
    const auto translate = times_.find("TranslateChunks");
    if (parse == times_.end() || translate == times_.end() || translate->second <= 0) return;
    std::printf("translation speed / parsing alone (CPU): %.2f\n", parse->second / translate->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  AcpRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio();
  benchmark::Shutdown();
  return 0;
}
