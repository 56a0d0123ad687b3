#include "terminals/commands/terminal_host_startup.hpp"

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/log.hpp"
#include "terminals/commands/staged_host_copies.hpp"

namespace vz::terminals {

std::size_t sweep_after_terminal_host_startup(TerminalHostStartupSteps& steps,
                                              const std::optional<std::set<core::Uuid>>& keep_sessions,
                                              const std::filesystem::path& host_folder,
                                              const std::string& app_version) {
  if (keep_sessions) {
    steps.remove_attachments_except(*keep_sessions);
  } else {
    // Without the host's own list a live session could lose its files.
    core::log_warn("terminal_host.attachment_sweep_skipped");
  }
  std::set<std::string, std::less<>> keep_versions = {app_version};
  for (std::string& version : steps.live_host_versions()) keep_versions.insert(std::move(version));
  return remove_staged_host_copies(host_folder, keep_versions);
}

boost::asio::awaitable<void> run_terminal_host_startup(std::shared_ptr<TerminalHostStartupSteps> steps,
                                                       std::filesystem::path host_folder, std::string app_version,
                                                       core::BlockingPool& blocking) {
  co_await steps->ready_gate();
  steps->start_readoption();
  co_await steps->ensure_host();
  co_await steps->adopt_discovered_hosts();
  auto keep_sessions = co_await steps->live_sessions();
  // Named, not a temporary of the co_await: g++ 12 may destroy those twice.
  auto sweep = [steps, keep_sessions, host_folder, app_version] {
    return sweep_after_terminal_host_startup(*steps, keep_sessions, host_folder, app_version);
  };
  // A sweep that ends abnormally is dropped: the next start sweeps again.
  auto swept = core::run_blocking(blocking, std::move(sweep));
  (void)co_await std::move(swept);
}

}  // namespace vz::terminals
