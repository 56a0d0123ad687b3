#pragma once

// The browser module: the browser pane's service over the platform's native
// integration, and the opener of links in the user's own browser (through
// the one child reaper). It starts no work of its own and has no quit step.

#include <filesystem>
#include <memory>

#include "browser/browser_service.hpp"
#include "platform/app_module.hpp"
#include "platform/module_context.hpp"
#include "platform/system_browser.hpp"

namespace vz::browser {

struct BrowserModule final : platform::AppModule {
  std::shared_ptr<BrowserService> browser;
  std::shared_ptr<platform::SystemBrowser> system_browser;
  std::shared_ptr<platform::BrowserWindows> windows;  // none without a shell

  void register_states(platform::ModuleStates& states) const override {
    states.add(browser);
    states.add(system_browser);
    states.add(windows);
  }

  // `profile_root` holds the surfaces' throw-away profiles; `windows` finds
  // the main window they are laid over. Unavailable when the native
  // integration cannot be built.
  static std::expected<std::shared_ptr<BrowserModule>, BrowserError> build(
      const platform::ModuleContext& context, const std::filesystem::path& profile_root,
      std::shared_ptr<platform::BrowserWindows> windows) {
    auto service = BrowserService::create(profile_root);
    if (!service) return std::unexpected(service.error());
    auto module = std::make_shared<BrowserModule>();
    module->browser = std::move(*service);
    module->system_browser = platform::make_native_system_browser(context.reaper, context.blocking, *context.clock);
    module->windows = std::move(windows);
    return module;
  }
};

}  // namespace vz::browser
