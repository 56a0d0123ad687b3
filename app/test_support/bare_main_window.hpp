#pragma once

// A bare GTK window whose only child is a WebKit main web view, as the
// browser surfaces see a main window: for the tests and benchmarks of the
// native surfaces. It owns no toolkit object (its last handle may go on any
// thread); the caller destroys the window on the main thread. Header-only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/main_thread.hpp"
#include "platform/browser/browser_integration.hpp"

namespace vz::app::testing {

class BareMainWindow final : public platform::MainWindow {
 public:
  BareMainWindow(GtkWindow* window, WebKitWebView* view) : window_(window), view_(view) {}

  // Main thread: a shown 1,000 x 700 window holding a new main web view.
  static std::pair<GtkWindow*, WebKitWebView*> make_toplevel() {
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_default_size(window, 1'000, 700);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(GTK_WIDGET(window));
    return {window, view};
  }

  std::string label() const override { return "main"; }
  std::vector<std::string> webview_labels() const override { return {"main"}; }
  std::optional<double> scale_factor() const override { return 1.0; }
  std::optional<platform::PhysicalSize> inner_size() const override { return platform::PhysicalSize{1'000, 700}; }
  bool hide() override { return true; }
  bool destroy() override { return true; }
  bool post_to_main_thread(std::function<void()> task) override {
    shell::run_on_main_loop(std::move(task));
    return true;
  }
  GtkWindow* native_window() const override { return window_; }
  WebKitWebView* native_web_view() const override { return view_; }

 private:
  GtkWindow* window_;
  WebKitWebView* view_;
};

}  // namespace vz::app::testing
