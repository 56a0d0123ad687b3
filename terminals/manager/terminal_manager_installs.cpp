// The terminal manager's install terminals: the terminal in which an agent
// program is installed, signed in to, or given its prerequisite. The line is
// planned from the engine catalog for each shell of this machine in turn; the
// user watches the terminal and can type into it.

#include <system_error>

#include "libs/core/log.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/manager/terminal_manager_state.hpp"

namespace vz::terminals {
namespace {

bool is_install_of(const domain::TerminalOwner& owner, domain::AgentEngine engine) {
  const auto* install = std::get_if<domain::TerminalOwner::AgentInstall>(&owner.value);
  return install != nullptr && install->engine == engine && domain::terminal_owner_is_valid(owner);
}

std::optional<std::filesystem::path> usable_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(folder, error);
  if (error || !std::filesystem::is_directory(canonical, error) || error) return std::nullopt;
  return canonical;
}

}  // namespace

boost::asio::awaitable<ManagerResult<AgentInstallTerminal>> TerminalManager::start_agent_install(
    AgentInstallLaunch launch) {
  if (launch.session_id.is_nil() || launch.catalog == nullptr || !is_install_of(launch.owner, launch.engine)) {
    co_return std::unexpected(core::PlatformError::InvalidRequest);
  }
  const std::optional<std::filesystem::path> folder = usable_folder(launch.working_folder);
  if (!folder) co_return std::unexpected(core::PlatformError::InvalidRequest);

  auto locking = state_->install_spawn_mutex.lock();
  auto guard = co_await std::move(locking);
  if (admitted(launch.session_id)) {
    auto found = managed(launch.owner, launch.session_id);
    if (!found) co_return std::unexpected(found.error());
    auto attaching = attach_existing(launch.owner, std::move(*found), launch.session_id, launch.size);
    auto attached = co_await std::move(attaching);
    if (!attached) co_return std::unexpected(attached.error());
    co_return AgentInstallTerminal{.display_line = {}, .start = std::move(*attached)};
  }

  auto discovering = discover_native_shells();
  auto shells = co_await std::move(discovering);
  if (!shells) co_return std::unexpected(shells.error());
  core::PlatformError last = core::PlatformError::InvalidRequest;
  for (const platform::ShellDescriptor& shell : *shells) {
    auto plan = domain::install_plan(*launch.catalog, launch.engine, launch.action,
                                     domain::install_shell_of(shell.executable));
    if (!plan) continue;  // the refusal is for the next shell to overcome
    pty::TerminalLaunch terminal{.executable = shell.executable,
                                 .arguments = plan->args,
                                 .working_directory = folder->string(),
                                 .environment = {},
                                 .columns = launch.size.columns,
                                 .rows = launch.size.rows};
    auto spawning = bounded_spawn("agent_install", state_->native_backend->spawn(std::move(terminal)));
    platform::SessionResult spawned = co_await std::move(spawning);
    if (!spawned) {
      last = spawned.error();
      core::log_warn("agent_install.spawn_failed", {{"shell", shell.name}});
      continue;
    }
    auto admitting = admit(AdmitArguments{.session = std::move(*spawned),
                                          .session_id = launch.session_id,
                                          .owner = launch.owner,
                                          .wsl_distribution = std::nullopt,
                                          .startup_input = std::nullopt,
                                          .replay = std::nullopt,
                                          .size = launch.size,
                                          .persistent = false});
    auto admitted_start = co_await std::move(admitting);
    if (!admitted_start) co_return std::unexpected(admitted_start.error());
    admitted_start->shell = shell.name;
    co_return AgentInstallTerminal{.display_line = std::move(plan->display_line), .start = std::move(*admitted_start)};
  }
  co_return std::unexpected(last);
}

}  // namespace vz::terminals
