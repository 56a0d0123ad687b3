/*
 * Runs title jobs and memory reflections against a fake engine that hangs or waits at a gate, then
 * checks what cancel_reflections and stop_tasks leave behind. The fixture stores an Agent and its
 * chat, then builds a service and a reflection worker that share one database, clock, process
 * backend and event loop. The worker is known to the service only in tests that call
 * with_reflection_worker. Tests wait for the expected number of exchanges before they cancel, so
 * that the programs are really running. Outcomes are read from the pass-end callback, the receipts
 * table and the Agent's MEMORY.md.
 */
#include "chat/runs/titles/title_jobs.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "agents/mind/agent_mind.hpp"
#include "agents/mind/agent_mind_disk.hpp"
#include "agents/reflection/agent_reflection_worker.hpp"
#include "agents/reflection/native_reflection_provider.hpp"
#include "agents/reflection/reflection_test_support.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/chat/chat_title.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_store_test_support.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/persistence_service.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::chat {
namespace {

// Cancelling the service's background model work (title jobs and Agent
// memory reflections) at sign-out and quit, with the title and reflection
// programs played by the fake engine through the real provider process
// backend, a real main database and a real Agent home.

namespace fs = std::filesystem;
using Disposition = agents::ReflectionDisposition;

const core::Uuid kReflectingAgent = *core::Uuid::parse("a0000000-0000-4000-8000-0000000000f1");
const core::Uuid kReflectedChat = *core::Uuid::parse("c0000000-0000-4000-8000-0000000000f1");

// A reflection answer with one memory_add call. The quit test holds it back at the gate and
// expects none of it in MEMORY.md.
constexpr std::string_view kRememberIndent =
    R"({"calls":[{"name":"memory_add","arguments":{"text":"Indents with tabs"}}],"done":true})";

class CancelReflections : public ::testing::Test, protected agents::reflection_testing::FakeEngines {
 protected:
  void SetUp() override {
    auto opened = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_);
    ASSERT_TRUE(opened.has_value());
    persistence_.emplace(std::move(*opened));
    fs::create_directories(dir_ / "data");
    auto minds = agents::AgentMindService::open(dir_ / "data", pool_);
    ASSERT_TRUE(minds.has_value());
    minds_ = std::move(*minds);
    auto profile = domain::AgentProfile::create(kReflectingAgent, "Scribe", domain::AgentEngine::Codex, "", 1'000);
    ASSERT_TRUE(profile.has_value());
    ASSERT_TRUE(vz::testing::run_to_completion(io_, persistence::create_agent_profile(*persistence_, *profile)));
    ASSERT_TRUE(vz::testing::run_to_completion(io_, minds_->refresh(kReflectingAgent)));
    // The prompt text is set before the reply is added, and the finished thread is both stored and
    // kept in agent_chat_, so the worker is later handed the same chat the database holds.
    agent_chat_ = persistence::chat_testing::agent_thread(kReflectedChat, kReflectingAgent);
    agent_chat_.items.front().text = "Please remember that I indent with tabs";
    agent_chat_ = persistence::chat_testing::with_reply(agent_chat_, "Noted.");
    ASSERT_TRUE(vz::testing::run_to_completion(
        io_, persistence::replace_chat_thread_if_unchanged(*persistence_, kReflectedChat, std::nullopt, agent_chat_)));
    service_ = std::make_shared<ChatService>(
        ChatService::Options{.persistence = *persistence_, .clock = clock_, .provider_backend = backend_});
    // The tool executor works on the same minds_ that memory_file() reads its path from, so a
    // memory saved by a pass would show there. The callback writes to ended_ through the fixture,
    // which must therefore outlive every pass.
    worker_ = std::make_shared<agents::AgentReflectionWorker>(
        io_.get_executor(), agents::AgentReflectionWorkerOptions{
                                .persistence = *persistence_,
                                .tool_executor = agents::AgentToolExecutor(*persistence_, minds_),
                                .tool_lock = std::make_shared<core::AsyncMutex>(),
                                .provider = std::make_shared<agents::NativeReflectionProvider>(backend_, clock_),
                                .clock = clock_,
                                .on_pass_end = [this](Disposition d) { ended_.push_back(d); }});
  }
  // Both stops run while the loop and the fixture's members still exist, because jobs and passes
  // use them. The null checks matter when an assertion in SetUp fails early: the test body is
  // skipped then, but TearDown still runs.
  void TearDown() override {
    if (service_) vz::testing::run_to_completion(io_, service_->stop_tasks());
    if (worker_) vz::testing::run_to_completion(io_, worker_->stop());
  }

  // A new general chat after its first prompt: one that gets a title job.
  static domain::ChatThread first_turn() {
    domain::ChatThread thread = domain::ChatThread::new_general(domain::AgentEngine::Codex, std::nullopt, 1'000);
    const std::string prompt = "please fix the lint errors in src";
    thread.items.push_back(persistence::chat_testing::chat_item("user-1", prompt));
    thread.title = domain::literal_title(prompt);
    thread.title_origin = domain::ChatTitleOrigin::Fallback;
    return thread;
  }
  void schedule_title(const domain::ChatThread& thread) { chat::schedule_title(service_, io_.get_executor(), thread); }
  // Runs the cancel on the loop while the loop also serves the programs.
  void cancel() {
    // The flag is set whether the cancel returns or throws, so the wait proves only that it ended;
    // the tests check its effects themselves.
    bool done = false;
    boost::asio::co_spawn(io_, service_->cancel_reflections(), [&](std::exception_ptr) { done = true; });
    ASSERT_TRUE(pump_until([&] { return done; }));
  }
  // Folds the receipts into one string of state:error_code parts, with "-" for a null code. One
  // cancelled pass gives "cancelled:cancelled"; a second row would add a comma and another part,
  // so comparing the whole string also checks the number of rows. No rows give an empty string,
  // and a failed read gives "error".
  std::string receipts() {
    auto rows = vz::testing::run_to_completion(
        io_, persistence_->read([](persistence::Connection& c) -> persistence::DbResult<std::string> {
          auto query = c.prepare(
              "SELECT group_concat(state || ':' || COALESCE(error_code, '-'), ',') FROM "
              "agent_reflection_receipts");
          if (!query) return std::unexpected(query.error());
          auto step = query->step();
          if (!step) return std::unexpected(step.error());
          auto text = query->column_optional_text(0);
          if (!text) return std::unexpected(text.error());
          return text->value_or("");
        }));
    return rows.value_or("error");
  }
  // A missing file and an empty one both read as "", so the tests need not care whether the file
  // was ever created.
  std::string memory_file() const {
    const fs::path path =
        minds_->disk().agents_path() / agents::AgentMindDisk::home_name(kReflectingAgent) / "MEMORY.md";
    return fs::exists(path) ? vz::testing::read_file(path) : "";
  }

  // Declared before the database and the minds that were opened with it, so it is destroyed after
  // them.
  core::BlockingPool pool_{2};
  std::optional<persistence::PersistenceService> persistence_;
  std::shared_ptr<agents::AgentMindService> minds_;
  domain::ChatThread agent_chat_;
  std::shared_ptr<ChatService> service_;
  std::shared_ptr<agents::AgentReflectionWorker> worker_;
  // One entry for each pass that ended, in order, so its size also shows that no pass ended twice.
  std::vector<Disposition> ended_;
};

TEST_F(CancelReflections, WithoutAWorkerOnlyTheTitleJobsEndAndNewOnesMayStart) {
  answer("hang");
  schedule_title(first_turn());
  ASSERT_TRUE(pump_until([&] { return exchanges() == 1; }));
  ASSERT_EQ(service_->running_title_jobs(), 1u);
  cancel();
  EXPECT_EQ(service_->running_title_jobs(), 0u);
  // The job count is checked as soon as the cancel returns, while the removal of the program's
  // folders is waited for on the loop.
  ASSERT_TRUE(pump_until([&] { return folders_gone(); }));
  // Unlike the quit, this leaves the table open.
  schedule_title(first_turn());
  // Checked without running the loop: scheduling counts the job at once. TearDown ends it.
  EXPECT_EQ(service_->running_title_jobs(), 1u);
}

TEST_F(CancelReflections, EndsTitleJobsAndTheRunningReflectionProgramAndStartsNoReflectionAgain) {
  service_->with_reflection_worker(worker_);
  answer("hang");
  schedule_title(first_turn());
  worker_->schedule_after_success(agent_chat_);
  // Both programs are running: the title's and the reflection's.
  ASSERT_TRUE(pump_until([&] { return exchanges() == 2; }));
  ASSERT_EQ(service_->running_title_jobs(), 1u);
  ASSERT_EQ(worker_->running_passes(), 1u);

  cancel();
  EXPECT_EQ(service_->running_title_jobs(), 0u);
  EXPECT_FALSE(worker_->is_open());
  // Cancelling closes the worker, but the running pass may settle later, so its end is waited for
  // before the disposition and receipt are read.
  ASSERT_TRUE(pump_until([&] { return worker_->running_passes() == 0 && folders_gone(); }));
  EXPECT_EQ(ended_, std::vector<Disposition>{Disposition::Cancelled});
  EXPECT_EQ(receipts(), "cancelled:cancelled");

  // A successful Agent turn afterwards reflects on nothing; a second cancel
  // changes nothing more.
  worker_->schedule_after_success(agent_chat_);
  EXPECT_EQ(worker_->running_passes(), 0u);
  cancel();
  EXPECT_EQ(ended_.size(), 1u);
  // The two exchanges are the title's and the first reflection's. The second cancel ran the loop
  // after the last scheduling, and still no third program was started.
  EXPECT_EQ(exchanges(), 2);
  EXPECT_EQ(memory_file(), "");
}

TEST_F(CancelReflections, TheQuitCancelsAReflectionInFlightAndNothingIsWrittenAfter) {
  service_->with_reflection_worker(worker_);
  // The program asks to save a memory once it is let go.
  answer("gate", std::string(kRememberIndent));
  worker_->schedule_after_success(agent_chat_);
  ASSERT_TRUE(pump_until([&] { return exchanges() == 1; }));

  // Unlike the cancel in the test above, this waits for the pass itself, so the checks that follow
  // need no further pumping.
  vz::testing::run_to_completion(io_, service_->stop_tasks());
  // The pass has settled by the time the quit stage is done.
  EXPECT_EQ(ended_, std::vector<Disposition>{Disposition::Cancelled});
  EXPECT_EQ(receipts(), "cancelled:cancelled");
  EXPECT_EQ(worker_->running_passes(), 0u);

  // Were the program still there, it would answer now.
  std::ofstream(dir_ / "state" / "go") << "go";
  ASSERT_TRUE(pump_until([&] { return folders_gone(); }));
  // Gives a late answer time to do harm: up to 25 turns of at most 20 ms, about half a second. An
  // io_context that runs out of work stops, and run_one_for would then return at once, hence the
  // restart.
  for (int round = 0; round < 25; ++round) {
    if (io_.stopped()) io_.restart();
    io_.run_one_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(memory_file(), "");
  EXPECT_EQ(exchanges(), 1);
  // The quit is final: the next turn's re-arming admits nothing.
  worker_->rearm();
  EXPECT_FALSE(worker_->is_open());
}

}  // namespace
}  // namespace vz::chat
