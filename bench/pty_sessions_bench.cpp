// Many native terminal sessions at once, as the terminal host holds them:
// 64 sessions each printing 16 MiB (`yes | head -c 16M`) read to their end
// by 64 consumers, with the total rate, the threads of this process and the
// CPU time it spent; and 64 quiet sessions left alone for 10 s, with the CPU
// time and the context switches (wake-ups) of this process meanwhile.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/pty_host/native_pty_session.hpp"

namespace {

using namespace vz;
using namespace std::chrono_literals;

// At 64 sessions of 16,777,216 bytes each, one throughput pass has to deliver 1,073,741,824 bytes
// (1 GiB). Both benchmarks pass this count to start() and wait_all_ended(), and the two must agree
// or the second wait ends early or never.
constexpr int kSessions = 64;
constexpr std::size_t kBytesPerSession = 16'777'216;
constexpr auto kIdleWindow = 10s;

pty::TerminalLaunch shell(std::string script) {
  return pty::TerminalLaunch{.executable = "/bin/sh",
                             .arguments = {"-c", std::move(script)},
                             .working_directory = "/",
                             .environment = {},
                             .columns = 80,
                             .rows = 24};
}

// The kernel lists one directory per live thread under /proc/self/task, so counting the entries
// counts the threads, the calling one included.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// CPU seconds of this process's threads named `name` (as the kernel keeps
// it: 15 bytes) so far.
double thread_cpu_seconds(std::string_view name) {
  // The stat file gives CPU time in clock ticks. At 100 ticks per second, a utime of 250 and an
  // stime of 50 make 3.0 seconds.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string thread_name;
    std::getline(comm, thread_name);
    // A thread that ended before its comm file was read leaves an empty name and is passed over
    // here. Threads that share a name are added together.
    if (thread_name != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The thread name sits in parentheses and may itself hold spaces or a ')', so fields are
    // counted from the last ')'. Skipping ") " puts the stream at field 3, which is why the loop
    // below starts at 3 and finds utime at 14 and stime at 15.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    double utime = 0;
    double stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    total += (utime + stime) / ticks;
  }
  return total;
}

struct Usage {
  double cpu_seconds = 0;
  long context_switches = 0;
};

// RUSAGE_SELF covers all threads of this process, ended ones too, but not the child shells, so the
// cost of `yes` and `head` stays out of the figures. Voluntary and involuntary switches are
// summed.
Usage usage_now() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return Usage{seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw + usage.ru_nivcsw};
}

// Starts every launch and waits until each consumer has seen `ready_text`
// (or the end), then leaves the consumers running.
class SessionSet {
 public:
  SessionSet(core::Runtime& runtime, pty::PtyBackend& backend) : runtime_(runtime), backend_(backend) {}

  bool start(const pty::TerminalLaunch& launch, int count, std::string ready_text) {
    // Consumers read this string without a lock, so it has to be in place before the first spawn
    // and stay unchanged afterwards.
    ready_text_ = std::move(ready_text);
    for (int i = 0; i < count; ++i) {
      std::promise<bool> started;
      auto future = started.get_future();
      tasks_.push_back(runtime_.spawn(consume(launch, &started)));
      // Sessions start one after another: the next launch waits until this consumer has reported
      // whether it holds an output stream. The wait also keeps the promise, a local of this loop
      // pass, alive until the consumer has set it.
      if (!future.get()) return false;
    }
    while (ready_.load() < count) std::this_thread::sleep_for(1ms);
    return true;
  }

  void wait_all_ended(int count) {
    while (ended_.load() < count) std::this_thread::sleep_for(1ms);
  }

  std::size_t bytes() const { return bytes_.load(); }
  std::size_t chunks() const { return chunks_.load(); }

  void terminate_all() {
    std::vector<std::shared_ptr<pty::TerminalSession>> sessions;
    {
      // The list is copied under the lock and the lock released, so consumers are not held up
      // while the terminations run.
      std::lock_guard lock(mutex_);
      sessions = sessions_;
    }
    // The coroutines hold a pointer to this local counter. The polling loop at the end keeps the
    // function from returning before each of them has counted itself.
    std::atomic<int> done{0};
    std::vector<core::TaskHandle> terminations;
    for (auto& session : sessions) terminations.push_back(runtime_.spawn(terminate(session, &done)));
    while (done.load() < static_cast<int>(sessions.size())) std::this_thread::sleep_for(1ms);
  }

 private:
  static boost::asio::awaitable<void> terminate(std::shared_ptr<pty::TerminalSession> session, std::atomic<int>* done) {
    co_await session->terminate_process_tree();
    ++*done;
  }

  // The launch is taken by value because the coroutine may still need it after the caller's
  // argument is gone. `started` is valid only until its value is set: each path sets it once and
  // doesn't touch it again.
  boost::asio::awaitable<void> consume(pty::TerminalLaunch launch, std::promise<bool>* started) {
    auto session = co_await backend_.spawn(launch);
    if (!session) {
      started->set_value(false);
      co_return;
    }
    {
      std::lock_guard lock(mutex_);
      sessions_.push_back(*session);
    }
    auto output = co_await (*session)->take_output();
    started->set_value(output.has_value());
    if (!output) co_return;
    std::string seen;
    bool ready = false;
    while (auto item = co_await (*output)->recv()) {
      if (auto* chunk = std::get_if<pty::TerminalOutputEvent::Output>(&item->payload)) {
        bytes_ += chunk->bytes.size();
        ++chunks_;
        if (!ready) {
          // Text is gathered across chunks because the marker may be split, for example "rea" in
          // one chunk and "dy" in the next. Once it is found, gathering stops, so the bulk of the
          // output is not copied here.
          seen.append(chunk->bytes.begin(), chunk->bytes.end());
          if (seen.find(ready_text_) != std::string::npos) {
            ready = true;
            ++ready_;
          }
        }
      }
    }
    // A session that ended without printing the marker still counts as ready; otherwise start()
    // would wait for it forever.
    if (!ready) ++ready_;
    // Counted last, after all of this session's bytes and chunks were added, so the totals are
    // complete once wait_all_ended() returns.
    ++ended_;
  }

  core::Runtime& runtime_;
  pty::PtyBackend& backend_;
  std::string ready_text_;
  std::vector<core::TaskHandle> tasks_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<pty::TerminalSession>> sessions_;
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> chunks_{0};
  std::atomic<int> ready_{0};
  std::atomic<int> ended_{0};
};

// The argument is the number of threads of the reaper's output loop.
void ManySessionsThroughput(benchmark::State& state) {
  core::Runtime runtime(core::Runtime::Options{.worker_threads = 2, .blocking_threads = 4});
  core::SystemClock clock;
  pty::ChildReaper reaper(clock, pty::ReaperOptions{.output_threads = static_cast<std::size_t>(state.range(0))});
  pty::NativePtyBackend backend(pty::NativePtyContext{reaper.handle(), runtime.blocking()});
  // Taken once the runtime and the reaper exist and before any session does, so the difference to
  // the peak shows what the sessions add.
  const std::size_t threads_before = thread_count();
  std::size_t peak_threads = threads_before;
  double mb_per_s = 0;
  double cpu_seconds = 0;
  double loop_cpu_seconds = 0;
  double reaper_cpu_seconds = 0;
  double mean_chunk_kib = 0;
  for (auto _ : state) {
    SessionSet sessions(runtime, backend);
    const auto usage_before = usage_now();
    const double loop_before = thread_cpu_seconds("terminal-output");
    // The name is cut to the 15 bytes the kernel keeps; a longer literal would never match and the
    // counter would stay 0.
    const double reaper_before = thread_cpu_seconds("terminal-proces");
    // The clock starts before the launches, so the time includes starting all 64 shells, during
    // which the earlier ones already print.
    const auto started = std::chrono::steady_clock::now();
    // The first bytes count as ready: the sessions run while the rest start.
    // Output post-processing off, so that each session prints exactly its
    // 16 MiB (the terminal would otherwise turn every "\n" into "\r\n").
    if (!sessions.start(shell("stty -opost; yes | head -c " + std::to_string(kBytesPerSession)), kSessions, "y")) {
      state.SkipWithError("start failed");
      break;
    }
    std::atomic<bool> sampling{true};
    // Only this thread writes peak_threads while it runs, and the benchmark reads it after the
    // join, so it needs no atomic. The sampler counts itself in the peak.
    std::thread sampler([&] {
      while (sampling.load()) {
        peak_threads = std::max(peak_threads, thread_count());
        std::this_thread::sleep_for(5ms);
      }
    });
    sessions.wait_all_ended(kSessions);
    // Read before the sampler is stopped, so its last sleep of up to 5 ms is not part of the time.
    const auto took = std::chrono::steady_clock::now() - started;
    sampling = false;
    sampler.join();
    const auto usage_after = usage_now();
    // These values are assigned, not summed, so the counters describe the last pass; the
    // registration below asks for just one.
    loop_cpu_seconds = thread_cpu_seconds("terminal-output") - loop_before;
    reaper_cpu_seconds = thread_cpu_seconds("terminal-proces") - reaper_before;
    if (sessions.bytes() != kSessions * kBytesPerSession) state.SkipWithError("short read");
    const double seconds = std::chrono::duration<double>(took).count();
    state.SetIterationTime(seconds);
    // Megabytes here are 10^6 bytes: the full 1,073,741,824 bytes in 2 s give about 537 MB/s.
    mb_per_s = static_cast<double>(sessions.bytes()) / 1e6 / seconds;
    cpu_seconds = usage_after.cpu_seconds - usage_before.cpu_seconds;
    mean_chunk_kib =
        static_cast<double>(sessions.bytes()) / static_cast<double>(std::max<std::size_t>(1, sessions.chunks())) / 1024;
  }
  state.counters["total_MB/s"] = mb_per_s;
  state.counters["cpu_s"] = cpu_seconds;
  state.counters["output_loop_cpu_s"] = loop_cpu_seconds;
  state.counters["reaper_cpu_s"] = reaper_cpu_seconds;
  state.counters["mean_chunk_KiB"] = mean_chunk_kib;
  state.counters["threads_before"] = static_cast<double>(threads_before);
  state.counters["threads_peak"] = static_cast<double>(peak_threads);
}
// Three runs, with 1, 2 and 4 output threads. Manual time makes the report use the value given to
// SetIterationTime.
BENCHMARK(ManySessionsThroughput)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void IdleSessionsCost(benchmark::State& state) {
  core::Runtime runtime(core::Runtime::Options{.worker_threads = 2, .blocking_threads = 4});
  core::SystemClock clock;
  pty::ChildReaper reaper(clock);
  pty::NativePtyBackend backend(pty::NativePtyContext{reaper.handle(), runtime.blocking()});
  const std::size_t threads_before = thread_count();
  Usage idle;
  std::size_t threads_idle = 0;
  for (auto _ : state) {
    SessionSet sessions(runtime, backend);
    // Each shell prints its marker and then blocks in `read`, so it stays alive and silent through
    // the window.
    if (!sessions.start(shell("echo ready; read line"), kSessions, "ready")) {
      state.SkipWithError("start failed");
      break;
    }
    std::this_thread::sleep_for(200ms);  // let the starts settle
    threads_idle = thread_count();
    // Only the window lies between the two readings: starting, settling and terminating the
    // sessions are left out of the counters.
    const auto before = usage_now();
    std::this_thread::sleep_for(kIdleWindow);
    const auto after = usage_now();
    idle = Usage{after.cpu_seconds - before.cpu_seconds, after.context_switches - before.context_switches};
    // The shells wait for input that never comes, so they have to be terminated before waiting for
    // their ends.
    sessions.terminate_all();
    sessions.wait_all_ended(kSessions);
  }
  state.counters["idle_cpu_ms"] = idle.cpu_seconds * 1000;
  state.counters["idle_context_switches"] = static_cast<double>(idle.context_switches);
  state.counters["threads_before"] = static_cast<double>(threads_before);
  state.counters["threads_idle"] = static_cast<double>(threads_idle);
}
// The reported iteration time also covers starts, settling and termination; the idle cost itself
// is in the counters.
BENCHMARK(IdleSessionsCost)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
