// What a paired phone is sent of the desktop. Aims: a snapshot of 64
// Agents, 30 stored chats of 40 items with 4 KiB texts and 16 mirrored
// approvals built from a real database under 20 ms; a snapshot of about
// 400 KiB brought within its 260,096 bytes under 5 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bench/bench_checks.hpp"
#include "bench/bench_temp_dir.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/agent/agent_profile.hpp"
#include "domain/chat/chat_thread.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/persistence_service.hpp"
#include "remote/desktop/desktop_snapshot.hpp"
#include "tests/support/async_test.hpp"

namespace {

namespace wire = vz::remote::kit::wire;
using vz::bench::must;
using vz::core::Uuid;

// Makes ids that can be worked out again from a kind and a number, so the benchmarks find stored
// rows without keeping their ids. `kind` becomes the first hex digit, so it must be one, as 'a',
// 'c' and 'e' are. The number overwrites the end: numbered('c', 12) is
// c0000000-0000-4000-8000-000000000012.
Uuid numbered(char kind, int n) {
  std::string text = "00000000-0000-4000-8000-000000000000";
  text[0] = kind;
  const std::string digits = std::to_string(n);
  text.replace(text.size() - digits.size(), digits.size(), digits);
  return *Uuid::parse(text);
}

// Chat `n` of Agent `agent`: 40 items of 4 KiB.
vz::domain::ChatThread full_chat(int n, const Uuid& agent) {
  vz::domain::ChatThread chat;
  chat.id = numbered('c', n);
  chat.profile_id = agent;
  chat.places = {"/home/ada/work"};
  chat.provider = vz::domain::AgentEngine::Codex;
  chat.title = "Chat " + std::to_string(n);
  // 40 times 4,096 is 163,840 bytes of text a chat, so the 30 stored chats come to 4,915,200
  // bytes.
  for (int i = 0; i < 40; ++i) {
    vz::domain::ChatItem item;
    item.id = "item-" + std::to_string(i);
    item.kind = vz::domain::ChatItemKind::User;
    item.text = std::string(4'096, 'x');
    item.created_at_unix_ms = 1'000 + i;
    chat.items.push_back(std::move(item));
  }
  chat.created_at_unix_ms = 1'000;
  // Grows with `n`, so no two chats share an update time and their order by it is fixed.
  chat.updated_at_unix_ms = 2'000 + n;
  return chat;
}

// Approval `n` belongs to the thread of chat `n`, so the 16 used below all point at chats that are
// stored. The detail and nonce have fixed lengths, which keeps the snapshot's size the same from
// run to run.
wire::RemoteApproval approval(int n) {
  return {.id = numbered('a', n).to_string(),
          .thread_id = numbered('c', n).to_string(),
          .tool_name = "Bash",
          .title = "Run the tests " + std::to_string(n),
          .detail = std::string(300, 'd'),
          .risk = wire::RemoteApprovalRisk::Command,
          .impact = "Runs a command in the workspace",
          .nonce = std::string(22, 'n'),
          .opened_at = 1'700'000'000 + n,
          .expires_at = 1'700'001'800 + n};
}

// The database lies in `dir` and works on `pool`, so both come before it and outlive it. The chat
// service comes last and is the first to go.
struct Desktop {
  vz::bench::BenchTempDir dir{"remote-desktop"};
  vz::core::BlockingPool pool{4};  // as many as the application runs
  boost::asio::io_context io;
  std::shared_ptr<const vz::core::Clock> clock = std::make_shared<vz::core::SystemClock>();
  std::optional<vz::persistence::PersistenceService> persistence;
  std::shared_ptr<vz::chat::ChatService> chat;

  Desktop() {
    auto opened = vz::persistence::PersistenceService::open(dir.path() / "velmora-zenth.sqlite3", pool);
    must(opened.has_value(), "open");
    persistence.emplace(std::move(*opened));
    for (int n = 0; n < 64; ++n) {
      auto profile = vz::domain::AgentProfile::create(numbered('e', n), "Agent " + std::to_string(n),
                                                      vz::domain::AgentEngine::Codex, "", 1'000 + n);
      must(profile && vz::persistence::create_agent_profile(persistence->database(), *profile), "agent");
    }
    for (int n = 0; n < 30; ++n) {
      // Chat `n` goes to Agent `n`. Agents 30 to 63 have no chat, so their listings are empty.
      const vz::domain::ChatThread chat_thread = full_chat(n, numbered('e', n));
      // The nullopt says that no such chat is expected to be stored yet.
      auto stored = vz::testing::run_to_completion(io, vz::persistence::replace_chat_thread_if_unchanged(
                                                           *persistence, chat_thread.id, std::nullopt, chat_thread));
      // Two answers in one: whether the write ran without an error, and whether it replaced
      // anything. A refused write would leave a smaller database and a flattering time.
      must(stored && *stored, "chat");
    }
    chat = std::make_shared<vz::chat::ChatService>(
        vz::chat::ChatService::Options{.persistence = *persistence, .clock = clock});
  }
  // The tasks are stopped while `io`, which runs them to their end, still exists.
  ~Desktop() { vz::testing::run_to_completion(io, chat->stop_tasks()); }
};

void SnapshotWithApprovals(benchmark::State& state) {
  Desktop desktop;
  std::vector<wire::RemoteApproval> approvals;
  for (int n = 0; n < 16; ++n) approvals.push_back(approval(n));
  // Kept outside the loop to report the last snapshot's thread count, which shows that chats were
  // in it at all.
  std::size_t threads = 0;
  for (auto _ : state) {
    auto built = vz::testing::run_to_completion(
        desktop.io, vz::remote::snapshot_with_approvals({.chat = desktop.chat, .app_version = "0.3.4"}, approvals,
                                                        1'700'086'400, "Workstation"));
    if (!built) {
      state.SkipWithError(std::string(vz::remote::code(built.error())).c_str());
      // Leaves the loop only, so the counter below is still set.
      break;
    }
    threads = built->threads.size();
  }
  state.counters["threads"] = static_cast<double>(threads);
}
BENCHMARK(SnapshotWithApprovals)->Unit(benchmark::kMillisecond);

// The 30 thread views the snapshot reads, one companion read after another.
void ThreadViews(benchmark::State& state) {
  Desktop desktop;
  for (auto _ : state) {
    for (int n = 0; n < 30; ++n) {
      // Each view is finished before the next is asked for. Set against ThreadViewBatch, this
      // shows what the batch saves.
      auto view = vz::testing::run_to_completion(desktop.io, desktop.chat->remote_thread(numbered('c', n)));
      must(view.has_value(), "view");
    }
  }
}
BENCHMARK(ThreadViews)->Unit(benchmark::kMillisecond);

// The chat service's own share: the same 30 views read in the one batch
// the snapshot reads them in, nothing made of them.
void ThreadViewBatch(benchmark::State& state) {
  Desktop desktop;
  std::vector<Uuid> ids;
  for (int n = 0; n < 30; ++n) ids.push_back(numbered('c', n));
  for (auto _ : state) {
    // The callback gets each view as it comes and lets it go on return, so the views are not
    // gathered. Touching the items keeps the compiler from dropping the reading.
    auto views = vz::testing::run_to_completion(
        desktop.io, desktop.chat->remote_threads_to(ids, [](std::size_t, vz::chat::ChatThreadView view) {
          benchmark::DoNotOptimize(view.items.data());
        }));
    // The batch can succeed while a single chat in it fails, so both levels are checked.
    must(views.has_value() && std::ranges::all_of(*views, [](const auto& view) { return view.has_value(); }),
         "views");
  }
}
BENCHMARK(ThreadViewBatch)->Unit(benchmark::kMillisecond);

// The listings the snapshot reads: the general chats and each Agent's, one
// listing after another.
void Histories(benchmark::State& state) {
  Desktop desktop;
  for (auto _ : state) {
    // With the 64 Agents that makes 65 listings in a pass; HistoryBatch gets the same from two
    // calls.
    must(vz::testing::run_to_completion(desktop.io, desktop.chat->list_history()).has_value(), "general");
    for (int n = 0; n < 64; ++n) {
      auto listed = vz::testing::run_to_completion(desktop.io, desktop.chat->list_agent_history(numbered('e', n)));
      must(listed.has_value(), "agent");
    }
  }
}
BENCHMARK(Histories)->Unit(benchmark::kMillisecond);

// The same listings as the snapshot reads them: the Agents' in one batch.
void HistoryBatch(benchmark::State& state) {
  Desktop desktop;
  std::vector<Uuid> agents;
  for (int n = 0; n < 64; ++n) agents.push_back(numbered('e', n));
  for (auto _ : state) {
    must(vz::testing::run_to_completion(desktop.io, desktop.chat->list_history()).has_value(), "general");
    auto listed = vz::testing::run_to_completion(desktop.io, desktop.chat->list_agent_histories(agents));
    // As with the thread views, the batch and each Agent's listing carry their own outcome.
    must(listed.has_value() && std::ranges::all_of(*listed, [](const auto& one) { return one.has_value(); }),
         "agents");
  }
}
BENCHMARK(HistoryBatch)->Unit(benchmark::kMillisecond);

// Ten threads of 40 items of about 1 KiB: about 400 KiB in all.
wire::Snapshot large_snapshot() {
  wire::Snapshot snapshot;
  snapshot.mac_name = "Workstation";
  for (int t = 0; t < 10; ++t) {
    wire::RemoteThread thread{.id = numbered('c', t).to_string(), .provider = "codex", .title = "A chat"};
    for (int i = 0; i < 40; ++i) {
      // Thread `t` has texts of 1'000 + t bytes, so no two threads are of equal size. The texts
      // add up to 40 × (10'000 + 45) = 401,800 bytes, before any field names. Over 141,000 bytes
      // of that must go to meet the budget of 260,096.
      thread.items.push_back({.id = "item-" + std::to_string(i),
                              .kind = wire::RemoteChatItemKind::Assistant,
                              .text = std::string(1'000 + t, 'x'),
                              .created_at = 1'700'000'000 + i});
    }
    // Set by hand to the number of items pushed above; change the two together.
    thread.item_count = 40;
    snapshot.threads.push_back(std::move(thread));
  }
  return snapshot;
}

void FitSnapshot(benchmark::State& state) {
  const wire::Snapshot large = large_snapshot();
  std::size_t size = 0;
  for (auto _ : state) {
    // fit_snapshot uses up what it is given, so each pass needs a full copy. The copying is part
    // of the measured time.
    wire::Snapshot copy = large;
    auto fitted = vz::remote::fit_snapshot(std::move(copy), vz::remote::kSnapshotBudgetBytes);
    must(fitted.has_value(), "fit");
    benchmark::DoNotOptimize(fitted);
  }
  // Measured on the untouched input, after the loop, so that writing it out as text is not timed.
  size = wire::snapshot_text(large).size();
  state.counters["input_bytes"] = static_cast<double>(size);
}
BENCHMARK(FitSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
