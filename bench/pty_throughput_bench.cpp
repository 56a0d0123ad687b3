// A terminal's bulk output read through a native session's output stream
// (forwarder on the reaper's loop, bounded channel, budget, async consumer)
// against the
// same child's pseudo-terminal read directly with read(2) in a tight loop,
// the limit of this machine. A third run keeps the consumer slow and
// records how much memory the session lets pile up.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

#include "bench/direct_pty_read.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/process/pty_process.hpp"
#include "libs/pty_host/native_pty_session.hpp"

namespace {

using namespace vz;
using namespace std::chrono_literals;

constexpr std::size_t kTotalBytes = 268'435'456;  // 256 MiB
// Smaller than the full-speed total because the consumer sleeps at least 1 ms per item: with items
// of 4 KiB, 16 MiB would already take 4096 pauses, over 4 s.
constexpr std::size_t kSlowTotalBytes = 16'777'216;

// Both rates are left here by their benchmarks for main() to compare, and stay 0 when a benchmark
// did not run.
double direct_mb_per_s = 0;
double session_mb_per_s = 0;

// /dev/zero yields no newlines, so the terminal's output processing has nothing to expand and the
// reader should count exactly `bytes`.
pty::TerminalLaunch head_launch(std::size_t bytes) {
  return pty::TerminalLaunch{.executable = "/usr/bin/head",
                             .arguments = {"-c", std::to_string(bytes), "/dev/zero"},
                             .working_directory = "/",
                             .environment = {},
                             .columns = 80,
                             .rows = 24};
}

// Resident memory of this process in KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:   1234 kB" the six characters of the label are cut off; stol skips the blanks
    // and stops before the unit, giving 1234.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Uses 10^6 bytes per megabyte: 268,435,456 bytes in 0.5 s are about 537 MB/s. `took` must not be
// zero; Rate checks that before calling.
double megabytes_per_second(std::size_t bytes, std::chrono::steady_clock::duration took) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(took).count();
}

// Bytes and time over all iterations, for the mean rate.
struct Rate {
  std::size_t bytes = 0;
  std::chrono::steady_clock::duration took{};
  void add(std::size_t more, std::chrono::steady_clock::duration more_time) {
    bytes += more;
    took += more_time;
  }
  // Divides the summed bytes by the summed time, so slow iterations weigh in fully: 100 MB in 1 s
  // and 100 MB in 3 s give 50 MB/s, not the 66.7 that averaging the two rates would.
  double mb_per_s() const { return took.count() > 0 ? megabytes_per_second(bytes, took) : 0; }
};

void DirectPtyRead(benchmark::State& state) {
  Rate rate;
  for (auto _ : state) {
    auto direct = bench::read_directly(head_launch(kTotalBytes));
    if (!direct) state.SkipWithError("start failed");
    // A failed start counts as zero bytes in zero time, which adds nothing to the rate.
    const std::size_t total = direct ? direct->bytes : 0;
    const auto took = direct ? direct->took : std::chrono::steady_clock::duration{};
    if (total != kTotalBytes) state.SkipWithError("short read");
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    rate.add(total, took);
  }
  direct_mb_per_s = rate.mb_per_s();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
  state.counters["MB/s"] = direct_mb_per_s;
}
BENCHMARK(DirectPtyRead)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Result of one session, handed from the consumer coroutine to the waiting benchmark thread
// through a promise. The memory growth stays 0 in runs without a pause, since it is not sampled
// there.
struct Consumed {
  std::size_t bytes = 0;
  std::size_t peak_queued = 0;
  long peak_rss_growth_kib = 0;
};

// Reads the session's output to its end; with `pause`, waits that long
// after every item (a slow consumer) and samples the memory.
boost::asio::awaitable<void> consume(std::shared_ptr<pty::TerminalSession> session, const core::Clock* clock,
                                     std::chrono::milliseconds pause, long baseline_kib, std::promise<Consumed>* done) {
  Consumed out;
  auto taken = co_await session->take_output();
  auto receiver = std::move(*taken);
  while (auto item = co_await receiver->recv()) {
    if (auto* output = std::get_if<pty::TerminalOutputEvent::Output>(&item->payload)) out.bytes += output->bytes.size();
    // Without a pause this block is skipped, so the full-speed run doesn't pay for reading
    // /proc/self/status after every item.
    if (pause > 0ms) {
      out.peak_rss_growth_kib = std::max(out.peak_rss_growth_kib, resident_kib() - baseline_kib);
      co_await clock->sleep_for(pause);
    }
  }
  // Read after the stream has ended, so the peak covers the whole run. The reference cast throws
  // std::bad_cast if the receiver is of another type.
  out.peak_queued = dynamic_cast<pty::OutputReceiver&>(*receiver).peak_queued_bytes();
  // The last use of `done`: once the value is set, run_session() may return and its promise goes
  // away.
  done->set_value(out);
}

// Blocks the calling thread until the session's output has ended. That wait lets the coroutine
// borrow the clock and the local promise by pointer. A failed spawn returns zeros, which callers
// report as a short read.
Consumed run_session(core::Runtime& runtime, pty::ChildReaper& reaper, const core::Clock& clock, std::size_t bytes,
                     std::chrono::milliseconds pause) {
  pty::NativePtyContext context{reaper.handle(), runtime.blocking()};
  // Taken before the session is created, so its own buffers count towards the growth.
  const long baseline = resident_kib();
  auto session = pty::spawn_terminal(head_launch(bytes), context);
  if (!session) return {};
  std::promise<Consumed> done;
  auto result = done.get_future();
  auto task = core::spawn(runtime.executor(), consume(*session, &clock, pause, baseline, &done));
  return result.get();
}

void SessionOutputStream(benchmark::State& state) {
  core::Runtime runtime(core::Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  core::SystemClock clock;
  pty::ChildReaper reaper(clock);
  std::size_t peak_queued = 0;
  Rate rate;
  for (auto _ : state) {
    // The time runs from before the spawn to the end of the output, so process start-up is
    // included, spread over 256 MiB.
    const auto started = std::chrono::steady_clock::now();
    auto consumed = run_session(runtime, reaper, clock, kTotalBytes, 0ms);
    const auto took = std::chrono::steady_clock::now() - started;
    if (consumed.bytes != kTotalBytes) state.SkipWithError("short read");
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    rate.add(consumed.bytes, took);
    // The highest peak of all iterations is kept, whereas the rate is a mean over them.
    peak_queued = std::max(peak_queued, consumed.peak_queued);
  }
  session_mb_per_s = rate.mb_per_s();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
  state.counters["MB/s"] = session_mb_per_s;
  state.counters["peak_queued_KiB"] = static_cast<double>(peak_queued) / 1024;
}
// Same size, iteration count and manual timing as the direct read, so the two rates can be divided
// by each other.
BENCHMARK(SessionOutputStream)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// 16 MiB read by a consumer that pauses 1 ms after every item.
void SlowConsumerMemory(benchmark::State& state) {
  core::Runtime runtime(core::Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  core::SystemClock clock;
  pty::ChildReaper reaper(clock);
  Consumed consumed;
  // Here the queue and memory peaks are the result; the rate would mostly reflect the pauses.
  for (auto _ : state) consumed = run_session(runtime, reaper, clock, kSlowTotalBytes, 1ms);
  if (consumed.bytes != kSlowTotalBytes) state.SkipWithError("short read");
  state.counters["peak_queued_KiB"] = static_cast<double>(consumed.peak_queued) / 1024;
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(consumed.peak_rss_growth_kib);
}
BENCHMARK(SlowConsumerMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// A main of its own instead of BENCHMARK_MAIN, because the ratio can be printed only after both
// benchmarks have run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // If a filter left out either benchmark, its rate is still 0 and no ratio is printed. With 900
  // MB/s through the session and 1200 MB/s direct, the line shows 0.75.
  if (direct_mb_per_s > 0 && session_mb_per_s > 0) {
    std::printf("session / direct read: %.2f\n", session_mb_per_s / direct_mb_per_s);
  }
  benchmark::Shutdown();
  return 0;
}
