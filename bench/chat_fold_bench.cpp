// A recorded 30-minute Claude Code turn (2,000 streamed text items of 50
// deltas each, 100,000 deltas in all, built from the lines of the stream
// fixtures) folded into a live run: parsed, batched, reduced and applied
// with the once-a-second store throttle on a clock that walks the turn's
// 30 minutes. Compared with parsing the same lines alone; the ratio is
// printed after the runs. The stores go to a writer that only counts them,
// so the figure is the fold's own; the bytes a 64 MiB thread would have
// written per minute follow from the stores the throttle let through.
//
// ManyItems/N: one reply of N one-character text blocks at distinct
// indexes (so N new items, each announced in a batch of its own), parsed,
// batched and applied on the machine's clock with the real store of a
// database file: the whole fold, stores included, should grow in
// proportion to N (aim: 10,000 items in under 2 s).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "chat/runs/chat_event_application.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/chat/runs/chat_event_batcher.hpp"
#include "domain/claude_stream.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/persistence_service.hpp"

namespace {

constexpr int kItems = 2'000;
constexpr int kDeltasPerItem = 50;
// 1,800,000 ms. FoldAndApply divides by a literal 30.0 minutes for its storage counter, so the two
// must change together.
constexpr std::int64_t kTurnMillis = 30 * 60 * 1'000;
// Enters only the storage counter; no thread of this size is built.
constexpr double kStoredThreadMiB = 64.0;

std::vector<std::string> fixture_lines(const std::string& name) {
  std::ifstream in(std::string(VZ_FIXTURES_DIR) + "/claude_stream/" + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text
// isn't replaced again: "aa" with "a" to "ab" gives "abab". The searched text must not be empty,
// since it would match at every position.
std::string with_replaced(std::string line, const std::string& from, const std::string& to) {
  for (std::size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size())) {
    line.replace(at, from.size(), to);
  }
  return line;
}

// The lines of the second message of the partial-messages fixture (one
// streamed text block) repeated with fresh ids, and 50 deltas per block.
std::vector<std::string> recorded_turn() {
  const auto fixture = fixture_lines("partial_messages.jsonl");
  std::string start, block_start, delta, block_stop, message_stop, init = fixture.front(), result = fixture.back();
  // A later match overwrites an earlier one, so the last matching line of each kind becomes the
  // template. Only the start line is tied to the second message's id; the others are found by
  // their event text.
  for (const std::string& line : fixture) {
    if (line.find("\"message_start\"") != std::string::npos && line.find("msg_01Y2") != std::string::npos) start = line;
    if (line.find("\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\"") != std::string::npos)
      block_start = line;
    if (line.find("\"text_delta\"") != std::string::npos && line.find("\"index\":0") != std::string::npos) delta = line;
    if (line.find("\"content_block_stop\",\"index\":0") != std::string::npos) block_stop = line;
    if (line.find("\"message_stop\"") != std::string::npos) message_stop = line;
  }
  const std::string message_id = start.substr(start.find("msg_01Y2"), 26);
  // Skips the eight characters of the key and its opening quote, then cuts at the next quote. The
  // fixture's delta text must therefore hold no escaped quote.
  const std::string delta_text = delta.substr(delta.find("\"text\":\"") + 8);
  const std::string old_text = delta_text.substr(0, delta_text.find('"'));
  std::vector<std::string> lines{init};
  // Each item adds 54 lines: message start, block start, 50 deltas, block stop and message stop.
  // With the first and last fixture lines the turn has 2,000 * 54 + 2 = 108,002 lines.
  for (int item = 0; item < kItems; ++item) {
    // Counting from 100,000 keeps the ids at one length, from msg_bench100000 to msg_bench101999.
    const std::string id = "msg_bench" + std::to_string(100'000 + item);
    lines.push_back(with_replaced(start, message_id, id));
    lines.push_back(block_start);
    for (int d = 0; d < kDeltasPerItem; ++d) {
      lines.push_back(with_replaced(delta, old_text, " streamed words of the reply, part " + std::to_string(d) + "."));
    }
    lines.push_back(block_stop);
    lines.push_back(message_stop);
  }
  lines.push_back(result);
  return lines;
}

// Built on the first call and kept. main asks for its size before the benchmarks run, so building
// it falls into no measurement.
const std::vector<std::string>& turn() {
  static const auto lines = recorded_turn();
  return lines;
}

std::int64_t turn_bytes() {
  std::int64_t total = 0;
  // Adds back the newline that getline took off each line.
  for (const auto& line : turn()) total += static_cast<std::int64_t>(line.size()) + 1;
  return total;
}

// The baseline for the printed ratio: the same lines through a new parser per iteration, with no
// batching or applying. Time doesn't pass here, so each line gets the timestamp 1.
void Parser(benchmark::State& state) {
  std::size_t events = 0;
  for (auto _ : state) {
    vz::domain::ClaudeStreamParser parser("0190c4f2-5a3b-7c1d-8e9f-000000000001");
    for (const auto& line : turn()) events += parser.parse_line(line, 1).size();
    events += parser.finish(0, "").size();
  }
  // Keeps the event count in use, so the compiler can't drop the parsing.
  benchmark::DoNotOptimize(events);
  state.SetBytesProcessed(state.iterations() * turn_bytes());
}

// A new general chat whose turn began with `prompt`.
vz::domain::ChatThread new_chat(const vz::core::Clock& clock, std::string_view prompt) {
  vz::domain::ChatThread thread =
      vz::domain::ChatThread::new_general(vz::domain::AgentEngine::ClaudeCode, std::nullopt, clock.now_unix_ms());
  (void)thread.append_user_prompt_with_attachments("prompt", prompt, clock.now_unix_ms(), {});
  return thread;
}

// Each call makes a run with a random id of its own, so iterations share no run state. If the
// revision can't be computed, an empty string is passed on instead.
std::shared_ptr<vz::chat::ActiveChatRun> run_over(const vz::domain::ChatThread& thread, const vz::core::Clock& clock) {
  auto revision = vz::chat::thread_revision(thread);
  auto live = vz::chat::ActiveChatRunState::create(thread, revision.value_or(""), clock);
  return std::make_shared<vz::chat::ActiveChatRun>(vz::core::Uuid::v4(), thread.id, std::move(live));
}

struct StoreCount {
  std::int64_t stores = 0;
};

// Stands in for the database writer and reports success with a default mark, so the run carries on
// as after a real store. The shared pointer is taken by value and lives in the coroutine frame.
boost::asio::awaitable<std::expected<std::optional<vz::persistence::RunningChatBase>, vz::domain::AppError>>
counted_store(std::shared_ptr<StoreCount> count) {
  ++count->stores;
  co_return vz::persistence::RunningChatBase{vz::persistence::ChatStoreMark{}};
}

// The run and the events are owned by the coroutine frame, while the service and the flag are
// borrowed and must outlive it. The flag is set and never cleared, so one refused batch marks the
// whole benchmark.
boost::asio::awaitable<void> apply_batch(vz::chat::ChatService* service, std::shared_ptr<vz::chat::ActiveChatRun> run,
                                         vz::domain::ChatEngineEvents events, bool* failed, bool final = false) {
  auto applied = co_await apply_engine_events(*service, std::move(run), std::move(events), final);
  if (!applied) *failed = true;
}

void FoldAndApply(benchmark::State& state) {
  // The process id keeps two benchmark processes out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("vz-chat-fold-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  vz::core::BlockingPool pool(1);
  auto persistence = vz::persistence::PersistenceService::open(folder / "velmora-zenth.sqlite3", pool);
  if (!persistence) {
    state.SkipWithError("database");
    return;
  }
  auto count = std::make_shared<StoreCount>();
  auto clock = std::make_shared<vz::core::ManualClock>();
  vz::chat::ChatService service(vz::chat::ChatService::Options{
      .persistence = *persistence,
      .clock = clock,
      .thread_writer = [count](vz::core::Uuid, vz::persistence::RunningChatBase,
                               std::shared_ptr<const vz::domain::ChatThread>) { return counted_store(count); }});
  boost::asio::io_context io;
  // 1,800,000,000 us over 108,002 lines gives 16,666 us a line. Whole milliseconds would give 16
  // and walk only about 28.8 of the 30 minutes. The multiplication comes first so that the
  // division loses little.
  const auto step = std::chrono::microseconds(kTurnMillis * 1'000 / static_cast<std::int64_t>(turn().size()));
  bool failed = false;
  std::int64_t stores = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto run = run_over(new_chat(*clock, "Walk through the project."), *clock);
    // Cleared per iteration, so the counter reported at the end is that of the last turn and not a
    // sum.
    count->stores = 0;
    state.ResumeTiming();

    vz::domain::ClaudeStreamParser parser(run->run_id.to_string());
    vz::domain::ChatEventBatcher batcher;
    auto apply = [&](vz::domain::ChatEngineEvents events) {
      boost::asio::co_spawn(io, apply_batch(&service, run, std::move(events), &failed), boost::asio::detached);
      // A loop that ran out of work stays stopped until restarted; without this the next run()
      // would return at once and the batch would not be applied. Since run() returns only when the
      // work is done, batches are applied one at a time and in order.
      io.restart();
      io.run();
    };
    for (const auto& line : turn()) {
      // Time moves before the line is parsed, so its events carry the new time and the store
      // throttle sees the turn's pace.
      clock->advance(step);
      for (auto& event : parser.parse_line(line, clock->now_unix_ms())) {
        if (auto batch = batcher.push(std::move(event))) apply(std::move(*batch));
      }
    }
    for (auto& event : parser.finish(0, "")) {
      if (auto batch = batcher.push(std::move(event))) apply(std::move(*batch));
    }
    // Events that never filled a batch are still in the batcher and would be missing from the
    // fold.
    if (auto rest = batcher.take_pending(); !rest.empty()) apply(std::move(rest));
    stores = count->stores;
  }
  if (failed) state.SkipWithError("a batch was refused");
  state.SetBytesProcessed(state.iterations() * turn_bytes());
  state.counters["stores"] = static_cast<double>(stores);
  // Stores per minute times the assumed thread size: 1,800 stores would be 60 a minute, or 3,840
  // MiB.
  state.counters["MiB_stored_per_min_64MiB"] = static_cast<double>(stores) / 30.0 * kStoredThreadMiB;
  std::filesystem::remove_all(folder);
}

// One message of `count` text blocks holding one character each, between
// the fixture's first and last lines.
std::vector<std::string> many_items_turn(int count) {
  const auto fixture = fixture_lines("partial_messages.jsonl");
  const std::string session = "\"session_id\":\"5b0c8f3e-1f7a-4c2e-9d11-0a7e2b9c4d10\",\"parent_tool_use_id\":null";
  // Wraps an event body in the envelope of a stream line, with the session fields behind it.
  auto event = [&](const std::string& body) {
    return "{\"type\":\"stream_event\",\"event\":" + body + "," + session + "}";
  };
  std::vector<std::string> lines{fixture.front()};
  lines.push_back(event(
      R"({"type":"message_start","message":{"id":"msg_many","type":"message","role":"assistant","content":[]}})"));
  // Three lines per block: an empty start, one delta and a stop. A count of 2,500 gives 7,500 of
  // them, and 7,504 lines with the two message events and the two fixture lines.
  for (int index = 0; index < count; ++index) {
    const std::string at = std::to_string(index);
    lines.push_back(
        event(R"({"type":"content_block_start","index":)" + at + R"(,"content_block":{"type":"text","text":""}})"));
    lines.push_back(
        event(R"({"type":"content_block_delta","index":)" + at + R"(,"delta":{"type":"text_delta","text":"x"}})"));
    lines.push_back(event(R"({"type":"content_block_stop","index":)" + at + "}"));
  }
  lines.push_back(event(R"({"type":"message_stop"})"));
  lines.push_back(fixture.back());
  return lines;
}

void ManyItems(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::vector<std::string> lines = many_items_turn(count);
  const auto folder =
      std::filesystem::temp_directory_path() / ("vz-chat-many-items-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  vz::core::BlockingPool pool(2);
  auto persistence = vz::persistence::PersistenceService::open(folder / "velmora-zenth.sqlite3", pool);
  if (!persistence) {
    state.SkipWithError("database");
    return;
  }
  auto clock = std::make_shared<vz::core::SystemClock>();
  // No thread_writer is given, unlike in FoldAndApply, so the service uses its own store.
  vz::chat::ChatService service(vz::chat::ChatService::Options{.persistence = *persistence, .clock = clock});
  boost::asio::io_context io;
  bool failed = false;
  std::size_t items = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const vz::domain::ChatThread thread = new_chat(*clock, "List every letter.");
    // The chat is stored before its run exists, so the run's stores meet a thread the database
    // already holds. An error and a refused replacement both count as failure.
    auto stored = vz::persistence::replace_chat_thread_checked(persistence->database(), thread.id, std::nullopt, thread,
                                                               vz::persistence::ArchivedThreads::Ignore);
    if (!stored || !*stored) failed = true;
    auto run = run_over(thread, *clock);
    state.ResumeTiming();

    vz::domain::ClaudeStreamParser parser(run->run_id.to_string());
    vz::domain::ChatEventBatcher batcher;
    auto apply = [&](vz::domain::ChatEngineEvents events, bool final) {
      boost::asio::co_spawn(io, apply_batch(&service, run, std::move(events), &failed, final), boost::asio::detached);
      io.restart();
      io.run();
    };
    for (const auto& line : lines) {
      for (auto& event : parser.parse_line(line, clock->now_unix_ms())) {
        if (auto batch = batcher.push(std::move(event))) apply(std::move(*batch), false);
      }
    }
    // Pending events come first and the parser's closing events after them, keeping stream order.
    // They go out as one batch marked final, even if it is empty, and nothing may be applied after
    // it.
    vz::domain::ChatEngineEvents rest = batcher.take_pending();
    for (auto& event : parser.finish(0, "")) rest.push_back(std::move(event));
    apply(std::move(rest), true);

    state.PauseTiming();
    {
      // The run's state sits behind an asynchronous lock, so reading it takes a coroutine on the
      // loop. It must be marked finished once the final batch is in.
      auto checked = [&]() -> boost::asio::awaitable<void> {
        auto held = co_await run->state.lock();
        items = held->thread.items.size();
        if (!held->finished) failed = true;
      };
      boost::asio::co_spawn(io, checked(), boost::asio::detached);
      io.restart();
      io.run();
    }
    // The benchmark loop expects a running timer when it moves on or ends.
    state.ResumeTiming();
  }
  // The thread may hold more items than the blocks, such as the prompt, so only a smaller number
  // counts as a loss.
  if (failed || items < static_cast<std::size_t>(count)) state.SkipWithError("a batch was refused");
  state.counters["items"] = static_cast<double>(items);
  state.counters["items_per_s"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
  std::filesystem::remove_all(folder);
}

// RatioReporter looks up this name and FoldAndApply exactly. An option such as Iterations adds a
// suffix to the reported name, and the ratio would no longer be printed.
BENCHMARK(Parser)->Unit(benchmark::kMillisecond);
BENCHMARK(FoldAndApply)->Unit(benchmark::kMillisecond);
// The sizes double, so a fold that grows in proportion roughly doubles its time from row to row.
BENCHMARK(ManyItems)->Arg(2'500)->Arg(5'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Notes the CPU time of each iteration run by name while passing all runs on to the console
// output. print_ratio works from these notes, so it belongs after the benchmarks.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio() const {
    const auto parser = times_.find("Parser");
    const auto fold = times_.find("FoldAndApply");
    // A filter on the command line can leave either benchmark out; then no ratio is printed. The
    // last test avoids dividing by zero.
    if (parser == times_.end() || fold == times_.end() || parser->second <= 0) return;
    std::printf("fold and apply / parser alone (CPU): %.2fx\n", fold->second / parser->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already taken its own flags out of argv, so whatever is left is unknown and
  // ends the program.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("turn: %.1f MB in %zu lines (%d items, %d deltas)\n", static_cast<double>(turn_bytes()) / 1e6,
              turn().size(), kItems, kItems * kDeltasPerItem);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio();
  benchmark::Shutdown();
  return 0;
}
