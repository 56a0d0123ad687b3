#include "app/telemetry/telemetry_state.hpp"

#include <cstdlib>
#include <cstring>

#include "app/telemetry/crash/crash_report.hpp"
#include "app/telemetry/crash/panic_capture.hpp"
#include "app/telemetry/release.hpp"
#include "app/telemetry/scrub.hpp"
#include "app/telemetry/transport/endpoint.hpp"

namespace vz::app::telemetry {

TelemetryPreferences PreferenceStore::current() const {
  std::lock_guard lock(mutex_);
  return preferences_;
}

void PreferenceStore::set(TelemetryPreferences preferences) {
  std::lock_guard lock(mutex_);
  preferences_ = preferences;
}

TelemetryState::TelemetryState(std::filesystem::path preferences_path, std::shared_ptr<std::atomic<bool>> delivery,
                               TelemetryPreferences preferences, bool environment_disabled, std::shared_ptr<Hub> hub,
                               std::shared_ptr<Client> client)
    : preferences_path_(std::move(preferences_path)),
      delivery_(std::move(delivery)),
      store_(preferences),
      environment_disabled_(environment_disabled),
      hub_(std::move(hub)),
      client_(std::move(client)) {}

TelemetryState::~TelemetryState() {
  if (!client_) return;
  client_->close(client_->options().shutdown_timeout);
  if (hub_->client() == client_) hub_->bind_client(nullptr);
}

bool environment_disables_telemetry(const char* vzen_telemetry_disabled, const char* github_actions) {
  if (vzen_telemetry_disabled != nullptr && std::strcmp(vzen_telemetry_disabled, "1") == 0) return true;
  return github_actions != nullptr && std::strcmp(github_actions, "true") == 0;
}

ClientOptions sdk_options(std::shared_ptr<std::atomic<bool>> delivery, std::optional<std::string> endpoint,
                          std::shared_ptr<const core::Clock> clock) {
  ClientOptions options;
  if (endpoint) options.endpoint = parse_endpoint(*endpoint);
  options.release = release_name();
  options.environment = "production";
  options.sample_rate = 1.0;
  options.attach_stacktrace = true;
  options.debug = false;
  options.default_integrations = true;
  options.before_send = make_before_send(std::move(delivery));
  options.shutdown_timeout = kFlushBound;
  options.clock = std::move(clock);
  return options;
}

std::shared_ptr<TelemetryState> start_telemetry(TelemetryStartup startup) {
  if (!startup.app_data_dir || !startup.hub) return nullptr;
  std::shared_ptr<Hub> hub = std::move(startup.hub);
  std::filesystem::path path = *startup.app_data_dir / kPreferencesFileName;
  TelemetryPreferences preferences = load_preferences(path);
  if (startup.environment_disabled) preferences = TelemetryPreferences{false, false};
  auto delivery = std::make_shared<std::atomic<bool>>(preferences.diagnostics);

  // An environment-disabled process never learns the endpoint.
  ClientOptions options =
      sdk_options(delivery, startup.environment_disabled ? std::nullopt : std::move(startup.endpoint), startup.clock);
  options.transport_factory = std::move(startup.transport_factory);
  auto client = std::make_shared<Client>(std::move(options));
  hub->bind_client(client);
  if (client->is_enabled() && startup.install_panic_hooks) {
    install_panic_capture(hub);
    install_panic_flush_hook(hub);
  }
  return std::make_shared<TelemetryState>(std::move(path), std::move(delivery), preferences,
                                          startup.environment_disabled, std::move(hub), std::move(client));
}

std::shared_ptr<TelemetryState> start_telemetry(std::optional<std::filesystem::path> app_data_dir,
                                                std::shared_ptr<Hub> hub, std::shared_ptr<const core::Clock> clock) {
  TelemetryStartup startup;
  startup.app_data_dir = std::move(app_data_dir);
  startup.hub = std::move(hub);
  startup.clock = std::move(clock);
  startup.install_panic_hooks = true;
  startup.environment_disabled =
      environment_disables_telemetry(std::getenv("VZEN_TELEMETRY_DISABLED"), std::getenv("GITHUB_ACTIONS"));
  startup.endpoint = configured_endpoint();
  return start_telemetry(std::move(startup));
}

void install_panic_flush_hook(std::shared_ptr<Hub> hub) {
  static std::once_flag once;
  std::call_once(once, [&hub] {
    crash_report::PanicHook previous = crash_report::take_panic_hook();
    crash_report::set_panic_hook([previous, hub = std::move(hub)](const crash_report::PanicInfo& info) {
      if (previous) previous(info);
      if (hub->is_usable()) hub->flush(kFlushBound);
    });
  });
}

void flush_for_fatal_exit(const Hub& hub) {
  if (hub.is_usable()) hub.flush(kFlushBound);
}

}  // namespace vz::app::telemetry
