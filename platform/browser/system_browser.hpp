#pragma once

// Opening a web address in the user's own browser: the `SystemBrowser`
// contract and its desktop implementation.
//
// The native browser asks the desktop portal (org.freedesktop.portal.OpenURI
// on the session bus, 5 seconds at most, answered by the request's Response
// signal) and, when the portal cannot do it, starts "xdg-open" with the
// address as its only argument and an allow-listed environment, waiting at
// most 3 seconds for it (one still running then counts as opened and is
// left running). A user who cancels the portal's chooser gets a failure and
// no fallback. Success means the desktop took the address, not that a page
// loaded. The address is never logged.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vz::core {
class BlockingPool;
class Clock;
}  // namespace vz::core
namespace vz::pty {
class ReaperHandle;
}

namespace vz::platform {

// The one failure of opening a page; what went wrong is logged.
struct SystemBrowserFailure {
  friend bool operator==(SystemBrowserFailure, SystemBrowserFailure) = default;
};

using SystemBrowserResult = std::expected<void, SystemBrowserFailure>;

class SystemBrowser {
 public:
  virtual ~SystemBrowser() = default;
  virtual boost::asio::awaitable<SystemBrowserResult> open_system_browser(std::string address) = 0;
};

// Whether an address may be handed to the desktop at all: 1 to 16,384 bytes
// without NUL, an absolute http or https URL with a host and without user
// name or password.
bool validate_system_browser_url(std::string_view address);

// A colon-separated path list without its empty entries and the entries at
// or below `bundle` (compared component by component); none when nothing is
// left.
std::optional<std::string> without_bundle_entries(std::string_view value, std::string_view bundle);

// The environment "xdg-open" gets: the allow-listed variables of `own` (name,
// value), with the path lists cleaned of an AppImage's folders when `own`
// has an absolute APPDIR.
std::vector<std::pair<std::string, std::string>> system_browser_environment(
    const std::vector<std::pair<std::string, std::string>>& own);

struct NativeSystemBrowserOptions {
  // Tests without a desktop leave the portal out.
  bool use_portal = true;
  // A name looked up on the child's PATH, or a path.
  std::string opener = "xdg-open";
};

// Starts the opener through `reaper`, runs the portal exchange on `pool` and
// times the opener on `clock`; all three outlive the browser.
std::shared_ptr<SystemBrowser> make_native_system_browser(const pty::ReaperHandle& reaper, core::BlockingPool& pool,
                                                          const core::Clock& clock,
                                                          NativeSystemBrowserOptions options = {});

}  // namespace vz::platform
