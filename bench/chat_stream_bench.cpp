// The engine stream parsers against the floor no parser can beat: reading the
// same lines into JSON values with the strict reader. A few MB of mixed
// output of each engine go through both; the parsers should stay within about
// twice the floor. The ratio is printed after the runs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "domain/claude_stream.hpp"
#include "domain/codex_stream.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/text/unicode.hpp"

namespace {

using vz::core::Json;

// Least size of each engine's input, counted with one extra byte per line. The generators test it
// only between rounds, so an input ends on a whole round and passes this size by less than one
// round, plus Claude's closing result line.
constexpr std::size_t kTargetBytes = 4u * 1024u * 1024u;

std::string compact(const Json& value) { return vz::core::write_json(value); }

// Repeats the sentence, less its first seed % 7 characters, until `bytes` is reached, then cuts to
// exactly that length. Seed 8 drops one character and starts "he parser reads". The remainder
// stays within 0 to 6, so substr is always in range. The words are plain ASCII without quotes, so
// the cut never splits a character and the JSON needs no escapes for them.
std::string prose(std::size_t bytes, int seed) {
  static const std::string words =
      "the parser reads each line and folds streamed text into the thread while tools run in the workspace ";
  std::string out;
  while (out.size() < bytes) out += words.substr(static_cast<std::size_t>(seed) % 7);
  out.resize(bytes);
  return out;
}

Json stream_event(Json event) {
  return Json{{"type", "stream_event"},
              {"event", std::move(event)},
              {"session_id", "5b0c8f3e-1f7a-4c2e-9d11-0a7e2b9c4d10"},
              {"parent_tool_use_id", nullptr},
              {"uuid", "0f9a6b4e-2d51-4b8a-8d0e-6c1f3a2b7e01"}};
}

// The index ties a delta to the content_block_start that carried the same index; each round of
// claude_lines uses 0 for thinking, 1 for text and 2 for the tool call.
Json delta_event(int index, Json delta) {
  return stream_event(Json{{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(delta)}});
}

// The complete form of a message. claude_lines passes the id that its message_start carried, so
// the streamed pieces and the whole block belong to one message.
Json assistant(const std::string& id, Json content) {
  return Json{{"type", "assistant"},
              {"message",
               {{"model", "claude-sonnet-4-5-20250929"},
                {"id", id},
                {"type", "message"},
                {"role", "assistant"},
                {"content", std::move(content)},
                {"stop_reason", nullptr},
                {"usage", {{"input_tokens", 3}, {"output_tokens", 120}, {"cache_read_input_tokens", 13804}}}}},
              {"parent_tool_use_id", nullptr},
              {"session_id", "5b0c8f3e-1f7a-4c2e-9d11-0a7e2b9c4d10"},
              {"uuid", "0f9a6b4e-2d51-4b8a-8d0e-6c1f3a2b7e02"}};
}

// One Claude Code turn of several messages with partial messages on:
// thinking, streamed text, a streamed tool call and its result.
std::vector<std::string> claude_lines() {
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  // The extra byte stands for the line break that the stored line leaves out. This count is what
  // ends the loop below.
  auto add = [&](const Json& value) {
    lines.push_back(compact(value));
    bytes += lines.back().size() + 1;
  };
  add(Json{{"type", "system"}, {"subtype", "init"}, {"session_id", "5b0c8f3e"}, {"permissionMode", "acceptEdits"}});
  // m goes into the message and tool ids, so no two rounds share one and every round is a new
  // message rather than an update of an earlier one.
  for (int m = 0; bytes < kTargetBytes; ++m) {
    const std::string id = "msg_01XFDUDYJgAACzvnpt" + std::to_string(m);
    const std::string tool = "toolu_01A09q90qw90lq9" + std::to_string(m);
    add(stream_event(Json{{"type", "message_start"}, {"message", {{"id", id}, {"content", Json::array()}}}}));
    add(stream_event(Json{{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "thinking"}}}}));
    // The deltas match the whole block after them in length, not in wording: 20 pieces of 24 bytes
    // against 480 here, 60 of 16 against 960 for the text.
    for (int i = 0; i < 20; ++i) add(delta_event(0, {{"type", "thinking_delta"}, {"thinking", prose(24, i)}}));
    add(assistant(id, Json::array({{{"type", "thinking"}, {"thinking", prose(480, m)}, {"signature", "EqQB"}}})));
    add(stream_event(Json{{"type", "content_block_start"}, {"index", 1}, {"content_block", {{"type", "text"}}}}));
    for (int i = 0; i < 60; ++i) add(delta_event(1, {{"type", "text_delta"}, {"text", prose(16, i)}}));
    add(stream_event(Json{{"type", "content_block_stop"}, {"index", 1}}));
    add(assistant(id, Json::array({{{"type", "text"}, {"text", prose(960, m)}}})));
    add(stream_event(Json{{"type", "content_block_start"},
                          {"index", 2},
                          {"content_block", {{"type", "tool_use"}, {"id", tool}, {"name", "Edit"}}}}));
    const std::string input = compact(Json{{"file_path", "/home/ada/work/app/src/main.rs"},
                                           {"old_string", prose(300, m)},
                                           {"new_string", prose(320, m + 1)}});
    // The tool input is cut every 64 bytes regardless of JSON structure, so a single slice is
    // seldom valid JSON; only all of them joined are. About 700 bytes of input give some 11
    // deltas, the last one shorter because substr stops at the end.
    for (std::size_t at = 0; at < input.size(); at += 64) {
      add(delta_event(2, {{"type", "input_json_delta"}, {"partial_json", input.substr(at, 64)}}));
    }
    add(stream_event(Json{{"type", "content_block_stop"}, {"index", 2}}));
    // Parsing the same string back gives the complete call its input as an object, equal to what
    // the slices above join to.
    add(assistant(
        id, Json::array({{{"type", "tool_use"}, {"id", tool}, {"name", "Edit"}, {"input", Json::parse(input)}}})));
    add(stream_event(Json{{"type", "message_stop"}}));
    // The result names the tool id of this round's call, which is what links the two.
    add(Json{
        {"type", "user"},
        {"message",
         {{"role", "user"},
          {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", tool}, {"content", prose(2500, m)}}})}}},
        {"parent_tool_use_id", nullptr}});
    add(Json{{"type", "rate_limit_event"}, {"rate_limit_info", {{"status", "allowed"}}}});
  }
  // Added once, after the loop: all the rounds form a single turn with one result.
  add(Json{{"type", "result"},
           {"subtype", "success"},
           {"session_id", "5b0c8f3e"},
           {"total_cost_usd", 1.25},
           {"usage", {{"input_tokens", 900}, {"output_tokens", 12000}}}});
  return lines;
}

// Codex exec lines: commands with output, reasoning, messages, edits, tools.
std::vector<std::string> codex_lines() {
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  auto add = [&](const Json& value) {
    lines.push_back(compact(value));
    bytes += lines.back().size() + 1;
  };
  add(Json{{"type", "thread.started"}, {"thread_id", "0199a213-81c0-7800-8aa1-bbab2a035a53"}});
  for (int i = 0; bytes < kTargetBytes; ++i) {
    const std::string n = std::to_string(i);
    add(Json{{"type", "turn.started"}});
    add(Json{{"type", "item.completed"},
             {"item", {{"id", "item_r" + n}, {"type", "reasoning"}, {"text", prose(400, i)}}}});
    // One value serves both lines: it is sent as started, then changed and sent as completed, so
    // both carry the same item id.
    Json command{{"id", "item_c" + n},      {"type", "command_execution"}, {"command", "bash -lc 'cargo test'"},
                 {"aggregated_output", ""}, {"exit_code", nullptr},        {"status", "in_progress"}};
    add(Json{{"type", "item.started"}, {"item", command}});
    command["aggregated_output"] = prose(2400, i);
    // Rounds 0, 5, 10 and so on report a failing command; the status still reads completed.
    command["exit_code"] = i % 5 == 0 ? 1 : 0;
    command["status"] = "completed";
    add(Json{{"type", "item.completed"}, {"item", command}});
    add(Json{{"type", "item.completed"},
             {"item",
              {{"id", "item_f" + n},
               {"type", "file_change"},
               {"changes", Json::array({{{"path", "src/main.rs"}, {"kind", "update"}}})},
               {"status", "completed"}}}});
    add(Json{{"type", "item.completed"},
             {"item",
              {{"id", "item_t" + n},
               {"type", "mcp_tool_call"},
               {"server", "linear"},
               {"tool", "search"},
               {"arguments", {{"query", "open bugs"}}},
               {"result", {{"content", Json::array({{{"type", "text"}, {"text", prose(600, i)}}})}}},
               {"status", "completed"}}}});
    add(Json{{"type", "item.completed"},
             {"item", {{"id", "item_m" + n}, {"type", "agent_message"}, {"text", prose(900, i)}}}});
    // Unlike the Claude input, each round here is a turn of its own within one thread.
    add(Json{{"type", "turn.completed"},
             {"usage", {{"input_tokens", 24763}, {"cached_input_tokens", 24448}, {"output_tokens", 122}}}});
  }
  return lines;
}

// Built on the first call and kept until exit, so the floor and the parser read the very same
// lines and the returned reference stays valid.
const std::vector<std::string>& claude_input() {
  static const auto lines = claude_lines();
  return lines;
}
const std::vector<std::string>& codex_input() {
  static const auto lines = codex_lines();
  return lines;
}

// Line breaks are not counted, so the total is smaller than the generators' own count by one byte
// per line.
std::int64_t total_bytes(const std::vector<std::string>& lines) {
  std::int64_t total = 0;
  for (const auto& line : lines) total += static_cast<std::int64_t>(line.size());
  return total;
}

// Each value is destroyed before the next line is read, so the floor's time includes trimming,
// building and freeing it.
void parse_floor(benchmark::State& state, const std::vector<std::string>& lines) {
  for (auto _ : state) {
    for (const auto& line : lines) {
      auto value = vz::core::parse_json(vz::core::trim_white_space(line));
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(lines));
}

void ClaudeFloor(benchmark::State& state) { parse_floor(state, claude_input()); }
void CodexFloor(benchmark::State& state) { parse_floor(state, codex_input()); }

void ClaudeParser(benchmark::State& state) {
  std::size_t events = 0;
  for (auto _ : state) {
    // A new parser per iteration keeps state from one pass out of the next. Its construction, and
    // finish after the last line, are part of the measured time.
    vz::domain::ClaudeStreamParser parser("0190c4f2-5a3b-7c1d-8e9f-000000000001");
    for (const auto& line : claude_input()) events += parser.parse_line(line, 1).size();
    events += parser.finish(0, "").size();
  }
  // The event count is used here so that the compiler can't drop the parsing as unused work.
  benchmark::DoNotOptimize(events);
  state.SetBytesProcessed(state.iterations() * total_bytes(claude_input()));
}

void CodexParser(benchmark::State& state) {
  std::size_t events = 0;
  for (auto _ : state) {
    vz::domain::CodexStreamParser parser;
    for (const auto& line : codex_input()) events += parser.parse_line(line, 1).size();
    events += parser.finish(0, "").size();
  }
  benchmark::DoNotOptimize(events);
  state.SetBytesProcessed(state.iterations() * total_bytes(codex_input()));
}

// Both benchmarks of a pair need the same time unit, since print_ratios divides their times as
// reported. An argument added here would also change the reported name, and print_ratios would no
// longer find it.
BENCHMARK(ClaudeFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(ClaudeParser)->Unit(benchmark::kMillisecond);
BENCHMARK(CodexFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(CodexParser)->Unit(benchmark::kMillisecond);

// Prints the runs as usual and keeps their times for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Aggregates such as a mean or median over repetitions are left out. Runs that share a name
      // overwrite each other, so the last one counts.
      if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    // The base class prints the table; without this call the runs would be recorded but not shown.
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    for (const char* engine : {"Claude", "Codex"}) {
      const auto floor = times_.find(std::string(engine) + "Floor");
      const auto parser = times_.find(std::string(engine) + "Parser");
      // A filter on the command line can leave out half of a pair; that engine then gets no ratio.
      // The check on the floor also prevents a division by zero. A floor of 20 ms and a parser at
      // 30 ms print 1.50x.
      if (floor == times_.end() || parser == times_.end() || floor->second <= 0) continue;
      std::printf("%s parser / strict JSON floor: %.2fx\n", engine, parser->second / floor->second);
    }
  }

 private:
  // Time per iteration under the benchmark's name, filled during the runs and read after them.
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Initialize takes the library's own flags out of argv first, so whatever is left is unknown and
  // ends the program with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // This line also builds both inputs, before any benchmark starts, which keeps their generation
  // out of the measured times.
  std::printf("input: Claude %.1f MB in %zu lines, Codex %.1f MB in %zu lines\n",
              static_cast<double>(total_bytes(claude_input())) / 1e6, claude_input().size(),
              static_cast<double>(total_bytes(codex_input())) / 1e6, codex_input().size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must follow the runs: until they have been reported there are no times to compare.
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
