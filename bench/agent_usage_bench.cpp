// The usage log parsers on the largest files the scan hands them.
//
// ClaudeLog: parse_file over a 64 MiB Claude Code session log (the line
// reader's cap) in which 5 % of the lines are assistant messages with usage
// and the rest user prompts, tool results and summaries of 200 B to 4 KiB;
// days in Asia/Tokyo. Bytes per second is the line reader's throughput
// (aim: 300 MB/s or better). The file sits in the page cache after the first
// pass, as a log the user just wrote does.
//
// OpenCodeDatabase: parse_file over an OpenCode database of 250,000
// messages, half of them assistant messages with tokens (aim: under 2 s per
// pass).

#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "agents/usage/parsers/usage_file_parser.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vz::agents::agent_usage;

constexpr std::uint64_t kScanBudget = 268'435'456;
constexpr std::uint64_t kClaudeLogBytes = 67'108'864;
constexpr int kOpenCodeMessages = 250'000;

// A folder of its own for the generated files, removed at exit.
struct UsageBenchFolder {
  fs::path path = [] {
    std::string pattern = (fs::temp_directory_path() / "vz-usage-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return fs::path(pattern);
  }();
  ~UsageBenchFolder() { fs::remove_all(path); }
};

const UsageBenchFolder& folder() {
  static const UsageBenchFolder instance;
  return instance;
}

std::string claude_assistant_line(std::mt19937& random, int n) {
  return fmt::format(
      R"({{"parentUuid":"5b0c{:08x}-1a2b-4c3d-8e9f-0a1b2c3d4e5f","isSidechain":false,"userType":"external","cwd":"/home/dev/project","sessionId":"1d9c4f2a-7b3e-4c8d-9a6f-2e5b8c1d4a7f","version":"1.0.51","gitBranch":"main","message":{{"id":"msg_01{:010}","type":"message","role":"assistant","model":"claude-sonnet-4-20250514","content":[{{"type":"text","text":"I will read the parser and then change the loop so that it stops at the cap."}}],"stop_reason":null,"stop_sequence":null,"usage":{{"input_tokens":{},"cache_creation_input_tokens":{},"cache_read_input_tokens":{},"output_tokens":{},"service_tier":"standard"}}}},"requestId":"req_011C{:08}","type":"assistant","uuid":"a1b2c3d4-0000-4000-8000-{:012}","timestamp":"2025-06-{:02}T{:02}:{:02}:00.000Z"}})",
      n, n / 3, random() % 50, random() % 4'000, random() % 40'000, random() % 800, n / 3, n, 1 + n % 28, n % 24,
      n % 60);
}

std::string claude_other_line(std::mt19937& random, int n) {
  const std::size_t length = 200 + random() % 3'900;
  std::string text;
  while (text.size() < length) text += "the function returns an error when the file is missing; ";
  text.resize(length);
  return fmt::format(
      R"({{"parentUuid":"5b0c{:08x}-1a2b-4c3d-8e9f-0a1b2c3d4e5f","isSidechain":false,"userType":"external","cwd":"/home/dev/project","sessionId":"1d9c4f2a-7b3e-4c8d-9a6f-2e5b8c1d4a7f","type":"user","message":{{"role":"user","content":[{{"tool_use_id":"toolu_{:08}","type":"tool_result","content":"{}"}}]}},"uuid":"a1b2c3d4-0000-4000-8000-{:012}","timestamp":"2025-06-14T10:00:03.000Z"}})",
      n, n, text, n);
}

const fs::path& claude_log() {
  static const fs::path path = [] {
    const fs::path file = folder().path / "session.jsonl";
    std::ofstream out(file, std::ios::binary);
    std::mt19937 random(104);
    std::uint64_t written = 0;
    for (int n = 0;; ++n) {
      const std::string line = (n % 20 == 0 ? claude_assistant_line(random, n) : claude_other_line(random, n)) + "\n";
      if (written + line.size() > kClaudeLogBytes) break;
      out << line;
      written += line.size();
    }
    return file;
  }();
  return path;
}

// Parses the file once an iteration, as the scan would with a full budget,
// and counts the bytes it charged.
void parse_repeatedly(benchmark::State& state, const fs::path& path, UsageSource source) {
  const UsageZone zone = UsageZone::named("Asia/Tokyo").value_or(UsageZone::utc());
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    ParsedUsageFile file = parse_file(path, source, 0, zone, kScanBudget);
    if (file.incomplete || file.days.empty()) state.SkipWithError("the file was not read whole");
    bytes += file.bytes_read;
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void ClaudeLog(benchmark::State& state) {
  parse_repeatedly(state, claude_log(), UsageSource::ClaudeCode);
  state.counters["MiB"] = static_cast<double>(fs::file_size(claude_log())) / 1'048'576.0;
}
BENCHMARK(ClaudeLog)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string open_code_message(std::mt19937& random, int n) {
  const std::int64_t created = 1'750'000'000'000 + std::int64_t{n} * 20'000;
  if (n % 2 == 0) {
    return fmt::format(
        R"({{"id":"msg_{:012}","sessionID":"ses_{:08}","role":"user","time":{{"created":{}}},"agent":"build","model":{{"providerID":"anthropic","modelID":"claude-sonnet-4"}}}})",
        n, n / 40, created);
  }
  return fmt::format(
      R"({{"id":"msg_{:012}","sessionID":"ses_{:08}","role":"assistant","time":{{"created":{},"completed":{}}},"parentID":"msg_{:012}","modelID":"claude-sonnet-4","providerID":"anthropic","mode":"build","path":{{"cwd":"/home/dev/project","root":"/home/dev/project"}},"cost":0.0123,"tokens":{{"input":{},"output":{},"reasoning":{},"cache":{{"read":{},"write":{}}}}},"finish":"stop"}})",
      n, n / 40, created, created + 4'200, n - 1, random() % 500, random() % 2'000, random() % 300, random() % 40'000,
      random() % 3'000);
}

const fs::path& open_code_database() {
  static const fs::path path = [] {
    const fs::path file = folder().path / "opencode.db";
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, "
                 "time_created INTEGER, time_updated INTEGER, data TEXT NOT NULL); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO message (id, session_id, data) VALUES (?1, ?2, ?3)", -1, &insert, nullptr);
    std::mt19937 random(104);
    for (int n = 0; n < kOpenCodeMessages; ++n) {
      const std::string id = fmt::format("msg_{:012}", n);
      const std::string session = fmt::format("ses_{:08}", n / 40);
      const std::string data = open_code_message(random, n);
      sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, session.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, data.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return file;
  }();
  return path;
}

void OpenCodeDatabase(benchmark::State& state) {
  parse_repeatedly(state, open_code_database(), UsageSource::OpenCode);
  state.counters["rows"] = kOpenCodeMessages;
}
BENCHMARK(OpenCodeDatabase)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
