#pragma once

// The terminal host module: the desktop side of the terminal host. It holds
// the host's data folder ("pty-host" in the shell's data folder, else in the
// given one), the application version and the host program beside the
// executable; the persistent-terminal gate (off until start-up marks it
// ready), the host's event router and the supervisor over both, which
// announces when terminals run inside the application; and the persistent
// terminal backend (the version router over the host terminal backend),
// which the terminal manager gets once the host path opens. The agent
// runtime's hook service takes the hooks the host relays.
//
// Its task set holds "terminal_host.startup" (terminal_host_startup.hpp:
// loads the host preferences and the remote switch an earlier run stored,
// marks the gate ready, finds or starts the host, sweeps what no live
// terminal needs) and "terminal_host.readoption" (the re-adoption of
// host-held agents' hooks after every host connection, started by the
// start-up task). Until start-up has decided on the host path, terminal
// starts wait for it: the window's first start may be the rejoin of a kept
// terminal. Its quit step is `shutdown`, before the runtime stops.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/async/named_task_set.hpp"
#include "persistence/persistence_service.hpp"
#include "platform/app_module.hpp"
#include "platform/module_context.hpp"

namespace vz::agents {
struct AgentRuntimeModule;
}

namespace vz::terminals {

class HostGate;
class HostRouter;
class HostSupervisor;
class Router;
struct TerminalsModule;

struct TerminalHostModule final : platform::AppModule, std::enable_shared_from_this<TerminalHostModule> {
  explicit TerminalHostModule(boost::asio::any_io_executor executor) : tasks(std::move(executor)) {}

  std::filesystem::path terminal_host_folder;
  std::string app_version;
  std::optional<std::filesystem::path> host_program;
  std::shared_ptr<HostGate> host_gate;
  std::shared_ptr<Router> host_router;
  std::shared_ptr<HostSupervisor> host_supervisor;
  std::shared_ptr<HostRouter> terminal_host_backend;
  // The lower module whose manager the host path opens in.
  std::shared_ptr<TerminalsModule> terminals;
  core::NamedTaskSet tasks;

  struct Options {
    persistence::PersistenceService persistence;
    // The shell's data folder for this application (nullopt: unresolved),
    // and the application's own data folder.
    std::optional<std::filesystem::path> shell_app_data;
    std::filesystem::path app_data;
    std::string app_version;
    // The running executable (nullopt: unknown).
    std::optional<std::filesystem::path> executable;
    // Announces that terminals run inside the application (the reason's
    // JSON name); none drops the notice.
    std::function<void(std::string_view reason)> unavailable;
  };

  // Main thread, with the runtime running; starts the start-up task.
  static std::shared_ptr<TerminalHostModule> build(const platform::ModuleContext& context, Options options,
                                                   std::shared_ptr<TerminalsModule> terminals,
                                                   const agents::AgentRuntimeModule& agents);

  // Gives the terminal manager the persistent terminal backend, so that
  // workspace terminals start in (and rejoin) the terminal host: done once
  // the gate is on (at start-up or by the keep-agents-running command) or a
  // host of an earlier run was adopted. Any thread; repeating it changes
  // nothing.
  void open_host_path() const;

  // The quit step: the supervisor's background tasks end, while the runtime
  // they run on still stands.
  void shutdown() const;

  // The gate, router, supervisor and backend, the host's folder and the
  // opening of the host path.
  void register_states(platform::ModuleStates& states) const override;
  void stop_before_runtime() const override { shutdown(); }
};

// The terminal host program beside `executable`: "velmora-pty-host" in the
// same folder when it is a regular file (links followed) that is not empty.
std::optional<std::filesystem::path> terminal_host_program(const std::optional<std::filesystem::path>& executable);

}  // namespace vz::terminals
