#include "app/window/bootstrap_command.hpp"

#include <future>

#include <gtest/gtest.h>

#include "account/account_module.hpp"
#include "account/session/authenticated_resources.hpp"
#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/command_calls.hpp"
#include "app/test_support/fake_app_handle.hpp"
#include "app/test_support/test_services.hpp"
#include "browser/browser_module.hpp"
#include "browser/browser_service.hpp"
#include "import/import_module.hpp"
#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "libs/core/clock.hpp"
#include "libs/pty_host/pty_test_support.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRequest = R"({"request":{"supportedSchemaVersion":1}})";

// The program's dispatcher over services built on a real database file, and
// calls made as the main window's page makes them.
class Bootstrap : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "data");
    database_path_ = std::filesystem::canonical(dir_ / "data") / "velmora-zenth.sqlite3";
  }

  void start_services() {
    auto database = persistence::PersistenceService::open(database_path_, state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ = testing::publish_test_services(state_, std::move(*database), dir_.path());
    ASSERT_TRUE(services_);
  }

  std::future<shell::CommandReply> send(std::string arguments, std::string label = "main") {
    return testing::send_command(dispatcher_, "bootstrap", std::move(arguments), std::move(label));
  }
  shell::CommandReply call(std::string arguments = kRequest, std::string label = "main") {
    return testing::call_command(dispatcher_, "bootstrap", std::move(arguments), std::move(label));
  }
  static core::Json error(std::string_view code, std::string_view message) {
    return core::Json{{"code", code}, {"message", message}};
  }

  vz::testing::TempDir dir_;
  std::filesystem::path database_path_;
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> durations_;
  // Moves only when a test moves it: a wait on it would hold the call.
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  AppState state_{[this] {
    AppStateOptions options;
    options.clock = clock_;
    options.record_duration = [this](std::string_view id, std::chrono::nanoseconds elapsed) {
      durations_.emplace_back(std::string(id), elapsed);
    };
    return options;
  }()};
  commands::Dispatcher dispatcher_{state_};
  std::shared_ptr<AppModules> services_;
};

TEST_F(Bootstrap, AnswersTheFirstScreenWithTheDocumentToken) {
  EXPECT_EQ(call(), std::unexpected(error("state_not_registered", "Velmora is still starting. Try again in a moment.")))
      << "before the setup step built the services";
  start_services();
  auto durations = state_.registered<ShellDurations>();
  ASSERT_TRUE(durations);
  ASSERT_FALSE(call(R"({"request":{"supportedSchemaVersion":2}})").has_value());
  EXPECT_FALSE(durations->first_screen_answered.get()) << "a refused call is no answer";
  testing::LogCapture log;
  auto reply = call();
  ASSERT_TRUE(reply.has_value()) << reply.error().dump();
  EXPECT_TRUE(durations->first_screen_answered.get());
  std::vector<std::string> members;
  for (const auto& [name, value] : reply->items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"schemaVersion", "preferences", "agents", "workspaces",
                                               "recoveryNotices", "persistenceReadOnly", "browserDocumentToken"}));
  EXPECT_EQ((*reply)["schemaVersion"], 1);
  EXPECT_EQ((*reply)["preferences"]["schemaVersion"], 1);
  EXPECT_EQ((*reply)["agents"], core::Json::array());
  EXPECT_EQ((*reply)["recoveryNotices"], core::Json::array());
  EXPECT_EQ((*reply)["persistenceReadOnly"], false);
  EXPECT_EQ((*reply)["browserDocumentToken"], services_->browser->browser->current_document_token()->to_string());
  EXPECT_TRUE(log.contains("event=performance.shell_bootstrap authorization_ms="));
  ASSERT_EQ(durations_.size(), 1u);
  EXPECT_EQ(durations_[0].first, "shell.bootstrap");
  EXPECT_EQ(services_->account->authenticated_resources->gate().shared_holders(), 0u) << "the gate is released";
}

TEST_F(Bootstrap, RequestsAreCheckedBeforeAnythingIsRead) {
  start_services();
  const core::Json unsupported = error("unsupported_schema", "This state was written by a newer Velmora build.");
  const core::Json unreadable = error("invalid_request", "The request could not be read.");
  const core::Json refused = error("invalid_request", "This request is not allowed from this surface.");
  const std::vector<std::tuple<std::string, std::string, std::string, std::optional<core::Json>>> cases = {
      {"version 0", R"({"request":{"supportedSchemaVersion":0}})", "main", unsupported},
      {"version 2", R"({"request":{"supportedSchemaVersion":2}})", "main", unsupported},
      {"an extra member", R"({"request":{"supportedSchemaVersion":1,"x":1}})", "main", unreadable},
      {"a repeated member", R"({"request":{"supportedSchemaVersion":1,"supportedSchemaVersion":1}})", "main",
       unreadable},
      {"out of range", R"({"request":{"supportedSchemaVersion":65536}})", "main", unreadable},
      {"the positional form", R"({"request":[1]})", "main", std::nullopt},
      {"another web view", kRequest, "browser-pane", refused},
  };
  for (const auto& [name, arguments, label, failure] : cases) {
    auto reply = call(arguments, label);
    if (failure) {
      EXPECT_EQ(reply, std::unexpected(*failure)) << name;
    } else {
      EXPECT_TRUE(reply.has_value()) << name;
    }
  }
}

TEST_F(Bootstrap, ADamagedStoredDocumentIsSetAsideAndToldOnce) {
  {
    auto database = persistence::PersistenceService::open(database_path_, state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    auto writer = database->database().lock();
    ASSERT_TRUE(writer.has_value());
    persistence::testing::exec(**writer,
                               "INSERT INTO documents VALUES ('shell-preferences', 2, '{\"schemaVersion\":', 1)");
  }
  start_services();
  auto first = call();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ((*first)["recoveryNotices"].size(), 1u);
  EXPECT_EQ((*first)["recoveryNotices"][0]["code"], "state_recovered");
  auto second = call();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["recoveryNotices"], core::Json::array()) << "told once";
  auto reader = services_->persistence.database().read_lock();
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(persistence::testing::scalar(**reader, "SELECT COUNT(*) FROM quarantined_documents"), 1);
}

TEST_F(Bootstrap, ASignOutIsNeverHeldUpByTheFirstScreenAndAReloadMeanwhileFailsIt) {
  start_services();
  // A sign-out holds the gate: the first screen waits for it, after it has
  // read the document token.
  auto teardown = vz::testing::run_to_completion(services_->account->authenticated_resources->gate().exclusive());
  auto pending = send(kRequest);
  account::EffectGate& gate = services_->account->authenticated_resources->gate();
  while (gate.shared_waiting() == 0) std::this_thread::yield();  // the call waits at the gate
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(services_->browser->browser->begin_renderer_navigation());  // the page reloads meanwhile
  teardown.release();
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(pending.get(),
            std::unexpected(error("browser_unavailable", "The isolated browser surface is unavailable.")));
  EXPECT_TRUE(call().has_value()) << "the new document's call succeeds";
}

TEST_F(Bootstrap, TheDisabledMigrationNeitherDelaysTheFirstScreenNorAddsANotice) {
  start_services();
  auto& migration = *services_->profile_import->migration;
  EXPECT_FALSE(migration.enabled());
  EXPECT_TRUE(migration.profile_settled().get()) << "the gate is open from the start";
  // The gate's wait would end 10 s from now. The services' own tasks add
  // and drop other waits on this clock meanwhile, some of them due then as
  // well (the notifications' listener gives its connect 10 s, and on a
  // loaded machine that connect may still be under way): theirs end once
  // those tasks go on, a wait at the gate left behind stays.
  const core::SteadyTime gate_due = clock_->now_monotonic() + kMigrationGateWait;
  auto pending = send(kRequest);
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready) << "answered while the clock stands still";
  auto reply = pending.get();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["recoveryNotices"], core::Json::array());
  EXPECT_EQ(migration.profile_settled().waiting(), 0u) << "nothing waits at the gate";
  EXPECT_TRUE(pty::testing::eventually([&] { return clock_->pending_waits_until(gate_due) == 0; }, 60s))
      << "no wait at the gate is left behind";
}

TEST_F(Bootstrap, AClosedMigrationGateHoldsTheFirstScreenForAtMostTenSeconds) {
  start_services();
  auto& settled = services_->profile_import->migration->profile_settled();
  // The call waits at the gate once it waits for the gate's next change:
  // nothing else waits for that. Its 10 s were counted from the clock as it
  // stood when the call came to the gate, before the test moves it; the
  // services' own waits on this clock may end at the same moment, so the
  // clock's waits do not show the call at the gate.
  const auto at_the_gate = [&settled] { return pty::testing::eventually([&] { return settled.waiting() > 0; }, 60s); };
  settled.set(false);
  auto opened = send(kRequest);
  ASSERT_TRUE(at_the_gate());
  EXPECT_EQ(opened.wait_for(0s), std::future_status::timeout);
  settled.set(true);
  ASSERT_EQ(opened.wait_for(60s), std::future_status::ready) << "ends as the gate opens";
  EXPECT_TRUE(opened.get().has_value());

  settled.set(false);
  auto timed_out = send(kRequest);
  ASSERT_TRUE(at_the_gate());
  clock_->advance(kMigrationGateWait - 1ms);
  EXPECT_EQ(timed_out.wait_for(100ms), std::future_status::timeout);
  clock_->advance(1ms);
  ASSERT_EQ(timed_out.wait_for(60s), std::future_status::ready) << "goes on after 10 s";
  EXPECT_TRUE(timed_out.get().has_value()) << "with whatever is stored";
}

}  // namespace
}  // namespace vz::app
