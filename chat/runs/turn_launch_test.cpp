/*
 * Runs whole chat turns against a real service, database and child process, with a scripted
 * program in place of the engine. Each test builds a thread, starts a ResolvedTurn through
 * launch_resolved_turn, pumps the io_context until the run is finished, and then checks the thread
 * read back from the database. The service runs on a manual clock, so stall limits are crossed by
 * advancing it, while the pumping itself waits in real time. The start returns before the driver
 * is done, so a test has to pump before it checks the result of a running program.
 */
#include "chat/runs/turn_launch.hpp"

#include <filesystem>
#include <functional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agents/process/provider_spawn.hpp"
#include "chat/chat_revision.hpp"
#include "chat/runs/provider_turn_launch.hpp"
#include "domain/provider_failure.hpp"
#include "libs/core/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/runtime.hpp"
#include "libs/pty_host/child_reaper.hpp"
#include "persistence/chat_store_test_support.hpp"
#include "persistence/chat_thread_store.hpp"
#include "persistence/persistence_service.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::chat {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using domain::AgentEngine;
using domain::ProviderDiagnostic;
using StartOutcome = std::expected<ChatTurnStart, domain::ChatApplicationError>;

// A real chat service over a real database, with engine programs played by
// tests/fixtures/fake_engines/replay_engine.py through the real provider
// process backend. The service's clock is a manual one.
class TurnDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_);
    ASSERT_TRUE(opened.has_value());
    persistence_.emplace(std::move(*opened));
    service_ = std::make_shared<ChatService>(ChatService::Options{.persistence = *persistence_, .clock = clock_});
    // The turns use this directory as their working directory, so it has to exist before a launch
    // is built.
    fs::create_directories(dir_ / "work");
  }

  // The backend over a program that acts out `scenario`.
  std::shared_ptr<agents::ProviderProcessBackend> engine(const std::string& scenario,
                                                          std::optional<agents::ProviderProcessError> refusal = {}) {
    // The shell replaces itself with the Python player. The scenario is pasted in unquoted so that
    // it splits into several arguments, which is why callers quote the paths inside it. The
    // launch's own arguments follow after `--`. Each call rewrites the same script file, so a
    // backend made earlier would run the newest scenario.
    const std::string script = "#!/bin/sh\nexec /usr/bin/python3 '" +
                               testing::fixture_path("fake_engines/replay_engine.py").string() + "' '" +
                               (dir_ / "input.txt").string() + "' " + scenario + " -- \"$@\"\n";
    const fs::path program = dir_.write("bin/engine", script);
    fs::permissions(program, fs::perms::owner_all);
    agents::ProviderExecutable executable{.engine = AgentEngine::Codex,
                                          .canonical_path = fs::canonical(program),
                                          .launch_path = std::nullopt,
                                          .search_path = std::nullopt};
    return std::make_shared<agents::NativeProviderProcessBackend>(
        [executable, refusal](AgentEngine kind)
            -> asio::awaitable<std::expected<agents::ProviderExecutable, agents::ProviderProcessError>> {
          // With a refusal the lookup fails and no program is started, which stands for an engine
          // that is not available.
          if (refusal) co_return std::unexpected(*refusal);
          auto found = executable;
          // The same script plays whichever engine the turn asks for, so only the kind is changed.
          found.engine = kind;
          co_return found;
        },
        agents::ProviderProcessContext{reaper_.handle()}, runtime_.blocking());
  }

  std::string fixture(std::string_view name) { return testing::fixture_path(name).string(); }

  ResolvedTurn turn(const domain::ChatThread& thread, std::shared_ptr<agents::ProviderProcessBackend> backend,
                    bool draft = false) {
    auto built = build_provider_launch_with_briefing(
        thread, "Fix it", *agents::ProviderWorkingDirectory::try_from_backend_path(dir_ / "work"), "BRIEF", {});
    EXPECT_TRUE(built);
    // The caller holds no thread lock and no attachments here, and each turn gets a fresh run id,
    // from which the id of the user's message is derived.
    return ResolvedTurn{.thread = thread,
                        .from_general_draft = draft,
                        .prompt_text = "Fix it",
                        .claim = std::nullopt,
                        .launch = std::move(built->launch),
                        .provider_input = std::move(built->stdin_text),
                        .backend = std::move(backend),
                        .run_id = core::Uuid::v4(),
                        .thread_lock = {}};
  }

  // Returns once the start has answered. The driver task may still be waiting on `io_`, and it
  // moves on only while a later call runs the loop.
  StartOutcome start(ResolvedTurn resolved) {
    return testing::run_to_completion(io_, launch_resolved_turn(service_, std::move(resolved)));
  }

  // Runs the loop until `done` holds, waiting on real events (the engine's
  // output, the reaper) a bounded number of times.
  template <typename Done>
  bool pump_until(Done done) {
    // At 20 ms a round, 3000 rounds wait about 60 seconds at most, so a hung engine fails the test
    // instead of blocking it.
    for (int round = 0; round < 3000 && !done(); ++round) {
      // An io_context that ran out of work stays stopped and would return at once, so it is
      // restarted before the next round.
      if (io_.stopped()) io_.restart();
      io_.run_one_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  std::shared_ptr<ActiveChatRun> run_of(const core::Uuid& thread_id, const core::Uuid& run_id) {
    auto found = testing::run_to_completion(io_, service_->run_for_pair(thread_id, run_id));
    return found ? *found : nullptr;
  }
  bool finished(ActiveChatRun& active) {
    bool done = false;
    // The lambda's closure has to outlive the coroutine, which reads its captures through it. It
    // does, because the temporary lasts until the end of this full expression and the coroutine
    // completes within it.
    testing::run_to_completion(io_, [&]() -> asio::awaitable<void> {
      auto state = co_await active.state.lock();
      done = state->finished;
    }());
    return done;
  }
  std::optional<domain::ChatThread> stored(const core::Uuid& id) {
    auto loaded = testing::run_to_completion(io_, persistence::load_chat_thread(*persistence_, id));
    // A failed load and a missing thread both come back as nullopt.
    return loaded ? *loaded : std::nullopt;
  }
  static bool shows(const domain::ChatThread& thread, std::string_view text) {
    for (const auto& item : thread.items) {
      if (item.text.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order, so the service goes first, then the database, and the
  // loop, pool and directory they work with go after them.
  testing::TempDir dir_;
  core::BlockingPool pool_{2};
  asio::io_context io_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(1'700'000'000'000);
  // Reaping child processes runs on the system clock, so it does not depend on a test advancing
  // the manual one.
  core::SystemClock reaper_clock_;
  pty::ChildReaper reaper_{reaper_clock_};
  core::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 2}};
  std::optional<persistence::PersistenceService> persistence_;
  std::shared_ptr<ChatService> service_;
};

TEST_F(TurnDriver, CodexTurnStreamsToItsEndAndIsStored) {
  const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
  auto started = start(turn(draft, engine("replay '" + fixture("codex_stream/turn.jsonl") + "' 0"), true));
  ASSERT_TRUE(started) << static_cast<int>(started.error().kind());
  // The run can still be looked up by its thread and run ids after the start has returned.
  auto active = run_of(draft.id, started->run_id);
  ASSERT_NE(active, nullptr);
  ASSERT_TRUE(pump_until([&] { return finished(*active); }));

  auto thread = stored(draft.id);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->status, domain::ChatThreadStatus::Idle);
  EXPECT_TRUE(shows(*thread, "Fixed the lint errors and filed ENG-42."));
  ASSERT_FALSE(thread->items.empty());
  // The prompt comes first in the stored thread, under an id derived from the run id that the
  // start returned.
  EXPECT_EQ(thread->items.front().id, user_item_id(started->run_id));
  EXPECT_EQ(thread->items.front().text, "Fix it");
  EXPECT_EQ(thread->resume_cursor, "0199a213-81c0-7800-8aa1-bbab2a035a53");
  // The program got the briefing, the separator and the prompt, exactly.
  EXPECT_EQ(testing::read_file(dir_ / "input.txt"), "BRIEF\n\n---\n\nFix it");
}

TEST_F(TurnDriver, ANonZeroExitAndAChildLeftBehindStillEndTheTurn) {
  struct Row {
    std::string scenario;
    bool failed;
  };
  // The first row plays a failed turn and has to leave the chat in Error. The second leaves a
  // child behind after a good turn, and the run must still finish, as Idle.
  const Row rows[] = {
      {"replay '" + fixture("codex_stream/failed.jsonl") + "' 1", true},
      {"orphan '" + fixture("codex_stream/turn.jsonl") + "'", false},
  };
  for (const Row& row : rows) {
    const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
    auto started = start(turn(draft, engine(row.scenario), true));
    ASSERT_TRUE(started) << row.scenario;
    auto active = run_of(draft.id, started->run_id);
    ASSERT_TRUE(pump_until([&] { return finished(*active); })) << row.scenario;
    auto thread = stored(draft.id);
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->status,
              row.failed ? domain::ChatThreadStatus::Error : domain::ChatThreadStatus::Idle)
        << row.scenario;
  }
}

TEST_F(TurnDriver, FailedStartsSettleTheChatWithTheirSentence) {
  const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::ClaudeCode, std::nullopt, 1'000);
  auto started = start(turn(draft, engine("silent", agents::ProviderProcessError::ExecutableUnavailable), true));
  // The start succeeds although the program could not be found, because the failure came after the
  // run was registered. It shows up in the thread instead.
  ASSERT_TRUE(started);
  auto thread = stored(draft.id);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->status, domain::ChatThreadStatus::Error);
  EXPECT_TRUE(shows(*thread, domain::provider_diagnostic_sentence(ProviderDiagnostic::ClaudeNotInstalled)));
  auto active = run_of(draft.id, started->run_id);
  ASSERT_NE(active, nullptr);
  // No pumping is needed, since a failed start is settled before launch_resolved_turn returns.
  EXPECT_TRUE(finished(*active));

  // A stored thread that changed since it was loaded: nothing begins.
  domain::ChatThread saved = persistence::chat_testing::general_thread(core::Uuid::v4());
  // The nullopt stores the thread as a new one, which gives the later compare-and-swap something
  // to conflict with.
  ASSERT_TRUE(testing::run_to_completion(
      io_, persistence::replace_chat_thread_if_unchanged(*persistence_, saved.id, std::nullopt, saved)));
  domain::ChatThread stale = saved;
  // The copy now differs from the stored thread. The turn is not marked as a draft, so begin_run
  // expects exactly this copy in the store and is refused.
  stale.title = "Renamed meanwhile";
  auto refused = start(turn(stale, engine("silent")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), domain::ChatApplicationErrorKind::Conflict);
  // begin_run returned at the conflict, before it registered a run.
  EXPECT_EQ(testing::run_to_completion(io_, service_->active_run_for_thread(saved.id)), nullptr);
}

TEST_F(TurnDriver, StallsRunOnTheClock) {
  using Ready = std::function<bool(const ActiveChatRunState&)>;
  struct Row {
    const char* name;
    std::string scenario;
    Ready ready;                         // the driver has taken what the engine printed
    bool timed;                          // the driver waits on the clock
    std::chrono::seconds quiet_allowed;  // advanced first: still running
  };
  // The two timed rows stop one second short of their limit: 179 of 180 seconds before any output,
  // and 1799 of 1800 after some. The last row has a command open and must survive 7200 seconds of
  // silence.
  const Row rows[] = {
      {"never answered", "silent", [](const ActiveChatRunState&) { return true; }, true, std::chrono::seconds(179)},
      {"silent after output", "then-silent '" + fixture("fake_engines/codex_started.jsonl") + "'",
       [](const ActiveChatRunState& state) { return state.thread.resume_cursor.has_value(); }, true,
       std::chrono::seconds(1'799)},
      {"tool call open", "then-silent '" + fixture("fake_engines/codex_tool_open.jsonl") + "'",
       [](const ActiveChatRunState& state) {
         for (const auto& item : state.thread.items) {
           if (item.kind == domain::ChatItemKind::Command) return true;
         }
         return false;
       },
       false, std::chrono::seconds(7'200)},
  };
  for (const Row& row : rows) {
    const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
    auto started = start(turn(draft, engine(row.scenario), true));
    ASSERT_TRUE(started) << row.name;
    auto active = run_of(draft.id, started->run_id);
    ASSERT_TRUE(pump_until([&] {
      bool seen = false;
      testing::run_to_completion(io_, [&]() -> asio::awaitable<void> {
        auto state = co_await active->state.lock();
        seen = row.ready(*state);
      }());
      // A timed row also needs the driver to be waiting on the manual clock already. Otherwise the
      // advance could come first, and the check below would say nothing about the limit.
      return seen && (!row.timed || clock_->pending_waits() >= 1);
    })) << row.name;
    clock_->advance(row.quiet_allowed);
    // `poll` runs the handlers that are ready without blocking, so a driver woken too early would
    // get its turn before the check.
    io_.restart();
    io_.poll();
    EXPECT_FALSE(finished(*active)) << row.name;
    if (!row.timed) {
      // This run has no limit to cross, so it is ended by hand before the next row.
      testing::run_to_completion(io_, service_->fail_run_with_diagnostic(active, kUnclassifiedFailure));
      continue;
    }
    // This last second brings the silence to exactly 180 or 1800 seconds, at which point the
    // driver has to end the run as stalled.
    clock_->advance(std::chrono::seconds(1));
    ASSERT_TRUE(pump_until([&] { return finished(*active); })) << row.name;
    auto thread = stored(draft.id);
    ASSERT_TRUE(thread);
    EXPECT_TRUE(shows(*thread, domain::provider_diagnostic_sentence(ProviderDiagnostic::CodexStalled))) << row.name;
  }
}

}  // namespace
}  // namespace vz::chat
