// The pane continuity sink over a real main database file, on the manual
// clock: hook bursts settle into one write, flushes and choices take
// buffered entries before their drains, a drain cut short at its deadline
// loses nothing, and failed resumes tell the listener once.

#include "terminals/manager/agents/continuity_sink.hpp"

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "libs/core/async/runtime.hpp"
#include "libs/pty_host/pty_test_support.hpp"
#include "persistence/database.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::terminals::continuity_sink_test {
namespace {

using namespace std::chrono_literals;
using persistence::AgentConversationState;
using persistence::PaneChoice;
using pty::testing::block_on;
using pty::testing::eventually;

const core::Uuid kWorkspace = *core::Uuid::parse("0190c4f2-5a3b-7c1d-8e9f-0000000000a1");
const core::Uuid kOtherWorkspace = *core::Uuid::parse("0190c4f2-5a3b-7c1d-8e9f-0000000000a2");
const core::Uuid kPane = *core::Uuid::parse("0190c4f2-5a3b-7c1d-8e9f-0000000000b1");
constexpr std::string_view kFirst = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kSecond = "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Runs the sink against a real database on a clock that moves only when a test advances it. Worker
// threads still run in real time, so tests poll for a state before they move the clock or check a
// result.
class ContinuitySinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolves symbolic links in the temporary path, so the root and the folders built from it
    // share one spelling.
    root_ = std::filesystem::canonical(dir_.path());
    std::filesystem::create_directories(root_ / "src");
    auto opened = persistence::Database::open(dir_.path() / "velmora-zenth.sqlite3", {.clock = clock_});
    ASSERT_TRUE(opened.has_value()) << opened.error().detail();
    database_.emplace(std::move(*opened));
    // Every write of a document is counted, whoever makes it.
    exec_sql("CREATE TABLE test_writes(n INTEGER) STRICT");
    // Insert and update both add a row, so the count covers new and changed records alike. An edit
    // that leaves the record alone must not touch the table, or the exact counts below fail.
    exec_sql(
        "CREATE TRIGGER test_count_insert AFTER INSERT ON documents BEGIN INSERT INTO test_writes VALUES (1); END");
    exec_sql(
        "CREATE TRIGGER test_count_update AFTER UPDATE ON documents BEGIN INSERT INTO test_writes VALUES (1); END");
    // The service shares the fixture's database, so the triggers see the sink's writes. The settle
    // delay stays at its default of 250 ms, which the tests advance by.
    sink_ = ContinuitySink::create({.executor = runtime_.executor(),
                                    .clock = *clock_,
                                    .blocking = runtime_.blocking(),
                                    .persistence = persistence::PersistenceService(*database_, runtime_.blocking()),
                                    .claude_home = root_ / "claude",
                                    .codex_home = root_ / "codex"});
  }
  // Cancels settle tasks still asleep on the manual clock before the members they use are
  // destroyed.
  void TearDown() override { sink_->stop(); }

  void exec_sql(std::string_view sql) {
    auto guard = database_->lock();
    ASSERT_TRUE(guard.has_value());
    persistence::testing::exec(**guard, sql);
  }
  std::int64_t writes() {
    auto guard = database_->lock();
    return persistence::testing::scalar(**guard, "SELECT count(*) FROM test_writes");
  }
  // Empty when the pane has no record; a failed load also gives empty but fails the test through
  // the expectation.
  std::optional<persistence::AgentPaneContinuity> record(const core::Uuid& pane = kPane) {
    auto loaded = persistence::load_agent_pane_continuity(*database_, pane);
    EXPECT_TRUE(loaded.has_value());
    return loaded ? *loaded : std::nullopt;
  }
  // The pane is always the same one; the parameter lets a test act as a different workspace on it.
  ContinuityContext context(const core::Uuid& workspace = kWorkspace) const {
    return ContinuityContext{.root = root_.string(),
                             .directory = std::nullopt,
                             .pane = kPane,
                             .workspace = workspace,
                             .account = persistence::AgentPaneAccount::external(),
                             .origin = persistence::AgentPaneOrigin::Native,
                             .engine = domain::AgentEngine::ClaudeCode};
  }
  // Blocks the test thread until the operation ends on the runtime. The clock stands still
  // meanwhile, so a flush with a 1 s deadline run this way returns because its drain finished, not
  // because time ran out.
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return block_on(runtime_.executor(), std::move(operation));
  }
  // Wraps the operation in a coroutine that returns a value for `block_on`. It is passed as a
  // parameter, not captured, so the coroutine frame owns it.
  void run(boost::asio::awaitable<void> operation) {
    block_on(runtime_.executor(), [](boost::asio::awaitable<void> op) -> boost::asio::awaitable<int> {
      co_await std::move(op);
      co_return 0;
    }(std::move(operation)));
  }
  // Moves the clock past the settle delay once the drain task waits on it,
  // and waits for the writes to reach `count`.
  bool settle_until_writes(std::int64_t count) {
    // The sleep must be registered first. Advancing earlier would leave the task sleeping from the
    // new time, and nothing would wake it.
    if (!eventually([&] { return clock_->pending_waits() > 0; })) return false;
    clock_->advance(250ms);
    // Accepts more writes than asked for, so a test that needs an exact number checks it
    // separately.
    return eventually([&] { return writes() >= count && sink_->pending_count() == 0; });
  }

  // Members are destroyed in reverse order: the sink goes before the database, the runtime and the
  // clock it refers to, and the folder goes last.
  vz::testing::TempDir dir_;
  std::filesystem::path root_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(1'700'000'000'000);
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  std::optional<persistence::Database> database_;
  std::shared_ptr<ContinuitySink> sink_;
};

// Each of the three calls carries a different single field, so the stored record is complete only
// if the calls were merged.
TEST_F(ContinuitySinkTest, ABurstOfHookCallsBecomesOneWriteAfterTheSettleDelay) {
  sink_->observe(context(), {.session = std::string(kFirst), .cwd = std::nullopt, .title = std::nullopt});
  sink_->observe(context(), {.session = std::nullopt, .cwd = (root_ / "src").string(), .title = std::nullopt});
  sink_->observe(context(), {.session = std::nullopt, .cwd = std::nullopt, .title = "Fix the build"});
  EXPECT_EQ(sink_->pending_count(), 1u);
  EXPECT_EQ(writes(), 0) << "nothing is written before the settle delay";
  ASSERT_TRUE(settle_until_writes(1));
  EXPECT_EQ(writes(), 1);
  auto stored = record();
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->conversation);
  EXPECT_EQ(stored->conversation->id, kFirst);
  EXPECT_EQ(stored->conversation->state, AgentConversationState::Confirmed);
  // The absolute folder is stored as its components below the root: root/src becomes {"src"}.
  EXPECT_EQ(stored->directory, std::vector<std::string>{"src"});
  EXPECT_EQ(stored->title, "Fix the build");

  // A later call schedules a drain of its own: a new conversation archives
  // the first one.
  sink_->observe(context(), {.session = std::string(kSecond), .cwd = std::nullopt, .title = "Another title"});
  // The counter runs on from the first burst, so 2 means one more write.
  ASSERT_TRUE(settle_until_writes(2));
  stored = record();
  ASSERT_TRUE(stored && stored->conversation);
  EXPECT_EQ(stored->conversation->id, kSecond);
  ASSERT_EQ(stored->history.size(), 1u);
  EXPECT_EQ(stored->history.front().conversation.id, kFirst);
  EXPECT_EQ(stored->title, "Fix the build") << "a title once taken is kept";
}

// A conversation id chosen at launch starts as assigned and becomes confirmed once a hook reports
// the same id.
TEST_F(ContinuitySinkTest, AssignedThenConfirmedByTheHookWritesOnceEach) {
  auto assigned = run(sink_->assign(context(), std::string(kFirst), {"src"}, false));
  ASSERT_TRUE(assigned.has_value());
  EXPECT_TRUE(*assigned);
  ASSERT_EQ(record()->conversation->state, AgentConversationState::Assigned);
  sink_->observe(context(), {.session = std::string(kFirst), .cwd = std::nullopt, .title = std::nullopt});
  ASSERT_TRUE(settle_until_writes(2));
  auto stored = record();
  EXPECT_EQ(stored->conversation->state, AgentConversationState::Confirmed);
  // The clock starts at 1,700,000,000,000 and the helper moves it by 250 ms, so the write is
  // stamped 1,700,000,000,250, which is still the current time.
  EXPECT_EQ(stored->conversation->confirmed_at_unix_ms, clock_->now_unix_ms());
  // The same report again changes nothing and writes nothing.
  sink_->observe(context(), {.session = std::string(kFirst), .cwd = std::nullopt, .title = std::nullopt});
  clock_->advance(0ms);
  ASSERT_TRUE(eventually([&] { return clock_->pending_waits() > 0; }));
  clock_->advance(250ms);
  // An empty buffer shows only that the job took the entry, not that its edit ended. The flush
  // after it waits for the write lock, which the settle drain holds until then, so the count
  // checked last is final.
  ASSERT_TRUE(eventually([&] { return sink_->pending_count() == 0; }));
  run(sink_->flush(1s));
  EXPECT_EQ(writes(), 2);
}

TEST_F(ContinuitySinkTest, ObservationsLeaveAnotherWorkspacesRecordAndNeedASessionToStart) {
  sink_->observe(context(), {.session = std::nullopt, .cwd = root_.string(), .title = "Only a title"});
  // True although nothing is stored: the entry was taken and the edit changed nothing.
  EXPECT_TRUE(run(sink_->flush(1s)));
  EXPECT_FALSE(record()) << "no session, no record";
  // Gives the same pane a record of the other workspace; the report that follows comes from the
  // first workspace and must leave it as it is.
  ASSERT_TRUE(run(sink_->assign(context(kOtherWorkspace), std::string(kFirst), {}, false)).has_value());
  sink_->observe(context(), {.session = std::string(kSecond), .cwd = std::nullopt, .title = std::nullopt});
  EXPECT_TRUE(run(sink_->flush(1s)));
  EXPECT_EQ(record()->workspace_id, kOtherWorkspace);
  EXPECT_EQ(record()->conversation->id, kFirst);
}

TEST_F(ContinuitySinkTest, FlushAndChooseTakeBufferedEntriesBeforeTheirDrains) {
  // The clock does not move here, so the result shows that an empty drain needs no waiting.
  EXPECT_TRUE(run(sink_->flush(10ms))) << "nothing pending: at once";
  sink_->observe(context(), {.session = std::string(kFirst), .cwd = std::nullopt, .title = std::nullopt});
  EXPECT_TRUE(run(sink_->flush(1s)));
  EXPECT_EQ(writes(), 1);
  // The scheduled drain finds nothing later.
  ASSERT_TRUE(eventually([&] { return clock_->pending_waits() > 0; }));
  clock_->advance(250ms);
  run(sink_->drain(std::nullopt));
  EXPECT_EQ(writes(), 1);

  // This conversation is only buffered when the choice is made. Without the drain inside `choose`,
  // the history would hold the first conversation alone and the late report would undo the fresh
  // start.
  sink_->observe(context(), {.session = std::string(kSecond), .cwd = std::nullopt, .title = std::nullopt});
  auto chosen = run(
      sink_->choose(kPane, kWorkspace, domain::AgentEngine::ClaudeCode, PaneChoice{PaneChoice::Fresh{}}, std::nullopt));
  ASSERT_TRUE(chosen.has_value());
  EXPECT_TRUE(*chosen) << "the observed conversation was written first, then archived";
  auto stored = record();
  EXPECT_FALSE(stored->conversation);
  ASSERT_EQ(stored->history.size(), 2u);
  // The history is ordered newest first.
  EXPECT_EQ(stored->history.front().conversation.id, kSecond);
  EXPECT_TRUE(sink_->take_chose_fresh(kPane));
  EXPECT_FALSE(sink_->take_chose_fresh(kPane));
}

TEST_F(ContinuitySinkTest, AFlushCutShortLeavesWhatItDidNotReachForTheNextDrain) {
  // Settle waits far beyond the flush's deadline, so only the flush drains.
  sink_ = ContinuitySink::create({.executor = runtime_.executor(),
                                  .clock = *clock_,
                                  .blocking = runtime_.blocking(),
                                  .persistence = persistence::PersistenceService(*database_, runtime_.blocking()),
                                  .claude_home = root_ / "claude",
                                  .codex_home = root_ / "codex",
                                  .settle_delay = 1h});
  // Differs from the first pane in its last digit, b2 after b1. The pending map is ordered by id,
  // so the flush reaches the first pane before this one.
  const core::Uuid other = *core::Uuid::parse("0190c4f2-5a3b-7c1d-8e9f-0000000000b2");
  ContinuityContext second = context();
  second.pane = other;
  sink_->observe(context(), {.session = std::string(kFirst), .cwd = std::nullopt, .title = std::nullopt});
  sink_->observe(second, {.session = std::string(kSecond), .cwd = std::nullopt, .title = std::nullopt});
  // The writer is held, so the flush's first write waits past its deadline.
  std::optional<persistence::ConnectionGuard> held;
  {
    auto guard = database_->lock();
    ASSERT_TRUE(guard.has_value());
    // Moved into an outer variable so the connection stays locked beyond this block, until the
    // test resets it.
    held.emplace(std::move(*guard));
  }
  auto flushing = vz::testing::start_future(runtime_.executor(), sink_->flush(450ms));
  // The flush runs in the background because the test thread has to move the clock for it.
  ASSERT_TRUE(eventually([&] { return clock_->pending_waits() >= 3; })) << "two settle waits and the deadline";
  // The job takes its entry before it needs the connection, so the count drops from 2 to 1 while
  // the write itself is still blocked.
  ASSERT_TRUE(eventually([&] { return sink_->pending_count() == 1; })) << "the first write has begun";
  // The deadline passes while the connection is still held. Releasing it first could let the flush
  // finish in time. The settle waits of 1 h are not reached.
  clock_->advance(450ms);
  held.reset();
  EXPECT_FALSE(flushing.get()) << "the deadline came first";
  EXPECT_TRUE(record(kPane)) << "a write handed to the pool completes";
  EXPECT_EQ(sink_->pending_count(), 1u) << "the entry not begun stays buffered";
  run(sink_->drain(std::nullopt));
  EXPECT_TRUE(record(other));
  EXPECT_EQ(sink_->pending_count(), 0u);
}

TEST_F(ContinuitySinkTest, AFailedResumeTellsTheListenerOnceAndChoosingResumeClearsIt) {
  // Atomic because the listener runs in a task on the runtime's threads, not on the test thread.
  std::atomic<int> told = 0;
  sink_->set_attention_listener([&](const core::Uuid& pane) {
    EXPECT_EQ(pane, kPane);
    ++told;
  });
  run(sink_->mark_resume_failed(context(), std::string(kFirst)));
  // The same failure again leaves the record unchanged, so the listener stays at one call.
  run(sink_->mark_resume_failed(context(), std::string(kFirst)));
  EXPECT_EQ(told.load(), 1);
  EXPECT_TRUE(record()->attention);
  // Keeping the conversation clears the attention mark, which counts as a change; the same choice
  // again finds no mark and reports false.
  auto resumed = run(
      sink_->choose(kPane, kWorkspace, domain::AgentEngine::ClaudeCode, PaneChoice{PaneChoice::Keep{}}, std::nullopt));
  ASSERT_TRUE(resumed.has_value());
  EXPECT_TRUE(*resumed);
  EXPECT_FALSE(record()->attention);
  resumed = run(
      sink_->choose(kPane, kWorkspace, domain::AgentEngine::ClaudeCode, PaneChoice{PaneChoice::Keep{}}, std::nullopt));
  // The fallback of true makes a database error fail this check too, so only a successful
  // "unchanged" passes.
  EXPECT_FALSE(resumed.value_or(true)) << "nothing to clear";
  auto restored = run(sink_->choose(kPane, kWorkspace, domain::AgentEngine::ClaudeCode,
                                    PaneChoice{PaneChoice::Restore{core::Uuid::v4()}}, std::nullopt));
  EXPECT_FALSE(restored.value_or(true)) << "an unknown key changes nothing";
}

// The pane has no record of its own here, so the stored one is built from the carried record: its
// conversation goes to the history and its update time, 77, becomes the confirmation time.
TEST_F(ContinuitySinkTest, ChoosingFreshWithACarriedRecordKeepsItsConversation) {
  persistence::LegacyAgentPane carried;
  carried.workspace_id = kWorkspace;
  carried.engine = domain::AgentEngine::ClaudeCode;
  carried.provider_session = std::string(kFirst);
  carried.updated_at_unix_ms = 77;
  auto chosen =
      run(sink_->choose(kPane, kWorkspace, domain::AgentEngine::ClaudeCode, PaneChoice{PaneChoice::Fresh{}}, carried));
  ASSERT_TRUE(chosen.has_value());
  EXPECT_TRUE(*chosen);
  auto stored = record();
  EXPECT_EQ(stored->origin, persistence::AgentPaneOrigin::SwiftMigration);
  ASSERT_EQ(stored->history.size(), 1u);
  EXPECT_EQ(stored->history.front().conversation.id, kFirst);
  EXPECT_EQ(stored->history.front().conversation.confirmed_at_unix_ms, 77);
  EXPECT_TRUE(sink_->take_chose_fresh(kPane));
  EXPECT_FALSE(sink_->take_chose_fresh(kPane));
}

// Two refusals that look different to the caller: a nil pane gives an error, while a record with a
// newer schema gives a successful "unchanged".
TEST_F(ContinuitySinkTest, ANilPaneOrANewerRecordIsNeverWritten) {
  ContinuityContext nil = context();
  nil.pane = core::Uuid{};
  auto assigned = run(sink_->assign(nil, std::string(kFirst), {}, false));
  EXPECT_FALSE(assigned.has_value());
  auto chosen = run(sink_->choose(core::Uuid{}, kWorkspace, domain::AgentEngine::ClaudeCode,
                                  PaneChoice{PaneChoice::Fresh{}}, std::nullopt));
  EXPECT_FALSE(chosen.has_value());

  const std::string newer = R"({"schemaVersion":3,"anything":true})";
  {
    // The block ends the guard before the sink is used. Holding it longer would block the flush,
    // whose deadline cannot come while the clock stands still.
    auto guard = database_->lock();
    auto insert = (*guard)->prepare(
        "INSERT INTO documents (key, schema_version, document_json, updated_at_unix_ms) VALUES (?1, 3, ?2, 1)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind_all(persistence::agent_pane_continuity::key(kPane), newer).has_value());
    ASSERT_TRUE(insert->run().has_value());
  }
  sink_->observe(context(), {.session = std::string(kFirst), .cwd = std::nullopt, .title = std::nullopt});
  EXPECT_TRUE(run(sink_->flush(1s)));
  run(sink_->mark_resume_failed(context(), std::string(kFirst)));
  // False here means the edit ran without an error and changed nothing; an error would turn into
  // true and fail.
  EXPECT_EQ(run(sink_->assign(context(), std::string(kFirst), {}, false)).value_or(true), false);
  auto guard = database_->lock();
  // The row must still carry schema version 3 after a report, a failed resume and an assignment; a
  // rewrite in the sink's own format would bring the count to 0.
  EXPECT_EQ(persistence::testing::scalar(**guard, "SELECT count(*) FROM documents WHERE schema_version = 3"), 1);
}

}  // namespace
}  // namespace vz::terminals::continuity_sink_test
