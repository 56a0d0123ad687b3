#pragma once

// Running a real shell inside a test: a process-wide temporary home for the
// web view's data, waiting on the GTK main loop for a condition, and running
// page scripts to completion.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include "app/shell/shell.hpp"
#include "libs/core/json/json.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::testing {

// Points the XDG folders of this test process at a temporary folder before
// GLib first reads them, so web view data never lands in the real home.
class WebViewHome : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<vz::testing::TempDir>();
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      const auto folder = dir_->path() / name;
      std::filesystem::create_directories(folder);
      ::setenv(name, folder.c_str(), 1);
    }
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  }
  void TearDown() override { dir_.reset(); }
  static std::filesystem::path data_home() { return std::getenv("XDG_DATA_HOME"); }

 private:
  std::unique_ptr<vz::testing::TempDir> dir_;
};

// Runs the main loop until `done` holds or `limit` passes; returns `done()`.
inline bool iterate_until(const std::function<bool()>& done,
                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// Runs an async function body in the page's main frame and returns its
// result as JSON; nullopt when it throws or does not finish in time. The
// page writes the result itself: WebKit's own conversion of a value to JSON
// does not keep the order of an object's members.
inline std::optional<core::Json> run_in_page(WebKitWebView* view, const std::string& body,
                                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  struct Outcome {
    bool finished = false;
    std::optional<core::Json> value;
  };
  auto outcome = std::make_shared<Outcome>();
  auto* keep = new std::shared_ptr<Outcome>(outcome);
  const std::string written = "const value = await (async () => {\n" + body +
                              "\n})();\nreturn value === undefined ? undefined : JSON.stringify(value);";
  webkit_web_view_call_async_javascript_function(
      view, written.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> target(static_cast<std::shared_ptr<Outcome>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        (*target)->finished = true;
        if (value == nullptr) {
          ADD_FAILURE() << "page script failed: " << (error != nullptr ? error->message : "?");
          if (error != nullptr) g_error_free(error);
          return;
        }
        if (jsc_value_is_string(value)) {
          char* json = jsc_value_to_string(value);
          (*target)->value = core::Json::parse(json);
          g_free(json);
        } else {
          (*target)->value = core::Json(nullptr);
        }
        g_object_unref(value);
      },
      keep);
  iterate_until([&] { return outcome->finished; }, limit);
  return outcome->value;
}

// The web view of a shell window.
inline WebKitWebView* webview_of(shell::Window& window) {
  WebKitWebView* found = nullptr;
  window.with_webview([&](shell::NativeWebView& view) { found = &view; });
  return found;
}

inline GtkWindow* gtk_window_of(shell::Window& window) {
  WebKitWebView* view = webview_of(window);
  return view != nullptr ? GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))) : nullptr;
}

// Runs the shell; `body` runs on the main loop once the shell is ready and
// the loop ends (exit code 0) when it returns. A stuck body ends the loop
// with 99 after `limit`.
inline int run_shell(shell::Shell& shell, std::function<void(shell::AppHandle&)> body,
                     std::chrono::seconds limit = std::chrono::seconds(90)) {
  struct State {
    std::function<void(shell::AppHandle&)> body;
    shell::AppHandle* app = nullptr;
  };
  auto state = std::make_shared<State>(State{std::move(body), &shell.handle()});
  static shell::AppHandle* running = nullptr;
  running = &shell.handle();
  const guint watchdog = g_timeout_add_seconds(
      static_cast<guint>(limit.count()),
      [](gpointer) -> gboolean {
        ADD_FAILURE() << "the shell test did not finish in time";
        running->exit(99);
        running = nullptr;
        return G_SOURCE_REMOVE;
      },
      nullptr);
  const int code = shell.run([state](shell::AppHandle&, shell::RunEvent& event) {
    if (!std::holds_alternative<shell::ReadyEvent>(event) || !state->body) return;
    auto* pending = new std::shared_ptr<State>(state);
    g_idle_add(
        [](gpointer data) -> gboolean {
          std::unique_ptr<std::shared_ptr<State>> held(static_cast<std::shared_ptr<State>*>(data));
          auto body = std::move((*held)->body);
          body(*(*held)->app);
          (*held)->app->exit(0);
          return G_SOURCE_REMOVE;
        },
        pending);
  });
  if (running != nullptr) g_source_remove(watchdog);
  running = nullptr;
  return code;
}

// Runs the shell, opens its main window, waits until `loaded` names it (the
// shell's page-load hook fills it) and runs `script` in its page: the
// script's result, or null.
inline core::Json run_in_main_window(shell::Shell& shell, const std::set<std::string>& loaded,
                                     const std::string& script) {
  core::Json answer;
  run_shell(shell, [&](shell::AppHandle& app) {
    auto window = app.create_window(*app.context().window("main"));
    ASSERT_TRUE(window.has_value());
    ASSERT_TRUE(iterate_until([&] { return loaded.contains("main"); }));
    if (auto result = run_in_page(webview_of(**window), script, std::chrono::seconds(60))) answer = *result;
  });
  return answer;
}

// Skips the test when no display can be opened.
#define VZ_REQUIRE_DISPLAY()                                           \
  do {                                                                 \
    if (!gtk_init_check(nullptr, nullptr)) {                           \
      GTEST_SKIP() << "no display: run under xvfb-run (scripts/test)"; \
    }                                                                  \
  } while (false)

}  // namespace vz::app::testing
