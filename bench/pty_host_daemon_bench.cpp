// velmora-pty-host under load, run as the real program: output relayed to a
// subscribed client against a direct read(2) of a pseudo-terminal in the
// same run (`yes` output, 80-column text and NUL bytes), keystroke echo
// latency through `cat` (with the daemon's processor time and sleeps a key),
// the snapshot render of a full scrollback, and the
// daemon's resident memory idle and with 64 sessions that each hold a full
// coloured scrollback.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/process/process_exit_signal.hpp"
#include "libs/process/pty_process.hpp"
#include "libs/pty_host/terminal_session.hpp"
#include "pty_host/host_link.hpp"
#include "pty_host/screen/screen_model.hpp"
#include "pty_host/screen/snapshot.hpp"

extern char** environ;

namespace {

using namespace vz;
using namespace std::chrono_literals;

constexpr std::size_t kRelayBytes = 268'435'456;  // 256 MiB
constexpr int kEchoRounds = 2000;
constexpr int kMemorySessions = 64;
constexpr int kScrollbackLines = 5100;
constexpr int kColumns = 120;

// What the relay benchmarks print, 256 MiB of each: `yes` output (line
// feeds without carriage returns), 80-column text of varied words with some
// colour (a 4 MiB file printed 64 times), and NUL bytes.
enum RelayKind { kYes = 0, kText = 1, kNul = 2 };

// The 80-column text, in a file of its own for the life of the program.
class TextFile {
 public:
  TextFile() {
    char pattern[] = "/tmp/vz-bench-text-XXXXXX";
    const int fd = ::mkstemp(pattern);
    path_ = pattern;
    if (fd >= 0) ::close(fd);
    static const char* const kWords[] = {"the",     "terminal",          "prints", "a",       "line",   "of",
                                         "words",   "scrolling",         "past",   "quickly", "build",  "error:",
                                         "warning", "src/main.cpp:42:7", "linked", "passed",  "0.013s", "checking",
                                         "for",     "compiler",          "done",   "ok"};
    std::string out;
    std::uint32_t seed = 12345;
    auto next = [&seed] {
      seed = seed * 1664525 + 1013904223;
      return seed >> 8;
    };
    while (out.size() < kRelayBytes / 64) {
      int column = 0;
      for (;;) {
        const std::string word = kWords[next() % std::size(kWords)];
        if (column + static_cast<int>(word.size()) + 1 > 80) break;
        if (column > 0) {
          out += ' ';
          ++column;
        }
        out += next() % 8 == 0 ? "\x1b[1;3" + std::to_string(1 + next() % 6) + "m" + word + "\x1b[0m" : word;
        column += static_cast<int>(word.size());
      }
      out += "\r\n";
    }
    out.resize(kRelayBytes / 64);
    std::ofstream(path_, std::ios::binary) << out;
  }
  ~TextFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string relay_script(int kind) {
  const std::string count = std::to_string(kRelayBytes);
  if (kind == kText) {
    static const TextFile file;
    return "stty -opost; for i in $(seq 64); do cat '" + file.path() + "'; done";
  }
  if (kind == kNul) return "stty -opost; head -c " + count + " /dev/zero";
  return "stty -opost; yes 'The quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJ' | head -c " + count;
}

const char* relay_label(int kind) { return kind == kText ? "text" : kind == kNul ? "nul" : "yes"; }

template <typename T>
T block(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  while (future.wait_for(0s) != std::future_status::ready) io.run_one();
  return future.get();
}

// The real program in a private data folder; ended with --shutdown-all.
class Daemon {
 public:
  Daemon() {
    char pattern[] = "/tmp/vz-bench-XXXXXX";
    root_ = ::mkdtemp(pattern);
    data_ = root_ / "host";
    pid_ = spawn({"--data-dir", data_.string()});
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(data_ / "host.json") && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
  }
  ~Daemon() {
    const pid_t stopper = spawn({"--data-dir", data_.string(), "--shutdown-all"});
    ::waitpid(stopper, nullptr, 0);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  const std::filesystem::path& data_dir() const { return data_; }
  const std::filesystem::path& root() const { return root_; }

  // User and system time the daemon has used so far.
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) return 0;
    std::istringstream fields(text.substr(name_end + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; fields >> field && index <= 15; ++index) {
      if (index == 14 || index == 15) ticks += std::stod(field);  // utime, stime
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // Times the daemon's threads went to sleep so far: each is a hand-over
  // that a quiet machine pays for in wake-up latency.
  long voluntary_switches() const {
    long total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
      std::ifstream status(task.path() / "status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
      }
    }
    return total;
  }

  long resident_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
  }

 private:
  static pid_t spawn(std::vector<std::string> arguments) {
    // VZ_BENCH_PTY_HOST names another build of the program, so that two
    // builds can be compared in one run.
    const char* other = std::getenv("VZ_BENCH_PTY_HOST");
    std::string program = other != nullptr && *other != '\0' ? other : VZ_PTY_HOST_PROGRAM;
    std::vector<char*> argv{program.data()};
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    return pid;
  }

  std::filesystem::path root_;
  std::filesystem::path data_;
  pid_t pid_ = -1;
};

class Client {
 public:
  explicit Client(const std::filesystem::path& data_dir) {
    auto control = block(
        io_, pty_host::HostLink::open_data_dir(
                 data_dir, pty_host::LinkOptions{pty::Role::Control, std::nullopt, {"handback_exit"}, 60s}, clock_));
    if (!control) return;
    control_ = std::move(*control);
    auto stream = block(
        io_, pty_host::HostLink::open_data_dir(
                 data_dir, pty_host::LinkOptions{pty::Role::Stream, control_.hello_ok().client_id, {}, 60s}, clock_));
    if (stream) {
      stream_ = std::move(*stream);
      ok_ = true;
    }
  }
  bool ok() const { return ok_; }

  bool call(pty::Call call) {
    auto outcome = block(io_, control_.call(std::move(call)));
    return outcome && *outcome;
  }
  std::uint64_t send(pty::Call call) { return block(io_, control_.send(std::move(call))).value_or(0); }
  bool response(std::uint64_t id) {
    auto outcome = block(io_, control_.response(id));
    return outcome && *outcome;
  }
  std::optional<pty::Frame> frame() {
    auto frame = block(io_, stream_.next_frame());
    if (!frame || !*frame) return std::nullopt;
    return std::move(**frame);
  }

 private:
  boost::asio::io_context io_;
  core::SystemClock clock_;
  pty_host::HostLink control_;
  pty_host::HostLink stream_;
  bool ok_ = false;
};

pty::Call create(const core::Uuid& id, const std::string& script, const std::filesystem::path& folder) {
  pty::TerminalLaunch launch{"/bin/sh", {"-c", script}, folder.string(), {}, kColumns, 24};
  return pty::Call{pty::CreateCall{pty::CreateArgs{id, "bench", std::move(launch), std::nullopt, std::nullopt}}};
}

double direct_mb_per_s[3] = {};

void DirectPtyRead(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string script = relay_script(kind);
  state.SetLabel(relay_label(kind));
  for (auto _ : state) {
    const core::SystemClock clock;
    pty::ChildReaper reaper(clock);
    auto pair = pty::open_pty(kColumns, 24);
    if (!pair) state.SkipWithError("open_pty failed");
    const auto started = std::chrono::steady_clock::now();
    // The reaper holds the slave until it has reaped the program.
    auto child = reaper.handle().start_child(pty::ChildStart{.command = {"/bin/sh", {"-c", script}, "/", {}},
                                                             .slave = std::move(pair->slave),
                                                             .stop = pty::StopState::create()});
    if (!child) state.SkipWithError("start failed");
    std::vector<std::uint8_t> buffer(65'536);
    std::size_t total = 0;
    for (;;) {
      const ssize_t count = ::read(pair->master.get(), buffer.data(), buffer.size());
      if (count > 0) {
        total += static_cast<std::size_t>(count);
      } else if (count == 0 || errno != EINTR) {
        break;
      }
    }
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    child->exit->wait_blocking();
    state.SetIterationTime(took);
    direct_mb_per_s[kind] = static_cast<double>(total) / 1e6 / took;
  }
  state.counters["MB/s"] = direct_mb_per_s[kind];
}
BENCHMARK(DirectPtyRead)
    ->Arg(kYes)
    ->Arg(kText)
    ->Arg(kNul)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void OutputRelayThroughDaemon(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string script = relay_script(kind);
  state.SetLabel(relay_label(kind));
  double relay_mb_per_s = 0;
  Daemon daemon;
  Client client(daemon.data_dir());
  if (!client.ok()) state.SkipWithError("no daemon");
  for (auto _ : state) {
    const core::Uuid id = core::Uuid::v4();
    const auto started = std::chrono::steady_clock::now();
    const double cpu_before = daemon.cpu_seconds();
    const long switches_before = daemon.voluntary_switches();
    if (!client.call(create(id, script, daemon.root()))) state.SkipWithError("create failed");
    std::size_t total = 0;
    std::size_t frames = 0;
    while (auto frame = client.frame()) {
      if (auto* data = std::get_if<pty::Frame::Data>(&frame->content)) {
        total += data->bytes.size();
        ++frames;
      } else if (std::get<pty::Frame::Json>(frame->content).text.find("\"exited\"") != std::string::npos) {
        break;
      }
    }
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.SetIterationTime(took);
    relay_mb_per_s = static_cast<double>(total) / 1e6 / took;
    // The daemon's own time, screen model included, per 100 MB: what a busy
    // machine disturbs least.
    state.counters["daemon_cpu_s_per_100MB"] = (daemon.cpu_seconds() - cpu_before) / (static_cast<double>(total) / 1e8);
    // Threads that sleep and wake per chunk (threads that end meanwhile are
    // not counted).
    state.counters["daemon_sleeps_per_MB"] =
        static_cast<double>(daemon.voluntary_switches() - switches_before) / (static_cast<double>(total) / 1e6);
    // Small frames mean each chunk paid the whole relay's fixed costs.
    state.counters["bytes_per_frame"] = frames > 0 ? static_cast<double>(total) / static_cast<double>(frames) : 0;
    if (total != kRelayBytes) state.SkipWithError("short relay");
    client.call(pty::Call{pty::KillCall{pty::SessionRef{id}}});
  }
  state.counters["MB/s"] = relay_mb_per_s;
  state.counters["of_direct"] = direct_mb_per_s[kind] > 0 ? relay_mb_per_s / direct_mb_per_s[kind] : 0;
}
BENCHMARK(OutputRelayThroughDaemon)
    ->Arg(kYes)
    ->Arg(kText)
    ->Arg(kNul)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The floor for the echo: the same `cat` on a pseudo-terminal of this
// process, a byte written to it and read back; with an argument of 1 a
// second pseudo-terminal prints `yes` all the while, read by a thread.
void KeystrokeEchoDirect(benchmark::State& state) {
  const bool flood = state.range(0) != 0;
  state.SetLabel(flood ? "while another terminal floods" : "quiet");
  const core::SystemClock clock;
  pty::ChildReaper reaper(clock);
  std::int32_t flooder_pid = 0;
  auto start = [&](const std::string& script, std::int32_t* pid) {
    auto pair = pty::open_pty(kColumns, 24);
    if (!pair) return core::UniqueFd();
    auto child = reaper.handle().start_child(pty::ChildStart{.command = {"/bin/sh", {"-c", script}, "/", {}},
                                                             .slave = std::move(pair->slave),
                                                             .stop = pty::StopState::create()});
    if (!child) return core::UniqueFd();
    if (pid != nullptr) *pid = child->pid;
    return std::move(pair->master);
  };
  core::UniqueFd echo = start("stty raw -echo; printf ready; exec cat", nullptr);
  if (!echo) state.SkipWithError("start failed");
  char buffer[65'536];
  std::string seen;
  while (seen.find("ready") == std::string::npos) {
    const ssize_t count = ::read(echo.get(), buffer, sizeof buffer);
    if (count <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(count));
  }
  core::UniqueFd flooder;
  std::thread drain;
  if (flood) {
    flooder = start("stty -opost; exec yes 'The quick brown fox jumps over the lazy dog'", &flooder_pid);
    drain = std::thread([fd = flooder.get()] {
      char sink[65'536];
      while (::read(fd, sink, sizeof sink) > 0) {
      }
    });
  }
  std::vector<double> micros;
  for (auto _ : state) {
    micros.clear();
    for (int round = 0; round < kEchoRounds; ++round) {
      const auto started = std::chrono::steady_clock::now();
      if (::write(echo.get(), "x", 1) != 1) break;
      if (::read(echo.get(), buffer, sizeof buffer) <= 0) break;
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
  if (flood) {
    // Once the reaper has reaped it, the slave closes and the reading
    // thread sees the end.
    if (flooder_pid > 0) ::kill(flooder_pid, SIGKILL);
    drain.join();
  }
}
BENCHMARK(KeystrokeEchoDirect)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// With an argument of 1, another session of the same client prints `yes`
// output all the while: its frames share the stream with the echo.
void KeystrokeEcho(benchmark::State& state) {
  const bool flood = state.range(0) != 0;
  state.SetLabel(flood ? "while another session floods" : "quiet");
  Daemon daemon;
  Client client(daemon.data_dir());
  if (!client.ok()) state.SkipWithError("no daemon");
  const core::Uuid id = core::Uuid::v4();
  const core::Uuid flooder = core::Uuid::v4();
  client.call(create(id, "stty raw -echo; printf ready; exec cat", daemon.root()));
  while (auto frame = client.frame()) {
    auto* data = std::get_if<pty::Frame::Data>(&frame->content);
    if (data != nullptr && data->session == id && core::as_text(data->bytes).find("ready") != std::string_view::npos) {
      break;
    }
  }
  if (flood)
    client.call(create(flooder, "stty -opost; exec yes 'The quick brown fox jumps over the lazy dog'", daemon.root()));
  std::vector<double> micros;
  double cpu_before = 0;
  long switches_before = 0;
  rusage client_before{};
  for (auto _ : state) {
    micros.clear();
    cpu_before = daemon.cpu_seconds();
    switches_before = daemon.voluntary_switches();
    ::getrusage(RUSAGE_THREAD, &client_before);
    for (int round = 0; round < kEchoRounds; ++round) {
      const auto started = std::chrono::steady_clock::now();
      const std::uint64_t request = client.send(pty::Call{pty::WriteCall{pty::WriteArgs{id, {'x'}, false}}});
      while (auto frame = client.frame()) {
        const auto* data = std::get_if<pty::Frame::Data>(&frame->content);
        if (data != nullptr && data->session == id) break;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
      client.response(request);
    }
  }
  // The daemon's own share of each key, which a loaded machine disturbs
  // least: its processor time, and how often its threads went to sleep (the
  // hand-overs between them; a flood's own work is counted too).
  state.counters["daemon_cpu_us_per_key"] = (daemon.cpu_seconds() - cpu_before) * 1e6 / kEchoRounds;
  state.counters["daemon_sleeps_per_key"] =
      static_cast<double>(daemon.voluntary_switches() - switches_before) / kEchoRounds;
  // This client's own: the answer on the control connection and the echo
  // on the stream wake it apart when they come apart.
  rusage client_after{};
  ::getrusage(RUSAGE_THREAD, &client_after);
  state.counters["client_sleeps_per_key"] =
      static_cast<double>(client_after.ru_nvcsw - client_before.ru_nvcsw) / kEchoRounds;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  if (flood) client.call(pty::Call{pty::KillCall{pty::SessionRef{flooder}}});
  client.call(pty::Call{pty::KillCall{pty::SessionRef{id}}});
}
BENCHMARK(KeystrokeEcho)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

std::string coloured_scrollback(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    for (int cell = 0; cell < kColumns; cell += 10) {
      text += "\x1b[3" + std::to_string((i + cell) % 8) + ";4" + std::to_string(cell % 8) + "m" +
              std::string(10, static_cast<char>('a' + (i + cell) % 26));
    }
    text += "\x1b[0m\r\n";
  }
  return text;
}

void SnapshotRenderFullScrollback(benchmark::State& state) {
  pty_host::ScreenModel model(24, kColumns);
  model.feed(core::as_bytes(coloured_scrollback(kScrollbackLines)));
  std::size_t size = 0;
  for (auto _ : state) {
    std::string rendered = pty_host::snapshot::render(model);
    size = rendered.size();
    benchmark::DoNotOptimize(rendered);
  }
  state.counters["scrollback_rows"] = static_cast<double>(model.scrollback().size());
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(SnapshotRenderFullScrollback)->Unit(benchmark::kMillisecond);

void DaemonMemory(benchmark::State& state) {
  Daemon daemon;
  Client client(daemon.data_dir());
  if (!client.ok()) state.SkipWithError("no daemon");
  const auto file = daemon.root() / "scrollback.txt";
  std::ofstream(file) << coloured_scrollback(kScrollbackLines);
  for (auto _ : state) {
    std::this_thread::sleep_for(200ms);  // let start-up allocations settle
    const long idle = daemon.resident_kib();
    // One at a time, so that the client never falls 8 MiB behind.
    for (int i = 0; i < kMemorySessions; ++i) {
      client.call(create(core::Uuid::v4(), "stty -opost; cat '" + file.string() + "'; printf DONE; exec sleep 600",
                         daemon.root()));
      while (auto frame = client.frame()) {
        auto* data = std::get_if<pty::Frame::Data>(&frame->content);
        if (data != nullptr && core::as_text(data->bytes).find("DONE") != std::string_view::npos) break;
      }
    }
    const long loaded = daemon.resident_kib();
    state.counters["idle_MiB"] = static_cast<double>(idle) / 1024;
    state.counters["with_64_MiB"] = static_cast<double>(loaded) / 1024;
    state.counters["per_session_MiB"] = static_cast<double>(loaded - idle) / 1024 / kMemorySessions;
    client.call(pty::Call{pty::KillAllCall{}});
  }
}
BENCHMARK(DaemonMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
