// The chat thread store's write path and its history listing.
//
// ReplaceChatThread/N: one compare-and-swap replacement of an N MiB thread
// (the stored thread as expected, the other of two same-sized threads as
// next), as a chat run's checkpoint makes it: preparing both threads, the
// checked load, the quota and the write with its triggers. Each iteration
// also writes the same payload by one bare prepared upsert (BEGIN
// IMMEDIATE, the same statement shape, the same triggers, nothing checked)
// into a second database of the same shape, so the two rates come from the
// same moments of the same run and the same state of the process's heap;
// the reported time is the store's. Counters: store_MBps and bare_MBps
// (medians of the iterations) and ratio, the median of the per-iteration
// ratios of the store's rate to the bare rate. The store aims at 0.5 or
// better.
// LoadChatSummaries: one general history listing of 9,488 chats, with p50
// and p99 in milliseconds (aim: p99 under 30 ms).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "domain/chat/chat_thread.hpp"
#include "persistence/chat/chat_summary_listing.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/database.hpp"
#include "persistence/transaction.hpp"

namespace {

using vz::domain::ChatThread;
using vz::persistence::Database;

constexpr std::size_t kMiB = 1024 * 1024;

// A private folder under the system temporary folder, removed at exit.
class ChatBenchDir {
 public:
  ChatBenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vz-chat-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ChatBenchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

Database open_database(const ChatBenchDir& dir) {
  auto database = Database::open(dir.path() / "velmora-zenth.sqlite3");
  if (!database) throw std::runtime_error("open failed");
  return std::move(*database);
}

vz::core::Uuid bench_id(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return *vz::core::Uuid::parse(text);
}

// A general chat of about `mib` MiB: one item per MiB of transcript text.
ChatThread sized_thread(std::size_t mib, char fill, std::int64_t updated) {
  ChatThread thread;
  thread.id = bench_id(1);
  thread.provider = vz::domain::AgentEngine::Codex;
  thread.title = "A long session";
  for (std::size_t i = 0; i < mib; ++i) {
    vz::domain::ChatItem item;
    item.id = "item-" + std::to_string(i);
    item.kind = i % 2 == 0 ? vz::domain::ChatItemKind::User : vz::domain::ChatItemKind::Assistant;
    item.text.assign(kMiB - 256, fill);
    item.created_at_unix_ms = 1'000;
    thread.items.push_back(std::move(item));
  }
  thread.created_at_unix_ms = 1'000;
  thread.updated_at_unix_ms = updated;
  return thread;
}

// The bare floor: the same payloads upserted into a database of the same
// shape by one prepared statement, with nothing checked.
class BareUpserter {
 public:
  explicit BareUpserter(const ChatBenchDir& dir) : database_(open_database(dir)) {}

  void write(const std::string& payload, std::int64_t updated) {
    auto writer = database_.lock();
    if (!writer) throw std::runtime_error("lock failed");
    auto transaction = vz::persistence::Transaction::begin(**writer, vz::persistence::TransactionKind::Immediate);
    auto upsert = (*writer)->prepare(
        "INSERT INTO chat_threads (id, profile_id, updated_at_unix_ms, payload) VALUES (?1, NULL, ?2, ?3) "
        "ON CONFLICT(id) DO UPDATE SET updated_at_unix_ms = excluded.updated_at_unix_ms, payload = excluded.payload");
    if (!transaction || !upsert || !upsert->bind_all(bench_id(1), updated, vz::persistence::Blob{payload}) ||
        !upsert->run() || !transaction->commit()) {
      throw std::runtime_error("upsert failed");
    }
  }

 private:
  Database database_;
};

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void ReplaceChatThread(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  ChatBenchDir store_dir;
  ChatBenchDir bare_dir;
  Database database = open_database(store_dir);
  BareUpserter bare(bare_dir);
  const ChatThread threads[2] = {sized_thread(mib, 'a', 2'000), sized_thread(mib, 'b', 3'000)};
  const std::string payloads[2] = {vz::domain::write_chat_thread_json(threads[0]),
                                   vz::domain::write_chat_thread_json(threads[1])};
  if (!vz::persistence::replace_chat_thread_checked(database, threads[0].id, std::nullopt, threads[0],
                                                    vz::persistence::ArchivedThreads::Ignore)
           .value_or(false)) {
    throw std::runtime_error("first store failed");
  }
  bare.write(payloads[0], threads[0].updated_at_unix_ms);
  const auto bytes = static_cast<double>(payloads[0].size());
  std::size_t current = 0;
  auto one_pair = [&](double& store_seconds, double& bare_seconds) {
    const std::size_t next = 1 - current;
    auto start = std::chrono::steady_clock::now();
    auto replaced = vz::persistence::replace_chat_thread_checked(
        database, threads[0].id, threads[current], threads[next], vz::persistence::ArchivedThreads::Ignore);
    store_seconds = seconds_since(start);
    if (!replaced || !*replaced) throw std::runtime_error("replace failed");
    start = std::chrono::steady_clock::now();
    bare.write(payloads[next], threads[next].updated_at_unix_ms);
    bare_seconds = seconds_since(start);
    current = next;
  };
  double store_seconds = 0;
  double bare_seconds = 0;
  one_pair(store_seconds, bare_seconds);  // warm-up, not counted
  std::vector<double> store_rates;
  std::vector<double> bare_rates;
  std::vector<double> ratios;
  for (auto _ : state) {
    one_pair(store_seconds, bare_seconds);
    state.SetIterationTime(store_seconds);
    store_rates.push_back(bytes / store_seconds / 1e6);
    bare_rates.push_back(bytes / bare_seconds / 1e6);
    ratios.push_back(bare_seconds / store_seconds);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["store_MBps"] = median(store_rates);
  state.counters["bare_MBps"] = median(bare_rates);
  state.counters["ratio"] = median(ratios);
}

void LoadChatSummaries(benchmark::State& state) {
  ChatBenchDir dir;
  Database database = open_database(dir);
  {
    auto writer = database.lock();
    auto transaction = vz::persistence::Transaction::begin(**writer, vz::persistence::TransactionKind::Immediate);
    auto insert = (*writer)->prepare("INSERT INTO chat_threads VALUES (?1, NULL, ?2, ?3)");
    if (!transaction || !insert) throw std::runtime_error("seed failed");
    for (int n = 1; n <= 9'488; ++n) {
      ChatThread thread = sized_thread(0, 'a', 10'000 + n);
      thread.id = bench_id(n);
      thread.title = "Chat number " + std::to_string(n);
      vz::domain::ChatItem item;
      item.id = "1";
      item.kind = vz::domain::ChatItemKind::User;
      item.text = "hi";
      thread.items.push_back(std::move(item));
      if (!insert->bind_all(thread.id, thread.updated_at_unix_ms,
                            vz::persistence::Blob{vz::domain::write_chat_thread_json(thread)}) ||
          !insert->run()) {
        throw std::runtime_error("seed insert failed");
      }
      insert->reset();
    }
    if (!transaction->commit()) throw std::runtime_error("seed commit failed");
  }
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto load = vz::persistence::load_chat_summaries(database, vz::persistence::GeneralChats{});
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!load || load->summaries.size() != 9'488) throw std::runtime_error("listing failed");
    benchmark::DoNotOptimize(load);
    state.SetIterationTime(elapsed);
    samples.push_back(elapsed * 1000.0);
  }
  std::ranges::sort(samples);
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, std::size_t(q * samples.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

}  // namespace

BENCHMARK(ReplaceChatThread)->Arg(1)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReplaceChatThread)->Arg(16)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReplaceChatThread)->Arg(64)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(LoadChatSummaries)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

BENCHMARK_MAIN();
