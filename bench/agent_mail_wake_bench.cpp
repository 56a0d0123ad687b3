// Agent mail through the chat service on a real database file.
//
// AgentSendThroughTheToolChannel: one `agent_send` as an Agent's program
// makes it: the request text through the tool channel into an intent, then
// the execution (the live run and the recipient resolved, the send path
// under the mail lock: receipt look-ups, profiles, preference, the ledger
// restored, the message appended, the snapshot, receipt and wake intent
// committed). p50 and p99 in milliseconds (aim: p99 under 10 ms). Arg 0: a
// ledger in its steady state of short messages (200 read ones of 200
// bytes); arg 1: a full ledger (256 messages of 2,000 bytes, 1,024 replay
// records and receipts). Between sends, and not timed, the message is
// marked read and its intent retired, so the sender's backlog and the wake
// queue stay open.
//
// WakePassOf256MessagesFor50Recipients: one pass of the wake loop over 256
// unread messages (2,000 bytes each, from 52 senders) waiting for 50
// recipients: the pass's reconciling and listing, then the wake of the
// oldest recipient (five messages) launched into an engine that starts
// without a process (the spawn is excluded) and finishes at once. Between
// passes, and not timed, the woken turn ends and the mail and its intents
// are put back as they were.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "agents/mind/agent_mind.hpp"
#include "agents/process/provider_process.hpp"
#include "agents/tools/agent_tool_broker.hpp"
#include "bench/bench_checks.hpp"
#include "chat/mail/agent_mail.hpp"
#include "chat/mail/agent_messaging_service.hpp"
#include "chat/mail/agent_send_tool.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/agent/agent_profile.hpp"
#include "domain/chat/chat_thread.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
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

namespace asio = boost::asio;
namespace fs = std::filesystem;
using vz::agents::AgentMessageParty;
using vz::agents::AgentMessageRouter;
using vz::agents::OutgoingAgentMessage;
using vz::core::Uuid;
using vz::persistence::Database;

Uuid numbered(char prefix, int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%c0000000-0000-4000-8000-%012d", prefix, n);
  return *Uuid::parse(text);
}
Uuid agent(int n) { return numbered('a', n); }
Uuid key(int n) { return numbered('c', n); }
Uuid idempotency(int n) { return numbered('d', n); }

class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (fs::temp_directory_path() / "vz-mail-wake-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    fs::create_directories(path_ / "data" / "agents");
    fs::permissions(path_ / "data", fs::perms::owner_all);
    fs::permissions(path_ / "data" / "agents", fs::perms::owner_all);
  }
  ~BenchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

double quantile(std::vector<double> samples, double q) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
}

// What the engine answers: a short turn of Codex's stream.
constexpr std::string_view kTurnLines[] = {
    R"({"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-bbab2a035a53"})",
    R"({"type":"turn.started"})",
    R"({"type":"item.completed","item":{"id":"item_0","type":"agent_message","text":"[SILENT]"}})",
    R"({"type":"turn.completed","usage":{"input_tokens":2400,"cached_input_tokens":0,"output_tokens":3}})",
};

// An engine program without a process: it takes its prompt, answers its
// turn and ends at once.
class InstantProcess final : public vz::agents::ProviderProcess {
 public:
  InstantProcess() : channel_(std::make_shared<vz::agents::ProviderEventChannel>(std::size(kTurnLines) + 1)) {}
  Uuid id() const override { return id_; }
  asio::awaitable<std::optional<vz::agents::ProviderOutputReceiver>> take_output() override {
    co_return vz::agents::ProviderOutputReceiver(channel_);
  }
  asio::awaitable<vz::agents::ProviderResult> write_ndjson_frame(std::string) override { co_return exit_now(); }
  asio::awaitable<vz::agents::ProviderResult> write_stdin_chunk(std::string) override { co_return exit_now(); }
  asio::awaitable<vz::agents::ProviderResult> close_stdin() override { co_return vz::agents::ProviderResult{}; }
  asio::awaitable<vz::agents::ProviderResult> interrupt() override { co_return exit_now(); }
  asio::awaitable<vz::agents::ProviderResult> terminate_process_tree() override { co_return exit_now(); }

 private:
  vz::agents::ProviderResult exit_now() {
    if (exited_) return {};
    exited_ = true;
    std::uint64_t sequence = 0;
    for (std::string_view line : kTurnLines) {
      (void)channel_->try_send(vz::agents::ProviderOutputEvent{
          vz::agents::ProviderOutputEvent::Output{vz::agents::ProviderStream::Stdout, ++sequence, std::string(line)}});
    }
    (void)channel_->try_send(vz::agents::ProviderOutputEvent{
        vz::agents::ProviderOutputEvent::Exited{vz::pty::TerminalExitStatus{0, std::nullopt}, ++sequence}});
    return {};
  }
  std::shared_ptr<vz::agents::ProviderEventChannel> channel_;
  Uuid id_ = Uuid::v4();
  bool exited_ = false;
};

class InstantBackend final : public vz::agents::ProviderProcessBackend {
 public:
  asio::awaitable<std::expected<std::shared_ptr<vz::agents::ProviderProcess>, vz::agents::ProviderProcessError>> spawn(
      vz::agents::ProviderProcessLaunch) override {
    co_return std::make_shared<InstantProcess>();
  }
};

// The chat service and its mail on a fresh database with `agents` Agents.
struct MailApp {
  BenchDir dir;
  vz::core::BlockingPool pool{2};
  asio::io_context io;
  std::shared_ptr<const vz::core::Clock> clock = std::make_shared<vz::core::SystemClock>();
  std::optional<vz::persistence::PersistenceService> persistence;
  std::shared_ptr<vz::chat::ChatService> chat;
  std::shared_ptr<vz::chat::AgentMail> mail;
  std::vector<std::shared_ptr<vz::chat::ActiveChatRun>> runs;

  explicit MailApp(int agents) {
    auto opened = vz::persistence::PersistenceService::open(dir.path() / "velmora-zenth.sqlite3", pool,
                                                            {.repairs = {}, .clock = clock});
    must(opened.has_value(), "open");
    persistence.emplace(std::move(*opened));
    for (int n = 0; n < agents; ++n) {
      auto profile = vz::domain::AgentProfile::create(agent(n), "Agent " + std::to_string(n),
                                                      vz::domain::AgentEngine::Codex, "", 1'000 + n);
      must(profile && vz::persistence::create_agent_profile(database(), *profile), "agent");
    }
    auto minds = vz::agents::AgentMindService::open(dir.path() / "data" / "agents", pool);
    must(minds.has_value(), "minds");
    chat = std::make_shared<vz::chat::ChatService>(
        vz::chat::ChatService::Options{.persistence = *persistence,
                                       .clock = clock,
                                       .provider_backend = std::make_shared<InstantBackend>(),
                                       .reflection_enabled = false});
    chat->with_agent_minds(*minds);
    mail = std::make_shared<vz::chat::AgentMail>(chat);
  }
  ~MailApp() { vz::testing::run_to_completion(io, chat->stop_tasks()); }

  const Database& database() const { return persistence->database(); }

  // A live run of Agent `n` in a stored chat of its own, as a turn holds it.
  vz::agents::AgentToolCapability live_turn(int n) {
    auto profile = *vz::persistence::load_agent_profile(database(), agent(n));
    auto thread =
        vz::domain::ChatThread::new_agent(*vz::domain::agent_chat_profile(*profile), {}, clock->now_unix_ms());
    must(thread.has_value(), "chat");
    must(thread->append_user_prompt_with_attachments("user-1", "Get going.", clock->now_unix_ms(), {}).has_value(),
         "prompt");
    auto stored = vz::persistence::replace_chat_thread_checked(database(), thread->id, std::nullopt, *thread,
                                                               vz::persistence::ArchivedThreads::Ignore);
    must(stored && *stored, "store chat");
    const Uuid run_id = Uuid::v4();
    auto run = std::make_shared<vz::chat::ActiveChatRun>(
        run_id, thread->id, vz::chat::ActiveChatRunState::create(*thread, *vz::chat::thread_revision(*thread), *clock));
    vz::testing::run_to_completion(io, chat->register_run(run));
    runs.push_back(run);
    return vz::agents::AgentToolCapability{.reflection = false,
                                           .scheduling = false,
                                           .messaging = true,
                                           .capability_id = run_id,
                                           .agent_id = agent(n),
                                           .thread_id = thread->id};
  }

  bool idle(int n) { return vz::testing::run_to_completion(io, chat->active_run_for_profile(agent(n))) == nullptr; }
};

// `count` messages through the router from the senders `sender(i)` to the
// recipients `recipient(i)`, the first `read` of them read; the ledger
// stored at revision 1.
template <typename Sender, typename Recipient>
AgentMessageRouter stored_ledger(const Database& database, int count, int read, std::size_t body_bytes, Sender sender,
                                 Recipient recipient) {
  AgentMessageRouter router;
  for (int n = 0; n < count; ++n) {
    const AgentMessageParty to{agent(recipient(n)), true};
    std::string body = std::string(body_bytes - 10, 'x') + std::to_string(1'000'000'000 + n);
    auto sent = router.send(true, {agent(sender(n)), true}, to, OutgoingAgentMessage{std::move(body), key(n), {}, 0},
                            vz::agents::AgentSendDisposition::Queued);
    must(sent.has_value(), "fill send");
    if (n < read) must(router.mark_read(to, to.profile_id, {sent->message_id}).has_value(), "read");
  }
  must(vz::persistence::replace_agent_message_read_ledger_if_revision(database, 0, router.snapshot_json().value())
           .value_or(false),
       "store ledger");
  return router;
}

void exec(const Database& database, const std::string& sql) {
  auto guard = database.lock();
  must(guard.has_value() && (*guard)->execute(sql).has_value(), "exec");
}

// A receipt for each replay record, as 1,024 earlier sends left them.
void store_receipts(const Database& database, const AgentMessageRouter& router, int sender, int recipient) {
  auto guard = database.lock();
  must(guard.has_value(), "writer");
  auto transaction = vz::persistence::Transaction::begin(**guard, vz::persistence::TransactionKind::Immediate);
  must(transaction.has_value(), "begin");
  int n = 0;
  for (const auto& record : router.ledger().replay_records) {
    auto insert =
        (*guard)->prepare("INSERT INTO agent_message_send_receipts VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'queued', ?8)");
    must(insert.has_value(), "prepare");
    must(insert->bind_all(idempotency(n), agent(sender), numbered('b', n), agent(recipient), std::string(64, 'a'),
                          record.delivery_key, record.message_id, std::int64_t{n}) &&
             insert->run(),
         "receipt");
    ++n;
  }
  must(transaction->commit().has_value(), "commit");
}

void AgentSendThroughTheToolChannel(benchmark::State& state) {
  const bool full = state.range(0) == 1;
  // Agent 0 receives, Agent 1 sends; the others sent the mail before.
  MailApp app(22);
  if (full) {
    // 1,024 sends of 2,000 bytes, the last 56 waiting: 256 messages kept.
    const auto router = stored_ledger(
        app.database(), 1'024, 1'024 - 56, 2'000, [](int n) { return 2 + n % 20; }, [](int) { return 0; });
    store_receipts(app.database(), router, 2, 0);
  } else {
    stored_ledger(
        app.database(), 200, 200, 200, [](int) { return 2; }, [](int) { return 0; });
  }
  const auto sender = app.live_turn(1);
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    const Uuid request_key = Uuid::v4();
    const vz::core::Json request{
        {"schema_version", 1},
        {"jsonrpc", "2.0"},
        {"id", Uuid::v4().to_string()},
        {"method", "tools/call"},
        {"params",
         {{"name", "agent_send"},
          {"arguments", {{"to", "agent 0"}, {"message", std::string(full ? 1'990 : 190, 'y') + std::to_string(n++)}}},
          {"idempotency_key", request_key.to_string()}}}};
    const std::string text = request.dump();
    const auto start = std::chrono::steady_clock::now();
    auto dispatched = vz::agents::AgentToolBroker::dispatch_json(sender, text);
    must(dispatched.has_value(), "dispatch");
    auto intent = std::get<vz::agents::AgentToolIntent>(*dispatched);
    auto sent =
        vz::testing::run_to_completion(app.io, vz::chat::execute_agent_send(*app.mail, std::move(intent), sender));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    must(sent.has_value() && !sent->replayed, "send");
    state.SetIterationTime(elapsed);
    samples.push_back(elapsed * 1000.0);

    // Not timed: the recipient reads it, so the backlog and the queue stay open.
    auto receipt = vz::persistence::load_agent_message_send_receipt(app.database(), request_key);
    must(receipt && *receipt, "receipt");
    auto read = vz::testing::run_to_completion(
        app.io, app.mail->messaging().mark_undeliverable_messages_read(agent(0), {(*receipt)->message_id}));
    must(read && *read == 1, "read");
    must(vz::persistence::retire_agent_message_wake_intent(app.database(), agent(0), (*receipt)->message_id)
             .value_or(false),
         "retire");
  }
  state.counters["p50_ms"] = quantile(samples, 0.50);
  state.counters["p99_ms"] = quantile(samples, 0.99);
}
BENCHMARK(AgentSendThroughTheToolChannel)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(400);

constexpr int kRecipients = 50;
constexpr int kSenders = 52;
constexpr int kWaiting = 256;

void WakePassOf256MessagesFor50Recipients(benchmark::State& state) {
  // Agents 0-49 receive; 50-101 send, five messages each.
  MailApp app(kRecipients + kSenders);
  const auto router = stored_ledger(
      app.database(), kWaiting, 0, 2'000, [](int n) { return kRecipients + n / 5; },
      [](int n) { return n % kRecipients; });
  std::string intents = "INSERT OR IGNORE INTO agent_message_wake_intents VALUES ";
  for (std::size_t i = 0; i < router.ledger().messages.size(); ++i) {
    const auto& message = router.ledger().messages[i];
    intents += (i == 0 ? "('" : ", ('") + message.id.to_string() + "', '" + message.recipient_profile_id.to_string() +
               "', " + std::to_string(1'000 + i) + ")";
  }
  const std::string snapshot = router.snapshot_json().value();
  exec(app.database(), intents);

  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto passed = vz::testing::run_to_completion(app.io, vz::chat::process_message_wake_pass(*app.mail));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    must(passed.has_value(), "pass");
    state.SetIterationTime(elapsed);
    samples.push_back(elapsed * 1000.0);

    // Not timed: the woken turn ends; the mail and its intents come back.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!app.idle(0)) {
      must(std::chrono::steady_clock::now() < give_up, "the woken turn did not end");
      app.io.restart();
      app.io.run_for(std::chrono::milliseconds(1));
    }
    must(vz::persistence::load_agent_message_ledger(app.database()).value()->snapshot != snapshot, "nothing was read");
    {
      auto guard = app.database().lock();
      must(guard.has_value(), "writer");
      auto restore = (*guard)->prepare("UPDATE agent_message_ledger SET revision = revision + 1, snapshot = ?1");
      must(restore.has_value() && restore->bind_all(vz::persistence::Blob{snapshot}) && restore->run(), "restore");
    }
    exec(app.database(), intents);
  }
  state.counters["p50_ms"] = quantile(samples, 0.50);
  state.counters["p99_ms"] = quantile(samples, 0.99);
}
BENCHMARK(WakePassOf256MessagesFor50Recipients)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
