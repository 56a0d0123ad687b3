#pragma once

// What the tests of routine chats share, from the turn start up to the
// scheduler: a fresh folder per case with a real main database file and
// the agent-mind store, fake Codex programs (tests/fixtures/fake_engines/
// replay_engine.py and plain scripts) started through the real provider
// process backend, and the real chat service over them, whose finished
// turns settle their run receipts, on a loop the test pumps. The chat
// service's clock is the test's choice. Tests only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "agents/mind/agent_mind.hpp"
#include "agents/process/provider_spawn.hpp"
#include "chat/service/chat_service.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "persistence/persistence_test_support.hpp"
#include "routines/turns/routine_receipts.hpp"
#include "routines/turns/routine_turn_test_support.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::routines::routine_turn_testing {

using chat::ChatService;

class RoutineChatFixture : public ::testing::Test {
 protected:
  explicit RoutineChatFixture(std::shared_ptr<core::Clock> clock = std::make_shared<core::SystemClock>())
      : clock_(std::move(clock)) {}

  // A fresh folder each time: a table test sets the fixture up per case.
  void SetUp() override {
    namespace fs = std::filesystem;
    root_ = dir_ / ("case-" + std::to_string(++cases_));
    for (const fs::path& folder : {root_ / "data", root_ / "data" / "agents", root_ / "home"}) {
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms::owner_all);
    }
    open_database();
    open_minds();
  }
  void TearDown() override {
    if (chat_) vz::testing::run_to_completion(io_, chat_->stop_tasks());
    chat_.reset();
  }
  // The main database of `root_` (again: its start-up repairs run).
  void open_database() {
    persistence_.reset();
    auto opened = persistence::PersistenceService::open(root_ / "velmora-zenth.sqlite3", runtime_.blocking());
    ASSERT_TRUE(opened.has_value()) << opened.error().detail();
    persistence_.emplace(std::move(*opened));
  }
  void open_minds() {
    auto minds = agents::AgentMindService::open(root_ / "data" / "agents", runtime_.blocking());
    ASSERT_TRUE(minds.has_value()) << static_cast<int>(minds.error().kind);
    minds_ = *minds;
  }

  // The real backend running `script` as the Codex program, or refusing to
  // find it.
  std::shared_ptr<agents::ProviderProcessBackend> codex_backend(
      const std::string& script, std::optional<agents::ProviderProcessError> refusal = std::nullopt) {
    namespace fs = std::filesystem;
    const fs::path program = dir_.write("case-" + std::to_string(cases_) + "/bin/codex", script);
    fs::permissions(program, fs::perms::owner_all);
    const agents::ProviderExecutable executable{.engine = domain::AgentEngine::Codex,
                                                .canonical_path = fs::canonical(program),
                                                .launch_path = std::nullopt,
                                                .search_path = std::nullopt};
    return std::make_shared<agents::NativeProviderProcessBackend>(
        [executable, refusal](domain::AgentEngine)
            -> boost::asio::awaitable<std::expected<agents::ProviderExecutable, agents::ProviderProcessError>> {
          if (refusal) co_return std::unexpected(*refusal);
          co_return executable;
        },
        agents::ProviderProcessContext{reaper_.handle()}, runtime_.blocking());
  }
  // The chat service over `backend`, on `clock` (the fixture's when none);
  // without minds it cannot brief an Agent and every routine start fails
  // before its claim.
  void make_chat(std::shared_ptr<agents::ProviderProcessBackend> backend,
                 std::shared_ptr<const core::Clock> clock = nullptr, bool minds = true) {
    chat_ = std::make_shared<ChatService>(
        ChatService::Options{.persistence = *persistence_,
                             .clock = clock ? std::move(clock) : clock_,
                             .provider_backend = std::move(backend),
                             .follow_ups = std::make_shared<routines::RoutineReceipts>(*persistence_),
                             .grant_fence = grant_fence_});
    if (minds) chat_->with_agent_minds(minds_);
  }

  // Replays a finished Codex turn at once, keeping its input in input.txt.
  std::string answering_engine() { return engine("replay '" + fixture("codex_stream/turn.jsonl") + "' 0"); }
  // Takes its prompt and waits to be ended.
  std::string silent_engine() { return engine("silent"); }
  std::string engine(const std::string& scenario) { return replay_engine_script(root_ / "input.txt", scenario); }
  static std::string fixture(const char* name) { return vz::testing::fixture_path(name).string(); }
  // Closes its input before anyone writes, then waits to be ended.
  static std::string closing_engine() { return "#!/bin/sh\nexec 0<&-\nexec sleep 600\n"; }
  // Never reads its input, so a prompt larger than a pipe holds keeps its
  // launch waiting.
  static std::string hanging_engine() { return "#!/bin/sh\nexec sleep 600\n"; }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return vz::testing::run_to_completion(io_, std::move(operation));
  }
  template <typename Done>
  bool pump_until(Done done) {
    return vz::testing::pump_until(io_, done);
  }
  // "state|chat" of every receipt, in insertion order; "none" without any.
  std::string receipts() {
    auto guard = persistence_->database().lock();
    return persistence::testing::text_scalar(
        **guard,
        "SELECT COALESCE((SELECT group_concat(state || '|' || COALESCE(thread_id, 'null'), ',') FROM "
        "routine_run_receipts), 'none')");
  }
  std::int64_t chats() {
    auto guard = persistence_->database().lock();
    return persistence::testing::scalar(**guard, "SELECT count(*) FROM chat_threads");
  }

  vz::testing::TempDir dir_;
  std::filesystem::path root_;
  int cases_ = 0;
  std::shared_ptr<core::Clock> clock_;
  core::SystemClock reaper_clock_;
  // Declared before the reaper and the runtime, so that the reaper's
  // thread and the runtime's blocking threads are joined before the loop
  // their answers go to is destroyed.
  boost::asio::io_context io_;
  pty::ChildReaper reaper_{reaper_clock_};
  core::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 2}};
  std::optional<persistence::PersistenceService> persistence_;
  std::shared_ptr<agents::AgentMindService> minds_;
  std::shared_ptr<ChatService> chat_;
  // The test's grant fence, which its chat and routine services share.
  std::shared_ptr<terminals::WorktreeGrantFence> grant_fence_ = std::make_shared<terminals::WorktreeGrantFence>();
};

}  // namespace vz::routines::routine_turn_testing
