#pragma once

// The set-up the chat command page tests share: a real shell whose main
// window is the test front end, the program's dispatcher behind its bridge,
// and test services over a real database in a temporary folder.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/catalog_page.hpp"
#include "app/test_support/shell_harness.hpp"
#include "app/test_support/test_services.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::testing {

[[maybe_unused]] inline ::testing::Environment* const kChatPageHome =
    ::testing::AddGlobalTestEnvironment(new WebViewHome);

// `call(name, request)` answers {ok} or {error} instead of throwing.
inline constexpr std::string_view kChatPageCalls = R"JS(
  const shell = window.__VZ_SHELL__;
  const call = (name, request) => shell.invoke(name, { request }).then((ok) => ({ ok }), (error) => ({ error }));
)JS";

class ChatPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = catalog_page_shell(dispatcher_, loaded_);
    auto database = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ = publish_test_services(state_, std::move(*database), dir_.path(),
                                      [this](AppModules& services) { adjust_services(services); });
    ASSERT_TRUE(services_);
  }
  // Changes the services before they become the commands' states.
  virtual void adjust_services(AppModules&) {}
  void TearDown() override {
    shell_.reset();
    state_.stop_runtime();
  }

  // Runs `script` in the main window after the call helpers.
  core::Json run_page(std::string_view script) {
    return run_in_main_window(*shell_, *loaded_, std::string(kChatPageCalls) + std::string(script));
  }

  void store_chat(const domain::ChatThread& thread) {
    ASSERT_TRUE(persistence::replace_chat_thread_checked(services_->persistence.database(), thread.id, std::nullopt,
                                                         thread, persistence::ArchivedThreads::Ignore)
                    .value_or(false));
  }

  vz::testing::TempDir dir_;
  AppState state_;
  std::shared_ptr<commands::Dispatcher> dispatcher_ = std::make_shared<commands::Dispatcher>(state_);
  std::shared_ptr<std::set<std::string>> loaded_ = std::make_shared<std::set<std::string>>();
  std::unique_ptr<shell::Shell> shell_;
  std::shared_ptr<AppModules> services_;
};

}  // namespace vz::app::testing
