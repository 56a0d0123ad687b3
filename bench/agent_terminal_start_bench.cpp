// Agent terminals from `start_terminal` to the agent's first output, as the
// page starts and reads them: the dispatcher, the start command, and
// `read_terminal_output` replies until the stand-in program's first line
// shows. The stand-ins are shell scripts named `gemini` and `claude` on a
// PATH of this program's own, run in process (the terminal host is off).
//
// StandingGeminiAgentToFirstOutput: a standing Agent's pane (a Gemini Agent
// in the store, its home folder made, its brief typed in).
// ClaudePaneToFirstOutput: a Claude Code pane of an enrolled workspace.
// DirectSpawnToFirstOutput: the same script started on a fresh
// pseudo-terminal and read until its first line, which is the spawn's cost.
// Each reports p50 and p99 in milliseconds; the figures with the spawn's
// p50 taken off are printed at the end (aim: under 30 ms of our own time).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "agents/mind/agent_mind.hpp"
#include "agents/runtime/agent_runtime_module.hpp"
#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/shell/shell_types.hpp"
#include "app/state/app_state.hpp"
#include "bench/bench_wait.hpp"
#include "domain/agent/agent_profile.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/process/process_exit_signal.hpp"
#include "libs/process/pty_process.hpp"
#include "libs/pty_host/terminal_session.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "terminals/commands/terminal_host_module.hpp"
#include "terminals/terminal_host/host_gate.hpp"

namespace {

using namespace vz;

// Says it is up, then waits for input until it is ended.
constexpr std::string_view kAgentScript = "echo agent-up\nwhile IFS= read -r line; do :; done\n";
// Must stay text that kAgentScript echoes. Both readers search for it anywhere in the gathered
// output, so a shell prompt or control codes around it do no harm, but a mismatch would make each
// start count as failed.
constexpr std::string_view kNeedle = "agent-up";

// Owns one unique folder from construction to destruction. Whatever keeps files open inside it
// should be gone before this object is.
class BenchDir {
 public:
  BenchDir() {
    // mkdtemp overwrites the six X characters in place, which is why the pattern is a mutable
    // string passed through data().
    std::string pattern = (std::filesystem::temp_directory_path() / "vz-agent-start-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~BenchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::filesystem::path write_program(const std::filesystem::path& bin, const char* name) {
  std::filesystem::create_directories(bin);
  const std::filesystem::path program = bin / name;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement.
  // That matters because Linux can refuse to run a program that is still open for writing.
  std::ofstream(program) << "#!/bin/sh\n" << kAgentScript;
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  return program;
}

using vz::bench::wait_for;

// The desktop side's services over a fresh folder, with the stand-in agent
// programs first on PATH and the terminal host off.
class Desktop {
 public:
  // The order counts: programs, PATH and SHELL are in place before the modules are built, and the
  // modules are published last, so the first call finds everything ready.
  Desktop() {
    const char* path = std::getenv("PATH");
    // Copied at once, since the setenv below may invalidate the pointer that getenv returned.
    saved_path_ = path ? path : "";
    for (const char* name : {"gemini", "claude"}) write_program(dir_.path() / "agents-bin", name);
    ::setenv("PATH", ((dir_.path() / "agents-bin").string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    // std::filesystem::canonical throws for a path that does not exist, so these folders are made
    // before it is applied to them below.
    for (const char* name : {"home", "data", "data/chat"}) std::filesystem::create_directories(dir_.path() / name);
    auto database = persistence::PersistenceService::open(dir_.path() / "main.sqlite3", state_.blocking_pool());
    if (!database) throw std::runtime_error("open failed");
    auto built = app::build_app_modules(state_, std::move(*database),
                                        {.home = std::filesystem::canonical(dir_.path() / "home"),
                                         .app_data = std::filesystem::canonical(dir_.path() / "data"),
                                         .chat = std::filesystem::canonical(dir_.path() / "data" / "chat"),
                                         .browser_profile = {},
                                         .agent_drafts = {}},
                                        {});
    if (!built) throw std::runtime_error("services failed");
    services_ = *built;
    // The gate gets its answer before the modules are published, so no dispatched command comes
    // ahead of it.
    services_->terminal_host->host_gate->complete_startup(false, std::nullopt);
    publish_modules(state_, services_);
  }
  ~Desktop() {
    // Runs while the folder, the dispatcher and the services still exist, since members are
    // destroyed only after this body. PATH is put back afterwards, because setenv must not run
    // while another thread reads the environment.
    state_.stop_runtime();
    ::setenv("PATH", saved_path_.c_str(), 1);
  }

  // Turns the dispatcher's callback into a blocking call. The promise lives on this stack frame
  // and is captured by reference, which holds because get() does not return before the reply is
  // set. Call it only from a thread that the reply does not depend on, or it would wait forever.
  app::shell::CommandReply call(std::string command, core::Json request) {
    std::promise<app::shell::CommandReply> answer;
    auto future = answer.get_future();
    // The arguments are wrapped under "request", so ending a terminal sends
    // {"request":{"owner":...,"sessionId":...}} as text.
    dispatcher_.handle({std::move(command), core::Json{{"request", std::move(request)}}.dump(), "main", nullptr},
                       [&answer](app::shell::CommandReply reply) { answer.set_value(std::move(reply)); });
    return future.get();
  }

  // Starts the terminal and reads it until the agent's first line; false
  // when it did not start or ended first.
  bool start_and_read(core::Uuid session, const core::Json& owner) {
    auto started = call("start_terminal", core::Json{{"sessionId", session.to_string()},
                                                     {"owner", owner},
                                                     {"rows", 24},
                                                     {"columns", 80},
                                                     {"confirmedByBuilder", true}});
    if (!started) return false;
    // Output is gathered across replies because the line may arrive in pieces: "agent-" in one
    // reply and "up" in the next still match.
    std::string text;
    // Any reply that is neither output nor an exit also uses up one of the 50 rounds, so a
    // terminal that keeps answering without the line ends in false instead of looping on.
    for (int i = 0; i < 50 && text.find(kNeedle) == std::string::npos; ++i) {
      auto reply = call("read_terminal_output", core::Json{{"sessionId", session.to_string()}, {"owner", owner}});
      if (!reply || (*reply)["kind"] == "exited") return false;
      if ((*reply)["kind"] == "output") {
        // Terminal output is raw bytes and may stop in the middle of a character, so it travels as
        // base64 inside the JSON.
        text += core::to_string(*core::base64_decode((*reply)["bytesBase64"].get<std::string>()));
      }
    }
    return text.find(kNeedle) != std::string::npos;
  }

  // The reply is dropped on purpose: time_starts calls this after failed starts too, when there
  // may be nothing left to end. The owner must be the one the session was started with.
  void end(core::Uuid session, const core::Json& owner) {
    (void)call("terminate_terminal", core::Json{{"sessionId", session.to_string()}, {"owner", owner}});
  }

  // Stores the profile first and then has the home resolved by the same id. Callers do this before
  // the timed loop, so neither step lands in a sample.
  core::Uuid gemini_agent() {
    const core::Uuid id = core::Uuid::v4();
    auto profile =
        domain::AgentProfile::create(id, "Scout", domain::AgentEngine::Gemini, "Watch the build", 1'700'000'000'000);
    if (!profile || !persistence::create_agent_profile(services_->persistence.database(), *profile)) {
      throw std::runtime_error("agent failed");
    }
    if (!wait_for(state_.runtime(), services_->agent_runtime->agent_minds->resolve_home_for_process(id))) {
      throw std::runtime_error("agent home failed");
    }
    return id;
  }

  // The project folder is created under the services' own home folder before it is enrolled. Like
  // gemini_agent, this belongs outside the timed loop.
  core::Uuid workspace() {
    const std::filesystem::path project = services_->folders.home / "project";
    std::filesystem::create_directories(project);
    auto enrolled = wait_for(state_.runtime(),
                             persistence::add_workspace(services_->persistence, project, services_->folders.home));
    if (!enrolled) throw std::runtime_error("workspace failed");
    return enrolled->summary.id;
  }

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  // Declared first and so destroyed last, after the services and the state that use files in it.
  // The dispatcher and the services likewise come after state_, which they are built from.
  BenchDir dir_;
  std::string saved_path_;
  app::AppState state_;
  app::commands::Dispatcher dispatcher_{state_};
  std::shared_ptr<app::AppModules> services_;
};

// Sorts the caller's samples in place. With no samples it returns early and leaves the kept
// figures at 0, which main reads as "not measured".
void report(benchmark::State& state, std::vector<double>& samples, double* kept_p50, double* kept_p99) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  // Picks a sample by rank, without interpolating. With 100 samples, 0.50 gives index 50 (the 51st
  // smallest) and 0.99 gives index 99, the slowest one. The min keeps a q of 1 inside the vector.
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, std::size_t(q * samples.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  *kept_p50 = at(0.50);
  *kept_p99 = at(0.99);
}

// Milliseconds, filled by report during the runs and read by main afterwards. They stay 0 for a
// benchmark that was filtered out or skipped.
double direct_p50 = 0;
double gemini_p50 = 0, gemini_p99 = 0;
double claude_p50 = 0, claude_p99 = 0;

// owner_for is called once an iteration, before the clock starts, so each start gets its own
// session and pane. The kept figures are written only when every iteration succeeded.
template <typename Owner>
void time_starts(benchmark::State& state, Desktop& desktop, Owner owner_for, double* kept_p50, double* kept_p99) {
  std::vector<double> samples;
  for (auto _ : state) {
    const core::Uuid session = core::Uuid::v4();
    // Kept in a variable because start, read and end must name the same owner; a second
    // owner_for() call would return another paneId.
    const core::Json owner = owner_for();
    const auto started = std::chrono::steady_clock::now();
    const bool shown = desktop.start_and_read(session, owner);
    // Seconds, as SetIterationTime expects; the samples are in milliseconds, so 0.012 becomes
    // 12.0.
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Ended before the result is checked, so a failed start is cleaned up as well and terminals do
    // not pile up over the iterations. The clock has already been read.
    desktop.end(session, owner);
    if (!shown) {
      state.SkipWithError("the agent's first output did not show");
      return;
    }
    state.SetIterationTime(took);
    samples.push_back(took * 1000.0);
  }
  report(state, samples, kept_p50, kept_p99);
}

void StandingGeminiAgentToFirstOutput(benchmark::State& state) {
  core::set_log_sink([](std::string_view) {});
  {
    // The inner scope destroys the Desktop before the log sink is reset, so whatever its shutdown
    // logs is dropped too.
    Desktop desktop;
    const core::Uuid agent = desktop.gemini_agent();
    time_starts(
        state, desktop,
        [&] {
          // One Agent serves all iterations; only the pane id is new each time.
          return core::Json{
              {"kind", "agent"}, {"agentId", agent.to_string()}, {"paneId", core::Uuid::v4().to_string()}};
        },
        &gemini_p50, &gemini_p99);
  }
  core::set_log_sink({});
}

void ClaudePaneToFirstOutput(benchmark::State& state) {
  core::set_log_sink([](std::string_view) {});
  {
    Desktop desktop;
    const core::Uuid workspace = desktop.workspace();
    time_starts(
        state, desktop,
        [&] {
          // Here the owner names a workspace and an engine instead of an Agent, so no profile is
          // stored for this benchmark.
          return core::Json{{"kind", "workspaceLaunch"},
                            {"workspaceId", workspace.to_string()},
                            {"paneId", core::Uuid::v4().to_string()},
                            {"engine", "claude-code"}};
        },
        &claude_p50, &claude_p99);
  }
  core::set_log_sink({});
}

// The same script on a fresh pseudo-terminal, read until its first line.
void DirectSpawnToFirstOutput(benchmark::State& state) {
  BenchDir dir;
  const std::filesystem::path program = write_program(dir.path(), "gemini");
  static const core::SystemClock clock;
  pty::ChildReaper reaper(clock);
  std::vector<double> samples;
  for (auto _ : state) {
    // Opened before the clock starts, so this is not part of the measured spawn. The two numbers
    // are the same size that start_and_read asks for.
    auto pair = pty::open_pty(80, 24);
    if (!pair) {
      state.SkipWithError("no pseudo-terminal");
      return;
    }
    const auto started = std::chrono::steady_clock::now();
    auto stop = pty::StopState::create();
    auto child = reaper.handle().start_child(
        pty::ChildStart{.command = {program.string(), {}, "/", {}}, .slave = std::move(pair->slave), .stop = stop});
    if (!child) {
      state.SkipWithError("start failed");
      return;
    }
    std::string text;
    char buffer[4096];
    while (text.find(kNeedle) == std::string::npos) {
      // Blocks until the script writes something; one read may return only part of the line.
      const ssize_t count = ::read(pair->master.get(), buffer, sizeof buffer);
      if (count > 0) {
        text.append(buffer, static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        // End of file or a real error stops the reading, while an interrupted read is tried again.
        // The missing line is reported further down, after the child has been waited for.
        break;
      }
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Closing the master hangs the program up.
    { auto closing = std::move(pair->master); }
    // Must come after the master is closed: the script waits for input until it is hung up, so
    // waiting first would block for good.
    child->exit->wait_blocking();
    if (text.find(kNeedle) == std::string::npos) {
      state.SkipWithError("no first line");
      return;
    }
    state.SetIterationTime(took);
    samples.push_back(took * 1000.0);
  }
  // report needs somewhere to put it, but main subtracts only the p50.
  double p99 = 0;
  report(state, samples, &direct_p50, &p99);
}

}  // namespace

// Manual time makes the library use the spans passed to SetIterationTime, which leaves out ending
// the terminals and waiting for children. The fixed 100 iterations also fix which ranks report
// picks.
BENCHMARK(DirectSpawnToFirstOutput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(StandingGeminiAgentToFirstOutput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(ClaudePaneToFirstOutput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // Without a direct figure there is nothing to subtract, so a filtered run that leaves out the
  // direct spawn prints no difference lines.
  if (direct_p50 > 0) {
    if (gemini_p50 > 0) {
      // The spawn's p50 is taken off both figures. With 40 and 55 ms measured and a direct p50 of
      // 3 ms, this prints 37.00 and 52.00.
      std::printf("standing gemini agent, without the spawn: p50 %.2f ms, p99 %.2f ms\n", gemini_p50 - direct_p50,
                  gemini_p99 - direct_p50);
    }
    if (claude_p50 > 0) {
      std::printf("claude pane, without the spawn: p50 %.2f ms, p99 %.2f ms\n", claude_p50 - direct_p50,
                  claude_p99 - direct_p50);
    }
  }
  benchmark::Shutdown();
  return 0;
}
