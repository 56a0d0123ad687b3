#include "app/state/app_state.hpp"

#include <mutex>
#include <unordered_map>

#include "app/commands/command_scope.hpp"
#include "app/commands/shared_runtime.hpp"
#include "app/state/quit_guard.hpp"
#include "app/telemetry/capture.hpp"
#include "app/telemetry/hub.hpp"
#include "app/telemetry/telemetry_state.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/pty_host/history/history_writer.hpp"
#include "libs/pty_host/native_pty_session.hpp"
#include "libs/pty_host/terminal_environment.hpp"
#include "notifications/notification_service.hpp"
#include "platform/terminals/inherited_terminal_environment.hpp"
#include "platform/terminals/shell_discovery.hpp"
#include "platform/terminals/wsl_backend.hpp"
#include "tasks/tickets/ticket_state.hpp"

namespace vz::app {
namespace {

std::shared_ptr<const core::Clock> clock_or_system(std::shared_ptr<const core::Clock> clock) {
  if (clock) return clock;
  return std::make_shared<core::SystemClock>();
}

PlatformContracts with_native_adapters(PlatformContracts contracts) {
  if (!contracts.shell_discovery) contracts.shell_discovery = std::make_shared<platform::NativeShellDiscovery>();
  if (!contracts.wsl) contracts.wsl = std::make_shared<platform::NativeWslBackend>();
  return contracts;
}

}  // namespace

// The native terminals' machinery, in the order it must be built: the one
// child reaper of the process (on the clock), which every child is started
// and waited for through (terminals, providers, helper commands, the ssh
// probe, the folder opener, the terminal host); the saved-history writer's
// one thread; and the backend that starts terminals through both. Members
// go in reverse: the backend, the history writer (which flushes and joins),
// then the reaper (which kills and reaps what is left, leaves a terminal
// host running, and joins its loops).
struct NativeTerminals {
  NativeTerminals(const core::Clock& clock, core::BlockingPool& blocking, const pty::InheritedEnvironment& inherited,
                  std::shared_ptr<const pty::SessionSweeper> sweeper)
      : reaper(clock, pty::ReaperOptions{.sweeper = std::move(sweeper)}),
        backend(std::make_shared<pty::NativePtyBackend>(
            pty::NativePtyContext{.reaper = reaper.handle(), .blocking = blocking, .inherited = &inherited})) {}

  pty::ChildReaper reaper;
  pty::HistoryWorkers history;
  std::shared_ptr<pty::NativePtyBackend> backend;
};

struct AppState::Impl {
  explicit Impl(AppStateOptions options)
      : runtime(core::Runtime::Options{.worker_threads = options.worker_threads,
                                       .blocking_threads = options.blocking_threads}),
        clock(clock_or_system(std::move(options.clock))),
        capture(std::make_shared<telemetry::FailureCapture>(*hub, clock)),
        reporter(options.failure_reporter ? std::move(options.failure_reporter)
                                          : std::make_shared<telemetry::TelemetryFailureReporter>(capture)),
        terminal_environment(platform::terminal_inherited_environment(
            platform::EnvironmentFacts::of_process(std::move(options.terminal_removed_variables)))),
        platform(with_native_adapters(std::move(options.platform))),
        record_duration(std::move(options.record_duration)),
        session_sweeper(std::move(options.session_sweeper)) {}

  // The runtime goes last. A clock whose waits are its own (the tests'
  // manual clock), not timers of the loop, aborts them when it goes by
  // handing them to their tasks' loop: that must be the stopped loop still
  // standing, where they are dropped with it, not one already freed.
  commands::SharedRuntime runtime;
  std::shared_ptr<const core::Clock> clock;
  // Shared with the panic hooks, which may run after everything else.
  std::shared_ptr<telemetry::Hub> hub = std::make_shared<telemetry::Hub>();
  std::shared_ptr<telemetry::FailureCapture> capture;
  std::shared_ptr<domain::FailureReporter> reporter;
  const pty::InheritedEnvironment terminal_environment;
  const PlatformContracts platform;
  const std::function<void(std::string_view, std::chrono::nanoseconds)> record_duration;
  const std::shared_ptr<const pty::SessionSweeper> session_sweeper;
  QuitGuard quit_guard;
  // Built on first use, after the runtime (whose blocking pool it borrows),
  // and gone before it.
  std::once_flag terminals_once;
  std::unique_ptr<NativeTerminals> terminals;

  mutable std::mutex slots_mutex;
  std::unordered_map<const void*, std::shared_ptr<void>> states;  // guarded by slots_mutex
  std::shared_ptr<telemetry::TelemetryState> telemetry;           // guarded by slots_mutex
  std::optional<platform::ModuleList> modules;                    // guarded by slots_mutex
  std::shared_ptr<QuitCoordinator> quit_coordinator;              // guarded by slots_mutex
  std::shared_ptr<tasks::tickets::TicketState> tickets;           // guarded by slots_mutex

  template <typename T>
  bool fill(T& slot, T value) {
    std::lock_guard lock(slots_mutex);
    if (slot) return false;
    slot = std::move(value);
    return true;
  }
  template <typename T>
  T read(const T& slot) const {
    std::lock_guard lock(slots_mutex);
    return slot;
  }
};

AppState::AppState(AppStateOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

AppState::~AppState() {
  // Tasks hold references into the modules: they end before anything goes.
  stop_runtime();
  impl_->terminals.reset();
}

const core::Clock& AppState::clock() const { return *impl_->clock; }
std::shared_ptr<const core::Clock> AppState::shared_clock() const { return impl_->clock; }
core::Runtime& AppState::runtime() { return impl_->runtime.get(); }
core::BlockingPool& AppState::blocking_pool() { return runtime().blocking(); }
void AppState::stop_runtime() {
  // The modules' work that must end while the runtime it runs on still
  // stands (the terminal host supervisor's background tasks) ends first.
  for (const auto& module : modules()) module->stop_before_runtime();
  impl_->runtime.shutdown();
}

telemetry::Hub& AppState::telemetry_hub() const { return *impl_->hub; }
std::shared_ptr<telemetry::Hub> AppState::shared_telemetry_hub() const { return impl_->hub; }
telemetry::FailureCapture& AppState::failure_capture() const { return *impl_->capture; }
std::shared_ptr<telemetry::FailureCapture> AppState::shared_failure_capture() const { return impl_->capture; }
domain::FailureReporter& AppState::failure_reporter() const { return *impl_->reporter; }
std::shared_ptr<domain::FailureReporter> AppState::shared_failure_reporter() const { return impl_->reporter; }

const pty::InheritedEnvironment& AppState::terminal_environment() const { return impl_->terminal_environment; }
const PlatformContracts& AppState::platform() const { return impl_->platform; }

NativeTerminals& AppState::native_terminals() {
  std::call_once(impl_->terminals_once, [this] {
    impl_->terminals =
        std::make_unique<NativeTerminals>(*impl_->clock, runtime().blocking(), impl_->terminal_environment,
                                          impl_->session_sweeper);
  });
  return *impl_->terminals;
}

std::shared_ptr<pty::NativePtyBackend> AppState::native_terminal_backend() { return native_terminals().backend; }
pty::HistoryWorkers& AppState::history_workers() { return native_terminals().history; }
pty::ChildReaper& AppState::child_reaper() { return native_terminals().reaper; }

void AppState::record_duration(std::string_view id, std::chrono::nanoseconds duration) const {
  if (impl_->record_duration) impl_->record_duration(id, duration);
}

QuitGuard& AppState::quit_guard() const { return impl_->quit_guard; }

bool AppState::set_telemetry(std::shared_ptr<telemetry::TelemetryState> telemetry) {
  return telemetry && impl_->fill(impl_->telemetry, telemetry) && register_state(std::move(telemetry));
}

bool AppState::set_quit_coordinator(std::shared_ptr<QuitCoordinator> coordinator) {
  return coordinator && impl_->fill(impl_->quit_coordinator, coordinator) && register_state(std::move(coordinator));
}

bool AppState::set_tickets_folder(std::filesystem::path folder) {
  return set_ticket_state(std::make_shared<tasks::tickets::TicketState>(std::move(folder)));
}

bool AppState::set_ticket_state(std::shared_ptr<tasks::tickets::TicketState> tickets) {
  return tickets && impl_->fill(impl_->tickets, tickets) && register_state(std::move(tickets));
}

std::optional<std::filesystem::path> AppState::tickets_folder() const {
  auto tickets = impl_->read(impl_->tickets);
  if (!tickets) return std::nullopt;
  return tickets->folder();
}

bool AppState::set_modules(platform::ModuleList modules) {
  if (!impl_->fill(impl_->modules, std::optional(modules))) return false;
  for (const auto& module : modules) module->register_states(*this);
  return true;
}

platform::ModuleList AppState::modules() const { return impl_->read(impl_->modules).value_or(platform::ModuleList{}); }

bool AppState::add_state(const void* key, std::shared_ptr<void> state) {
  std::lock_guard lock(impl_->slots_mutex);
  return impl_->states.try_emplace(key, std::move(state)).second;
}

std::shared_ptr<void> AppState::find_state(const void* key) const {
  std::lock_guard lock(impl_->slots_mutex);
  const auto found = impl_->states.find(key);
  return found != impl_->states.end() ? found->second : nullptr;
}

// The program's one command host is its application state.
AppState& commands::CommandScope::app() const { return static_cast<AppState&>(*host_); }

void AppState::notifications_set_app_active(bool active) {
  if (auto centre = registered<notifications::NotificationService>()) centre->start_set_app_active(active);
}

}  // namespace vz::app
