// A routine's turn through the services the setup step builds: the chat
// module's own follow-ups settle the routine's run receipt when the turn
// ends. The engine is a real process played by
// tests/fixtures/fake_engines/replay_engine.py.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "agents/mind/agent_mind.hpp"
#include "agents/process/provider_spawn.hpp"
#include "agents/runtime/agent_runtime_module.hpp"
#include "app/app_modules.hpp"
#include "app/app_state.hpp"
#include "app/test_support/test_services.hpp"
#include "chat/commands/chat_module.hpp"
#include "chat/routines/routine_turn_start.hpp"
#include "chat/service/chat_service.hpp"
#include "persistence/agent_routine_store.hpp"
#include "persistence/agent_store.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::routine_turn_tests {
namespace {

namespace fs = std::filesystem;
using domain::Routine;
using domain::RoutineBook;

const core::Uuid kAgent = *core::Uuid::parse("a2000000-0000-4000-8000-000000000001");
const core::Uuid kRoutine = *core::Uuid::parse("b2000000-0000-4000-8000-000000000001");
const core::Uuid kRequest = *core::Uuid::parse("c2000000-0000-4000-8000-000000000001");
const core::Uuid kThread = *core::Uuid::parse("d2000000-0000-4000-8000-000000000001");
constexpr std::int64_t kCreated = 1'600'000'000'000;

Routine stored_routine() {
  Routine routine;
  routine.id = kRoutine;
  routine.agent_id = kAgent;
  routine.name = "Morning digest";
  routine.prompt = "Summarise the inbox.";
  routine.cadence = domain::RoutineCadence::interval(3'600);
  routine.created_at_unix_ms = kCreated;
  routine.next_run_at_unix_ms = kCreated + 3'600'000;
  return routine;
}

RoutineBook book_with(Routine routine) { return *RoutineBook::from_routines(1, {std::move(routine)}); }

class RoutineTurnFollowUps : public ::testing::Test {
 protected:
  // The module's chat service again, with `scenario` played as its Codex
  // engine and the module's follow-ups.
  void start_services(const std::string& scenario) {
    const std::string script = "#!/bin/sh\nexec /usr/bin/python3 '" +
                               vz::testing::fixture_path("fake_engines/replay_engine.py").string() + "' '" +
                               (dir_ / "input.txt").string() + "' " + scenario + " -- \"$@\"\n";
    const fs::path program = dir_.write("bin/codex", script);
    fs::permissions(program, fs::perms::owner_all);
    auto database = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ = testing::publish_test_services(state_, std::move(*database), dir_.path(), [&](AppModules& services) {
      const agents::ProviderExecutable executable{.engine = domain::AgentEngine::Codex,
                                                  .canonical_path = fs::canonical(program),
                                                  .launch_path = std::nullopt,
                                                  .search_path = std::nullopt};
      auto backend = std::make_shared<agents::NativeProviderProcessBackend>(
          [executable](domain::AgentEngine)
              -> boost::asio::awaitable<std::expected<agents::ProviderExecutable, agents::ProviderProcessError>> {
            co_return executable;
          },
          agents::ProviderProcessContext{state_.child_reaper().handle()}, state_.blocking_pool());
      services.chat->chat =
          std::make_shared<chat::ChatService>(chat::ChatService::Options{.persistence = services.persistence,
                                                                         .clock = state_.shared_clock(),
                                                                         .provider_backend = std::move(backend),
                                                                         .follow_ups = services.chat->turn_follow_ups});
      services.chat->chat->with_agent_minds(services.agent_runtime->agent_minds);
    });
    ASSERT_TRUE(services_);
    const persistence::Database& db = services_->persistence.database();
    auto profile =
        domain::AgentProfile::create(kAgent, "Ada", domain::AgentEngine::Codex, "Keeps the inbox tidy.", kCreated);
    ASSERT_TRUE(profile.has_value());
    ASSERT_TRUE(persistence::create_agent_profile(db, *profile).has_value());
    ASSERT_TRUE(*persistence::replace_agent_routine_book_with_intent(
        db, kAgent, RoutineBook{}, book_with(stored_routine()), persistence::legacy_routine_waits::NoWaitChange{}));
  }
  void TearDown() override {
    if (services_) vz::testing::run_to_completion(io_, services_->chat->chat->stop_tasks());
    state_.stop_runtime();
  }

  chat::RoutineTurnRequest request() {
    Routine advanced = stored_routine();
    advanced.last_run_thread_id = kThread;
    advanced.last_run_at_unix_ms = advanced.next_run_at_unix_ms;
    advanced.next_run_at_unix_ms += 3'600'000;
    Routine failed = advanced;
    failed.last_run_thread_id.reset();
    failed.last_error = "The routine could not start.";
    return chat::RoutineTurnRequest{.routine_name = "Morning digest",
                                    .prompt = "Summarise the inbox.",
                                    .routine_id = kRoutine,
                                    .agent_id = kAgent,
                                    .scheduled_for_unix_ms = stored_routine().next_run_at_unix_ms,
                                    .version = 1,
                                    .observed = book_with(stored_routine()),
                                    .advanced = book_with(advanced),
                                    .failure = book_with(failed),
                                    .workspace_folder = std::nullopt,
                                    .request_id = kRequest,
                                    .thread_id = kThread,
                                    .created_at_unix_ms = kCreated + 4'000'000};
  }
  std::string receipt() {
    auto guard = services_->persistence.database().lock();
    return persistence::testing::text_scalar(
        **guard,
        "SELECT COALESCE((SELECT state || '|' || COALESCE(thread_id, 'null') FROM routine_run_receipts), "
        "'none')");
  }
  // Runs the turn's tasks until `done`, within a minute.
  bool pump_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      io_.restart();
      io_.run_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Starts the routine's turn with `scenario` as its engine and waits until
  // the receipt reads `state` for the routine's chat.
  void expect_settled(const std::string& scenario, const std::string& state) {
    start_services(scenario);
    auto started = vz::testing::run_to_completion(
        io_, chat::start_routine_turn(services_->chat->chat, request(), {.app_data = dir_ / "data"}));
    ASSERT_TRUE(started.has_value()) << std::string(started.error().sentence());
    ASSERT_TRUE(started->run_id.has_value());
    const std::string settled = state + "|" + kThread.to_string();
    ASSERT_TRUE(pump_until([&] { return receipt() == settled; })) << receipt();
  }

  vz::testing::TempDir dir_;
  // Before the state: the child reaper's answers go to this loop.
  boost::asio::io_context io_;
  AppState state_;
  std::shared_ptr<AppModules> services_;
};

// The turn's end decides the receipt: completed when the turn succeeded,
// failed when it did not.
TEST_F(RoutineTurnFollowUps, ASucceededTurnCompletesItsReceipt) {
  expect_settled("replay '" + vz::testing::fixture_path("codex_stream/turn.jsonl").string() + "' 0", "completed");
}

TEST_F(RoutineTurnFollowUps, AFailedTurnFailsItsReceipt) {
  expect_settled("replay '" + vz::testing::fixture_path("codex_stream/failed.jsonl").string() + "' 1", "failed");
}

}  // namespace
}  // namespace vz::app::routine_turn_tests
