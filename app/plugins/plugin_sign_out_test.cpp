// Signing out through the program's own teardown ends the plugin service's
// connection attempts and live gateway sessions, and forgets its statuses;
// the connection records stay.

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "account/account_module.hpp"
#include "account/session/authenticated_resources.hpp"
#include "app/app_modules.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/test_services.hpp"
#include "libs/core/async/runtime.hpp"
#include "plugins/gateway/control.hpp"
#include "plugins/service/plugins_module.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app {
namespace {

namespace fs = std::filesystem;

// Seeds one connection attempt, one registered gateway session and one status, runs the signed-out
// teardown, then checks that each of the three is gone or cancelled.
TEST(PluginSignOut, TheTeardownStopsThePluginService) {
  vz::testing::TempDir dir;
  AppState state;
  // Must come before the open below: fs::canonical throws when the folder does not exist.
  fs::create_directories(dir.path() / "data");
  auto database = persistence::PersistenceService::open(fs::canonical(dir.path() / "data") / "velmora-zenth.sqlite3",
                                                        state.blocking_pool());
  ASSERT_TRUE(database);
  auto services = testing::publish_test_services(state, std::move(*database), dir.path());
  ASSERT_TRUE(services && services->plugins);
  const std::shared_ptr<plugins::PluginService> service = services->plugins->service;
  EXPECT_TRUE(services->plugins->connection_ports()) << "attempts can reach the vendors";

  auto aborted = std::make_shared<std::atomic<bool>>(false);
  auto running = std::make_shared<plugins::gateway::Control>();
  service->register_session(running);
  // The service comes in as a parameter, so the coroutine frame holds its own reference. `aborted`
  // is reached through the lambda object, which therefore has to outlive the run; the named local
  // does.
  auto seed = [&](std::shared_ptr<plugins::PluginService> held) -> boost::asio::awaitable<int> {
    {
      // The inner block releases the attempts lock before the statuses lock is requested, so the
      // two are not held together.
      auto attempts = co_await held->attempts_lock().lock();
      held->attempts().emplace(plugins::ConnectionKey{"local", plugins::PluginId::GitHub},
                               plugins::Attempt{.id = core::Uuid::v4(), .abort = [aborted] { *aborted = true; }});
    }
    auto statuses = co_await held->statuses_lock().lock();
    held->statuses()[{"local", plugins::PluginId::Linear}] = {.message = "Connection failed. ", .needs_sign_in = true};
    co_return 0;
  };
  // get() waits until the seeding is done; without it the teardown could run before there is
  // anything to end.
  vz::testing::start_future(state.runtime().executor(), seed(service)).get();

  const auto ended = vz::testing::start_future(
                         state.runtime().executor(),
                         services->account->authenticated_resources->teardown(account::TeardownScope::SignedOut))
                         .get();
  EXPECT_EQ(ended, account::TeardownResult::Complete);
  // The flag proves that the attempt's abort callback ran; an emptied map alone would not show
  // that.
  EXPECT_TRUE(*aborted);
  EXPECT_TRUE(running->is_cancelled());
  EXPECT_TRUE(service->attempts().empty());
  EXPECT_TRUE(service->statuses().empty());
}

}  // namespace
}  // namespace vz::app
