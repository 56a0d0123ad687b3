#pragma once

// Collecting a pasted credential for a plugin connection: `collect` serves
// the plugin's single-use setup page (setup_page.hpp) on 127.0.0.1 at a
// fresh port under a fresh 43-character token, opens it in the user's
// browser and waits for the first valid submission, at most 300 seconds.
// The credential travels from the browser to this process over the
// loopback interface only; the page never shows a stored credential.
// Checking, verifying and storing the key is the caller's work.
//
// Connections are served side by side (loopback/serve.hpp), so the
// browser's idle preconnections cannot hold up the real request. Dropping
// the operation closes the listener and abandons the page.

#include <chrono>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "libs/core/clock.hpp"
#include "platform/browser/system_browser.hpp"
#include "plugins/catalog/plugin_error.hpp"
#include "plugins/catalog/plugin_id.hpp"
#include "plugins/setup/setup_page.hpp"

namespace vz::plugins::setup {

inline constexpr std::chrono::seconds kSetupWait{300};

// What the page needs of the program; both outlive the call.
struct SetupPorts {
  platform::SystemBrowser& browser;
  const core::Clock& clock;
};

// The submitted fields, or: SetupUnavailable for a plugin without a form,
// a failing random source or a browser that cannot be opened;
// Unreachable when the listener cannot be bound or an accept fails, or
// when the page or the confirmation cannot be written; Cancelled after
// 300 seconds without a valid submission.
boost::asio::awaitable<std::expected<SetupFields, PluginError>> collect(PluginId plugin, SetupPorts ports);

}  // namespace vz::plugins::setup
