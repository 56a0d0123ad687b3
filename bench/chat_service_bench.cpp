// Thread revisions and thread views of large chats.
//
// ThreadRevision/N: the revision of an N MiB thread (validation, then its
// payload streamed through the 64 KiB buffer into SHA-256).
// BareSha256/N: the floor under it: one SHA-256 of the same payload bytes,
// already in memory. Both report bytes per second; the revision aims at
// half the floor's rate or better.
// ProjectThreadWithRevision/N: the view of the same thread with its
// revision known: the payload counted, the view built and counted. The
// 1 and 16 MiB threads are shown (the 16 MiB one is just under the limit,
// its view too); the 64 MiB thread is refused as read-only once the count
// passes 16 MiB.
// Each reports `peak_growth_MiB`: how far the live heap rose above its size
// before one call, at its highest (the thread itself excluded).
// Projecting the 64 MiB thread aims at no copy of its JSON.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <new>
#include <stdexcept>
#include <string>

#include "chat/service/chat_revision.hpp"
#include "chat/service/views/chat_thread_view.hpp"
#include "domain/chat/chat_thread.hpp"
#include "libs/core/crypto.hpp"

// Every allocation of the program is counted, so that a benchmark can tell
// the heap's high-water mark during one call.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  const auto live = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(block))) +
                    static_cast<std::int64_t>(malloc_usable_size(block));
  std::int64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return block;
}
// The pair above takes its blocks from malloc, so free is their match; g++
// cannot see that through the replaced operator.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)));
  std::free(block);
}
#pragma GCC diagnostic pop
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace {

using vz::domain::ChatThread;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kItemBytes = 64 * 1024;

// Prose with line breaks and the odd quote, as a transcript has it.
std::string item_text(std::size_t bytes, std::size_t seed) {
  static const std::string kWords[] = {"the ",      "build ", "failed ", "because ", "\"config\" ",   "was ",
                                       "missing; ", "fixed ", "it ",     "in ",      "src/main.cpp ", "and "};
  std::string text;
  text.reserve(bytes);
  std::size_t n = seed;
  while (text.size() < bytes) {
    text += kWords[n++ % std::size(kWords)];
    if (n % 13 == 0) text += '\n';
  }
  text.resize(bytes);
  return text;
}

// A general chat whose payload is just under `payload` bytes, in 64 KiB
// items (their JSON measured, escapes included).
ChatThread sized_thread(std::size_t payload) {
  ChatThread thread;
  thread.id = *vz::core::Uuid::parse("00000000-0000-4000-8000-000000000001");
  thread.provider = vz::domain::AgentEngine::ClaudeCode;
  thread.title = "A long session";
  thread.created_at_unix_ms = 1'000;
  thread.updated_at_unix_ms = 2'000;
  std::size_t size = vz::domain::write_chat_thread_json(thread).size();
  for (std::size_t i = 0;; ++i) {
    vz::domain::ChatItem item;
    item.id = "item-" + std::to_string(i);
    item.kind = i % 2 == 0 ? vz::domain::ChatItemKind::User : vz::domain::ChatItemKind::Assistant;
    item.text = item_text(kItemBytes, i);
    item.created_at_unix_ms = 1'000;
    const std::size_t item_size = vz::core::write_json(vz::domain::to_json(item)).size() + 1;
    if (size + item_size > payload) break;
    size += item_size;
    thread.items.push_back(std::move(item));
  }
  return thread;
}

std::size_t payload_bytes(std::size_t mib) {
  // The "16 MiB" thread stays under the view limit with its view.
  return mib == 16 ? 16 * kMiB - 64 * 1024 : mib * kMiB;
}

const ChatThread& thread_of(std::size_t mib) {
  static std::map<std::size_t, ChatThread> made;
  auto found = made.find(mib);
  if (found == made.end()) found = made.emplace(mib, sized_thread(payload_bytes(mib))).first;
  return found->second;
}

// How far the live heap rose above its size before `call`, at its peak.
template <typename F>
double peak_growth_mib(F&& call) {
  const std::int64_t before = g_live.load();
  g_peak.store(before);
  call();
  return static_cast<double>(g_peak.load() - before) / static_cast<double>(kMiB);
}

void ThreadRevision(benchmark::State& state) {
  const ChatThread& thread = thread_of(static_cast<std::size_t>(state.range(0)));
  const auto bytes = static_cast<std::int64_t>(vz::domain::write_chat_thread_json(thread).size());
  for (auto _ : state) {
    auto revision = vz::chat::thread_revision(thread);
    if (!revision) throw std::runtime_error("revision failed");
    benchmark::DoNotOptimize(revision);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["peak_growth_MiB"] =
      peak_growth_mib([&] { benchmark::DoNotOptimize(vz::chat::thread_revision(thread)); });
}

void BareSha256(benchmark::State& state) {
  const std::string payload = vz::domain::write_chat_thread_json(thread_of(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(vz::core::sha256(std::string_view(payload)));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}

void ProjectThreadWithRevision(benchmark::State& state) {
  const ChatThread& thread = thread_of(static_cast<std::size_t>(state.range(0)));
  const auto bytes = static_cast<std::int64_t>(vz::domain::write_chat_thread_json(thread).size());
  const std::string revision(64, 'a');
  bool shown = false;
  for (auto _ : state) {
    auto view = vz::chat::project_thread_with_revision(thread, revision);
    shown = view.has_value();
    benchmark::DoNotOptimize(view);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["shown"] = shown ? 1 : 0;
  state.counters["peak_growth_MiB"] =
      peak_growth_mib([&] { benchmark::DoNotOptimize(vz::chat::project_thread_with_revision(thread, revision)); });
}

}  // namespace

BENCHMARK(ThreadRevision)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BareSha256)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(ProjectThreadWithRevision)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
