// The hook re-adoption pass over the real terminal host (`velmora-pty-host`):
// 64 live Claude Code workspace panes that the host holds and no pane has
// joined, as after the desktop side restarted. Each run clears the hook
// registrations and times one `readopt_live_host_sessions` pass: the host's
// session list, each owner tag read, the launch root looked up, the
// registration made and the host asked for the hook calls it kept. The hook
// tracking here only records registrations, so the figure is the manager's
// and the host's part (aim: under 200 ms).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "agents/hooks/terminal_hooks.hpp"
#include "bench/bench_wait.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/log.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/pty_host/host_files.hpp"
#include "libs/pty_host/native_pty_session.hpp"
#include "terminals/manager/host_owner_tag.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/terminal_host/host_router.hpp"
#include "terminals/terminal_host/host_supervisor.hpp"
#include "terminals/terminal_host/host_terminal_backend.hpp"

namespace {

using namespace vz;

constexpr int kSessions = 64;

const std::filesystem::path& scratch() {
  static const std::filesystem::path path = [] {
    auto folder = std::filesystem::temp_directory_path() / ("vz-host-readopt-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder;
  }();
  return path;
}

// Hook tracking that only keeps which sessions are registered.
class RegistrationsOnly : public agents::TerminalHookTracking {
 public:
  boost::asio::awaitable<void> forget(core::Uuid session) override {
    std::lock_guard lock(mutex_);
    registered_.erase(session);
    co_return;
  }
  boost::asio::awaitable<void> interrupted(core::Uuid) override { co_return; }
  boost::asio::awaitable<void> input_resolved(core::Uuid) override { co_return; }
  boost::asio::awaitable<std::optional<agents::HookSnapshot>> snapshot(core::Uuid) override { co_return std::nullopt; }
  boost::asio::awaitable<void> readopt(core::Uuid session, core::Uuid, domain::AgentEngine,
                                       std::optional<agents::PaneAccount>,
                                       std::optional<std::filesystem::path>) override {
    std::lock_guard lock(mutex_);
    registered_.insert(session);
    co_return;
  }
  boost::asio::awaitable<void> handle_retained(core::Bytes, std::uint16_t) override { co_return; }
  bool is_registered(core::Uuid session) const override {
    std::lock_guard lock(mutex_);
    return registered_.contains(session);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    registered_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::set<core::Uuid> registered_;
};

struct HostSide {
  HostSide()
      : runtime(core::Runtime::Options{.worker_threads = 2, .blocking_threads = 2}),
        reaper(clock),
        context{reaper.handle(), runtime.blocking()},
        gate(std::make_shared<terminals::HostGate>(clock)),
        supervisor(terminals::HostSupervisor::create(runtime.executor(), runtime.blocking(), clock,
                                                     {.data_dir = scratch() / "pty-host",
                                                      .app_version = "bench",
                                                      .host_program = std::filesystem::path(VZ_PTY_HOST_PROGRAM),
                                                      .gate = gate,
                                                      .router = terminals::Router::create(runtime.executor(), clock),
                                                      .reaper = reaper.handle()})),
        backend(std::make_shared<terminals::HostRouter>(
            std::make_shared<terminals::HostTerminalBackend>(supervisor, runtime.blocking(), clock))),
        manager(terminals::TerminalManager::native(runtime.executor(), clock, runtime.blocking(),
                                                   std::make_shared<pty::NativePtyBackend>(context))) {
    gate->complete_startup(true, std::nullopt);
    manager.set_persistent_backend(backend);
    manager.set_hook_tracking(hooks);
  }
  ~HostSide() {
    held.clear();
    supervisor->shutdown();
    if (auto record = pty::HostInfo::read(pty::HostPaths(scratch() / "pty-host").info())) ::kill(record->pid, SIGKILL);
    runtime.shutdown();
  }

  core::Runtime runtime;
  core::SystemClock clock;
  pty::ChildReaper reaper;
  pty::NativePtyContext context;
  std::shared_ptr<terminals::HostGate> gate;
  std::shared_ptr<terminals::HostSupervisor> supervisor;
  std::shared_ptr<terminals::HostRouter> backend;
  terminals::TerminalManager manager;
  std::shared_ptr<RegistrationsOnly> hooks = std::make_shared<RegistrationsOnly>();
  std::vector<platform::PersistentSpawn> held;
};

using vz::bench::wait_for;

// A Claude Code pane's session the host holds: a program that waits quietly.
bool hold_agent_pane(HostSide& side, core::Uuid workspace) {
  const domain::TerminalOwner owner{
      domain::TerminalOwner::WorkspaceLaunch{workspace, core::Uuid::v4(), domain::AgentEngine::ClaudeCode}};
  auto tag = terminals::host_owner_tag(owner, std::nullopt);
  if (!tag) return false;
  pty::TerminalLaunch launch{.executable = "/bin/sleep",
                             .arguments = {"3600"},
                             .working_directory = "/",
                             .environment = {},
                             .columns = 80,
                             .rows = 24};
  auto spawned =
      wait_for(side.runtime, side.backend->spawn_with_fallback(pty::CreateArgs{.session_id = core::Uuid::v4(),
                                                                               .owner_tag = std::move(*tag),
                                                                               .launch = std::move(launch),
                                                                               .fallback = {},
                                                                               .hook_secret = {}}));
  if (!spawned) return false;
  side.held.push_back(std::move(*spawned));
  return true;
}

void ReadoptionPassOver64Sessions(benchmark::State& state) {
  // The pass logs a line per session for steps this build leaves out.
  core::set_log_sink([](std::string_view) {});
  {
    HostSide side;
    if (!wait_for(side.runtime, side.supervisor->ensure())) {
      state.SkipWithError("no terminal host");
      core::set_log_sink({});
      return;
    }
    const core::Uuid workspace = core::Uuid::v4();
    for (int i = 0; i < kSessions; ++i) {
      if (!hold_agent_pane(side, workspace)) {
        state.SkipWithError("the host did not take an agent pane");
        core::set_log_sink({});
        return;
      }
    }
    std::vector<double> samples;
    for (auto _ : state) {
      side.hooks->clear();
      const auto started = std::chrono::steady_clock::now();
      const std::size_t readopted = wait_for(side.runtime, side.manager.readopt_live_host_sessions());
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (readopted != kSessions) {
        state.SkipWithError(("re-adopted " + std::to_string(readopted) + " sessions").c_str());
        break;
      }
      state.SetIterationTime(took);
      samples.push_back(took * 1000.0);
    }
    if (!samples.empty()) {
      std::sort(samples.begin(), samples.end());
      auto at = [&](double q) { return samples[std::min(samples.size() - 1, std::size_t(q * samples.size()))]; };
      state.counters["p50_ms"] = at(0.50);
      state.counters["p99_ms"] = at(0.99);
    }
  }
  core::set_log_sink({});
  std::error_code ignored;
  std::filesystem::remove_all(scratch(), ignored);
}
BENCHMARK(ReadoptionPassOver64Sessions)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
