/*
 * Runs the account-wait pass against a real routine store and real Claude and Codex registries,
 * then reads back the routines, the wait documents and the log. SetUp builds the registries on a
 * temporary folder and routes log lines into log_. A test connects accounts, writes books together
 * with their waits, calls pass() and compares what is stored afterwards. The test thread blocks on
 * the pass's future while it runs on the runtime, so the captured log is shared between threads
 * under log_mutex_.
 */
#include "routines/legacy_routine_resume.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/provider_accounts/account_test_support.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/log.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/routines/routine_store_test_support.hpp"
#include "tests/support/async_test.hpp"

namespace vz::routines::resume_testing {
namespace {

namespace fs = std::filesystem;
namespace waits = persistence::legacy_routine_waits;
using agents::provider_accounts::testing::connect_new_account;
using persistence::routine_testing::agent_id;
using persistence::routine_testing::book_of;
using persistence::routine_testing::routine;
using persistence::routine_testing::routine_id;

// Wall-clock time in Unix milliseconds, the unit of next_run_at_unix_ms, so the two compare
// directly.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The real routine store and both account registries, with the log
// captured.
class LegacyRoutineResumeTest : public persistence::routine_testing::RoutineStoreFile {
 protected:
  void SetUp() override {
    RoutineStoreFile::SetUp();
    // Symbolic links are resolved first, so both registries get the real path even where the
    // system's temporary directory is itself a link.
    data_ = fs::canonical(accounts_dir_.path());
    claude_ = std::make_shared<agents::provider_accounts::ClaudeAccounts>(data_, runtime_.blocking());
    codex_ = std::make_shared<agents::provider_accounts::CodexAccounts>(data_, runtime_.blocking());
    core::set_log_sink([this](std::string_view line) {
      // Lines may arrive from the runtime's threads, and each view is copied into an owned string
      // because it need not outlive the call.
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    });
  }
  // The sink captures this fixture, so it is removed before log_ and log_mutex_ are destroyed.
  void TearDown() override { core::set_log_sink({}); }

  // Agent `n` of `engine`.
  void add_agent_of(std::int64_t n, domain::AgentEngine engine) {
    auto profile = domain::AgentProfile::create(agent_id(n), "Agent " + std::to_string(n), engine, "", 1'000);
    ASSERT_TRUE(profile);
    ASSERT_TRUE(persistence::create_agent_profile(database(), *profile));
  }
  // A waiting document for a routine that is not in any book.
  void orphan_wait(const waits::LegacyRoutineWait& wait) {
    // Written straight into the database under its lock, not along with a book, since no book is
    // to hold this routine.
    auto guard = database().lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(waits::write(**guard, wait.routine_id, {2, waits::WaitState::Waiting, wait, std::string(64, 'a')}));
  }
  std::optional<waits::Document> document(std::int64_t n) {
    return waits::read_document(
        text("SELECT document_json FROM documents WHERE key = '" + waits::document_key(routine_id(n)) + "'"));
  }
  const domain::Routine& stored(std::int64_t agent, std::int64_t n) {
    // The book is loaded afresh on each call and the result refers into held_, so it is good only
    // until the next call.
    held_ = *load(agent);
    for (const auto& routine : held_.routines()) {
      if (routine.id == routine_id(n)) return routine;
    }
    throw std::runtime_error("no such routine");
  }
  void pass() {
    // What the coroutine uses comes in as by-value parameters, which live in its own frame;
    // captures would live in the lambda object and depend on its lifetime.
    auto passing = [](persistence::PersistenceService service,
                      std::shared_ptr<agents::provider_accounts::ClaudeAccounts> claude,
                      std::shared_ptr<agents::provider_accounts::CodexAccounts> codex) -> boost::asio::awaitable<bool> {
      co_await resume_routines_waiting_for_accounts(std::move(service), std::move(claude), std::move(codex));
      co_return true;
    };
    vz::testing::start_future(
        runtime_.executor(), passing(persistence::PersistenceService(database(), runtime_.blocking()), claude_, codex_))
        .get();
  }
  std::vector<std::string> resumed_events() {
    std::lock_guard lock(log_mutex_);
    std::vector<std::string> found;
    for (const auto& line : log_) {
      if (line.find("legacy_swift.routines_resumed") != std::string::npos) found.push_back(line);
    }
    return found;
  }

  vz::testing::TempDir accounts_dir_;
  fs::path data_;
  // Declared before the registries that use its blocking pool: members are destroyed in reverse
  // order, so the registries' pointers go first.
  core::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 2}};
  std::shared_ptr<agents::provider_accounts::ClaudeAccounts> claude_;
  std::shared_ptr<agents::provider_accounts::CodexAccounts> codex_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
  domain::RoutineBook held_;
};

// With nothing to resume there is no event at all, rather than one with count=0.
TEST_F(LegacyRoutineResumeTest, NoWaitsLogNothing) {
  pass();
  EXPECT_TRUE(resumed_events().empty());
}

// Five waits cover the outcomes: routines 1 and 2 resume, 3 keeps waiting, and 4 (already enabled)
// and 5 (in no book) are cleared.
TEST_F(LegacyRoutineResumeTest, OnePassResumesAClaudeAndACodexWaitAndClearsMootOnes) {
  const core::Uuid codex_account = connect_new_account(*codex_, true);
  const core::Uuid claude_account = connect_new_account(*claude_, true);
  const core::Uuid other_codex = connect_new_account(*codex_, false);
  add_agent_of(1, domain::AgentEngine::Codex);
  add_agent_of(2, domain::AgentEngine::ClaudeCode);
  const std::int64_t before = now_ms();
  // One day ahead: 24 * 60 * 60 * 1000 ms. A next run that is still to come must survive the pass
  // unchanged.
  const std::int64_t future = before + 86'400'000;

  auto past = routine(1, 1, false);       // its next run was missed
  auto elsewhere = routine(1, 3, false);  // waits for an account the chats would not use
  auto enabled = routine(1, 4, false);
  ASSERT_TRUE(*replace(1, {}, book_of({past, elsewhere, enabled}),
                       waits::ImportWaits{domain::AgentEngine::Codex,
                                          {{routine_id(1), agent_id(1), waits::WaitProvider::Codex, codex_account},
                                           {routine_id(3), agent_id(1), waits::WaitProvider::Codex, other_codex},
                                           {routine_id(4), agent_id(1), waits::WaitProvider::Codex, codex_account}}}));
  // Routine 4 is enabled by other means meanwhile.
  enabled.enabled = true;
  // This replacement names no waits, so routine 4 reaches the pass enabled but with its document
  // still Waiting.
  ASSERT_TRUE(*replace(1, *load(1), book_of({past, elsewhere, enabled})));
  auto ahead = routine(2, 2, false);
  ahead.next_run_at_unix_ms = future;
  ASSERT_TRUE(
      *replace(2, {}, book_of({ahead}),
               waits::ImportWaits{domain::AgentEngine::ClaudeCode,
                                  {{routine_id(2), agent_id(2), waits::WaitProvider::Claude, claude_account}}}));
  orphan_wait({routine_id(5), agent_id(1), waits::WaitProvider::Codex, codex_account});
  ASSERT_EQ(document(4)->state, waits::WaitState::Waiting) << "an enabling without the builder keeps the wait";

  pass();

  EXPECT_TRUE(stored(1, 1).enabled);
  // `before` was read ahead of the pass, so a later value shows the missed run was moved on.
  EXPECT_GT(stored(1, 1).next_run_at_unix_ms, before) << "the missed time is not kept";
  EXPECT_EQ(document(1)->state, waits::WaitState::Completed);
  EXPECT_TRUE(stored(2, 2).enabled);
  EXPECT_EQ(stored(2, 2).next_run_at_unix_ms, future);
  EXPECT_EQ(document(2)->state, waits::WaitState::Completed);
  EXPECT_FALSE(stored(1, 3).enabled);
  EXPECT_EQ(document(3)->state, waits::WaitState::Waiting);
  for (std::int64_t moot : {4, 5}) {
    EXPECT_EQ(document(moot)->state, waits::WaitState::BuilderOwned) << moot;
    EXPECT_EQ(document(moot)->wait, std::nullopt) << moot;
  }
  const auto events = resumed_events();
  // Both providers' resumes share one event, hence count=2 and not two events.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("count=2"), std::string::npos) << events[0];
}

}  // namespace
}  // namespace vz::routines::resume_testing
