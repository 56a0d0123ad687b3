/*
 * Asks the window system to bring the main window forward, either step by step with a warning on
 * refusal or as plain requests whose answers are dropped.
 */
#include "app/window/focus_main_window.hpp"

#include <algorithm>

#include "libs/core/log.hpp"

namespace vz::app {

void focus_main_window(shell::AppHandle& app, const StartupFailedFlag& startup_failed, std::string_view failure_event) {
  if (startup_failed.is_set()) return;
  std::shared_ptr<shell::Window> window = app.webview_window("main");
  if (!window) return;
  const auto labels = window->webview_labels();
  if (std::any_of(labels.begin(), labels.end(), [&](const std::string& label) { return label != window->label(); })) {
    return;
  }
  // `||` stops at the first refusal: when `show` is refused, `set_focus` is not called, and one
  // warning covers whichever step failed.
  if (!window->unminimize() || !window->show() || !window->set_focus()) core::log_warn(failure_event);
}

void raise_main_window(shell::AppHandle& app) {
  std::shared_ptr<shell::Window> window = app.webview_window("main");
  if (!window) return;
  window->unminimize();
  window->show();
  window->set_focus();
}

void focus_main_window_for_second_launch(shell::AppHandle& app, const StartupFailedFlag& startup_failed) {
  // Logged before the start-up flag is looked at, so the launch is recorded even after a failed
  // start.
  core::log_info("startup.second_launch_refused");
  focus_main_window(app, startup_failed, "startup.second_launch_focus_failed");
}

}  // namespace vz::app
