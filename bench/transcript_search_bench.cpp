// One page of a transcript search over a store of 5,000 realistic chats
// (about 400 MiB of payload): conversations of user and assistant messages
// with code, tool calls and a share of non-ASCII text.
//
// SearchPage/common: a term nearly every chat holds ("the"), 20 hits a
// page. SearchPage/none: a term no chat holds, so every page examines its
// full 64 chats. Each iteration is one page, walking the scope page by page
// and starting over at its end; p50 and p99 are in milliseconds (aim: p99
// under 150 ms), with the chats and payload MiB one page examines.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "domain/chat/chat_thread.hpp"
#include "persistence/database.hpp"
#include "persistence/history/transcript_search.hpp"
#include "persistence/transaction.hpp"

namespace {

using vz::domain::ChatThread;
using vz::persistence::Database;

constexpr int kChats = 5'000;

// Owns a new folder for as long as the object lives. mkdtemp creates it and writes the unique name
// over the X's in place, which is why the pattern is a writable string. Removal ignores errors, so
// the destructor does not throw over a leftover file.
class SearchBenchDir {
 public:
  SearchBenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vz-search-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~SearchBenchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Zeros pad the number to twelve digits, so ids sort as text in the order of n: 12 gives
// 00000000-0000-4000-8000-000000000012. With its closing zero byte the text fills the 37 bytes
// exactly.
vz::core::Uuid search_bench_id(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return *vz::core::Uuid::parse(text);
}

// "the" is one of 81 words, and a chat has thousands of words, so nearly every chat holds it. The
// term of SearchPage/none must stay out of this list and of the other texts here, or its pages
// would find hits.
constexpr std::array kWords = {
    "the",      "function", "returns", "error",   "when",     "file",    "is",      "missing", "we",
    "should",   "add",      "a",       "test",    "for",      "this",    "case",    "build",   "fails",
    "on",       "linux",    "because", "header",  "not",      "found",   "update",  "config",  "and",
    "retry",    "let",      "me",      "check",   "logs",     "server",  "request", "timeout", "value",
    "parser",   "handles",  "empty",   "input",   "refactor", "module",  "into",    "two",     "parts",
    "database", "query",    "index",   "slow",    "cache",    "layer",   "commit",  "branch",  "merge",
    "review",   "comment",  "deploy",  "staging", "release",  "version", "bump",    "package", "lock",
    "thread",   "mutex",    "race",    "fix",     "crash",    "stack",   "trace",   "memory",  "leak",
    "great",    "thanks",   "done",    "next",    "step",     "run",     "script",  "output",  "shows",
};
constexpr std::array kAccented = {"café", "naïve", "Straße", "διάγραμμα", "設定ファイル", "überprüfen", "résumé"};

// Choices are made with a plain remainder on the generator, whose sequence the C++ standard fixes;
// the standard distributions may differ between libraries and would give other texts. About one
// word in 40 is taken from kAccented.
std::string sentence(std::mt19937& random, std::size_t words) {
  std::string out;
  for (std::size_t i = 0; i < words; ++i) {
    if (i > 0) out += ' ';
    if (random() % 40 == 0) {
      out += kAccented[random() % kAccented.size()];
    } else {
      out += kWords[random() % kWords.size()];
    }
  }
  out += ". ";
  return out;
}

// A message of about `bytes` bytes: prose, now and then a code block.
std::string message(std::mt19937& random, std::size_t bytes) {
  std::string out;
  // Whole pieces are added until the size is reached, so the text can run past `bytes` by part of
  // a piece, and no multi-byte character is cut.
  while (out.size() < bytes) {
    if (random() % 6 == 0) {
      out +=
          "\n```cpp\nauto result = parse_input(request);\nif (!result) return std::unexpected(result.error());\n```\n";
    } else {
      out += sentence(random, 6 + random() % 14);
    }
  }
  return out;
}

// Makes 30 to 49 items. Their target sizes average about 1,975 bytes, so a chat has some 78 kB of
// text and 5,000 chats about 370 MiB, before the overrun of message() and the JSON around it.
ChatThread realistic_chat(std::mt19937& random, int n) {
  ChatThread thread;
  thread.id = search_bench_id(n);
  thread.provider = vz::domain::AgentEngine::ClaudeCode;
  thread.title = "Session " + std::to_string(n) + ": " + sentence(random, 4);
  const std::size_t items = 30 + random() % 20;
  for (std::size_t i = 0; i < items; ++i) {
    vz::domain::ChatItem item;
    item.id = "item-" + std::to_string(i);
    item.created_at_unix_ms = 1'000 + static_cast<std::int64_t>(i);
    // Out of every four items one is the user's, one a tool's and two the assistant's, in the
    // order user, assistant, tool, assistant.
    switch (i % 4) {
      case 0:
        item.kind = vz::domain::ChatItemKind::User;
        item.text = message(random, 150 + random() % 600);
        break;
      case 2:
        item.kind = vz::domain::ChatItemKind::Tool;
        item.tool_name = "Bash";
        item.text = message(random, 200 + random() % 1'500);
        break;
      default:
        item.kind = vz::domain::ChatItemKind::Assistant;
        item.text = message(random, 1'000 + random() % 4'500);
        break;
    }
    thread.items.push_back(std::move(item));
  }
  thread.created_at_unix_ms = 1'000;
  // Adding n gives each chat its own update time, with higher numbers more recent.
  thread.updated_at_unix_ms = 1'700'000'000'000 + n;
  return thread;
}

// The store, seeded once for every run of the program.
const Database& seeded_store() {
  // Declared before the database so that it is destroyed after it: the folder is removed only once
  // the database object is gone.
  static SearchBenchDir dir;
  static Database database = [] {
    auto opened = Database::open(dir.path() / "velmora-zenth.sqlite3");
    if (!opened) throw std::runtime_error("open failed");
    auto writer = opened->lock();
    // One transaction spans all the inserts, so the seeding pays for a single commit and not for
    // 5,000.
    auto transaction = vz::persistence::Transaction::begin(**writer, vz::persistence::TransactionKind::Immediate);
    // No columns are named, so the values must follow the table's own order; a change to the
    // table's columns has to be matched here.
    auto insert = (*writer)->prepare("INSERT INTO chat_threads VALUES (?1, NULL, ?2, ?3)");
    if (!transaction || !insert) throw std::runtime_error("seed failed");
    // A fixed seed gives the same chats in each run, which keeps results comparable. Adding or
    // moving a draw changes all the text that follows it.
    std::mt19937 random(20'251'217);
    std::int64_t total = 0;
    for (int n = 1; n <= kChats; ++n) {
      const ChatThread thread = realistic_chat(random, n);
      const std::string payload = vz::domain::write_chat_thread_json(thread);
      total += static_cast<std::int64_t>(payload.size());
      if (!insert->bind_all(thread.id, thread.updated_at_unix_ms, vz::persistence::Blob{payload}) || !insert->run()) {
        throw std::runtime_error("seed insert failed");
      }
      // SQLite takes new bindings only on a statement that has been reset since it last ran.
      insert->reset();
    }
    if (!transaction->commit()) throw std::runtime_error("seed commit failed");
    std::fprintf(stderr, "seeded %d chats, %.1f MiB of payload\n", kChats, static_cast<double>(total) / (1 << 20));
    return std::move(*opened);
  }();
  return database;
}

void SearchPage(benchmark::State& state, const char* query) {
  // The first benchmark to get here pays for the seeding, before its loop starts, so no page's
  // time includes it.
  const Database& database = seeded_store();
  vz::persistence::TranscriptSearchRequest request;
  // A number above kChats, so the request's id is not that of a chat.
  request.request_id = search_bench_id(999'999);
  request.query = query;
  request.limit = 20;
  // Stays false for the whole run, so no page is cut short by a cancel.
  const std::atomic<bool> cancel{false};
  std::vector<double> samples;
  double rows = 0;
  double bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto page = vz::persistence::search_transcripts(database, request, cancel);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Checked after the clock is read, so the check is not part of the page's time.
    if (!page) throw std::runtime_error("search failed");
    state.SetIterationTime(elapsed);
    samples.push_back(elapsed * 1000.0);
    rows += static_cast<double>(page->rows_examined);
    bytes += static_cast<double>(page->bytes_examined);
    // Each page starts where the last one ended. At 64 chats a page one walk of the store takes 79
    // pages, the last with only 8 chats, so 200 iterations go round about two and a half times.
    request.after_id = page->next_cursor;
  }
  std::sort(samples.begin(), samples.end());
  // Needs at least one sample, which the fixed iteration counts below provide. Of 400 samples p99
  // is index 396, the fourth slowest.
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, std::size_t(q * samples.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  const auto pages = static_cast<double>(samples.size());
  // An average over all pages, so the short page at the end of each walk pulls it slightly under
  // the full page size.
  state.counters["rows_per_page"] = rows / pages;
  state.counters["MiB_per_page"] = bytes / pages / (1 << 20);
}

}  // namespace

BENCHMARK_CAPTURE(SearchPage, common, "the")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(400);
BENCHMARK_CAPTURE(SearchPage, none, "zyxwvut")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

BENCHMARK_MAIN();
