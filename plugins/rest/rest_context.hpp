#pragma once

// What the built-in adapters reach the outside through: the guarded plugin
// transport for Slack and Shopify, the clock of the Blender exchange's
// deadline and, in test builds only, the port a test's Blender add-on
// listens on. Both references outlive every call made with the context.

#include <cstdint>

namespace vz::core {
class Clock;
}

namespace vz::plugins {
class PluginHttp;
}

namespace vz::plugins::rest {

struct RestContext {
  const PluginHttp& http;
  const core::Clock& clock;
#ifdef VZ_PLUGIN_TEST_ROUTES
  // Instead of the add-on's own port (0: the add-on's own).
  std::uint16_t blender_port_for_tests = 0;
#endif
};

}  // namespace vz::plugins::rest
