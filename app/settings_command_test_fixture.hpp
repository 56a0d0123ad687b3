#pragma once

// A test fixture for the settings commands: a real main database file
// (persistence::testing::SettingsStoreTest) under the services the setup
// step builds, published on an application state, behind the program's own
// command dispatcher and catalog. Calls go in as the page sends them (the
// command's name and its arguments text) and come back as the page reads
// them. Header-only; tests only.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/test_services.hpp"
#include "domain/failure_reporter_test_support.hpp"
#include "persistence/settings_store_test_fixture.hpp"

namespace vz::app::testing {

class SettingsCommandTest : public persistence::testing::SettingsStoreTest {
 protected:
  void SetUp() override {
    SettingsStoreTest::SetUp();
    // The services share the fixture's database handle, on the state's pool.
    services_ = publish_test_services(state_, persistence::PersistenceService(database(), state_.blocking_pool()),
                                      dir_.path(), [this](AppModules& modules) { adjust(modules); });
    ASSERT_TRUE(services_);
  }

  // Changes the services before they are published (a fake in place of a
  // device the machine may not have).
  virtual void adjust(AppModules&) {}

  // {"ok": reply} or {"error": failure}, as the page reads the answer.
  core::Json call(std::string_view command, std::string arguments, std::string caller = "main") {
    auto answer = std::make_shared<std::promise<shell::CommandReply>>();
    auto future = answer->get_future();
    const bool handled =
        dispatcher_.handle(shell::CommandCall{std::string(command), std::move(arguments), std::move(caller), nullptr},
                           [answer](shell::CommandReply reply) { answer->set_value(std::move(reply)); });
    if (!handled) {
      ADD_FAILURE() << command << " is not in the catalog";
      return core::Json("not handled");
    }
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << command << " never answered";
      return core::Json("no answer");
    }
    shell::CommandReply reply = future.get();
    return reply ? core::Json{{"ok", *reply}} : core::Json{{"error", reply.error()}};
  }

  static core::Json saved() { return core::Json{{"ok", nullptr}}; }
  static core::Json error(std::string_view code, std::string_view message) {
    return core::Json{{"error", {{"code", code}, {"message", message}}}};
  }

  std::shared_ptr<domain::testing::RecordingFailureReporter> reporter_ =
      std::make_shared<domain::testing::RecordingFailureReporter>();
  AppState state_{[this] {
    AppStateOptions options;
    options.failure_reporter = reporter_;
    return options;
  }()};
  commands::Dispatcher dispatcher_{state_};
  std::shared_ptr<AppModules> services_;
};

}  // namespace vz::app::testing
