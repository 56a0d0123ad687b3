/*
 * Runs the drafting service against a scripted hosted service and checks the answers, the stored
 * Agents, the hosted requests and the recorded state. A gate holds back the hosted answer, so a
 * test can cancel, time out or drop a draft while it is running. Deletions may follow the caller's
 * answer in a background task, so the tests poll for them. One test steps the event loop by hand
 * instead, to make a cancellation and an answer meet in the same wake-up, and the last checks the
 * text form of the kept rows.
 */
#include "agents/commands/agent_drafting_service.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "account/hosted_service/bearer_token_source.hpp"
#include "libs/core/async/set_once.hpp"
#include "tests/support/async_test.hpp"

#include "agents/commands/agent_drafting_test_fixture.hpp"
#include "tests/support/error_of.hpp"

namespace vz::agent_commands::testing {
namespace {

using namespace std::chrono_literals;
using account::testing::eventually;
using account::testing::wait_for;
using domain::AgentDraftingErrorKind;
using domain::AgentEngine;
using vz::testing::error_of;
namespace ds = domain::draft_state;

template <typename T>
AgentDraftingErrorKind kind_of(const DraftingResult<T>& result) {
  return error_of(result).kind();
}

class DraftingServiceTest : public DraftingFixture {
 protected:
  DraftingServiceTest() {
    sign_in();
    drafting = make_drafting();
  }
  DraftingResult<DraftResult> draft(std::string request_id = "req-1", std::string seed = "a scout for leads") {
    return run(drafting->draft_hosted(std::move(request_id), std::move(seed), AgentEngine::Codex));
  }
  // Returns while the draft is still running, so a test can act on it; `draft` blocks until the
  // answer is there.
  std::future<DraftingResult<DraftResult>> begin_draft(std::string request_id = "req-1") {
    return begin(drafting->draft_hosted(std::move(request_id), "a scout", AgentEngine::Codex));
  }
  // A restart over a database that kept `rows` waiting for deletion.
  void restart_with_kept_rows(std::vector<std::string> rows) {
    // The rows are written straight to the store. The running service does not see them; the one
    // made afterwards loads them when it is created.
    DocumentDraftOrphanStore store(*persistence_);
    ASSERT_TRUE(run(store.save(std::move(rows))));
    run(drafting->stop());
    drafting = make_drafting();
  }
  // Deletions of `row` answer `status`.
  void deletions(std::string_view row, unsigned status) {
    hosted_.answer("DELETE", "/agents/" + std::string(row), {.status = status});
  }
};

TEST_F(DraftingServiceTest, AReadyDraftBecomesOneStoredAgentAcrossRepeatedAccepts) {
  // The doubled backslashes put JSON escapes into the answer, so the brief arrives with a carriage
  // return and a line feed. It is stored with the line feed alone, as the check on the brief below
  // shows.
  answer_draft(draft_answer("Scout", "Finds leads.\\r\\nDaily.", "row-1"));
  const auto drafted = draft("req-1", "a scout\r\nfor leads");
  ASSERT_TRUE(drafted.has_value());
  EXPECT_EQ(drafted->request_id, "req-1");
  EXPECT_EQ(drafted->draft.name, "Scout");
  // The seed travels as given, carriage returns and all.
  EXPECT_EQ(hosted_.requests().back().body, R"({"prompt":"a scout\r\nfor leads","commit":true})");

  const auto first = run(drafting->accept("req-1", "key-1"));
  ASSERT_TRUE(first.has_value());
  // A failed result becomes a default id here, which does not equal the first one, so the check
  // fails without reading an absent value.
  EXPECT_EQ(run(drafting->accept("req-1", "key-1")).value_or(core::Uuid()), *first);
  // A finished acceptance is replayed only for its own key; another key for the same request is
  // stale.
  EXPECT_EQ(kind_of(run(drafting->accept("req-1", "key-2"))), AgentDraftingErrorKind::StaleRequest);
  const auto stored = agents();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, *first);
  EXPECT_EQ(stored[0].engine, AgentEngine::Codex);
  EXPECT_EQ(stored[0].brief, "Finds leads.\nDaily.");
  // An accepted draft keeps its hosted row.
  EXPECT_FALSE(deleted("row-1"));
}

TEST_F(DraftingServiceTest, RefusesSeedsItWouldNotSendAndTheTerminalEngine) {
  // One seed for each rule: spaces that trim to nothing, one byte more than the 8,192 allowed, and
  // a control character other than tab, line feed or carriage return.
  for (const std::string seed : {std::string("   "), std::string(8'193, 'a'), std::string("a \x1b scout")}) {
    EXPECT_EQ(kind_of(draft("req-1", seed)), AgentDraftingErrorKind::InvalidRequest);
  }
  EXPECT_EQ(kind_of(run(drafting->draft_hosted("req-1", "a scout", AgentEngine::Terminal))),
            AgentDraftingErrorKind::InvalidRequest);
  // The seed is fine here, so the refusal comes from the begin step, which does not accept a slash
  // in a request id.
  EXPECT_EQ(kind_of(draft("req/1")), AgentDraftingErrorKind::InvalidRequest);
  EXPECT_TRUE(hosted_.requests().empty());
  EXPECT_TRUE(std::holds_alternative<ds::Idle>(inspect().lifecycle));
}

TEST_F(DraftingServiceTest, OneDraftAtATimeUntilTheReadyOneIsAbandoned) {
  AnswerGate gate;
  hosted_.on("POST", "/agents/ai", gate.answering({.body = draft_answer("Scout", "Finds leads.", "row-1")}));
  auto first = begin_draft("req-1");
  // The first draft must have reached the hosted service before the second is tried, or the two
  // could begin in either order.
  ASSERT_TRUE(draft_waiting());
  EXPECT_EQ(kind_of(draft("req-2")), AgentDraftingErrorKind::Busy);
  gate.open();
  ASSERT_TRUE(wait_for(first).has_value());
  // Still busy, now for another reason: the first draft is no longer running but waits to be
  // accepted or given up.
  EXPECT_EQ(kind_of(draft("req-2")), AgentDraftingErrorKind::Busy);

  // The dot makes the id malformed, so it is refused before the ready draft is touched. The
  // well-formed id that follows still finds it.
  EXPECT_EQ(kind_of(run(drafting->abandon_ready("req.1"))), AgentDraftingErrorKind::InvalidRequest);
  ASSERT_TRUE(run(drafting->abandon_ready("req-1")).has_value());
  EXPECT_TRUE(deleted("row-1"));
  EXPECT_TRUE(std::holds_alternative<ds::Discarded>(inspect().lifecycle));
  EXPECT_TRUE(draft("req-2").has_value());
}

TEST_F(DraftingServiceTest, ACancelledDraftAnswersCancelledAndItsLateRowIsDeleted) {
  AnswerGate gate;
  hosted_.on("POST", "/agents/ai", gate.answering({.body = draft_answer("Scout", "Finds leads.", "row-late")}));
  auto waiting = begin_draft("req-1");
  ASSERT_TRUE(draft_waiting());
  // An unknown id is answered as stale and leaves the running draft alone, which the next
  // cancellation proves.
  EXPECT_EQ(kind_of(run(drafting->cancel("req-unknown"))), AgentDraftingErrorKind::StaleRequest);
  ASSERT_TRUE(run(drafting->cancel("req-1")).has_value());
  // The gate is still closed, so the caller is answered without waiting for the hosted side.
  EXPECT_EQ(kind_of(wait_for(waiting)), AgentDraftingErrorKind::Cancelled);
  gate.open();
  // The row's id is known only once the late answer arrives, after the caller has gone, so the
  // deletion has to be polled for.
  EXPECT_TRUE(eventually([&] { return deleted("row-late"); }));
  EXPECT_TRUE(eventually([&] { return std::holds_alternative<ds::Discarded>(inspect().lifecycle); }));
}

TEST_F(DraftingServiceTest, AnAnswerAfterTheDeadlineAnswersDeadlineExceededAndItsRowIsDeleted) {
  AnswerGate gate;
  hosted_.on("POST", "/agents/ai", gate.answering({.body = draft_answer("Scout", "Finds leads.", "row-late")}));
  auto waiting = begin_draft("req-1");
  ASSERT_TRUE(draft_waiting());
  // Advancing by exactly the deadline is enough, because the waiter counts the time as expired
  // when the clock reaches it.
  clock.advance(kDraftDeadline);
  EXPECT_EQ(kind_of(wait_for(waiting)), AgentDraftingErrorKind::DeadlineExceeded);
  gate.open();
  EXPECT_TRUE(eventually([&] { return deleted("row-late"); }));
  EXPECT_TRUE(eventually([&] { return std::holds_alternative<ds::Discarded>(inspect().lifecycle); }));
}

TEST_F(DraftingServiceTest, ARefusedTokenIsRefreshedOnceThenNotSignedIn) {
  int posts = 0;
  hosted_.on("POST", "/agents/ai", [&](const FakeHostedService::Request&) {
    // The first request is refused and later ones succeed, so the draft can be ready only if the
    // service refreshed its token and asked again.
    return ++posts == 1 ? FakeHostedService::Answer{.status = 401}
                        : FakeHostedService::Answer{.body = draft_answer("Scout", "Finds leads.")};
  });
  api->script_refresh(account::testing::ScriptedTokens{"user-1", "access-2", "refresh-2"});
  ASSERT_TRUE(draft("req-1").has_value());
  EXPECT_EQ(hosted_.requests().back().headers.at("authorization"), "Bearer access-2");
  ASSERT_TRUE(run(drafting->abandon_ready("req-1")).has_value());

  // Now every attempt is refused. The refresh itself succeeds, but the second refusal stands and
  // the caller hears NotSignedIn.
  hosted_.answer("POST", "/agents/ai", {.status = 401});
  api->script_refresh(account::testing::ScriptedTokens{"user-1", "access-3", "refresh-3"});
  EXPECT_EQ(kind_of(draft("req-2")), AgentDraftingErrorKind::NotSignedIn);
  const DraftingInspection after = inspect();
  const auto* failed = std::get_if<ds::Failed>(&after.lifecycle);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->failure, domain::DraftFailure::NotSignedIn);
}

TEST_F(DraftingServiceTest, HostedRefusalsAnswerTheirErrors) {
  struct Case {
    unsigned status;
    AgentDraftingErrorKind expected;
  };
  // 202 is a success status in HTTP, yet it is not accepted as a draft and answers
  // InvalidResponse.
  const Case cases[] = {{429, AgentDraftingErrorKind::RateLimited},
                        {503, AgentDraftingErrorKind::Unavailable},
                        {202, AgentDraftingErrorKind::InvalidResponse}};
  int n = 0;
  for (const Case& c : cases) {
    hosted_.answer("POST", "/agents/ai", {.status = c.status});
    // Each case uses a new id and needs no giving up in between: a failed draft does not block the
    // next one.
    EXPECT_EQ(kind_of(draft("req-" + std::to_string(++n))), c.expected) << c.status;
  }
  hosted_.answer("POST", "/agents/ai", {.body = R"({"success":false,"data":{"agent":{"id":"row-9"}}})"});
  EXPECT_EQ(kind_of(draft("req-bad")), AgentDraftingErrorKind::InvalidResponse);
  // An unreadable answer that names its row still gets the row deleted.
  EXPECT_TRUE(eventually([&] { return deleted("row-9"); }));
}

TEST_F(DraftingServiceTest, RetryAnswersTheFirstFailureWhileRowsStillWait) {
  restart_with_kept_rows({"row-a", "row-b"});
  deletions("row-a", 503);
  // row-a fails first, yet row-b is still tried and deleted, so only row-a is left in the next
  // check.
  EXPECT_EQ(kind_of(run(drafting->cleanup_all())), AgentDraftingErrorKind::Unavailable);
  EXPECT_EQ(inspect().orphaned_rows, std::vector<std::string>{"row-a"});
  deletions("row-a", 204);
  // The number counts the rows tried: one while row-a waits, then none.
  EXPECT_EQ(run(drafting->cleanup_all()), 1u);
  EXPECT_EQ(run(drafting->cleanup_all()), 0u);
}

TEST_F(DraftingServiceTest, ThirtyTwoRefusedOrphansHoldNewDraftsAfterOneAttemptEach) {
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < kOrphanedRowsRefusal; ++i) rows.push_back("row-" + std::to_string(i));
  restart_with_kept_rows(rows);
  hosted_.answer_everything({.status = 500});
  // `draft_hosted` tries all 32 rows first. They still wait afterwards, which is exactly the
  // limit, so the begin step refuses the draft.
  EXPECT_EQ(kind_of(draft("req-held")), AgentDraftingErrorKind::CleanupRequired);
  EXPECT_EQ(requests("DELETE", "/agents/row-0"), 1u);
  EXPECT_EQ(hosted_.requests().size(), kOrphanedRowsRefusal);  // one deletion each, no draft

  // A 404 to a deletion means that the row is already gone, so it counts as deleted and the queue
  // empties. The draft's own answer is set afterwards, so that the create does not get the 404 as
  // well.
  hosted_.answer_everything({.status = 404});
  answer_draft(draft_answer("Scout", "Finds leads."));
  EXPECT_TRUE(draft("req-free").has_value());
  EXPECT_TRUE(inspect().orphaned_rows.empty());
}

TEST_F(DraftingServiceTest, RowsWaitingAtExitAreDeletedAfterTheNextStart) {
  AnswerGate gate;
  hosted_.on("POST", "/agents/ai", gate.answering({.body = draft_answer("Scout", "Finds leads.", "row-kept")}));
  deletions("row-kept", 503);
  auto waiting = begin_draft("req-1");
  ASSERT_TRUE(draft_waiting());
  ASSERT_TRUE(run(drafting->cancel("req-1")).has_value());
  gate.open();
  (void)wait_for(waiting);
  // `deleted` is true once a deletion was requested, even though it answered 503. Stopping before
  // this point could cancel the task before the row was recorded.
  ASSERT_TRUE(eventually([&] { return deleted("row-kept") && !inspect().active; }));
  run(drafting->stop());

  // The next start, over the same database.
  drafting = make_drafting();
  EXPECT_EQ(inspect().orphaned_rows, std::vector<std::string>{"row-kept"});
  deletions("row-kept", 204);
  EXPECT_EQ(run(drafting->cleanup_all()), 1u);
  run(drafting->stop());
  drafting = make_drafting();
  // The successful deletion was also written to the store, so a third start finds nothing to
  // delete.
  EXPECT_TRUE(inspect().orphaned_rows.empty());
}

TEST_F(DraftingServiceTest, ADroppedWaiterLeavesItsReadyDraftAbandonedAndItsRowDeleted) {
  AnswerGate gate;
  hosted_.on("POST", "/agents/ai", gate.answering({.body = draft_answer("Scout", "Finds leads.", "row-unseen")}));
  // The service is passed as a parameter and not captured: a parameter is kept in the coroutine's
  // frame, while a capture would go away with the temporary lambda.
  auto waiter = core::spawn(runtime.executor(), [](std::shared_ptr<AgentDraftingService> service)
                                                    -> boost::asio::awaitable<void> {
    auto drafting_now = service->draft_hosted("req-1", "a scout", AgentEngine::Codex);
    (void)co_await std::move(drafting_now);
  }(drafting));
  ASSERT_TRUE(draft_waiting());
  // This cancels the waiting task, not the draft. The request stays active and its draft still
  // becomes ready, but the delivery finds no waiter and the drafting task gives it up.
  waiter.cancel();
  // The gate opens only after the waiter has ended; an earlier answer could still be delivered to
  // it.
  ASSERT_TRUE(eventually([&] { return waiter.finished(); }));
  gate.open();
  EXPECT_TRUE(eventually([&] { return deleted("row-unseen"); }));
  EXPECT_TRUE(eventually([&] { return std::holds_alternative<ds::Discarded>(inspect().lifecycle); }));
}

class DraftAcceptanceTest : public DraftingServiceTest {
 protected:
  // Replaces the service by one that stores through the counting sink, and leaves "req-1" ready
  // with the row "row-1". The old service is stopped first, so that its tasks have ended before
  // its handle goes.
  void ready(std::shared_ptr<CountingSink> counting) {
    sink = std::move(counting);
    run(drafting->stop());
    drafting = make_drafting(sink);
    answer_draft(draft_answer("Scout", "Finds leads.", "row-1"));
    ASSERT_TRUE(draft("req-1").has_value());
  }
  std::shared_ptr<CountingSink> sink;
};

TEST_F(DraftAcceptanceTest, AFailedStoreIsRetriedWithTheSameAgent) {
  // The 1 makes the first store fail, and the second goes through.
  ready(std::make_shared<CountingSink>(*persistence_, 1));
  EXPECT_EQ(kind_of(run(drafting->accept("req-1", "key-1"))), AgentDraftingErrorKind::PersistenceUnavailable);
  // The acceptance stays on record after the failed store, which lets the second attempt store the
  // same Agent instead of making another.
  EXPECT_TRUE(inspect().pending_acceptance);
  const auto stored = run(drafting->accept("req-1", "key-1"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(sink->calls, 2);
  ASSERT_EQ(agents().size(), 1u);
  EXPECT_EQ(agents()[0].id, *stored);
  EXPECT_EQ(run(drafting->accept("req-1", "key-1")).value_or(core::Uuid()), *stored);
  // The third acceptance is answered from the finished one: the count stays at 2, so the sink was
  // not called again.
  EXPECT_EQ(sink->calls, 2);
}

TEST_F(DraftAcceptanceTest, AbandonWaitsForTheAcceptanceInProgress) {
  ready(std::make_shared<CountingSink>(*persistence_, 0));
  sink->hold.close();
  auto accepting = begin(drafting->accept("req-1", "key-1"));
  // Once the sink holds a caller, the acceptance has its lock, so the abandonment started next has
  // to queue behind it.
  ASSERT_TRUE(eventually([&] { return sink->hold.waiting() == 1; }));
  auto abandoning = begin(drafting->abandon_ready("req-1"));
  // Running into the 100 ms limit is the expected result: it shows that the abandonment is blocked
  // and has not answered.
  EXPECT_EQ(abandoning.wait_for(100ms), std::future_status::timeout);
  sink->hold.open();
  ASSERT_TRUE(wait_for(accepting).has_value());
  // The acceptance finished first, so nothing was left to abandon.
  EXPECT_EQ(kind_of(wait_for(abandoning)), AgentDraftingErrorKind::StaleRequest);
  EXPECT_EQ(agents().size(), 1u);
  EXPECT_FALSE(deleted("row-1"));
}

// A hosted side held in memory, answering a create when the test says so.
class HeldBackend final : public account::HostedDraftBackend {
 public:
  // Counts the call before it suspends, so a test can see that the create was reached while its
  // answer is still held back.
  boost::asio::awaitable<std::expected<std::string, account::HostedDraftError>> create(core::SecretText,
                                                                                       std::string) const override {
    ++creates;
    co_return co_await answer.wait();
  }
  boost::asio::awaitable<std::expected<void, account::HostedDraftError>> delete_row(core::SecretText,
                                                                                    std::string) const override {
    co_return std::expected<void, account::HostedDraftError>{};
  }
  mutable std::atomic<int> creates{0};
  mutable core::SetOnce<std::string> answer;
};

class FixedTokens final : public account::BearerTokenSource {
 public:
  boost::asio::awaitable<std::optional<core::SecretText>> token() override {
    co_return core::SecretText(std::string_view("token"));
  }
  // Offers no refreshed token, so a refused call would end without a second attempt.
  boost::asio::awaitable<std::optional<core::SecretText>> token_after_unauthorized() override {
    co_return std::nullopt;
  }
};

TEST(DraftWaiterOrderTest, ACancelArrivingWithTheAnswerWins) {
  boost::asio::io_context io;
  // Declared before the service, which refers to it through a shared_ptr that owns nothing. Locals
  // are destroyed in reverse order, so the clock outlives the service.
  core::ManualClock clock;
  auto backend = std::make_shared<HeldBackend>();
  auto service = AgentDraftingService::create(
      {.tokens = std::make_shared<FixedTokens>(),
       .hosted = backend,
       .sign_in = nullptr,
       .sink = nullptr,
       .orphans = nullptr,
       .clock = std::shared_ptr<const core::Clock>(std::shared_ptr<void>(), &clock)},
      io.get_executor(), {});
  auto drafted = vz::testing::start_future(io.get_executor(),
                                           service->draft_hosted("req-1", "a scout", AgentEngine::Codex));
  // Runs one handler at a time on this thread and stops as soon as the create is reached. If the
  // loop runs out of work first, run_one returns 0 and the assertion below fails instead of the
  // test hanging.
  while (backend->creates == 0 && io.run_one() > 0) {
  }
  ASSERT_EQ(backend->creates, 1);
  // Both reach the service before its waiter looks again.
  auto cancelled = vz::testing::start_future(io.get_executor(), service->cancel("req-1"));
  backend->answer.set(draft_answer("Scout", "Finds leads.", "row-1"));
  while (drafted.wait_for(0s) != std::future_status::ready && io.run_one() > 0) {
  }
  ASSERT_EQ(drafted.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(cancelled.get().has_value());
  // The answer was there to be taken as well, but the waiter looks at the cancellation first.
  EXPECT_EQ(kind_of(drafted.get()), AgentDraftingErrorKind::Cancelled);
  // The answer came for a cancelled request: its row waits for deletion.
  vz::testing::run_to_completion(io, service->stop());
}

TEST(DraftOrphansDocumentTest, ReadsOnlyWhatItWrites) {
  const std::vector<std::string> rows{"row-1", "row_2"};
  EXPECT_EQ(read_draft_orphans_text(draft_orphans_text(rows)), rows);
  std::vector<std::string> many;
  for (int i = 0; i < 70; ++i) many.push_back("row-" + std::to_string(i));
  // 70 ids are more than the document may hold: the text keeps only up to the limit and can still
  // be read back.
  EXPECT_EQ(read_draft_orphans_text(draft_orphans_text(many))->size(), kMaxStoredDraftOrphans);
  // One break of the format each: an id with a dot, a repeated id, no list of rows, an unknown
  // key, and an array instead of an object. Each one makes the whole text unreadable; no part of
  // it is used.
  for (std::string_view damaged : {R"({"schemaVersion":1,"rowIds":["a.b"]})", R"({"schemaVersion":1,"rowIds":["a","a"]})",
                                   R"({"schemaVersion":1})", R"({"schemaVersion":1,"rowIds":[],"x":1})", "[]"}) {
    EXPECT_FALSE(read_draft_orphans_text(damaged)) << damaged;
  }
}

}  // namespace
}  // namespace vz::agent_commands::testing
