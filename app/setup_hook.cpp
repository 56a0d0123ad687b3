#include "app/setup_hook.hpp"

#include <algorithm>

#include "libs/core/log.hpp"

namespace vz::app {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t whole_ms(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

bool is_web_view_window(const shell::Window& window) {
  const auto labels = window.webview_labels();
  return !labels.empty() &&
         std::all_of(labels.begin(), labels.end(), [&](const std::string& label) { return label == window.label(); });
}

// Every later step of the setup (menu, microphone policy, private folders,
// databases, the application state and its background work) belongs to the
// services that do not exist yet; they are added here, in order, as they do.
std::expected<void, domain::AppError> setup_application_services(shell::AppHandle&) { return {}; }

void on_setup_failed(shell::AppHandle& app, const domain::AppError& error, StartupFailedFlag& startup_failed,
                     const StartupHooks& hooks) {
  std::optional<domain::StartupStage> stage;
  std::optional<domain::StartupStep> step;
  if (error.kind() == domain::AppErrorKind::Startup) {
    stage = error.stage();
    step = error.step();
  }
  if (hooks.capture_startup_failure) hooks.capture_startup_failure(stage, step);
  const std::string_view stage_name = stage ? domain::name(*stage) : "unknown";
  if (step) {
    core::log_error("startup.failed", {{"stage", stage_name}, {"step", domain::name(*step)}});
  } else {
    core::log_error("startup.failed", {{"stage", stage_name}});
  }
  startup_failed.set();
  if (auto window = app.webview_window("main")) window->hide();
}

}  // namespace

std::expected<void, domain::AppError> create_main_window_once(shell::AppHandle& app) {
  if (auto existing = app.webview_window("main"); existing && is_web_view_window(*existing)) return {};
  const web::WindowConfig* config = app.context().window("main");
  if (config == nullptr) return std::unexpected(domain::AppError::startup(domain::StartupStage::BrowserRuntime));
  auto window = app.create_window(*config);
  if (!window) return std::unexpected(domain::AppError::startup(domain::StartupStage::BrowserRuntime));
  // On the main thread the shell runs the request before returning, so the
  // answer is there to look at once, without waiting.
  bool answered = false;
  const bool sent = (*window)->with_webview([&answered](shell::NativeWebView&) { answered = true; });
  if (!sent || !answered) {
    core::log_error("startup.main_webview_missing");
    return std::unexpected(domain::AppError::startup(domain::StartupStage::BrowserRuntime));
  }
  return {};
}

std::expected<void, domain::AppError> setup_application(shell::AppHandle& app) {
  if (auto created = create_main_window_once(app); !created) return created;
  // The web view follows the window's size by itself: it fills the window.
  return setup_application_services(app);
}

shell::SetupHook make_setup_hook(StartupFailedFlag startup_failed, Clock::time_point start, StartupHooks hooks) {
  return [startup_failed, start, hooks](shell::AppHandle& app) mutable {
    if (hooks.start_telemetry) hooks.start_telemetry(app);
    const Clock::time_point setup_start = Clock::now();
    auto result = setup_application(app);
    const Clock::time_point done = Clock::now();
    if (!result) {
      on_setup_failed(app, result.error(), startup_failed, hooks);
      return;
    }
    if (hooks.record_duration) {
      hooks.record_duration("startup.setup_application", done - setup_start);
      hooks.record_duration("startup.ready", done - start);
    }
    core::log_info("startup.ready", {{"elapsed_ms", whole_ms(done - start)}, {"setup_elapsed_ms", whole_ms(done - setup_start)}});
  };
}

}  // namespace vz::app
