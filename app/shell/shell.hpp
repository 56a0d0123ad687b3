#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/shell/app_handle.hpp"
#include "app/shell/path_resolver.hpp"
#include "app/shell/shell_types.hpp"
#include "web/shell_context.hpp"

// The web-view application shell on GTK 3 and WebKitGTK: windows built from
// the shell configuration, the application origin served from the embedded
// asset map, the command channel between pages and the core, events from the
// core to pages, and the shell's services (single instance, native dialogs,
// window state).
//
// A window's web view is the trust boundary of the application origin: it
// never leaves it. A top-level navigation or a new window to any other
// address is refused; a web link the user follows (http or https) goes to
// the system browser instead.
//
// A shell is configured with a ShellBuilder, built once and run once on the
// main thread, which becomes the GTK event-loop thread until the application
// exits. Every handler is called on that thread.
namespace vz::app::shell {

class Shell;

class ShellBuilder {
 public:
  ShellBuilder();
  ~ShellBuilder();
  ShellBuilder(ShellBuilder&&) noexcept;
  ShellBuilder& operator=(ShellBuilder&&) noexcept;

  // Services, in the order they are registered.
  ShellBuilder& single_instance(SecondLaunchCallback callback);
  ShellBuilder& native_dialogs();
  ShellBuilder& window_state();

  // Called once on the main thread when the loop is ready, before the Ready
  // run event.
  ShellBuilder& setup(SetupHook hook);
  ShellBuilder& on_page_load(PageLoadHandler handler);
  ShellBuilder& on_window_event(WindowEventHandler handler);
  // Receives every admitted application command. Without one, application
  // commands are refused.
  ShellBuilder& command_handler(std::shared_ptr<CommandHandler> handler);
  // The environment the path resolver reads (by default, this process's).
  ShellBuilder& path_environment(PathEnvironment environment);
  // Lets a WebDriver session drive the main window. Any local process can
  // then drive it: for test runs only.
  ShellBuilder& automation();
  // Where web links the user follows are opened (by default the desktop's
  // handler for the address); main thread.
  ShellBuilder& external_links(std::function<void(const std::string& url)> open);

  // Opens the display and prepares the web-view environment. Fails with
  // DisplayUnavailable when GTK cannot start.
  std::expected<std::unique_ptr<Shell>, ShellError> build(web::ShellContext context);

 private:
  struct Config;
  std::unique_ptr<Config> config_;
};

class Shell {
 public:
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  AppHandle& handle();

  // Runs the event loop on the calling thread until the application exits
  // and returns its exit code. Call once.
  int run(RunEventHandler handler);

 private:
  friend class ShellBuilder;
  struct Impl;
  explicit Shell(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vz::app::shell
