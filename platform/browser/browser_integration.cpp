/*
 * Supplies a browser integration whose operations all answer Unavailable. make_native_browser
 * still succeeds and returns a usable object, so callers meet the refusal when they await an
 * operation and not while setting up.
 */
#include "platform/browser/browser_integration.hpp"

namespace vz::platform {
namespace {

// Stands in for the native views until this build has them: nothing can be
// opened, so no surface ever exists for the other operations to find.
class UnavailableBrowserIntegration final : public BrowserIntegration {
 public:
  boost::asio::awaitable<BrowserResult> open_isolated(MainWindowHandle, BrowserOpenRequest,
                                                      BrowserEventHandler) override {
    // The window, request and handler are dropped unused, so the handler never receives an event.
    co_return refused();
  }
  boost::asio::awaitable<BrowserResult> load_url(MainWindowHandle, core::Uuid, boost::urls::url) override {
    co_return refused();
  }
  boost::asio::awaitable<BrowserResult> stop(MainWindowHandle, core::Uuid) override { co_return refused(); }
  boost::asio::awaitable<BrowserResult> reload(MainWindowHandle, core::Uuid) override { co_return refused(); }
  boost::asio::awaitable<BrowserResult> set_bounds(MainWindowHandle, core::Uuid, BrowserSurfaceBounds) override {
    co_return refused();
  }
  boost::asio::awaitable<BrowserResult> set_visible(MainWindowHandle, core::Uuid, bool) override {
    co_return refused();
  }
  boost::asio::awaitable<BrowserResult> close(MainWindowHandle, core::Uuid) override { co_return refused(); }
  boost::asio::awaitable<BrowserResult> set_design_mode(MainWindowHandle, core::Uuid, bool) override {
    co_return refused();
  }

 private:
  // The one place that picks the error, which keeps the answers of all operations the same.
  static BrowserResult refused() { return std::unexpected(core::PlatformError::Unavailable); }
};

}  // namespace

// The profile folder is left unnamed because nothing is stored in it, and this function has no
// failing path.
std::expected<NativeBrowser, core::PlatformError> make_native_browser(const std::filesystem::path&) {
  // The reset answers true because with no surfaces there is nothing left to drop; false would
  // tell the caller that the reset had not happened.
  return NativeBrowser{.integration = std::make_shared<UnavailableBrowserIntegration>(),
                       .reset_surfaces_on_main = [] { return true; }};
}

}  // namespace vz::platform
