#pragma once

// A test fixture for the settings commands: a real main database file
// (persistence::testing::SettingsStoreTest) behind the program's own
// command dispatcher and catalog, with the persistence service registered
// as a state the shell manages. Calls go in as the page sends them (the
// command's name and its arguments text) and come back as the page reads
// them. Header-only; tests only.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/commands/command_dispatcher.hpp"
#include "domain/failure_reporter_test_support.hpp"
#include "persistence/settings_store_test_fixture.hpp"

namespace vz::app::testing {

class SettingsCommandTest : public persistence::testing::SettingsStoreTest {
 protected:
  void SetUp() override {
    SettingsStoreTest::SetUp();
    managed_.manage(std::make_shared<persistence::PersistenceService>(service()));
  }

  // {"ok": reply} or {"error": failure}, as the page reads the answer.
  core::Json call(std::string_view command, std::string arguments, std::string caller = "main") {
    auto answer = std::make_shared<std::promise<shell::CommandReply>>();
    auto future = answer->get_future();
    const bool handled =
        dispatcher_.handle(shell::CommandCall{std::string(command), std::move(arguments), caller, &managed_, nullptr},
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
  commands::SharedRuntime runtime_;
  shell::ManagedState managed_;
  commands::Dispatcher dispatcher_{runtime_, {.reporter = reporter_}};
};

}  // namespace vz::app::testing
