// A Claude Code turn from the window's start to its reader, with a stand-in
// engine (a shell script that reads its prompt and prints its lines at once)
// started as a real process.
//
// StartChatTurnToFirstDelta: `start_chat_turn` through the dispatcher until
// the first "delta" event reaches a reader polling `read_chat_turn_updates`
// as the window does; p50 and p99 in milliseconds less the spawn of the
// program (aim: p99 under 20 ms of our own time). The driver's flush tick
// and the reader's settle after a wake are inside the figure: the first
// text after a quiet spell is flushed on the tick already due, and a
// reader's settle ends once text (or the turn's end) is there.
// StartChatTurnOnALongThread: `start_chat_turn` through the dispatcher on
// a stored chat of 10,000 items (the argument; 10 for a short chat), from
// the call until its reply is written for the page (not read back), less
// the spawn of the program; p50 and p99 in
// milliseconds (aim: p99 under 20 ms, whatever the chat's length).
// MidRunDeltaToAWaitingReader: 200 text deltas written one by one, 30 ms
// apart, into a running turn's engine output (a pipe the benchmark holds),
// each from its write until a reader that was already waiting in
// `read_chat_turn_updates` has it in its reply; p50 and p99 in
// milliseconds. The driver's flush and the reader's wake are inside the
// figure.
// DeltasToAReader: 64 MiB of text deltas from the engine to that reader,
// MB/s of delta text from the start to the "finished" event, against the
// same lines through the stream parser alone (aim: a ratio of at least 0.3,
// printed after the runs). While the turn streams, its whole thread is
// stored about once a second with the run's state held, so the figure falls
// as the thread grows; `stores` counts those stores and `store_s` their
// time. The store writes the whole payload; its summary row and totals are
// written from the thread, the triggers being held off by the store's
// claim (no trigger names the replaced payload, so SQLite does not read it
// back either); SQLite frees the replaced payload's pages and copies the
// new one into the log, and the checkpointer copies it into the file
// afterwards. Each line is read as JSON twice (the stream parser, and
// this reader's reply) after the reaper's framing scan. The reaper's output
// queue holds eight lines and the driver takes up to eight more ahead of
// it, so the reader and the driver overlap;
// while output keeps coming the driver still flushes once its tick has
// passed, so a batch stays a tick's worth of text and this reader never
// falls behind the run's update log (`resyncs` stays 0).
// HundredMegabyteReply: a reply of 100 MiB (20 text blocks of 5 MiB, each
// under the 8 MiB item cap) to that reader, with the process's resident
// memory sampled every 10 ms: before the turn, its peak growth while the
// turn runs (aim: at most three times the reply plus a fixed bound, shown
// as `peak_per_reply`), and what is still held a second after the reader
// saw the turn end (`after_MB`, aim: returned, but for the finished run's
// own copy of the thread, which the run registry keeps). `reader_lag_s` is
// how long after the store of the finished turn the reader had its end.
// The allocator is set as the desktop program sets it
// (keep_large_blocks_returnable). The run's update log grows with the
// reply, and a reader that still falls behind it is sent the items changed
// since what it holds (the whole thread is over the view limit): `resyncs`
// counts those replies. A refused read ends the benchmark.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "bench/chat_runs_bench_support.hpp"
#include "domain/claude_stream.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/files/large_blocks.hpp"
#include "libs/core/json/json.hpp"

namespace {

using namespace chat_runs_bench;

constexpr std::size_t kDeltaBytes = 1024;
constexpr int kDeltasPerMessage = 512;
constexpr int kMessages = 128;  // 128 × 512 × 1 KiB = 64 MiB of text

const char* const kSession = "5b0c8f3e-1f7a-4c2e-9d11-0a7e2b9c4d10";

std::string line_of(const Json& value) { return vz::core::write_json(value) + "\n"; }

Json stream_event(Json event) {
  return Json{
      {"type", "stream_event"}, {"event", std::move(event)}, {"session_id", kSession}, {"parent_tool_use_id", nullptr}};
}

std::string init_line() {
  return line_of(Json{{"type", "system"},
                      {"subtype", "init"},
                      {"session_id", kSession},
                      {"model", "claude-sonnet-4-5-20250929"},
                      {"permissionMode", "acceptEdits"}});
}

std::string result_line() {
  return line_of(Json{{"type", "result"},
                      {"subtype", "success"},
                      {"is_error", false},
                      {"session_id", kSession},
                      {"usage", {{"input_tokens", 9}, {"output_tokens", 187}}}});
}

// One streamed text message of `deltas` pieces of `text`.
std::string message_lines(int m, int deltas, const std::string& text) {
  std::string out;
  out += line_of(stream_event(Json{{"type", "message_start"},
                                   {"message",
                                    {{"id", "msg_01XFDUDYJgAACzvnpt" + std::to_string(m)},
                                     {"type", "message"},
                                     {"role", "assistant"},
                                     {"content", Json::array()}}}}));
  out += line_of(stream_event(
      Json{{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}));
  const std::string delta = line_of(stream_event(
      Json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}}));
  for (int d = 0; d < deltas; ++d) out += delta;
  out += line_of(stream_event(Json{{"type", "content_block_stop"}, {"index", 0}}));
  out += line_of(stream_event(Json{{"type", "message_stop"}}));
  return out;
}

std::string prose(std::size_t bytes) {
  static const std::string words = "the driver folds each streamed piece into the thread and the reader follows ";
  std::string out;
  while (out.size() < bytes) out += words;
  out.resize(bytes);
  return out;
}

// The program: reads its prompt, then prints `lines` and exits.
fs::path engine_printing(const fs::path& folder, const std::string& lines) {
  std::ofstream(folder / "turn.jsonl", std::ios::binary) << lines;
  return write_program(folder / "bin" / "claude",
                       "#!/bin/sh\ncat > /dev/null\nexec cat '" + (folder / "turn.jsonl").string() + "'\n");
}

// The program whose Claude Code engine prints one short finished turn, and
// the dispatcher the window calls it through.
struct PrintingEngineApp {
  chat_commands_bench::ChatCommandsBenchDir engine_dir;
  ChatRunsApp app{
      engine_printing(engine_dir.path(), init_line() + message_lines(0, 3, "Reading the notes. ") + result_line()),
      vz::domain::AgentEngine::ClaudeCode};
  vz::app::commands::Dispatcher dispatcher{app.app};
};

void StartChatTurnToFirstDelta(benchmark::State& state) {
  PrintingEngineApp printing;
  ChatRunsApp& app = printing.app;
  vz::app::commands::Dispatcher& dispatcher = printing.dispatcher;
  std::vector<double> ours;
  std::vector<double> spawns;
  int n = 0;
  for (auto _ : state) {
    const vz::core::Uuid id = chat_commands_bench::chat_bench_uuid(++n);
    const std::string thread_id = id.to_string();
    const std::string revision = app.store_chat(id, vz::domain::AgentEngine::ClaudeCode);
    const auto start = std::chrono::steady_clock::now();
    const Json started = call(dispatcher, "start_chat_turn", start_request(thread_id, revision));
    const std::string run_id = started["runId"].get<std::string>();
    std::uint64_t after = 0;
    bool delta = false;
    for (int poll = 0; poll < 100 && !delta; ++poll) {
      const Json read = call(dispatcher, "read_chat_turn_updates", read_request(thread_id, run_id, after));
      for (const Json& event : read["events"]) delta = delta || event["kind"] == "delta";
      after = read["nextSequence"].get<std::uint64_t>();
    }
    const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!delta) throw std::runtime_error("no delta reached the reader");
    const double spawn = app.spawns->last_spawn_ms();
    state.SetIterationTime((elapsed - spawn) / 1000.0);
    ours.push_back(elapsed - spawn);
    spawns.push_back(spawn);
    read_to_finish(dispatcher, thread_id, run_id, after);
  }
  report_percentiles(state, ours);
  std::sort(spawns.begin(), spawns.end());
  if (!spawns.empty()) state.counters["spawn_p50_ms"] = spawns[spawns.size() / 2];
}

void StartChatTurnOnALongThread(benchmark::State& state) {
  PrintingEngineApp printing;
  ChatRunsApp& app = printing.app;
  vz::app::commands::Dispatcher& dispatcher = printing.dispatcher;
  std::vector<double> ours;
  int n = 0;
  for (auto _ : state) {
    const vz::core::Uuid id = chat_commands_bench::chat_bench_uuid(++n);
    const std::string thread_id = id.to_string();
    const std::string revision =
        app.store_chat(id, vz::domain::AgentEngine::ClaudeCode, static_cast<std::size_t>(state.range(0)));
    const auto start = std::chrono::steady_clock::now();
    const std::string written = call_written(dispatcher, "start_chat_turn", start_request(thread_id, revision));
    const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double spawn = app.spawns->last_spawn_ms();
    state.SetIterationTime((elapsed - spawn) / 1000.0);
    ours.push_back(elapsed - spawn);
    // Read back after the span: the page's own parse of the reply is not the core's time.
    read_to_finish(dispatcher, thread_id, reply_of(written)["runId"].get<std::string>(), 0);
  }
  report_percentiles(state, ours);
}

// Writes all of `text` to `fd`.
void write_all(int fd, std::string_view text) {
  if (!vz::core::write_all(fd, text)) throw std::runtime_error("the engine's pipe refused a write");
}

constexpr int kPacedDeltas = 200;

void MidRunDeltaToAWaitingReader(benchmark::State& state) {
  chat_commands_bench::ChatCommandsBenchDir engine_dir;
  const fs::path pipe = engine_dir.path() / "output.pipe";
  if (::mkfifo(pipe.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  const fs::path program = write_program(engine_dir.path() / "bin" / "claude",
                                         "#!/bin/sh\ncat > /dev/null\nexec cat '" + pipe.string() + "'\n");
  ChatRunsApp app(program, vz::domain::AgentEngine::ClaudeCode);
  vz::app::commands::Dispatcher dispatcher(app.app);
  using Clock = std::chrono::steady_clock;
  std::vector<double> latencies;
  int n = 0;
  for (auto _ : state) {
    const vz::core::Uuid id = chat_commands_bench::chat_bench_uuid(++n);
    const std::string thread_id = id.to_string();
    const std::string revision = app.store_chat(id, vz::domain::AgentEngine::ClaudeCode);
    const Json started = call(dispatcher, "start_chat_turn", start_request(thread_id, revision));
    const std::string run_id = started["runId"].get<std::string>();
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("the engine's pipe did not open");

    std::mutex mutex;
    std::vector<Clock::time_point> written(kPacedDeltas);
    std::vector<Clock::time_point> received(kPacedDeltas);
    std::vector<bool> seen(kPacedDeltas, false);
    std::thread reader([&] {
      std::uint64_t after = 0;
      for (bool finished = false; !finished;) {
        const Json read = call(dispatcher, "read_chat_turn_updates", read_request(thread_id, run_id, after));
        const Clock::time_point now = Clock::now();
        std::lock_guard lock(mutex);
        for (const Json& event : read["events"]) {
          finished = finished || event["kind"] == "finished";
          if (event["kind"] != "delta") continue;
          int piece = -1;
          if (std::sscanf(event["text"].get_ref<const std::string&>().c_str(), "piece %d", &piece) == 1 && piece >= 0 &&
              piece < kPacedDeltas && !seen[piece]) {
            seen[piece] = true;
            received[piece] = now;
          }
        }
        after = read["nextSequence"].get<std::uint64_t>();
      }
    });

    std::string opening = init_line() + message_lines(0, 0, "");
    opening.resize(opening.rfind(line_of(stream_event(Json{{"type", "content_block_stop"}, {"index", 0}}))));
    write_all(fd, opening);
    for (int d = 0; d < kPacedDeltas; ++d) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      const std::string delta = line_of(
          stream_event(Json{{"type", "content_block_delta"},
                            {"index", 0},
                            {"delta", {{"type", "text_delta"}, {"text", "piece " + std::to_string(d) + " "}}}}));
      {
        std::lock_guard lock(mutex);
        written[d] = Clock::now();
      }
      write_all(fd, delta);
    }
    write_all(fd, line_of(stream_event(Json{{"type", "content_block_stop"}, {"index", 0}})) +
                      line_of(stream_event(Json{{"type", "message_stop"}})) + result_line());
    ::close(fd);
    reader.join();
    double total = 0;
    for (int d = 0; d < kPacedDeltas; ++d) {
      if (!seen[d]) throw std::runtime_error("a delta never reached the reader");
      const double ms = std::chrono::duration<double, std::milli>(received[d] - written[d]).count();
      latencies.push_back(ms);
      total += ms;
    }
    state.SetIterationTime(total / kPacedDeltas / 1000.0);
  }
  report_percentiles(state, latencies);
}

const std::string& big_turn() {
  static const std::string lines = [] {
    std::string out = init_line();
    const std::string text = prose(kDeltaBytes);
    for (int m = 0; m < kMessages; ++m) out += message_lines(m, kDeltasPerMessage, text);
    out += result_line();
    return out;
  }();
  return lines;
}

constexpr double kDeltaMegabytes = double(kDeltaBytes) * kDeltasPerMessage * kMessages / 1e6;

// What a reader that polls a run as the window does until its "finished"
// event had: the delta text, the resyncs it was sent to, or why a read was
// refused (or that the turn never finished within a bounded number of reads).
struct ReadToTheEnd {
  std::uint64_t received = 0;
  std::uint64_t resyncs = 0;
  std::optional<std::string> refusal;
};

ReadToTheEnd read_to_the_end(vz::app::commands::Dispatcher& dispatcher, const std::string& thread_id,
                             const std::string& run_id) {
  ReadToTheEnd read;
  std::uint64_t after = 0;
  bool finished = false;
  for (int poll = 0; poll < 1'000'000 && !finished; ++poll) {
    Json reply;
    try {
      reply = call(dispatcher, "read_chat_turn_updates", read_request(thread_id, run_id, after));
    } catch (const std::exception& refused) {
      read.refusal = refused.what();
      return read;
    }
    if (reply["resyncRequired"] == true) {
      ++read.resyncs;
      // As the window does: a snapshot of a chat that no longer runs ends it.
      const Json& status = reply["snapshot"]["status"];
      finished = status != "running" && status != "waiting";
    }
    for (const Json& event : reply["events"]) {
      if (event["kind"] == "delta") read.received += event["text"].get_ref<const std::string&>().size();
      finished = finished || event["kind"] == "finished";
    }
    after = reply["nextSequence"].get<std::uint64_t>();
  }
  if (!finished) read.refusal = "the turn did not finish";
  return read;
}

void DeltasToAReader(benchmark::State& state) {
  chat_commands_bench::ChatCommandsBenchDir engine_dir;
  const fs::path program = engine_printing(engine_dir.path(), big_turn());
  ChatRunsApp app(program, vz::domain::AgentEngine::ClaudeCode);
  vz::app::commands::Dispatcher dispatcher(app.app);
  int n = 0;
  std::uint64_t resyncs = 0;
  std::uint64_t received = 0;
  double total_seconds = 0;
  for (auto _ : state) {
    const vz::core::Uuid id = chat_commands_bench::chat_bench_uuid(++n);
    const std::string thread_id = id.to_string();
    const std::string revision = app.store_chat(id, vz::domain::AgentEngine::ClaudeCode);
    const auto start = std::chrono::steady_clock::now();
    const Json started = call(dispatcher, "start_chat_turn", start_request(thread_id, revision));
    const std::string run_id = started["runId"].get<std::string>();
    const ReadToTheEnd read = read_to_the_end(dispatcher, thread_id, run_id);
    if (read.refusal) {
      state.SkipWithError(read.refusal->c_str());
      return;
    }
    received += read.received;
    resyncs += read.resyncs;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    total_seconds += seconds;
  }
  state.counters["delta_MBps"] = kDeltaMegabytes * double(state.iterations()) / total_seconds;
  state.counters["stores"] = double(app.stores->count.load());
  state.counters["store_s"] = app.stores->seconds.load();
  state.counters["resyncs"] = double(resyncs);
  state.counters["received_MB"] =
      double(received) / 1e6 / double(std::max<benchmark::IterationCount>(1, state.iterations()));
}

// The process's resident memory in MB.
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// Samples the resident memory every 10 ms until stopped; keeps the peak.
class ResidentPeak {
 public:
  ResidentPeak() : thread_([this] { sample(); }) {}
  ~ResidentPeak() { stop(); }
  double stop() {
    if (thread_.joinable()) {
      stopping_.store(true);
      thread_.join();
    }
    return peak_.load();
  }

 private:
  void sample() {
    while (!stopping_.load()) {
      peak_.store(std::max(peak_.load(), resident_mb()));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    peak_.store(std::max(peak_.load(), resident_mb()));
  }
  std::atomic<bool> stopping_{false};
  std::atomic<double> peak_{0.0};
  std::thread thread_;
};

constexpr int kLongBlocks = 20;
constexpr int kLongBlockDeltas = 5 * 1024;  // 5 MiB of 1 KiB deltas
constexpr double kLongReplyMegabytes = double(kDeltaBytes) * kLongBlockDeltas * kLongBlocks / 1e6;

void HundredMegabyteReply(benchmark::State& state) {
  chat_commands_bench::ChatCommandsBenchDir engine_dir;
  fs::path program;
  {
    std::string lines = init_line();
    const std::string text = prose(kDeltaBytes);
    for (int m = 0; m < kLongBlocks; ++m) lines += message_lines(m, kLongBlockDeltas, text);
    lines += result_line();
    program = engine_printing(engine_dir.path(), lines);
  }
  ChatRunsApp app(program, vz::domain::AgentEngine::ClaudeCode);
  vz::app::commands::Dispatcher dispatcher(app.app);
  int n = 0;
  double before = 0;
  double peak = 0;
  double after = 0;
  double lag = 0;
  std::uint64_t received = 0;
  std::uint64_t resyncs = 0;
  for (auto _ : state) {
    const vz::core::Uuid id = chat_commands_bench::chat_bench_uuid(++n);
    const std::string thread_id = id.to_string();
    const std::string revision = app.store_chat(id, vz::domain::AgentEngine::ClaudeCode);
    before = resident_mb();
    ResidentPeak sampler;
    const auto start = std::chrono::steady_clock::now();
    const Json started = call(dispatcher, "start_chat_turn", start_request(thread_id, revision));
    const std::string run_id = started["runId"].get<std::string>();
    const ReadToTheEnd read = read_to_the_end(dispatcher, thread_id, run_id);
    const auto seen_end = std::chrono::steady_clock::now();
    if (read.refusal) {
      state.SkipWithError(read.refusal->c_str());
      return;
    }
    received += read.received;
    resyncs += read.resyncs;
    state.SetIterationTime(std::chrono::duration<double>(seen_end - start).count());
    lag = std::chrono::duration<double>(seen_end - app.stores->last_end()).count();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    peak = sampler.stop();
    after = resident_mb();
  }
  state.counters["reply_MB"] = kLongReplyMegabytes;
  state.counters["received_MB"] = double(received) / 1e6;
  state.counters["before_MB"] = before;
  state.counters["peak_growth_MB"] = peak - before;
  state.counters["peak_per_reply"] = (peak - before) / kLongReplyMegabytes;
  state.counters["after_MB"] = after - before;
  state.counters["reader_lag_s"] = lag;
  state.counters["stores"] = double(app.stores->count.load());
  state.counters["resyncs"] = double(resyncs);
}

// The same lines through the stream parser alone, from memory.
void DeltasThroughTheParserAlone(benchmark::State& state) {
  std::vector<std::string> lines;
  const std::string& all = big_turn();
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\n', at);
    lines.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  std::size_t events = 0;
  double total_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    vz::domain::ClaudeStreamParser parser("0190c4f2-5a3b-7c1d-8e9f-000000000001");
    for (const auto& line : lines) events += parser.parse_line(line, 1).size();
    events += parser.finish(0, "").size();
    total_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  benchmark::DoNotOptimize(events);
  state.counters["delta_MBps"] = kDeltaMegabytes * double(state.iterations()) / total_seconds;
}

// Prints the runs as usual and keeps the delta rates for the ratio.
class StreamRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const auto rate = run.counters.find("delta_MBps");
      if (rate != run.counters.end()) rates_[run.benchmark_name()] = rate->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio() const {
    double reader = 0;
    double parser = 0;
    for (const auto& [name, rate] : rates_) {
      if (name.starts_with("DeltasToAReader")) reader = rate;
      if (name.starts_with("DeltasThroughTheParserAlone")) parser = rate;
    }
    if (reader > 0 && parser > 0) {
      std::printf("reader %.1f MB/s / parser alone %.1f MB/s: %.2f\n", reader, parser, reader / parser);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

BENCHMARK(StartChatTurnToFirstDelta)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(StartChatTurnOnALongThread)
    ->Arg(10)
    ->Arg(10'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);
BENCHMARK(MidRunDeltaToAWaitingReader)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(DeltasToAReader)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(DeltasThroughTheParserAlone)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(HundredMegabyteReply)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  // As the desktop program's own start does.
  vz::core::keep_large_blocks_returnable();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  StreamRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio();
  benchmark::Shutdown();
  return 0;
}
