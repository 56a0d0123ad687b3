#pragma once

// The application state: the one place where the desktop program builds its
// modules and owns them, and from which it lends them out by reference.
// Nothing here is reached through a process-wide slot; a test builds its own
// state with the fakes it wants.
//
// It is built in two steps, as the program starts:
//   1. the constructor, in the start-up sequence before the shell exists:
//      the clock, the task runtime with its blocking pool (its threads start
//      on first use), the telemetry hub with the failure reporter over it,
//      the platform contracts and the corrections to the environment that
//      terminals inherit;
//   2. `set_modules`, once, in the shell's setup step when the main
//      database is open: the feature modules of app_modules.hpp, built in
//      their order (`publish_modules` there hands them over), and the
//      states they register.
// What the setup hook and the setup step add later are set-once slots (the
// started telemetry, the modules, the quit coordinator, the tickets
// module); a command whose body takes one of them answers "state not
// registered" until it is filled (`registered<S>()`).
//
// Every method may be called from any thread. The destructor stops the
// runtime (its tasks never resume; its threads are joined), then lets the
// modules and telemetry go.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/commands/command_host.hpp"

namespace vz::core {
class BlockingPool;
class Clock;
class Runtime;
}  // namespace vz::core
namespace vz::domain {
class FailureReporter;
}
namespace vz::platform {
class ShellDiscovery;
class WslBackend;
}  // namespace vz::platform
namespace vz::pty {
class ChildReaper;
class HistoryWorkers;
class SessionSweeper;
class NativePtyBackend;
struct InheritedEnvironment;
}  // namespace vz::pty
namespace vz::tasks::tickets {
class TicketState;
}

namespace vz::app {

class QuitCoordinator;
class QuitGuard;
struct NativeTerminals;

namespace telemetry {
class FailureCapture;
class Hub;
class TelemetryState;
}  // namespace telemetry

// The operating-system contracts the services reach the machine through.
// Null members get the native adapters.
struct PlatformContracts {
  std::shared_ptr<platform::ShellDiscovery> shell_discovery;
  std::shared_ptr<platform::WslBackend> wsl;
};

struct AppStateOptions {
  // The system clock when null.
  std::shared_ptr<const core::Clock> clock;
  std::size_t worker_threads = 2;
  std::size_t blocking_threads = 4;
  // What terminals do not inherit from this process (the toolkit settings
  // start-up made for itself).
  std::vector<std::string> terminal_removed_variables;
  PlatformContracts platform;
  // Replaces the telemetry failure reporter (tests).
  std::shared_ptr<domain::FailureReporter> failure_reporter;
  // Where named durations go (the performance log); dropped when empty.
  std::function<void(std::string_view id, std::chrono::nanoseconds duration)> record_duration;
  // Handed to the child reaper (none: children end with the program only
  // when it shuts down, or by the kernel's parent-death signal).
  std::shared_ptr<const pty::SessionSweeper> session_sweeper;
};

class AppState final : public commands::CommandHost, public platform::ModuleStates {
 public:
  explicit AppState(AppStateOptions options = {});
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const core::Clock& clock() const;
  std::shared_ptr<const core::Clock> shared_clock() const override;
  // The task runtime, started on the first call.
  core::Runtime& runtime() override;
  core::BlockingPool& blocking_pool();
  // Stops the runtime and joins its threads; pending tasks never resume.
  // Call once the event loop has ended; runtime() must not be called after.
  void stop_runtime();

  telemetry::Hub& telemetry_hub() const;
  std::shared_ptr<telemetry::Hub> shared_telemetry_hub() const;
  telemetry::FailureCapture& failure_capture() const;
  std::shared_ptr<telemetry::FailureCapture> shared_failure_capture() const;
  domain::FailureReporter& failure_reporter() const;
  std::shared_ptr<domain::FailureReporter> shared_failure_reporter() const override;

  const pty::InheritedEnvironment& terminal_environment() const;
  // Native terminals, built on the first call of any of these (which starts
  // the runtime): the one child reaper of the process, on this clock; the
  // history writers' threads; and the backend that starts terminals with
  // `terminal_environment()`. Nothing else in the process may reap
  // children. They go before the runtime when the state goes (the reaper
  // kills and reaps what still runs).
  std::shared_ptr<pty::NativePtyBackend> native_terminal_backend();
  pty::HistoryWorkers& history_workers();
  pty::ChildReaper& child_reaper();
  const PlatformContracts& platform() const;
  void record_duration(std::string_view id, std::chrono::nanoseconds duration) const;

  // The quit confirmation state, clear at start.
  QuitGuard& quit_guard() const;

  // Set-once slots: the first value stays (false: the slot was filled).
  bool set_telemetry(std::shared_ptr<telemetry::TelemetryState> telemetry);
  bool set_quit_coordinator(std::shared_ptr<QuitCoordinator> coordinator);
  // The tickets module: the ticket state over the ticket storage folder.
  bool set_tickets_folder(std::filesystem::path folder);
  bool set_ticket_state(std::shared_ptr<tasks::tickets::TicketState> tickets);
  std::optional<std::filesystem::path> tickets_folder() const;

  // The modules built by the setup step, in the order of their table: each
  // registers its states, and before the runtime stops each ends what must
  // end while it stands. Once; false when they were set.
  bool set_modules(platform::ModuleList modules);
  // The modules set, in their table's order; none before.
  platform::ModuleList modules() const;

  // A state that command bodies take (a module's service, say), once per
  // type; false when one was registered already. A const S is a state of
  // its own, which bodies take as std::shared_ptr<const S>.
  template <typename S>
  bool register_state(std::shared_ptr<S> state) {
    return add(std::move(state));
  }

  // The main window gained (true) or lost the focus: the notification
  // centre's window activity, started as a task of the centre and not
  // waited for (its error is dropped). Nothing before the centre exists.
  void notifications_set_app_active(bool active);

  // registered<S>() (commands::CommandHost): the state registered for S,
  // the set-once slots above included, or null while there is none.

 private:
  bool add_state(const void* key, std::shared_ptr<void> state) override;
  std::shared_ptr<void> find_state(const void* key) const override;

  NativeTerminals& native_terminals();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vz::app
