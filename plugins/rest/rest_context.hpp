#pragma once

// What the built-in adapters reach the outside through: the guarded plugin
// transport for Slack and Shopify, the clock of the Blender exchange's
// deadline and, in test builds only, the port a test's Blender add-on
// listens on. Both references outlive every call made with the context.
//
// Google Ads calls go to `google_ads`, the entry of its spend guard
// (plugins/google_ads/spend_guard.hpp, which stands above this folder), set
// by whoever builds the context; unset, they are SetupUnavailable.

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "libs/core/json/json.hpp"
#include "plugins/catalog/plugin_error.hpp"

namespace vz::core {
class Clock;
}

namespace vz::plugins {
class PluginHttp;
struct Credential;
}  // namespace vz::plugins

namespace vz::plugins::rest {

struct RestContext {
  using GoogleAdsCall = boost::asio::awaitable<std::expected<core::Json, PluginError>> (*)(
      const RestContext& context, std::string tool, core::Json arguments, const Credential& credential);

  const PluginHttp& http;
  const core::Clock& clock;
  GoogleAdsCall google_ads = nullptr;
#ifdef VZ_PLUGIN_TEST_ROUTES
  // Instead of the add-on's own port (0: the add-on's own).
  std::uint16_t blender_port_for_tests = 0;
#endif
};

}  // namespace vz::plugins::rest
