// The notifications module over the desktop portal as the program builds
// it, with python-dbusmock standing in for the portal on a private bus: an
// agent asking for input while the window is elsewhere becomes a desktop
// notification, and a click on it raises the window, reads the record and
// hands it to the window to open.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "libs/core/async/runtime.hpp"
#include "libs/pty_host/terminal_environment.hpp"
#include "notifications/notification_service.hpp"
#include "notifications/notifications_module.hpp"
#include "persistence/persistence_service.hpp"
#include "platform/module_context.hpp"
#include "platform/notifications/system_notifications_linux.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/fake_portal.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::notifications {
namespace {

using namespace std::chrono_literals;

using vz::testing::eventually;

// Follows one request through the whole chain: filed by the centre, shown by the portal, clicked,
// and back to the centre. The runtime's own threads do the work, so the test waits with
// `eventually` instead of pumping a loop.
TEST(NotificationsOverThePortal, AClickOnTheBannerRaisesTheWindowAndOpensTheRecord) {
  vz::testing::TempDir dir;
  vz::testing::FakePortal portal;
  // `start` returns the reason it failed, or an empty string on success; a machine that can't run
  // the fake portal skips the test.
  if (auto why = portal.start(dir.path() / "bus"); !why.empty()) GTEST_SKIP() << why;
  // Atomic because the callback that counts is not called by the test's thread. Declared before
  // the runtime, so it outlives the threads that may use it.
  std::atomic<int> raises{0};
  core::Runtime runtime({.worker_threads = 2, .blocking_threads = 2});
  auto database = persistence::PersistenceService::open(dir / "velmora-zenth.sqlite3", runtime.blocking());
  ASSERT_TRUE(database.has_value());
  const pty::InheritedEnvironment inherited;
  const platform::ModuleContext context{.executor = runtime.executor(),
                                        .clock = std::make_shared<core::SystemClock>(),
                                        .blocking = runtime.blocking(),
                                        .reaper = {},
                                        .native_terminals = nullptr,
                                        .terminal_environment = inherited};
  // No `system` is given, which makes `build` create the portal adapter, here on the private bus.
  // No bell is given either, so the sound is silent.
  auto module = NotificationsModule::build(context, {.persistence = std::move(*database),
                                                     .portal_bus = portal.address(),
                                                     .raise_main_window = [&raises] { ++raises; }});
  ASSERT_TRUE(module->portal);
  // The adapter learns its permission some time after `build` returns; refreshing the centre
  // earlier could pass on an older answer.
  ASSERT_TRUE(
      eventually([&] { return module->portal->authorization() == platform::NotificationAuthorization::Authorized; }));
  auto& centre = *module->service;
  auto on = [](NotificationService& s) { return s.set_preferences({.os_notifications_enabled = true}); };
  // The banner needs this preference as well as the permission, and it is off by default.
  ASSERT_TRUE(vz::testing::run_on(runtime.executor(), on(centre)).has_value());
  ASSERT_EQ(vz::testing::run_on(runtime.executor(), centre.refresh_authorization())->authorization,
            domain::NotificationAuthorization::Authorized);

  const domain::AgentRunEvent asking{.agent_name = "Mira",
                                     .run_id = core::Uuid::v4(),
                                     .occurred_at_ms = context.clock->now_unix_ms(),
                                     .kind = domain::AgentRunEvent::NeedsInput{domain::InputRequestKind::Question},
                                     .profile_id = std::nullopt,
                                     .routine_id = std::nullopt,
                                     .target = {domain::AgentRunSource::AgentChat, core::Uuid::v4()}};
  // The window was never reported active and shows no target, so nothing holds the banner back.
  ASSERT_TRUE(vz::testing::run_on(runtime.executor(), centre.ingest(asking)).has_value());
  ASSERT_TRUE(eventually([&] { return portal.added().size() == 1; })) << "the banner reaches the desktop";
  const std::string id = portal.added()[0].id;
  const auto before = vz::testing::run_on(runtime.executor(), centre.snapshot());
  ASSERT_EQ(before->records.size(), 1u);
  // The desktop notification carries the record's id, which is how a click finds its record.
  EXPECT_EQ(id, before->records[0].id.to_string());
  EXPECT_FALSE(before->records[0].is_read);

  ASSERT_TRUE(portal.emit_action(id, "open"));
  // The withdrawal follows from the record being read, so once it is seen the checks below need no
  // waiting of their own.
  ASSERT_TRUE(eventually([&] { return portal.removed() == std::vector<std::string>{id}; }))
      << "reading the record withdraws its banner";
  EXPECT_EQ(raises.load(), 1);
  const auto after = vz::testing::run_on(runtime.executor(), centre.snapshot());
  EXPECT_TRUE(after->records[0].is_read);
  // This is the first snapshot since the click, and only that one carries the id.
  EXPECT_EQ(after->open_record_id, before->records[0].id);

  // The listener is cancelled before the Last stage joins it, and both happen while the runtime
  // still has threads to run the coroutine.
  module->stop_before_runtime();
  vz::testing::run_on(runtime.executor(), module->quit_stage(platform::QuitStage::Last, runtime.blocking()));
}

}  // namespace
}  // namespace vz::notifications
