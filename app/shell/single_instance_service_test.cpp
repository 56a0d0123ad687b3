/*
 * Plays both sides of a second launch in one process: it starts the service, waits for its bus
 * name, calls ExecuteCallback as a client and checks what the callback received. Client and
 * service share one thread, so the main loop has to run between the steps.
 */
#include "app/shell/single_instance_service.hpp"

#include <gio/gio.h>

#include <gtest/gtest.h>

#include "app/test_support/shell_harness.hpp"
#include "platform/desktop/instance_slot_current.hpp"

namespace vz::app::shell {
namespace {

using testing::iterate_until;

TEST(SingleInstanceService, PassesASecondLaunchsCallToTheCallback) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) GTEST_SKIP() << "no session bus: run under dbus-run-session (scripts/test)";
  // An identifier of this test process alone, so parallel tests never meet.
  const std::string identifier = "com.velmora.zenth.test" + std::to_string(::getpid());
  std::vector<std::string> received;
  std::string folder;
  int calls = 0;
  auto service = SingleInstanceService::start(identifier, [&](std::vector<std::string> arguments, std::string cwd) {
    ++calls;
    received = std::move(arguments);
    folder = std::move(cwd);
  });
  const auto address = platform::instance_slot_current::bus_address(identifier);
  // start() returns before the bus has granted the name, hence the polling. The blocking query is
  // fine here because the bus daemon answers it, not this process.
  ASSERT_TRUE(iterate_until([&] {
    GVariant* owner = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", address.bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (owner != nullptr) {
      g_variant_get(owner, "(b)", &owned);
      g_variant_unref(owner);
    }
    return owned != FALSE;
  }));

  const char* arguments[] = {"--flag", "value", nullptr};
  bool answered = false;
  // Asynchronous because this same thread must dispatch the call to the service; a blocking call
  // would wait out its 2000 ms timeout.
  g_dbus_connection_call(
      bus, address.bus_name.c_str(), address.object_path.c_str(), "org.SingleInstance.DBus", "ExecuteCallback",
      g_variant_new("(^ass)", arguments, "/work"), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        *static_cast<bool*>(data) = reply != nullptr;
        if (reply != nullptr) g_variant_unref(reply);
      },
      &answered);
  // Waits for both, since the service answers before it runs the callback and a reply alone does
  // not prove delivery.
  ASSERT_TRUE(iterate_until([&] { return answered && calls == 1; }));
  EXPECT_EQ(received, (std::vector<std::string>{"--flag", "value"}));
  EXPECT_EQ(folder, "/work");
  service.reset();
  g_object_unref(bus);
}

}  // namespace
}  // namespace vz::app::shell
