// A routine's turn through the services the setup step builds: the chat
// module's own follow-ups settle the routine's run receipt when the turn
// ends. The engine is a real process played by
// tests/fixtures/fake_engines/replay_engine.py.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "app/app_modules.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/routine_chat_services.hpp"
#include "chat/commands/chat_module.hpp"
#include "chat/runs/run_control.hpp"
#include "chat/service/chat_service.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "routines/turns/routine_turn_start.hpp"
#include "routines/turns/routine_turn_test_support.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::routine_turn_tests {
namespace {

namespace fs = std::filesystem;
using namespace routines::routine_turn_testing;

class RoutineTurnFollowUps : public ::testing::Test {
 protected:
  // The module's chat service again, with `scenario` played as its Codex
  // engine and the module's follow-ups (app/test_support/routine_chat_services.hpp).
  void start_services(const std::string& scenario) {
    const std::string script = replay_engine_script(dir_ / "input.txt", scenario);
    const fs::path program = dir_.write("bin/codex", script);
    fs::permissions(program, fs::perms::owner_all);
    auto database = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ = testing::publish_routine_chat_services(state_, std::move(*database), dir_.path(), program);
    ASSERT_TRUE(services_);
    add_routine_agent(services_->persistence.database());
  }
  void TearDown() override {
    if (services_) vz::testing::run_to_completion(io_, services_->chat->chat->stop_tasks());
    state_.stop_runtime();
  }

  std::string receipt() { return routine_receipt(services_->persistence.database()); }

  // Starts the routine's turn with `scenario` as its engine, stops it as
  // the user does when `stop`, and waits until the receipt reads `state` for
  // the routine's chat.
  void expect_settled(const std::string& scenario, const std::string& state, bool stop = false) {
    start_services(scenario);
    auto started = vz::testing::run_to_completion(
        io_, routines::start_routine_turn(services_->chat->chat, routine_turn_request(), {.app_data = dir_ / "data"}));
    ASSERT_TRUE(started.has_value()) << std::string(started.error().sentence());
    ASSERT_TRUE(started->run_id.has_value());
    if (stop) {
      ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return receipt() == "started|" + kThread.to_string(); }))
          << receipt();
      auto stopped = vz::testing::run_to_completion(
          io_, chat::cancel_turn_for_owner(services_->chat->chat, kAgent, kThread, *started->run_id));
      ASSERT_TRUE(stopped.has_value());
    }
    const std::string settled = state + "|" + kThread.to_string();
    ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return receipt() == settled; })) << receipt();
  }

  vz::testing::TempDir dir_;
  // Before the state: the child reaper's answers go to this loop.
  boost::asio::io_context io_;
  AppState state_;
  std::shared_ptr<AppModules> services_;
};

// The turn's end decides the receipt: completed when its chat ended idle,
// as it does when the turn succeeded or the user stopped it; failed when
// the chat ended in error.
TEST_F(RoutineTurnFollowUps, ASucceededTurnCompletesItsReceipt) {
  expect_settled("replay '" + vz::testing::fixture_path("codex_stream/turn.jsonl").string() + "' 0", "completed");
}

TEST_F(RoutineTurnFollowUps, AFailedTurnFailsItsReceipt) {
  expect_settled("replay '" + vz::testing::fixture_path("codex_stream/failed.jsonl").string() + "' 1", "failed");
}

TEST_F(RoutineTurnFollowUps, ATurnTheUserStoppedCompletesItsReceipt) {
  expect_settled("silent", "completed", true);
  auto chat = persistence::load_chat_thread(services_->persistence.database(), kThread);
  ASSERT_TRUE(chat.has_value() && chat->has_value());
  EXPECT_EQ((*chat)->status, domain::ChatThreadStatus::Idle);
}

}  // namespace
}  // namespace vz::app::routine_turn_tests
