// Agent mail on a real database file with a full ledger: 256 messages (200
// read, 56 waiting) of 2,000 bytes each, 1,024 replay records and 1,024 send
// receipts, so every send evicts a read message, drops a replay record and
// prunes a receipt.
//
// SendOnAFullLedger: one whole send as the send path makes it: restore the
// router from the stored snapshot (read on the writer and compared in place
// with the ledger the last save kept, else copied out, parsed and validated;
// drop the mail of deleted recipients), append the message, write the snapshot
// (the entries the last save kept unchanged copied from its text), commit it
// with its receipt and wake intent, and keep the saved ledger for the next
// restore. p50 and p99 in milliseconds (aim: p99 under 8 ms), the sends over 8
// ms, and the shares of the time taken by the commit and by the restore; with
// the write-ahead log's checkpoints over the run: the checkpointer thread's
// rounds, those that copied the whole log, those commits ran on the writer
// because the log had reached its bound (each a stall inside a commit), the
// restarts the checkpointer ran on the idle writer (attempted, and those that
// started the log over), the commits that found the log started over (each paid
// the sync of the new log's header) and the writes of nothing new by which the
// checkpointer started a wholly copied log over itself. Between sends, and not
// timed, the message is marked read as a wake marks it and its intent retired,
// so the ledger stays full and the queues stay open. The sends follow each
// other at once: the saturated case, where the checkpointer never finds the
// writer idle for long.
// SendOnAFullLedgerOnePerTurn: the same sends 30 ms apart (untimed), as an
// Agent's sends come, one per turn, so background work ends between them: the
// isolated send.
// InboxPageOfAFullLedger: `inbox_page` of the recipient of all 256 messages,
// p50 and p99 in milliseconds (aim: p99 under 5 ms).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bench/bench_checks.hpp"
#include "chat/mail/agent_messaging_service.hpp"
#include "domain/agent/agent_profile.hpp"
#include "domain/chat/chat_thread.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "persistence/agents/agent_message_ledger_store.hpp"
#include "persistence/agents/agent_message_wake_runs.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/database.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/transaction.hpp"
#include "tests/support/async_test.hpp"

namespace {

using vz::bench::must;

using vz::agents::AgentMessageParty;
using vz::agents::AgentMessageRouter;
using vz::agents::AgentMessagingService;
using vz::agents::OutgoingAgentMessage;
using vz::core::Uuid;
using vz::persistence::Database;

constexpr int kSenders = 100;
constexpr int kRecipient = 0;

class MailBenchDir {
 public:
  MailBenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vz-mail-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~MailBenchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

Uuid numbered(char prefix, int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%c0000000-0000-4000-8000-%012d", prefix, n);
  return *Uuid::parse(text);
}
Uuid agent(int n) { return numbered('a', n); }
Uuid thread(int n) { return numbered('b', n); }
Uuid key(int n) { return numbered('c', n); }
Uuid idempotency(int n) { return numbered('d', n); }

// The recipient and 100 senders, each sender with a chat of its own.
void add_agents(const Database& database) {
  for (int n = 0; n <= kSenders; ++n) {
    auto profile =
        vz::domain::AgentProfile::create(agent(n), "Agent " + std::to_string(n), vz::domain::AgentEngine::Codex, "", 1);
    must(profile && vz::persistence::create_agent_profile(database, *profile), "agent");
    if (n == kRecipient) continue;
    vz::bench::store_greeting_chat(database, thread(n), agent(n), vz::domain::AgentEngine::Codex, "Mail");
  }
}

std::string body_of(int n) { return std::string(1'990, 'x') + std::to_string(1'000'000'000 + n); }

// 1,024 sends through the router, all but the last 56 read, stored with a
// receipt for each.
int fill_ledger(const Database& database) {
  AgentMessageRouter router;
  const AgentMessageParty recipient{agent(kRecipient), true};
  for (int n = 0; n < 1'024; ++n) {
    const AgentMessageParty sender{agent(1 + n % kSenders), true};
    auto sent =
        router.send(true, sender, recipient, OutgoingAgentMessage{body_of(n), key(n), thread(1 + n % kSenders), 0},
                    vz::agents::AgentSendDisposition::Queued);
    must(sent.has_value(), "fill send");
    if (n < 1'024 - 56) must(router.mark_read(recipient, recipient.profile_id, {sent->message_id}).has_value(), "read");
  }
  must(router.ledger().messages.size() == 256 && router.ledger().replay_records.size() == 1'024, "full ledger");
  {
    auto guard = database.lock();
    must(guard.has_value(), "writer");
    auto transaction = vz::persistence::Transaction::begin(**guard, vz::persistence::TransactionKind::Immediate);
    must(transaction.has_value(), "begin");
    int n = 0;
    for (const auto& record : router.ledger().replay_records) {
      auto insert = (*guard)->prepare(
          "INSERT INTO agent_message_send_receipts VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'queued', ?8)");
      must(insert.has_value(), "prepare");
      must(insert->bind_all(idempotency(n), agent(1 + n % kSenders), thread(1 + n % kSenders), agent(kRecipient),
                            std::string(64, 'a'), record.delivery_key, record.message_id, std::int64_t{n}) &&
               insert->run(),
           "receipt");
      ++n;
    }
    must(transaction->commit().has_value(), "commit");
  }
  must(vz::persistence::replace_agent_message_read_ledger_if_revision(database, 0, router.snapshot_json().value())
           .value_or(false),
       "store ledger");
  return 1'024;
}

struct MailBench {
  MailBenchDir dir;
  vz::core::BlockingPool pool{2};
  boost::asio::io_context io;
  std::optional<vz::persistence::PersistenceService> persistence;
  std::optional<AgentMessagingService> service;
  int next = 0;

  MailBench() {
    auto opened = vz::persistence::PersistenceService::open(dir.path() / "velmora-zenth.sqlite3", pool);
    must(opened.has_value(), "open");
    persistence.emplace(std::move(*opened));
    service.emplace(*persistence);
    add_agents(persistence->database());
    next = fill_ledger(persistence->database());
  }
};

double quantile(std::vector<double> samples, double q) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
}

// The sends of SendOnAFullLedger, with `pause` between them (untimed).
void send_on_a_full_ledger(benchmark::State& state, std::chrono::milliseconds pause) {
  MailBench bench;
  const Database& database = bench.persistence->database();
  std::vector<double> totals;
  double commit_seconds = 0;
  double restore_seconds = 0;
  double total_seconds = 0;
  for (auto _ : state) {
    const int n = bench.next++;
    const int from = 1 + n % kSenders;
    const auto start = std::chrono::steady_clock::now();
    auto restored = vz::testing::run_to_completion(bench.io, bench.service->load_router_for_send());
    must(restored.has_value(), "restore");
    restore_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string body = body_of(n);
    auto sent = restored->router.send(true, {agent(from), true}, AgentMessageParty{agent(kRecipient), true},
                                      OutgoingAgentMessage{body, key(n), thread(from), 0},
                                      vz::agents::AgentSendDisposition::WakePending);
    must(sent.has_value(), "send");
    auto snapshot = restored->router.snapshot_json();
    must(snapshot.has_value(), "snapshot");
    std::vector<Uuid> replayable;
    replayable.reserve(restored->router.ledger().replay_records.size());
    for (const auto& record : restored->router.ledger().replay_records) replayable.push_back(record.message_id);
    const vz::persistence::AgentMessageSendReceipt receipt{
        agent(from),
        thread(from),
        agent(kRecipient),
        vz::agents::send_input_digest(agent(from), thread(from), agent(kRecipient), 0, body),
        key(n),
        sent->message_id,
        vz::persistence::AgentMessageSendDisposition::WakeRequested};
    const auto commit_start = std::chrono::steady_clock::now();
    auto committed = vz::persistence::replace_agent_message_ledger_if_revision(
        database, restored->revision, *snapshot, idempotency(n), receipt,
        vz::persistence::AgentMessageWakeIntent{sent->message_id, agent(kRecipient)}, replayable);
    const auto end = std::chrono::steady_clock::now();
    must(committed.has_value() && *committed, "commit");
    vz::agents::remember_saved_ledger(std::move(*snapshot), std::move(restored->router));
    const auto remembered = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(remembered - start).count();
    commit_seconds += std::chrono::duration<double>(end - commit_start).count();
    total_seconds += elapsed;
    state.SetIterationTime(elapsed);
    totals.push_back(elapsed * 1000.0);

    // Not timed: the wake reads the message, so the ledger stays full.
    auto read = vz::testing::run_to_completion(
        bench.io, bench.service->mark_undeliverable_messages_read(agent(kRecipient), {sent->message_id}));
    must(read && *read == 1, "read");
    must(vz::persistence::retire_agent_message_wake_intent(database, agent(kRecipient), sent->message_id)
             .value_or(false),
         "retire");
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  state.counters["p50_ms"] = quantile(totals, 0.50);
  state.counters["p99_ms"] = quantile(totals, 0.99);
  state.counters["over_8ms"] =
      static_cast<double>(std::count_if(totals.begin(), totals.end(), [](double ms) { return ms > 8.0; }));
  state.counters["commit_share"] = total_seconds > 0 ? commit_seconds / total_seconds : 0;
  state.counters["restore_share"] = total_seconds > 0 ? restore_seconds / total_seconds : 0;
  const auto checkpoints = database.wal_checkpoints();
  state.counters["wal_rounds"] = static_cast<double>(checkpoints.background);
  state.counters["wal_rounds_caught_up"] = static_cast<double>(checkpoints.caught_up);
  state.counters["wal_on_writer"] = static_cast<double>(checkpoints.on_writer);
  state.counters["wal_restarts"] = static_cast<double>(checkpoints.restarts);
  state.counters["wal_restart_attempts"] = static_cast<double>(checkpoints.restart_attempts);
  state.counters["wal_restart_frames"] = static_cast<double>(checkpoints.restart_copied_frames);
  state.counters["wal_catch_up_rounds"] = static_cast<double>(checkpoints.catch_up_rounds);
  state.counters["wal_started_over"] = static_cast<double>(checkpoints.log_started_over);
  state.counters["wal_log_begun"] = static_cast<double>(checkpoints.log_begun);
}

void SendOnAFullLedger(benchmark::State& state) { send_on_a_full_ledger(state, std::chrono::milliseconds(0)); }
BENCHMARK(SendOnAFullLedger)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(600);

void SendOnAFullLedgerOnePerTurn(benchmark::State& state) {
  send_on_a_full_ledger(state, std::chrono::milliseconds(30));
}
BENCHMARK(SendOnAFullLedgerOnePerTurn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(600);

void InboxPageOfAFullLedger(benchmark::State& state) {
  MailBench bench;
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto page = vz::testing::run_to_completion(bench.io, bench.service->inbox_page(agent(kRecipient), std::nullopt));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    must(page.has_value() && page->entries.size() == 20 && page->next_cursor.has_value(), "page");
    state.SetIterationTime(elapsed);
    samples.push_back(elapsed * 1000.0);
  }
  state.counters["p50_ms"] = quantile(samples, 0.50);
  state.counters["p99_ms"] = quantile(samples, 0.99);
}
BENCHMARK(InboxPageOfAFullLedger)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(600);

}  // namespace

BENCHMARK_MAIN();
