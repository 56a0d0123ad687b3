// The private X server that every desktop test runs on.

#include <gtest/gtest.h>

#include "tests/desktop/desktop_harness.hpp"

// Last: Xlib's macros would rename parts of the headers above.
#include <X11/Xlib.h>

namespace vz::desktop_testing {
namespace {

TEST(PrivateDisplayServer, TakesEveryConnectionEvenRightAfterItsLastClientLeft) {
  PrivateDisplay display(320, 200);
  if (!display.name()) GTEST_SKIP() << "Xvfb could not start a private X server";
  // Each client here is the server's only one; the next connects as soon as
  // it has gone (as xdotool, the program and the tests' own looks do).
  for (int client = 0; client < 200; ++client) {
    Display* connection = XOpenDisplay(display.name()->c_str());
    ASSERT_NE(connection, nullptr) << "client " << client << " was turned away";
    XSync(connection, False);
    XCloseDisplay(connection);
  }
}

}  // namespace
}  // namespace vz::desktop_testing
