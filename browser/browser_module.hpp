#pragma once

// The browser module: the browser pane's service over the platform's native
// integration, and the opener of links in the user's own browser (through
// the one child reaper). It starts no work of its own and has no quit step.

#include <filesystem>
#include <functional>
#include <optional>
#include <memory>

#include "browser/browser_service.hpp"
#include "libs/core/try.hpp"
#include "platform/app_module.hpp"
#include "platform/browser/system_browser.hpp"
#include "platform/module_context.hpp"

namespace vz::browser {

struct BrowserModule final : platform::AppModule {
  std::shared_ptr<BrowserService> browser;
  std::shared_ptr<platform::SystemBrowser> system_browser;
  std::shared_ptr<platform::BrowserWindows> windows;  // none without a shell
  // Queues work for the main thread; none without a shell.
  std::function<bool(std::function<void()>)> run_on_main_thread;

  void register_states(platform::ModuleStates& states) const override {
    states.add(browser);
    states.add(system_browser);
    states.add(windows);
  }

  // The shell's side of the browser pane; every member may be empty.
  struct Shell {
    // The native surfaces over the profile root; none when that root is
    // unusable. Empty: the platform's own layer, which opens no surface.
    std::function<std::optional<platform::NativeBrowser>(const std::filesystem::path& profile_root,
                                                         const platform::ModuleContext& context)>
        native_browser;
    std::shared_ptr<platform::BrowserWindows> windows;
    std::function<bool(std::function<void()>)> run_on_main_thread;
  };

  // `profile_root` holds the surfaces' throw-away profiles. Unavailable when
  // the native integration cannot be built.
  static std::expected<std::shared_ptr<BrowserModule>, BrowserError> build(const platform::ModuleContext& context,
                                                                           const std::filesystem::path& profile_root,
                                                                           Shell shell) {
    std::shared_ptr<BrowserService> service;
    if (shell.native_browser) {
      std::optional<platform::NativeBrowser> native = shell.native_browser(profile_root, context);
      if (!native) return kUnavailable;
      service = BrowserService::create(std::move(*native));
    } else {
      auto created = VZ_TRY(BrowserService::create(profile_root));
      service = std::move(created);
    }
    auto module = std::make_shared<BrowserModule>();
    module->browser = std::move(service);
    module->system_browser = platform::make_native_system_browser(context.reaper, context.blocking, *context.clock);
    module->windows = std::move(shell.windows);
    module->run_on_main_thread = std::move(shell.run_on_main_thread);
    return module;
  }
};

}  // namespace vz::browser
