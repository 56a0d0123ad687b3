// The registry of the window's transcript searches, over a real main
// database whose scans wait on a latch until the test lets them go.

#include "persistence/history/transcript_search_service.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/set_once.hpp"
#include "persistence/chat/chat_store_test_support.hpp"
#include "persistence/persistence_service.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"

namespace vz::persistence {
namespace {

using chat_testing::chat_id;
using vz::testing::error_of;
using vz::testing::run_to_completion;

using Answer = std::optional<DbResult<TranscriptSearchPage>>;

// The service and the answer are held by reference and must outlive the coroutine; the request and
// the scan are taken by value, so they live in its frame.
boost::asio::awaitable<void> answer_into(TranscriptSearchService& service, TranscriptSearchRequest request,
                                         TranscriptSearchService::Scan scan, Answer& answer) {
  auto searching = service.search(std::move(request), std::move(scan));
  answer.emplace(co_await std::move(searching));
}

class TranscriptSearchRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_);
    ASSERT_TRUE(opened.has_value());
    persistence_.emplace(std::move(*opened));
    // The title holds the word that request() searches for, so an uncancelled search of the
    // general chats finds exactly one hit.
    domain::ChatThread thread = chat_testing::general_thread(chat_id(1), 2'000, "Deploy notes");
    auto stored =
        replace_chat_thread_checked(persistence_->database(), thread.id, std::nullopt, thread, ArchivedThreads::Ignore);
    ASSERT_TRUE(stored.has_value() && *stored);
  }

  static TranscriptSearchRequest request(std::int64_t n, std::optional<core::Uuid> scope = std::nullopt) {
    TranscriptSearchRequest made;
    made.request_id = chat_id(n);
    made.profile_id = scope;
    made.query = "deploy";
    made.limit = 20;
    return made;
  }

  // The real search, once the latch is set.
  TranscriptSearchService::Scan latched_scan() {
    return [this](TranscriptSearchRequest scanned,
                  SearchCancelFlag cancel) -> boost::asio::awaitable<DbResult<TranscriptSearchPage>> {
      // Waiting here keeps the run registered without occupying a pool thread, so sixteen runs can
      // be held open over a pool of two.
      co_await latch_.wait();
      auto searching = search_transcripts(*persistence_, std::move(scanned), std::move(cancel));
      co_return co_await std::move(searching);
    };
  }

  // Starts a search that waits on the latch; `answer` is set when it ends.
  void start(TranscriptSearchRequest searched, Answer& answer) {
    boost::asio::co_spawn(io_, answer_into(service_, std::move(searched), latched_scan(), answer),
                          boost::asio::detached);
    // Runs only what is ready: the search registers and suspends on the latch before start
    // returns, so the test can count or cancel it at once.
    io_.poll();
  }

  // Lets every search go and waits for the answers.
  void release(const std::vector<Answer*>& answers) {
    latch_.set(true);
    const auto all_in = [&] {
      return std::ranges::all_of(answers, [](const Answer* answer) { return answer->has_value(); });
    };
    // An io_context that has stopped or run out of work runs nothing more until it is restarted.
    io_.restart();
    // run_one blocks while work is outstanding and returns 0 once none is left, so an answer that
    // never comes fails the assertion below.
    while (!all_in() && io_.run_one() > 0) {
    }
    ASSERT_TRUE(all_in());
  }

  // Until the latch is set, this may be used only for a request that is refused before its scan;
  // an admitted one would wait on the latch with nobody to set it.
  DbResult<TranscriptSearchPage> search_now(TranscriptSearchRequest searched) {
    return run_to_completion(io_, service_.search(std::move(searched), latched_scan()));
  }

  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  std::optional<PersistenceService> persistence_;
  boost::asio::io_context io_;
  core::SetOnce<bool> latch_;
  TranscriptSearchService service_;
};

TEST_F(TranscriptSearchRegistry, SixteenSearchesRunAtOnceAndASeventeenthIsRefused) {
  // Sized up front because each search keeps a reference to its element; growing the vector later
  // would leave those references dangling.
  std::vector<Answer> answers(TranscriptSearchService::kMaxRuns);
  for (std::size_t i = 0; i < answers.size(); ++i) start(request(static_cast<std::int64_t>(i) + 1), answers[i]);
  EXPECT_EQ(service_.running(), 16u);

  const std::string busy = "A transcript search is already running.";
  // Id 17 is not in use, so only the count of runs can cause this refusal.
  EXPECT_EQ(error_of(search_now(request(17))).sentence(), busy);
  EXPECT_EQ(service_.running(), 16u);

  std::vector<Answer*> waiting;
  for (Answer& answer : answers) waiting.push_back(&answer);
  release(waiting);
  for (const Answer& answer : answers) {
    ASSERT_TRUE(answer->has_value()) << answer->error().to_string();
    EXPECT_EQ((*answer)->results.size(), 1u);
  }
  EXPECT_EQ(service_.running(), 0u);
  // The id refused above is accepted now, so a refusal leaves nothing behind and the finished runs
  // have freed their places.
  auto again = search_now(request(17));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->results.size(), 1u);
}

TEST_F(TranscriptSearchRegistry, ARequestIdRunsOneSearchAtATime) {
  Answer first;
  start(request(1), first);
  // One run is far below the limit of sixteen, so the repeated id alone causes the refusal.
  EXPECT_EQ(error_of(search_now(request(1))).sentence(), "A transcript search is already running.");
  release({&first});
  EXPECT_TRUE(first->has_value());
  EXPECT_TRUE(search_now(request(1)).has_value());
}

TEST_F(TranscriptSearchRegistry, ACancelNamesTheRequestIdAndItsScope) {
  const core::Uuid agent = chat_id(900);
  Answer general;
  Answer other;
  start(request(1), general);
  start(request(2), other);
  // The id matches a run, but that run has no scope, so naming an agent must not reach it; the
  // general answer is checked below to be uncancelled.
  EXPECT_EQ(service_.cancel(chat_id(1), agent), false) << "another scope's run is left alone";
  EXPECT_EQ(service_.cancel(chat_id(3), std::nullopt), false);
  EXPECT_EQ(service_.cancel(chat_id(2), std::nullopt), true);
  EXPECT_EQ(service_.cancel(chat_id(2), std::nullopt), true) << "the run stays until its page is produced";
  release({&general, &other});

  ASSERT_TRUE(general->has_value());
  EXPECT_FALSE((*general)->cancelled);
  EXPECT_EQ((*general)->results.size(), 1u);
  ASSERT_TRUE(other->has_value());
  // The flag was set while the scan still waited on the latch, so the search starts with it
  // already set and answers a page, not an error.
  EXPECT_TRUE((*other)->cancelled);
  EXPECT_TRUE((*other)->results.empty());
  EXPECT_EQ((*other)->next_cursor, std::nullopt);
  // The answer has been produced and the run unregistered, so the same call that returned true
  // twice now finds nothing.
  EXPECT_EQ(service_.cancel(chat_id(2), std::nullopt), false);
}

TEST_F(TranscriptSearchRegistry, ARequestThatDoesNotValidateNeverRegisters) {
  // The first two requests are refused before their scan and need no latch; the last one must pass
  // it to reach the database.
  latch_.set(true);
  TranscriptSearchRequest newer = request(1);
  newer.supported_schema_version = 2;
  EXPECT_EQ(error_of(search_now(newer)).kind(), domain::AppErrorKind::UnsupportedSchema);
  TranscriptSearchRequest bad_cursor = request(2);
  bad_cursor.after_id = "no colon";
  EXPECT_EQ(error_of(search_now(bad_cursor)).sentence(), "The transcript search cursor is invalid.");
  EXPECT_EQ(service_.running(), 0u);
  // The scan's own failure unregisters the run too.
  EXPECT_EQ(error_of(search_now(request(3, chat_id(900)))).sentence(), "The agent no longer exists.");
  EXPECT_EQ(service_.running(), 0u);
}

}  // namespace
}  // namespace vz::persistence
