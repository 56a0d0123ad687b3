#pragma once

// Crash telemetry of the desktop core: whether reporting is on for this
// process, the client bound to the application's hub, and the user's
// choices.
//
// Telemetry start-up runs once, first in the shell's setup hook, on the main
// thread. The application state keeps the returned state for the life of
// the process; dropping it closes the client, sending what is queued within
// 2 seconds.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/telemetry/client.hpp"
#include "app/telemetry/hub.hpp"
#include "app/telemetry/preferences.hpp"
#include "libs/core/async/async_mutex.hpp"

namespace vz::app::telemetry {

inline constexpr std::chrono::milliseconds kFlushBound{2'000};

// The choices in force for this process. Any thread.
class PreferenceStore {
 public:
  explicit PreferenceStore(TelemetryPreferences initial) : preferences_(initial) {}
  TelemetryPreferences current() const;
  void set(TelemetryPreferences preferences);

 private:
  mutable std::mutex mutex_;
  TelemetryPreferences preferences_;
};

class TelemetryState {
 public:
  TelemetryState(std::filesystem::path preferences_path, std::shared_ptr<std::atomic<bool>> delivery,
                 TelemetryPreferences preferences, bool environment_disabled, std::shared_ptr<Hub> hub,
                 std::shared_ptr<Client> client);
  // Closes the client within its shutdown timeout and unbinds it from the hub
  // when it is still the bound one.
  ~TelemetryState();
  TelemetryState(const TelemetryState&) = delete;
  TelemetryState& operator=(const TelemetryState&) = delete;

  const std::filesystem::path& preferences_path() const { return preferences_path_; }
  // True while failure reports may be sent; read by the before-send hook.
  const std::shared_ptr<std::atomic<bool>>& delivery() const { return delivery_; }
  PreferenceStore& store() { return store_; }
  const PreferenceStore& store() const { return store_; }
  // Serialises telemetry_set_preferences from the lock to the reply.
  core::AsyncMutex& save_lock() { return save_lock_; }
  bool environment_disabled() const { return environment_disabled_; }
  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  std::filesystem::path preferences_path_;
  std::shared_ptr<std::atomic<bool>> delivery_;
  PreferenceStore store_;
  core::AsyncMutex save_lock_;
  bool environment_disabled_;
  std::shared_ptr<Hub> hub_;
  std::shared_ptr<Client> client_;
};

// Reporting is off for this process when VZEN_TELEMETRY_DISABLED is exactly
// "1" or GITHUB_ACTIONS is exactly "true" (nullptr: unset).
bool environment_disables_telemetry(const char* vzen_telemetry_disabled, const char* github_actions);

// The client options: the endpoint parsed from its setting (none when absent
// or malformed), the release, "production", every event sampled, stack traces
// attached, debug output off, the standard integrations, the before-send gate
// and scrubber over `delivery`, a 2-second shutdown, event times on `clock`.
ClientOptions sdk_options(std::shared_ptr<std::atomic<bool>> delivery, std::optional<std::string> endpoint,
                          std::shared_ptr<const core::Clock> clock);

struct TelemetryStartup {
  // The application data folder; nullopt when it cannot be resolved, and
  // then telemetry is not started at all.
  std::optional<std::filesystem::path> app_data_dir;
  bool environment_disabled = false;
  std::optional<std::string> endpoint;
  // The hub the client is bound to; required.
  std::shared_ptr<Hub> hub;
  // The program's own start-up: an enabled client also captures panics and
  // flushes at a panic (the panic hook is the process's, so tests leave it).
  bool install_panic_hooks = false;
  // The program's clock: event times and the transport's back-off. Required.
  std::shared_ptr<const core::Clock> clock;
  // Replaces the libcurl transport (tests).
  std::function<std::shared_ptr<Transport>(const Endpoint&)> transport_factory;
};

// Loads the choices, decides environment-disabled, builds the client and
// binds it to the hub (from then on the failure reports over that hub go
// out) and, when asked and the client is enabled, installs the panic
// capture and the panic flush hook. Sends nothing. nullptr when there is no
// data folder.
std::shared_ptr<TelemetryState> start_telemetry(TelemetryStartup startup);

// The program's start-up over `hub`, on the program's clock: this process's
// environment, the build's endpoint and the panic hooks.
std::shared_ptr<TelemetryState> start_telemetry(std::optional<std::filesystem::path> app_data_dir,
                                                std::shared_ptr<Hub> hub, std::shared_ptr<const core::Clock> clock);

// Wraps the panic hook in force with one that first calls it (the panic
// capture and the local crash report) and then flushes the hub's client for
// at most 2 seconds.
void install_panic_flush_hook(std::shared_ptr<Hub> hub);

// Before the application ends after a failed start: flushes the hub's
// client for at most 2 seconds. The caller then exits with status 1.
void flush_for_fatal_exit(const Hub& hub);

}  // namespace vz::app::telemetry
