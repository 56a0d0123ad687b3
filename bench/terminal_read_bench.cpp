// A terminal's bulk output as the window reads it: `cat` of a 64 MiB text
// file in an in-process terminal, admitted by the terminal manager, drained
// by its output feed and read with `read_terminal_output` replies, written
// as the JSON text the core sends and decoded as the page decodes it. Beside
// it, in the same run: the same `cat` read directly from its pseudo-terminal
// with read(2) (the machine's limit), and the manager's replies without the
// JSON and Base64 steps (to show where the time goes).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include <unistd.h>

#include "bench/bulk_text_read.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/process/pty_process.hpp"
#include "libs/pty_host/native_pty_session.hpp"
#include "terminals/manager/terminal_commands.hpp"
#include "terminals/manager/terminal_manager.hpp"

namespace {

using namespace vz;
using namespace std::chrono_literals;

// The file is written on the first call and reused by every later `cat`. The process id in the
// name keeps parallel runs from sharing it, and `main` removes it at the end.
const std::filesystem::path& text_file() {
  static const std::filesystem::path path = bench::write_bulk_text(std::filesystem::temp_directory_path() /
                                                                   ("vz-terminal-read-" + std::to_string(::getpid())));
  return path;
}

pty::TerminalLaunch cat_launch() { return bench::cat_launch(text_file()); }

// Filled in by the benchmarks and compared in `main`; 0 stands for a benchmark that has not run.
double direct_rate = 0;
double manager_rate = 0;

void DirectPtyRead(benchmark::State& state) { direct_rate = bench::time_direct_reads(state, cat_launch()); }
BENCHMARK(DirectPtyRead)->Apply(bench::three_timed_runs);

enum class Reading { Replies, AnswersOnly };

// `answers` counts the reads that came back before the end, so bytes divided by answers tells how
// much one read carries on average.
struct Outcome {
  std::size_t bytes = 0;
  std::size_t answers = 0;
};

// Reads the terminal to its exit, as the page polls it.
boost::asio::awaitable<void> poll(terminals::TerminalManager manager, core::Uuid session, domain::TerminalOwner owner,
                                  Reading reading, std::promise<Outcome>* done) {
  Outcome outcome;
  for (;;) {
    // The two modes end differently. Without JSON the loop sees the `Exited` answer itself; with
    // it, the end shows as a failed read or as a reply from which `page_read_bytes` gets no count.
    // The read that ends the loop is not added to `answers`.
    if (reading == Reading::AnswersOnly) {
      auto reply = co_await manager.read_reply(owner, session);
      if (!reply || reply->answer.kind == terminals::OutputAnswer::Kind::Exited) break;
      outcome.bytes += reply->answer.bytes.size();
    } else {
      auto reply = co_await terminals::read_terminal_output(manager, nullptr, {session, owner});
      if (!reply) break;
      const auto bytes = bench::page_read_bytes(terminals::to_json(*reply));
      if (!bytes) break;
      outcome.bytes += *bytes;
    }
    ++outcome.answers;
  }
  // Both ways out of the loop lead here, which matters because `ManagerRead` blocks on this
  // promise. It lives on that function's stack, so the pointer stays valid while the caller waits.
  done->set_value(outcome);
}

// Spawns on the native backend directly, which keeps the terminal in this process, and then hands
// the session to the manager. The id needed for reading exists only after admission, so it travels
// back through the promise.
boost::asio::awaitable<void> start_cat(terminals::TerminalManager manager, domain::TerminalOwner owner,
                                       std::promise<core::Uuid>* admitted) {
  auto session = co_await manager.native_backend()->spawn(cat_launch());
  auto result = co_await manager.admit_spawned(*session, owner, {80, 24});
  admitted->set_value(result->session_id);
}

boost::asio::awaitable<void> end(terminals::TerminalManager manager, core::Uuid session, std::promise<void>* ended) {
  co_await manager.terminate_any(session);
  ended->set_value();
}

// The benchmark's thread does no terminal work itself: it starts coroutines on the runtime's
// workers and waits on a promise for each stage, in the order admit, read, terminate.
void ManagerRead(benchmark::State& state, Reading reading) {
  core::Runtime runtime(core::Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  core::SystemClock clock;
  pty::ChildReaper reaper(clock);
  pty::NativePtyContext context{reaper.handle(), runtime.blocking()};
  auto manager = terminals::TerminalManager::native(runtime.executor(), clock, runtime.blocking(),
                                                    std::make_shared<pty::NativePtyBackend>(context));
  const domain::TerminalOwner owner{domain::TerminalOwner::Workspace{core::Uuid::v4(), {}}};
  bench::Rate rate;
  std::size_t answers = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    std::promise<core::Uuid> admitted;
    auto admitting = core::spawn(runtime.executor(), start_cat(manager, owner, &admitted));
    const core::Uuid session = admitted.get_future().get();
    std::promise<Outcome> done;
    auto result = done.get_future();
    auto task = core::spawn(runtime.executor(), poll(manager, session, owner, reading, &done));
    const Outcome outcome = result.get();
    // The clock stops once the last byte is read, so spawn and admission are in the measured time
    // and the termination below is not.
    const auto took = std::chrono::steady_clock::now() - started;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    rate.bytes += outcome.bytes;
    rate.took += took;
    answers += outcome.answers;
    // Waiting for the termination keeps the previous terminal's teardown from running into the
    // next iteration's measured time.
    std::promise<void> ended;
    auto ending = core::spawn(runtime.executor(), end(manager, session, &ended));
    ended.get_future().get();
  }
  state.counters["MB/s"] = rate.mb_per_s();
  // An average per iteration: 3,000 answers over 3 iterations show as 1000.
  state.counters["answers"] = static_cast<double>(answers) / static_cast<double>(state.iterations());
  // The run without JSON reports its counters but leaves the rate for the final ratio untouched.
  if (reading == Reading::Replies) manager_rate = rate.mb_per_s();
}
BENCHMARK_CAPTURE(ManagerRead, replies_as_the_page_reads_them, Reading::Replies)->Apply(bench::three_timed_runs);
BENCHMARK_CAPTURE(ManagerRead, answers_without_json, Reading::AnswersOnly)->Apply(bench::three_timed_runs);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // Both rates must be present, since a filter may have left either benchmark out and the ratio
  // would then mean nothing.
  if (direct_rate > 0 && manager_rate > 0)
    std::printf("read_terminal_output / direct read: %.2f\n", manager_rate / direct_rate);
  std::filesystem::remove(text_file());
  benchmark::Shutdown();
  return 0;
}
