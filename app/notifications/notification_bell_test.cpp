// The notification bell against a stand-in shell: each ring posts its own
// closure to the main thread and rings the main window, and without a main
// window it rings nothing and says nothing.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/native_notification_bell.hpp"
#include "app/test_support/fake_app_handle.hpp"

namespace vz::app {
namespace {

TEST(NotificationBell, EachRingReachesTheMainWindowOnly) {
  testing::FakeAppHandle app;
  const auto bell = shell::make_native_notification_bell(app);
  bell->play();
  EXPECT_TRUE(app.requests->empty()) << "no main window: nothing rings";
  app.add_window("browser-pane-1");
  app.add_window("main");
  bell->play();
  bell->play();
  EXPECT_EQ(*app.requests, (std::vector<std::string>{"main:bell", "main:bell"}));
}

}  // namespace
}  // namespace vz::app
