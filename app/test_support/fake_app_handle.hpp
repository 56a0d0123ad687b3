/*
 * Stands in for the desktop shell by keeping requests in memory, so a test can check what start-up
 * code did and in which order. The app handle makes the windows and gives each one the same
 * request log, which interleaves window requests as "label:request" with creations as
 * "create:label". Dialogs and emitted events go into lists of their own. Callbacks kept from
 * dialogs run only when the test calls them, while main-thread tasks run at once. A test sets the
 * public flags and fields before the code under test asks, then reads the lists.
 */
#pragma once

// A shell without a display, for tests of the start-up logic: windows and
// dialogs that record what was asked of them and answer as the test says.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell/app_handle.hpp"
#include "libs/core/log.hpp"
#include "web/embedded_frontend.hpp"

namespace vz::app::testing {

class FakeWindow final : public shell::Window {
 public:
  FakeWindow(std::string label, std::shared_ptr<std::vector<std::string>> requests)
      : label_(std::move(label)), requests_(std::move(requests)) {
    // Reads the member, because the parameter has already been moved from. A window starts with
    // one webview named like itself; tests may edit the list to part the two names.
    webviews_ = {label_};
  }

  const std::string& label() const override { return label_; }
  std::vector<std::string> webview_labels() const override { return webviews_; }
  bool unminimize() override { return record("unminimize"); }
  bool show() override { return record("show"); }
  bool set_focus() override { return record("focus"); }
  bool hide() override { return record("hide"); }
  bool close() override { return record("close"); }
  // Like hide and close, this only leaves an entry in the log: the handle still finds the window
  // by its label afterwards.
  bool destroy() override { return record("destroy"); }
  bool minimize() override { return record("minimize"); }
  bool toggle_maximize() override { return record("toggle_maximize"); }
  bool start_dragging() override { return record("start_dragging"); }
  bool request_attention(bool wanted) override { return record(wanted ? "attention" : "no_attention"); }
  std::optional<bool> is_maximized() const override { return false; }
  bool ring_bell() override { return record("bell"); }
  std::optional<shell::ScreenRect> outer_frame() const override { return frame; }
  std::optional<std::vector<shell::ScreenRect>> monitors() const override { return screens; }
  bool center() override { return record("center"); }
  // Three outcomes: refused gives false, accepted but silent gives true without a call, and
  // otherwise the body runs before this returns. Callers therefore can't take true as proof that
  // the body ran.
  bool with_webview(std::function<void(shell::NativeWebView&)> body) override {
    if (!record("with_webview")) return false;
    if (!webview_answers) return true;  // accepted, but the body never runs
    body(*reinterpret_cast<shell::NativeWebView*>(this));
    return true;
  }

  std::vector<std::string> webviews_;
  // Compared with the bare request name, without the label: "show" matches, "main:show" does not.
  std::string refuse;  // the request that is not accepted
  bool webview_answers = true;
  std::optional<shell::ScreenRect> frame = shell::ScreenRect{100, 100, 800, 600};
  std::optional<std::vector<shell::ScreenRect>> screens = std::vector<shell::ScreenRect>{{0, 0, 1920, 1080}};

 private:
  // Logs before it decides, so a refused request still appears in the list.
  bool record(const std::string& request) {
    requests_->push_back(label_ + ":" + request);
    return request != refuse;
  }

  std::string label_;
  std::shared_ptr<std::vector<std::string>> requests_;
};

class FakeDialogs final : public shell::Dialogs {
 public:
  struct Shown {
    shell::MessageKind kind;
    std::string title;
    std::string text;
    // The caller's completion callback, kept uncalled until the test invokes it to play the user
    // closing the message.
    std::function<void()> dismiss;
  };
  void message(shell::MessageKind kind, std::string title, std::string text, std::function<void()> done) override {
    shown.push_back({kind, std::move(title), std::move(text), std::move(done)});
  }
  // The callback is dropped, as in the pickers below, so code waiting for one of these answers
  // never continues.
  void confirm(std::string, std::string, std::function<void(bool)>) override {}
  void confirm_action(shell::ConfirmRequest request, std::function<void(bool)> answer) override {
    questions.push_back({std::move(request), std::move(answer)});
  }
  void pick_files(shell::FileDialogOptions, std::function<void(std::vector<std::filesystem::path>)>) override {}
  void pick_folder(shell::FileDialogOptions, std::function<void(std::optional<std::filesystem::path>)>) override {}
  void save_file(shell::FileDialogOptions, std::function<void(std::optional<std::filesystem::path>)>) override {}

  std::vector<Shown> shown;
  // Each question is paired with its answer callback; the test calls it with true or false.
  std::vector<std::pair<shell::ConfirmRequest, std::function<void(bool)>>> questions;
};

class FakeAppHandle final : public shell::AppHandle {
 public:
  // Without an environment the resolver finds no folders at all.
  explicit FakeAppHandle(shell::PathEnvironment environment = {})
      : context_(*web::build_shell_context(web::embedded_frontend(), web::embedded_window_icon())),
        paths_(context_.identifier, std::move(environment)) {}

  const web::ShellContext& context() const override { return context_; }
  const shell::PathResolver& path() const override { return paths_; }
  shell::Dialogs& dialogs() override { return dialogs_; }
  std::shared_ptr<shell::Window> window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  // Searches by hosted webview, not by window label, so it can differ from window() once a test
  // edits a window's webviews. The first match in label order wins.
  std::shared_ptr<shell::Window> webview_window(std::string_view label) override {
    for (const auto& [name, window] : windows_) {
      for (const auto& webview : window->webviews_) {
        if (webview == label) return window;
      }
    }
    return nullptr;
  }
  std::vector<std::shared_ptr<shell::Window>> windows() override {
    std::vector<std::shared_ptr<shell::Window>> out;
    for (const auto& entry : windows_) out.push_back(entry.second);
    return out;
  }
  std::expected<std::shared_ptr<shell::Window>, shell::ShellError> create_window(
      const web::WindowConfig& config) override {
    // Logged ahead of the refusal check, so a failed creation can still be seen as an attempt.
    requests->push_back("create:" + config.label);
    if (refuse_window_creation) return std::unexpected(shell::ShellError::WindowCreation);
    auto created = add_window(config.label);
    // Copied at creation: changing the flag later affects only windows created after that, and
    // windows a test adds directly keep their own default.
    created->webview_answers = new_webviews_answer;
    return created;
  }
  std::expected<void, shell::ShellError> emit(std::string_view event, const core::Json& payload) override {
    emitted.push_back({"*", std::string(event), payload});
    return {};
  }
  // The target isn't looked up, so an event to a label without a window is recorded and succeeds
  // too.
  std::expected<void, shell::ShellError> emit_to(std::string_view window, std::string_view event,
                                                 const core::Json& payload) override {
    emitted.push_back({std::string(window), std::string(event), payload});
    return {};
  }
  void exit(int code) override {
    {
      // The inner scope frees the mutex before the notification, so a woken waiter can take it at
      // once.
      std::lock_guard lock(exit_mutex_);
      exit_codes.push_back(code);
    }
    exited_.notify_all();
  }
  // Waits for the next exit request from another thread (a quit task); the
  // code, or nullopt when none came within `limit`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
    std::unique_lock lock(exit_mutex_);
    // The predicate also covers an exit recorded before the wait began, which returns immediately.
    // Codes are not removed: after exits 0 and 3, every call gives 3 until another exit arrives.
    if (!exited_.wait_for(lock, limit, [&] { return !exit_codes.empty(); })) return std::nullopt;
    return exit_codes.back();
  }
  bool run_on_main_thread(std::function<void()> task) override {
    // Runs on the calling thread before returning, so the caller must not hold a lock the task
    // needs.
    task();
    return true;
  }

  std::shared_ptr<FakeWindow> add_window(const std::string& label) {
    auto created = std::make_shared<FakeWindow>(label, requests);
    // Reusing a label replaces the entry; the earlier window lives on only for those still holding
    // it.
    windows_[label] = created;
    return created;
  }

  web::ShellContext& mutable_context() { return context_; }

  struct Emitted {
    std::string window;  // "*" for every listener
    std::string event;
    core::Json payload;
  };

  std::shared_ptr<std::vector<std::string>> requests = std::make_shared<std::vector<std::string>>();
  std::vector<int> exit_codes;  // guarded by exit_mutex_ while a task may exit
  std::vector<Emitted> emitted;
  bool refuse_window_creation = false;
  bool new_webviews_answer = true;
  FakeDialogs dialogs_;

 private:
  // Must stay declared before the path resolver, whose initializer reads the identifier from it.
  web::ShellContext context_;
  shell::PathResolver paths_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::mutex exit_mutex_;
  std::condition_variable exited_;
};

// Collects log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The sink captures this object's address, hence the deleted copies and the destructor that
    // clears the sink before the lines are destroyed.
    core::set_log_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() { core::set_log_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool contains(std::string_view text) const {
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Counts matching lines, not occurrences: a line holding the text twice adds one.
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  std::vector<std::string> lines;
};

}  // namespace vz::app::testing
