// The whole quit: the coordinator's run over the desktop program's quit
// stages, with every module the setup step builds present (a real main
// database file, the terminal host off) and nothing hanging. Each quit gets
// a fresh program state, built outside the timing: a quit stops its
// services for good.
//
// WholeQuit: refuse, announce (no main window), the command drain, the
// continuity flush, the lifecycle record, the terminal stage (intent
// endSessions, two shells running in the program) and the teardown; 20
// quits, reported at the median. Aim: under 300 ms. The counter
// terminals_share is the terminal stage's part of the quit's time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>

#include "app/app_modules.hpp"
#include "app/lifecycle/quit_coordinator.hpp"
#include "app/lifecycle/shell_quit_stages.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/fake_app_handle.hpp"
#include "app/test_support/test_services.hpp"
#include "bench/bench_checks.hpp"
#include "bench/bench_temp_dir.hpp"
#include "bench/bench_wait.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/log.hpp"
#include "libs/pty_host/terminal_session.hpp"
#include "persistence/persistence_service.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/manager/terminal_manager.hpp"

namespace {

using namespace vz;
using Clock = std::chrono::steady_clock;

// The program's stages, with the time the terminal stage took.
class TimedStages final : public app::QuitStages {
 public:
  explicit TimedStages(app::QuitStages& inner) : inner_(inner) {}
  void refuse_new_sessions() override { inner_.refuse_new_sessions(); }
  bool announce(const core::Uuid& token, app::AppExitIntent intent) override { return inner_.announce(token, intent); }
  boost::asio::awaitable<void> record_lifecycle(app::AppExitIntent intent) override {
    co_await inner_.record_lifecycle(intent);
  }
  boost::asio::awaitable<void> prepare_terminals(app::AppExitIntent intent) override {
    const auto start = Clock::now();
    co_await inner_.prepare_terminals(intent);
    terminals = Clock::now() - start;
  }
  boost::asio::awaitable<void> teardown() override { co_await inner_.teardown(); }

  Clock::duration terminals{};

 private:
  app::QuitStages& inner_;
};

using vz::bench::wait_for;

pty::TerminalLaunch sleeping_shell() {
  return pty::TerminalLaunch{.executable = "/bin/sh",
                             .arguments = {"-c", "exec sleep 600"},
                             .working_directory = "/",
                             .environment = {},
                             .columns = 80,
                             .rows = 24};
}

// One program state with its services and two shells running inside it.
struct Program {
  explicit Program(const std::filesystem::path& folder) {
    auto database = persistence::PersistenceService::open(folder / "main.sqlite3", state.blocking_pool());
    bench::must(database.has_value(), "open the main database");
    modules = app::testing::publish_test_services(state, std::move(*database), folder);
    bench::must(modules != nullptr, "build the services");
    coordinator = std::make_shared<app::QuitCoordinator>(state.shared_clock(), app::QuitCoordinator::Options{});
    const domain::TerminalOwner owner{domain::TerminalOwner::Agent{core::Uuid::v4(), core::Uuid::v4()}};
    for (int i = 0; i < 2; ++i) {
      auto manager = *modules->terminals->terminal_manager;
      auto started = wait_for(state.runtime(), [](terminals::TerminalManager m,
                                                  domain::TerminalOwner o) -> boost::asio::awaitable<bool> {
        const core::Uuid id = core::Uuid::v4();
        auto spawning = m.spawn_shell(sleeping_shell(), o, id);
        auto spawned = co_await std::move(spawning);
        if (!spawned) co_return false;
        terminals::AdmitArguments arguments{.session = spawned->session,
                                            .session_id = id,
                                            .owner = o,
                                            .wsl_distribution = std::nullopt,
                                            .startup_input = std::nullopt,
                                            .replay = std::nullopt,
                                            .size = {80, 24},
                                            .persistent = spawned->persistent};
        auto admitting = m.admit(std::move(arguments));
        co_return (co_await std::move(admitting)).has_value();
      }(manager, owner));
      bench::must(started, "start a shell");
    }
  }

  app::AppState state;
  app::testing::FakeAppHandle app;
  std::shared_ptr<app::AppModules> modules;
  std::shared_ptr<app::QuitCoordinator> coordinator;
};

void WholeQuit(benchmark::State& bench_state) {
  core::set_log_filter(core::LogFilter::Warn);
  double terminals_seconds = 0;
  double whole_seconds = 0;
  for (auto _ : bench_state) {
    bench_state.PauseTiming();
    bench::BenchTempDir folder("quit-bench");
    auto program = std::make_unique<Program>(folder.path());
    app::ShellQuitStages stages(program->state, program->app);
    TimedStages timed(stages);
    bench::must(program->coordinator->claim(), "claim the quit");
    bench_state.ResumeTiming();
    const auto start = Clock::now();
    auto timed_out = wait_for(program->state.runtime(), program->coordinator->run(timed, app::AppExitIntent::EndSessions));
    const auto whole = Clock::now() - start;
    bench_state.PauseTiming();
    bench::must(timed_out.empty(), "no stage timed out");
    terminals_seconds += std::chrono::duration<double>(timed.terminals).count();
    whole_seconds += std::chrono::duration<double>(whole).count();
    program.reset();
    bench_state.ResumeTiming();
  }
  bench_state.counters["terminals_share"] = whole_seconds > 0 ? terminals_seconds / whole_seconds : 0;
}
BENCHMARK(WholeQuit)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
