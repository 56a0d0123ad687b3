/*
 * Runs the reflection worker against an opened database file and an Agent's memory on disk, and
 * judges every pass by what it leaves behind: the disposition told to on_pass_end, the receipt
 * row, the memory file and the number of program exchanges. The fixture stores one Agent and one
 * chat that deserve a reflection; a test then changes a copy, the stored state or the provider and
 * schedules the thread. Passes run on the fixture's own loop unless a test hands in another
 * executor, so they advance only while a test turns that loop. The stored chat must equal the one
 * handed over, or the pass ends Stale before anything else can be tested.
 */
#include "agents/reflection/agent_reflection_worker.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "agents/mind/agent_mind.hpp"
#include "agents/mind/agent_mind_disk.hpp"
#include "agents/reflection/native_reflection_provider.hpp"
#include "agents/reflection/reflection_test_support.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/try.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_store_test_support.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "tests/support/async_test.hpp"

namespace vz::agents {
namespace {

namespace fs = std::filesystem;
using domain::ChatItemKind;
using D = ReflectionDisposition;

const core::Uuid kAgent = *core::Uuid::parse("a0000000-0000-4000-8000-000000000001");
const core::Uuid kChat = *core::Uuid::parse("c0000000-0000-4000-8000-000000000001");

// One call together with done:true, so a pass that gets this answer needs a single exchange; the
// tests count on exactly 1.
constexpr std::string_view kRememberTabs =
    R"({"calls":[{"name":"memory_add","arguments":{"text":"Prefers tabs over spaces"}}],"done":true})";

// Members are destroyed in reverse order, so ended_ goes before worker_, whose callback writes to
// it. That is why TearDown stops the worker while everything still exists.
class ReflectionWorker : public ::testing::Test, protected reflection_testing::FakeEngines {
 protected:
  // The order counts: the worker is built last because it takes the opened persistence_ and
  // minds_, and the profile and the chat are stored before it so that a pass finds both when it
  // reads them again.
  void SetUp() override {
    auto opened = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_);
    ASSERT_TRUE(opened.has_value());
    persistence_.emplace(std::move(*opened));
    fs::create_directories(dir_ / "data");
    auto minds = AgentMindService::open(dir_ / "data", pool_);
    ASSERT_TRUE(minds.has_value());
    minds_ = std::move(*minds);
    auto profile = domain::AgentProfile::create(kAgent, "Scribe", domain::AgentEngine::Codex, "", 1'000);
    ASSERT_TRUE(profile.has_value());
    profile_ = *profile;
    auto created = testing::run_to_completion(io_, persistence::create_agent_profile(*persistence_, profile_));
    ASSERT_TRUE(created.has_value()) << created.error().to_string() << " " << created.error().sentence();
    ASSERT_TRUE(testing::run_to_completion(io_, minds_->refresh(kAgent)));
    thread_ = persistence::chat_testing::agent_thread(kChat, kAgent);
    // The wording matters. A first message such as "What time is it?" in the same place makes the
    // worker skip the turn.
    thread_.items.front().text = "Please remember that I prefer tabs";
    thread_ = persistence::chat_testing::with_reply(thread_, "Noted.");
    store(thread_);
    make_worker(std::make_shared<NativeReflectionProvider>(backend_, clock_));
  }
  void TearDown() override {
    // Null after a test that dropped its worker itself.
    if (worker_) testing::run_to_completion(io_, worker_->stop());
  }

  // Stops the worker it replaces first, so no pass of the old one can report into ended_ later.
  // ended_ itself is not cleared.
  void make_worker(std::shared_ptr<ReflectionProviderTransport> provider,
                   std::optional<boost::asio::any_io_executor> executor = std::nullopt) {
    if (worker_) testing::run_to_completion(io_, worker_->stop());
    worker_ = std::make_unique<AgentReflectionWorker>(
        executor.value_or(io_.get_executor()), AgentReflectionWorkerOptions{.persistence = *persistence_,
                                                         .tool_executor = AgentToolExecutor(*persistence_, minds_),
                                                         .tool_lock = std::make_shared<core::AsyncMutex>(),
                                                         .provider = std::move(provider),
                                                         .clock = clock_,
                                                         .on_pass_end = [this](D d) { ended_.push_back(d); }});
  }
  // Replaces the stored chat with a compare against the copy just loaded, so it serves both the
  // first store in SetUp and later changes. A failed ASSERT leaves only this helper: the test is
  // marked failed but its next lines still run.
  void store(const domain::ChatThread& next) {
    auto current = testing::run_to_completion(io_, persistence::load_chat_thread(*persistence_, next.id));
    ASSERT_TRUE(current.has_value());
    auto stored = testing::run_to_completion(
        io_, persistence::replace_chat_thread_if_unchanged(*persistence_, next.id, *current, next));
    ASSERT_TRUE(stored.has_value() && *stored);
  }
  void update(const domain::AgentProfile& profile) {
    auto updated = testing::run_to_completion(io_, persistence::update_agent_profile(*persistence_, profile));
    ASSERT_TRUE(updated.has_value() && *updated);
  }
  // Schedules the thread and waits for its pass to end.
  D reflect(const domain::ChatThread& thread) {
    // ended_ keeps the passes of earlier calls, so the wait is for growth: with 1 entry before, it
    // lasts until there are 2.
    const std::size_t before = ended_.size();
    worker_->schedule_after_success(thread);
    // Waits for the report and for the count to reach 0, so that a test reading receipts or files
    // next does not race with the tail of the pass.
    EXPECT_TRUE(pump_until([&] { return ended_.size() > before && worker_->running_passes() == 0; }));
    // After a wait that ran out there may be no entry at all, and back() on an empty vector is
    // undefined; the failed EXPECT above has already marked the test.
    return ended_.size() > before ? ended_.back() : D::Failed;
  }
  // Folds the receipt table into one string of state:error_code pairs, with "-" for a null code,
  // as in "succeeded:-". No rows make group_concat return null, which becomes "", and a failed
  // read gives "error". The query sets no order, so only tables of at most one row compare
  // reliably.
  std::string receipts() {
    auto rows = testing::run_to_completion(
        io_, persistence_->read([](persistence::Connection& c) -> persistence::DbResult<std::string> {
          auto query =
              VZ_TRY(c.prepare("SELECT group_concat(state || ':' || COALESCE(error_code, '-'), ',') FROM "
                               "agent_reflection_receipts"));
          VZ_TRY(query.step());
          return VZ_TRY(query.column_optional_text(0)).value_or("");
        }));
    return rows.value_or("error");
  }
  // A missing file reads as "", the same as an empty one, so "" means that no memory text was
  // kept.
  std::string memory_file() const {
    const fs::path path = minds_->disk().agents_path() / AgentMindDisk::home_name(kAgent) / "MEMORY.md";
    return fs::exists(path) ? testing::read_file(path) : "";
  }

  // Declared before persistence_ and minds_, which are opened on it, so it is destroyed after
  // them.
  core::BlockingPool pool_{2};
  std::optional<persistence::PersistenceService> persistence_;
  std::shared_ptr<AgentMindService> minds_;
  domain::AgentProfile profile_;
  // Equal to the stored chat once SetUp is done. Tests change copies, so this one can be stored
  // again to restore the match.
  domain::ChatThread thread_;
  std::unique_ptr<AgentReflectionWorker> worker_;
  std::vector<D> ended_;
};

TEST_F(ReflectionWorker, APassWritesMemoryOnceAndItsRevisionIsNotReflectedAgain) {
  answer("say", std::string(kRememberTabs));
  EXPECT_EQ(reflect(thread_), D::Completed);
  EXPECT_EQ(memory_file(), "Prefers tabs over spaces");
  EXPECT_EQ(receipts(), "succeeded:-");
  ASSERT_EQ(exchanges(), 1);
  // Codex arguments end in the model, "--" and "-", so the model is the third from the end.
  const core::Json program_arguments = arguments(1);
  EXPECT_EQ(program_arguments[program_arguments.size() - 3], "gpt-5.6-luna");
  const std::string conversation = input(1)["conversation"].get<std::string>();
  // The builder's message and the reply must come last, directly before the closing tag. Only the
  // tag's fixed beginning is compared.
  EXPECT_NE(conversation.find("\nBuilder: Please remember that I prefer tabs\nYou: Noted.\n</vzen-reflect-"),
            std::string::npos);

  // The same thread has the same revision, whose receipt is already claimed: the pass ends
  // Replayed, with no second exchange and no second row.
  EXPECT_EQ(reflect(thread_), D::Replayed);
  EXPECT_EQ(exchanges(), 1);
  EXPECT_EQ(receipts(), "succeeded:-");
}

TEST_F(ReflectionWorker, TurnsThatDoNotQualifyAreSkippedWithoutAReceipt) {
  // An answer is ready although none should be used: a pass that ran by mistake would then show in
  // exchanges() and in the receipts.
  answer("say", std::string(kRememberTabs));
  struct Case {
    const char* name;
    std::function<void(domain::ChatThread&)> change;
  };
  auto item = [](ChatItemKind kind, std::string text) {
    domain::ChatItem made = persistence::chat_testing::chat_item("late-" + text, text);
    made.kind = kind;
    return made;
  };
  const Case cases[] = {
      {"a routine's chat", [](domain::ChatThread& t) { t.routine_id = core::Uuid::v4(); }},
      {"a running chat", [](domain::ChatThread& t) { t.status = domain::ChatThreadStatus::Running; }},
      {"stopped by the builder", [&](domain::ChatThread& t) { t.items.push_back(item(ChatItemKind::Note, "Stopped by you.")); }},
      {"ended with an error", [&](domain::ChatThread& t) { t.items.push_back(item(ChatItemKind::Error, "boom")); }},
      {"no builder message", [](domain::ChatThread& t) { t.items.erase(t.items.begin()); }},
  };
  for (const Case& c : cases) {
    // The change stays in the handed copy while the store keeps thread_. The result is still
    // Skipped and not Stale, so these conditions win over the comparison with the stored chat.
    domain::ChatThread handed = thread_;
    c.change(handed);
    EXPECT_EQ(reflect(handed), D::Skipped) << c.name;
  }
  // A plain first message is not worth a pass; neither is anything with
  // reflection off.
  domain::ChatThread plain = thread_;
  plain.items.front().text = "What time is it?";
  // Stored as well, so that the pass is judged on its plain message and not found Stale.
  store(plain);
  EXPECT_EQ(reflect(plain), D::Skipped);
  domain::AgentProfile off = profile_;
  off.reflection_mode = domain::AgentReflectionMode::Off;
  update(off);
  EXPECT_EQ(reflect(thread_), D::Stale);  // the stored chat is the plain one
  // With the stored chat matching again, the Agent's reflection mode is the only reason left to
  // skip.
  store(thread_);
  EXPECT_EQ(reflect(thread_), D::Skipped);
  EXPECT_EQ(receipts(), "");
  EXPECT_EQ(exchanges(), 0);
}

// The extra item exists only in the handed copy. The mismatch ends the pass before a receipt is
// claimed, so the table stays empty.
TEST_F(ReflectionWorker, AChatThatMovedOnSinceTheTurnIsStale) {
  domain::ChatThread handed = thread_;
  handed.items.push_back(persistence::chat_testing::chat_item("item-9", "one more"));
  EXPECT_EQ(reflect(handed), D::Stale);
  EXPECT_EQ(receipts(), "");
}

// Unlike a skipped or stale pass, a blocked one has claimed its receipt, so the row exists and
// carries the reason.
TEST_F(ReflectionWorker, WithoutAProgramEveryPassIsBlocked) {
  make_worker(std::make_shared<UnavailableReflectionProvider>());
  EXPECT_EQ(reflect(thread_), D::Blocked);
  EXPECT_EQ(receipts(), "blocked:provider_tool_transport_unavailable");
}

TEST_F(ReflectionWorker, AProgramThatFailsSettlesFailed) {
  // The text would add a memory if it were used; the empty memory file below shows that a failed
  // program's answer is dropped.
  answer("fail", std::string(kRememberTabs));
  EXPECT_EQ(reflect(thread_), D::Failed);
  EXPECT_EQ(receipts(), "failed:provider_failed");
  EXPECT_EQ(memory_file(), "");
}

// The order is the point: the exchange has begun, then the Agent is renamed, and only then is the
// go file written. The pass was admitted for the old profile, so it settles as cancelled and the
// memory_add in the answer never reaches the file.
TEST_F(ReflectionWorker, AnAgentChangedMidwaySettlesWithoutWriting) {
  answer("gate", std::string(kRememberTabs));
  const std::size_t before = ended_.size();
  worker_->schedule_after_success(thread_);
  ASSERT_TRUE(pump_until([&] { return exchanges() == 1; }));
  domain::AgentProfile renamed = profile_;
  renamed.name = "Scribe Two";
  update(renamed);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // loop turns again.
  std::ofstream(dir_ / "state" / "go") << "go";
  ASSERT_TRUE(pump_until([&] { return ended_.size() > before && worker_->running_passes() == 0; }));
  EXPECT_EQ(ended_.back(), D::Cancelled);
  EXPECT_EQ(receipts(), "cancelled:cancelled");
  EXPECT_EQ(memory_file(), "");
}

TEST_F(ReflectionWorker, ClosingEndsTheRunningProgramAndAdmitsNothingMore) {
  answer("hang");
  worker_->schedule_after_success(thread_);
  ASSERT_TRUE(pump_until([&] { return exchanges() == 1; }));
  bool closed = false;
  // Spawned instead of run to completion, so that one wait can watch the close, the running pass
  // and the removal of its folder together.
  boost::asio::co_spawn(io_, worker_->close(), [&](std::exception_ptr) { closed = true; });
  ASSERT_TRUE(pump_until([&] { return closed && worker_->running_passes() == 0 && folders_gone(); }));
  ASSERT_EQ(ended_.size(), 1u);
  EXPECT_EQ(ended_.back(), D::Cancelled);
  EXPECT_EQ(receipts(), "cancelled:cancelled");
  EXPECT_FALSE(worker_->is_open());

  // A closed worker refuses inside the call itself: both checks hold without turning the loop.
  worker_->schedule_after_success(thread_);
  EXPECT_EQ(worker_->running_passes(), 0u);
  EXPECT_EQ(ended_.size(), 1u);
}

TEST_F(ReflectionWorker, QuitLetsARunningPassSettleBeforeItsTasksEnd) {
  answer("hang");
  worker_->schedule_after_success(thread_);
  ASSERT_TRUE(pump_until([&] { return exchanges() == 1; }));
  // When stop returns, the pass has already reported and written its receipt, so the checks below
  // need no wait. Only the folder's removal may come later.
  testing::run_to_completion(io_, worker_->stop());
  ASSERT_EQ(ended_.size(), 1u);
  EXPECT_EQ(ended_.back(), D::Cancelled);
  EXPECT_EQ(receipts(), "cancelled:cancelled");
  EXPECT_EQ(worker_->running_passes(), 0u);
  ASSERT_TRUE(pump_until([&] { return folders_gone(); }));
}

TEST_F(ReflectionWorker, APassScheduledBeforeTheCloseNeverStarts) {
  // The worker's passes run on a loop of their own that only turns once the
  // close has happened.
  boost::asio::io_context passes;
  make_worker(std::make_shared<NativeReflectionProvider>(backend_, clock_), passes.get_executor());
  answer("say", std::string(kRememberTabs));
  worker_->schedule_after_success(thread_);
  testing::run_to_completion(io_, worker_->close());
  // Turns the passes' loop by hand for at most 3000 rounds of 20 ms, about a minute. The restart
  // is needed each round because an io_context that ran out of work stays stopped, and later work
  // would not run.
  for (int round = 0; round < 3000 && (ended_.empty() || worker_->running_passes() != 0); ++round) {
    passes.restart();
    passes.run_one_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(ended_.size(), 1u);
  EXPECT_EQ(ended_.back(), D::Cancelled);
  // The pass saw the close before its claim, so it reports Cancelled and leaves no receipt, unlike
  // a pass closed while its program runs.
  EXPECT_EQ(receipts(), "");
  EXPECT_EQ(exchanges(), 0);
  // The worker refers to the local loop's executor, so it must go before `passes` does at the end
  // of this scope; TearDown would be too late.
  worker_.reset();
}

TEST_F(ReflectionWorker, ASignOutClosesUntilTheNextAgentTurnRearmsButQuitIsFinal) {
  testing::run_to_completion(io_, worker_->close());
  worker_->schedule_after_success(thread_);
  EXPECT_EQ(worker_->running_passes(), 0u);
  EXPECT_TRUE(ended_.empty());

  worker_->rearm();
  EXPECT_TRUE(worker_->is_open());
  answer("say", std::string(kRememberTabs));
  EXPECT_EQ(reflect(thread_), D::Completed);
  EXPECT_EQ(memory_file(), "Prefers tabs over spaces");

  // stop closes for good: the rearm that worked after close has no effect here.
  testing::run_to_completion(io_, worker_->stop());
  worker_->rearm();
  EXPECT_FALSE(worker_->is_open());
}

}  // namespace
}  // namespace vz::agents
