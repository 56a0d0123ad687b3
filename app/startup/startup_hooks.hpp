#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string_view>

#include "app/window/main_webview_microphone.hpp"
#include "domain/app_error.hpp"

namespace vz::app {
class AppState;
}
namespace vz::app::shell {
class AppHandle;
}
namespace vz::voice {
class WhisperApi;
}
namespace vz::pty {
class SessionSweeper;
}

// Where start-up reaches crash reporting, telemetry and the performance log,
// which live in their own parts of the application. Every hook may be left
// empty: start-up then runs without that facility and says nothing.
namespace vz::app {

struct StartupHooks {
  // Installs the crash-report panic hook (start-up step 6).
  std::function<void()> install_panic_hook;
  // Hands the hardened crash-report folder over (start-up step 12).
  std::function<void(const std::filesystem::path&)> set_crash_log_directory;
  // Reports an unrecoverable failure at `where` through the panic hook (the
  // report never carries the failure's message) before the process ends
  // with status 101. Called only once the panic hook is installed.
  std::function<void(std::source_location where)> report_fatal;
  // Starts crash telemetry over the state's hub (first step of the setup
  // hook) and keeps it in the state.
  std::function<void(shell::AppHandle&, AppState&)> start_telemetry;
  // Reports a failed setup by stage and step only.
  std::function<void(AppState&, std::optional<domain::StartupStage>, std::optional<domain::StartupStep>)>
      capture_startup_failure;
  // Starts the performance log in the setup step's private "performance" folder.
  std::function<void(const std::filesystem::path& folder)> start_performance_log;
  // Adds one duration to the performance log.
  std::function<void(std::string_view id, std::chrono::nanoseconds duration)> record_duration;
  // Connects the microphone policy to the main web view with its trusted
  // origin (app/shell/webview_microphone_policy.hpp); false when it cannot.
  MicrophonePolicyConnector connect_microphone_policy;
  // Flushes crash reports before the application ends after a failed start.
  std::function<void(AppState&)> flush_telemetry;
  // The on-device Whisper library, which only the program itself links;
  // none leaves local dictation without an engine.
  std::shared_ptr<voice::WhisperApi> whisper;
  // Ends the sessions of the agent programs and helpers this program
  // started when it dies without ending them (forked by main before any
  // thread); none in tests.
  std::shared_ptr<const pty::SessionSweeper> session_sweeper;
};

}  // namespace vz::app
