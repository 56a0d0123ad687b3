// A host-held terminal's bulk output as the window reads it: `cat` of a
// 64 MiB text file in a terminal that the terminal host holds (the real
// `velmora-pty-host`), started through the terminal manager's host path,
// relayed by the host to the client, routed to the terminal's channel, fed
// by the manager's output feed and read with `read_terminal_output` replies
// written as JSON and decoded as the page decodes them. Beside it, in the
// same run: the same `cat` read directly from its pseudo-terminal (the
// machine's limit) and the host-held terminal's output channel read on its
// own (the host leg without the manager and the JSON).

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include <unistd.h>

#include "bench/bench_wait.hpp"
#include "bench/bulk_text_read.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/pty_host/host_files.hpp"
#include "libs/pty_host/native_pty_session.hpp"
#include "terminals/manager/host_owner_tag.hpp"
#include "terminals/manager/terminal_commands.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/terminal_host/host_router.hpp"
#include "terminals/terminal_host/host_supervisor.hpp"
#include "terminals/terminal_host/host_terminal_backend.hpp"

namespace {

using namespace vz;
using namespace std::chrono_literals;

// The folder is made on the first call and the same path comes back afterwards. The process id in
// its name keeps two runs at the same time apart. It holds both the text file and the host's data
// folder, so `main` can clear everything with one `remove_all`.
const std::filesystem::path& scratch() {
  static const std::filesystem::path path = [] {
    auto folder = std::filesystem::temp_directory_path() / ("vz-host-read-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder;
  }();
  return path;
}

// Written once, on the first call. `DirectPtyRead` is registered first and builds its launch
// before it enters the timed reads, so in a full run the cost of writing the file falls outside
// the measurements.
const std::filesystem::path& text_file() {
  static const std::filesystem::path path = bench::write_bulk_text(scratch() / "text");
  return path;
}

pty::TerminalLaunch cat_launch() { return bench::cat_launch(text_file()); }

// Each benchmark leaves its rate here for `main`, which prints the ratios once all have run. Zero
// means that the benchmark did not run or was skipped.
double direct_rate = 0;
double host_replies_rate = 0;
double host_channel_rate = 0;

void DirectPtyRead(benchmark::State& state) { direct_rate = bench::time_direct_reads(state, cat_launch()); }
BENCHMARK(DirectPtyRead)->Apply(bench::three_timed_runs);

// The desktop side over a real terminal host: the manager with the host
// terminal backend set, persistent terminals on.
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
  }
  // The host is a process of its own, so it is killed by the pid in its info file; without a
  // readable record there is nothing to kill. The path must match the `data_dir` given in the
  // constructor. `runtime` is shut down explicitly because, as the first member, it would
  // otherwise be destroyed last, after the objects its tasks use.
  ~HostSide() {
    supervisor->shutdown();
    if (auto record = pty::HostInfo::read(pty::HostPaths(scratch() / "pty-host").info())) ::kill(record->pid, SIGKILL);
    runtime.shutdown();
  }

  // The order of these members matters: they are initialised from top to bottom, whatever the
  // constructor's list says. `reaper` takes `clock`, `context` takes `reaper` and `runtime`,
  // `supervisor` takes `gate`, and `manager` takes `context`.
  core::Runtime runtime;
  core::SystemClock clock;
  pty::ChildReaper reaper;
  pty::NativePtyContext context;
  std::shared_ptr<terminals::HostGate> gate;
  std::shared_ptr<terminals::HostSupervisor> supervisor;
  std::shared_ptr<terminals::HostRouter> backend;
  terminals::TerminalManager manager;
};

using vz::bench::wait_for;

// `Replies` takes the whole path through the manager and the JSON; `ChannelOnly` stops at the
// session's own output channel.
enum class Reading { Replies, ChannelOnly };

// Counts decoded bytes until a read fails or a reply holds no more output for the page; both
// simply end the count. The parameters are taken by value so that they live in the coroutine's
// frame across each suspension.
boost::asio::awaitable<std::size_t> read_replies(terminals::TerminalManager manager, core::Uuid session,
                                                 domain::TerminalOwner owner) {
  std::size_t bytes = 0;
  for (;;) {
    auto reading = terminals::read_terminal_output(manager, nullptr, {session, owner});
    auto reply = co_await std::move(reading);
    if (!reply) break;
    const auto read = bench::page_read_bytes(terminals::to_json(*reply));
    if (!read) break;
    bytes += *read;
  }
  co_return bytes;
}

// Runs until `recv` yields nothing. Events other than output are passed over without ending the
// loop, and a session whose output cannot be taken counts as 0 bytes. The shared pointer held by
// value keeps the session alive meanwhile.
boost::asio::awaitable<std::size_t> read_channel(std::shared_ptr<pty::TerminalSession> session) {
  std::size_t bytes = 0;
  auto output = co_await session->take_output();
  if (!output) co_return 0;
  while (auto event = co_await (*output)->recv()) {
    if (auto* chunk = std::get_if<pty::TerminalOutputEvent::Output>(&event->payload)) bytes += chunk->bytes.size();
  }
  co_return bytes;
}

boost::asio::awaitable<std::optional<std::pair<core::Uuid, std::size_t>>> run_once(terminals::TerminalManager manager,
                                                                                   domain::TerminalOwner owner,
                                                                                   Reading reading) {
  // The id is chosen here because the spawn, the admission, the reads and the termination must all
  // name the same terminal.
  const core::Uuid id = core::Uuid::v4();
  // Named first: g++ 12 may destroy temporaries of a co_await twice.
  auto spawning = manager.spawn_shell(cat_launch(), owner, id);
  auto spawned = co_await std::move(spawning);
  // A terminal that is not persistent would measure another path than the host's, so it counts as
  // a failed start.
  if (!spawned || !spawned->persistent) co_return std::nullopt;
  // This branch returns before `admit`, so the manager never gets the session and `read_channel`
  // is the one reader of its output.
  if (reading == Reading::ChannelOnly) {
    const std::size_t bytes = co_await read_channel(spawned->session);
    co_return std::pair{id, bytes};
  }
  terminals::AdmitArguments arguments{.session = spawned->session,
                                      .session_id = id,
                                      .owner = owner,
                                      .wsl_distribution = std::nullopt,
                                      .startup_input = std::nullopt,
                                      .replay = std::nullopt,
                                      .size = {80, 24},
                                      .persistent = true};
  auto admitting = manager.admit(std::move(arguments));
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::nullopt;
  const std::size_t bytes = co_await read_replies(manager, id, owner);
  (void)co_await manager.terminate_any(id);
  co_return std::pair{id, bytes};
}

// One `HostSide` serves all iterations of a call, so the host's start stays out of the measured
// time. The early returns still run its destructor, which ends the host process.
void HostRead(benchmark::State& state, Reading reading) {
  HostSide side;
  const domain::TerminalOwner owner{domain::TerminalOwner::Workspace{core::Uuid::v4(), {}}};
  // The host is started once, before the first measured run.
  if (!wait_for(side.runtime, side.supervisor->ensure())) {
    state.SkipWithError("no terminal host");
    return;
  }
  bench::Rate rate;
  for (auto _ : state) {
    // The span covers the whole of `run_once`: spawn, admission, reading and, for `Replies`, the
    // termination as well.
    const auto started = std::chrono::steady_clock::now();
    auto outcome = wait_for(side.runtime, run_once(side.manager, owner, reading));
    const auto took = std::chrono::steady_clock::now() - started;
    if (!outcome) {
      // `SkipWithError` does not leave the loop by itself, hence the return.
      state.SkipWithError("the terminal did not start in the host");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    // Bytes and time are summed over the runs, so a slow run weighs more: 64 MB in 1 s and 64 MB
    // in 3 s make 128 MB in 4 s, or 32 MB/s, not the mean of 64 and 21.3.
    rate.bytes += outcome->second;
    rate.took += took;
  }
  state.counters["MB/s"] = rate.mb_per_s();
  (reading == Reading::Replies ? host_replies_rate : host_channel_rate) = rate.mb_per_s();
}
BENCHMARK_CAPTURE(HostRead, replies_as_the_page_reads_them, Reading::Replies)->Apply(bench::three_timed_runs);
BENCHMARK_CAPTURE(HostRead, host_channel_only, Reading::ChannelOnly)->Apply(bench::three_timed_runs);

}  // namespace

// Written out instead of `BENCHMARK_MAIN` because the ratios need the results of several
// benchmarks, and the scratch folder has to go after the last one.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // A filter on the command line can leave `DirectPtyRead` out; its rate is then 0 and cannot be a
  // divisor. With 400 MB/s direct and 300 through the host, the first line prints 0.75.
  if (direct_rate > 0) {
    std::printf("host-held read_terminal_output / direct read: %.2f\n", host_replies_rate / direct_rate);
    std::printf("host channel alone / direct read: %.2f\n", host_channel_rate / direct_rate);
  }
  std::filesystem::remove_all(scratch());
  benchmark::Shutdown();
  return 0;
}
