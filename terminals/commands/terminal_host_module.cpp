/*
 * Builds the module that ties the terminal host to the terminal manager, and supplies the concrete
 * steps its start-up task runs. The build creates gate, event router, supervisor and backend in
 * dependency order, makes terminal starts wait, and only then starts the task. The steps apply the
 * stored preferences, look for a host and sweep leftovers; they reach back into the module through
 * callbacks that hold it weakly. Two of these carry the decision: one gives the manager the host
 * backend, the other releases the waiting starts, and they must run in that order.
 */
#include "terminals/commands/terminal_host_module.hpp"

#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "agents/hooks/terminal_notification_hooks.hpp"
#include "agents/runtime/agent_runtime_module.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/log.hpp"
#include "persistence/terminals/runtime_config.hpp"
#include "persistence/terminals/terminal_host_preferences.hpp"
#include "terminals/attachments/terminal_attachment_store.hpp"
#include "terminals/commands/staged_host_copies.hpp"
#include "terminals/commands/terminal_host_commands.hpp"
#include "terminals/commands/terminal_host_startup.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/terminal_host/host_gate.hpp"
#include "terminals/terminal_host/host_router.hpp"
#include "terminals/terminal_host/host_startup.hpp"
#include "terminals/terminal_host/host_supervisor.hpp"
#include "terminals/terminal_host/host_terminal_backend.hpp"
#include "terminals/terminal_host/router.hpp"

namespace vz::terminals {
namespace {

// The terminal host start-up over the gate, the supervisor and the version
// router, and the terminal attachments.
class SupervisorStartupSteps final : public TerminalHostStartupSteps {
 public:
  // The blocking pool is kept by reference, so it must outlive these steps; the other arguments
  // are moved into members.
  SupervisorStartupSteps(std::shared_ptr<HostSupervisor> supervisor, std::shared_ptr<HostGate> gate,
                         std::shared_ptr<HostRouter> versions, persistence::PersistenceService persistence,
                         core::BlockingPool& blocking, std::function<void()> open_host_path,
                         std::function<void()> settle_host_path,
                         std::shared_ptr<const TerminalAttachmentStore> attachments,
                         std::function<std::vector<core::Uuid>()> held_sessions, std::function<void()> start_readoption)
      : supervisor_(std::move(supervisor)),
        gate_(std::move(gate)),
        versions_(std::move(versions)),
        persistence_(std::move(persistence)),
        blocking_(blocking),
        open_host_path_(std::move(open_host_path)),
        settle_host_path_(std::move(settle_host_path)),
        attachments_(std::move(attachments)),
        held_sessions_(std::move(held_sessions)),
        start_readoption_(std::move(start_readoption)) {}
  // However start-up ended (also cancelled or failed), nothing waits for
  // its decision any longer.
  ~SupervisorStartupSteps() override { settle_host_path_(); }

  // Reads both stored inputs, applies them together, and opens the host path early if that leaves
  // the gate enabled. A failed read is logged and passed on as an empty optional instead of ending
  // start-up.
  boost::asio::awaitable<void> ready_gate() override {
    auto loading = persistence::load_terminal_host_preferences(persistence_);
    auto loaded = co_await std::move(loading);
    std::optional<TerminalHostPreferences> preferences;
    if (loaded) {
      preferences = TerminalHostPreferences{.save_scrollback = loaded->save_scrollback,
                                            .keep_agents_running = loaded->keep_agents_running};
    } else {
      // `preferences` stays empty here, so the step below is told that nothing is known rather
      // than being given default values as if they had been stored.
      core::log_warn("terminal_host.preferences_unreadable");
    }
    auto reading = persistence_.read(
        [](persistence::Connection& reader) { return persistence::zenth_runtime_config::load(reader); });
    auto cached = co_await std::move(reading);
    std::optional<RemoteSwitchFlags> remote;
    // A failed read and a successful read that finds nothing cached both leave `remote` empty;
    // only the failure is logged.
    if (!cached) {
      core::log_warn("terminal_host.remote_switch_cache_unreadable");
    } else if (*cached) {
      remote = RemoteSwitchFlags{(*cached)->macos, (*cached)->windows, (*cached)->linux};
    }
    auto applying = apply_stored_preferences(*supervisor_, *gate_, preferences, remote);
    co_await std::move(applying);
    // The path opens before it is settled: settling lets waiting terminal starts go on, and they
    // must find the persistent backend already in place. With the gate off neither happens here,
    // and the starts wait on for `ensure_host`.
    if (gate_->view().enabled) {
      open_host_path_();
      settle_host_path_();
    }
  }
  void start_readoption() override { start_readoption_(); }
  boost::asio::awaitable<void> ensure_host() override {
    auto ensuring = supervisor_->ensure();
    // A host of an earlier run is adopted even with the gate off: its
    // terminals can be joined again.
    if (co_await std::move(ensuring)) open_host_path_();
    // Reached whether or not a host was found, so a failed `ensure` cannot leave terminal starts
    // waiting. This may be the second settling after `ready_gate`, and the destructor adds
    // another, so settling has to bear repetition.
    settle_host_path_();
    // Comes after settling so that waiting terminals are not held up by it; its result does not
    // affect start-up.
    auto draining = supervisor_->drain_if_idle();
    (void)co_await std::move(draining);
  }
  boost::asio::awaitable<void> adopt_discovered_hosts() override {
    // The folder is copied into the lambda, so the pool thread does not reach into the
    // supervisor's configuration. If discovery fails, nothing is adopted and start-up goes on.
    auto discovering =
        core::run_blocking(blocking_, [dir = supervisor_->config().data_dir] { return discover_hosts(dir); });
    auto discovered = co_await std::move(discovering);
    if (discovered) versions_->adopt_discovered(*discovered);
  }
  // Joins the supervisor's live sessions with those of the legacy hosts. With A alive and B ended
  // in the supervisor's list and C from a legacy host, the answer is {A, C}.
  boost::asio::awaitable<std::optional<std::set<core::Uuid>>> live_sessions() override {
    auto listing = supervisor_->list();
    auto sessions = co_await std::move(listing);
    // No list is not the same as an empty one: an empty set would say that no session is alive,
    // and a sweep relying on it would spare nothing.
    if (!sessions) co_return std::nullopt;
    std::set<core::Uuid> alive;
    for (const auto& session : *sessions) {
      if (session.alive) alive.insert(session.session_id);
    }
    auto legacy_listing = versions_->legacy_live_session_ids();
    for (const auto& id : co_await std::move(legacy_listing)) alive.insert(id);
    co_return alive;
  }
  std::vector<std::string> live_host_versions() override { return {}; }
  // The host lists only its own terminals: the ones this program holds
  // (in-process ones too, started while start-up ran) keep their files.
  void remove_attachments_except(const std::set<core::Uuid>& keep) override {
    std::set<core::Uuid> kept = keep;
    // Asked for at the moment of the sweep, not when the steps were built, so terminals started in
    // between are counted.
    for (const core::Uuid& id : held_sessions_()) kept.insert(id);
    attachments_->remove_sessions_except(kept);
  }

 private:
  std::shared_ptr<HostSupervisor> supervisor_;
  std::shared_ptr<HostGate> gate_;
  std::shared_ptr<HostRouter> versions_;
  persistence::PersistenceService persistence_;
  core::BlockingPool& blocking_;
  // This and the other callbacks do nothing, or answer an empty list, once the module is gone.
  std::function<void()> open_host_path_;
  // Lets terminal starts that waited for the host path go on.
  std::function<void()> settle_host_path_;
  std::shared_ptr<const TerminalAttachmentStore> attachments_;
  std::function<std::vector<core::Uuid>()> held_sessions_;
  std::function<void()> start_readoption_;
};

}  // namespace

std::optional<std::filesystem::path> terminal_host_program(const std::optional<std::filesystem::path>& executable) {
  // A root path is its own parent, which the last test catches; a bare file name has no parent
  // folder to search.
  if (!executable || !executable->has_parent_path() || executable->parent_path() == *executable) return std::nullopt;
  std::filesystem::path candidate = executable->parent_path() / kHostProgramName;
  // The overloads taking an error code turn file system failures into nullopt instead of
  // exceptions.
  std::error_code error;
  const auto status = std::filesystem::status(candidate, error);  // follows links
  if (error || !std::filesystem::is_regular_file(status)) return std::nullopt;
  const auto size = std::filesystem::file_size(candidate, error);
  // The error is tested first because a failed `file_size` returns the largest value of its type,
  // which would pass as a file that is not empty.
  if (error || size == 0) return std::nullopt;
  return candidate;
}

std::shared_ptr<TerminalHostModule> TerminalHostModule::build(const platform::ModuleContext& context, Options options,
                                                              std::shared_ptr<TerminalsModule> terminals,
                                                              const agents::AgentRuntimeModule& agents) {
  // Must be owned by a shared pointer from the start: the weak pointers taken below and in
  // `register_states` depend on it.
  auto module = std::make_shared<TerminalHostModule>(context.executor);
  module->terminals = std::move(terminals);
  module->terminal_host_folder = options.shell_app_data.value_or(options.app_data) / "pty-host";
  // Moved out of `options` here, so everything further down reads the module's copy.
  module->app_version = std::move(options.app_version);
  module->host_program = terminal_host_program(options.executable);
  // Gate and event router come before the supervisor because its configuration takes both.
  module->host_gate = std::make_shared<HostGate>(*context.clock);
  module->host_router = Router::create(context.executor, *context.clock);
  module->host_supervisor = HostSupervisor::create(context.executor, context.blocking, *context.clock,
                                                   {.data_dir = module->terminal_host_folder,
                                                    .app_version = module->app_version,
                                                    .host_program = module->host_program,
                                                    .gate = module->host_gate,
                                                    .router = module->host_router,
                                                    .terminal_environment = context.terminal_environment,
                                                    .reaper = context.reaper});
  if (options.unavailable) {
    module->host_supervisor->set_on_unavailable(
        [emit = std::move(options.unavailable)](UnavailableReason reason) { emit(to_json_name(reason)); });
  }
  module->host_router->install_hook_relay(agents.agent_hooks);
  // The two routers are easily confused: `host_router` is the `Router` for events that the
  // supervisor uses, while this `HostRouter` chooses between host versions and is the backend the
  // terminal manager receives.
  module->terminal_host_backend = std::make_shared<HostRouter>(
      std::make_shared<HostTerminalBackend>(module->host_supervisor, context.blocking, *context.clock));
  TerminalManager& manager = *module->terminals->terminal_manager;
  // Has to precede the start-up task and any terminal start; otherwise a terminal could start
  // before it is decided whether the host takes it.
  manager.defer_host_path();
  // The module owns the task set, so a strong pointer inside a task would form a cycle and keep
  // the module alive.
  const std::weak_ptr<TerminalHostModule> weak(module);
  // Started by the start-up task; owned by the module, it ends with it.
  auto start_readoption = [weak] {
    auto held = weak.lock();
    if (!held) return;
    held->tasks.start("terminal_host.readoption",
                      TerminalManager::readopt_host_sessions_on_connect(*held->terminals->terminal_manager,
                                                                        held->terminal_host_backend->connections()));
  };
  module->tasks.start(
      "terminal_host.startup",
      run_terminal_host_startup(std::make_shared<SupervisorStartupSteps>(
                                    module->host_supervisor, module->host_gate, module->terminal_host_backend,
                                    options.persistence, context.blocking,
                                    [weak] {
                                      if (auto held = weak.lock()) held->open_host_path();
                                    },
                                    [weak] {
                                      // When the module's own destruction ends the task, the
                                      // steps' destructor still calls this; the lock then fails
                                      // and the manager is not touched.
                                      if (auto held = weak.lock())
                                        held->terminals->terminal_manager->settle_host_path();
                                    },
                                    module->terminals->terminal_attachments,
                                    [weak] {
                                      auto held = weak.lock();
                                      return held ? held->terminals->terminal_manager->session_ids()
                                                  : std::vector<core::Uuid>{};
                                    },
                                    std::move(start_readoption)),
                                module->terminal_host_folder, module->app_version, context.blocking));
  return module;
}

// Called by the start-up steps and through the registered `TerminalHostPath`; does nothing while a
// needed part is unset.
void TerminalHostModule::open_host_path() const {
  if (terminals && terminals->terminal_manager && terminal_host_backend) {
    terminals->terminal_manager->set_persistent_backend(terminal_host_backend);
  }
}

void TerminalHostModule::shutdown() const {
  if (host_supervisor) host_supervisor->shutdown();
}

// Called after `build`, since the shared parts are handed over as they stand at this moment.
void TerminalHostModule::register_states(platform::ModuleStates& states) const {
  states.add(host_gate);
  states.add(host_router);
  states.add(host_supervisor);
  states.add(terminal_host_backend);
  // Wrapped in its own struct because the commands take the folder as a `TerminalHostFolder`, not
  // as a bare path.
  states.add(std::make_shared<TerminalHostFolder>(terminal_host_folder));
  // Held weakly, so a command that still has this state after the module is gone opens nothing.
  states.add(std::make_shared<TerminalHostPath>([weak = weak_from_this()] {
    if (auto held = weak.lock()) held->open_host_path();
  }));
}

}  // namespace vz::terminals
