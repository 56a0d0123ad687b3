// The supervisor's operations for the window's terminal host commands and
// for quitting with terminals kept: status, ending one session, detaching
// from every session, and replacing the running host.

#include <csignal>
#include <fstream>

#include <unistd.h>

#include "libs/core/log.hpp"
#include "libs/process/process_tree.hpp"
#include "libs/pty_host/client/host_discovery.hpp"
#include "libs/pty_host/host_files.hpp"
#include "terminals/terminal_host/host_supervisor.hpp"

namespace vz::terminals {

namespace asio = boost::asio;

namespace {

// When a process started, in Unix milliseconds (to the second, from the
// boot time); none when it cannot be read.
std::optional<std::uint64_t> process_start_ms(std::int32_t pid) {
  const auto ticks = pty::process_start_ticks(pid);
  if (!ticks) return std::nullopt;
  std::ifstream boot_file("/proc/stat");
  std::uint64_t boot_seconds = 0;
  for (std::string entry; boot_file >> entry;) {
    if (entry == "btime" && (boot_file >> boot_seconds)) break;
  }
  const long hertz = ::sysconf(_SC_CLK_TCK);
  if (boot_seconds == 0 || hertz <= 0) return std::nullopt;
  return boot_seconds * 1000 + *ticks * 1000 / static_cast<std::uint64_t>(hertz);
}

// Whether `pid` is still the host that `record` describes: the record names
// this boot and that pid, and the process started no later than the record
// was written (a process that started after it reuses the number).
bool still_recorded_host(std::int32_t pid, const std::filesystem::path& info_path) {
  auto record = pty::HostInfo::read(info_path);
  if (!record || record->pid != pid || !pty::same_boot(record->boot_id, pty::boot_id())) return false;
  if (host_process_gone(pid)) return false;
  auto started = process_start_ms(pid);
  // The boot time is whole seconds: allow one second of rounding.
  return started && *started <= record->started_at + 1000;
}

}  // namespace

asio::awaitable<SupervisorStatus> HostSupervisor::status() {
  if (auto adopted = co_await connect_existing()) {
    auto asking = adopted->client.call(pty::Call{pty::StatusCall{}});
    auto reply = co_await std::move(asking);
    if (reply) {
      if (auto* host = std::get_if<pty::StatusReply>(&reply->value)) {
        SupervisorStatus status;
        status.mode = SupervisorStatus::Mode::Host;
        status.host = std::move(host->status);
        status.may_die_with_app = may_die_with_app_;
        status.draining = !config_.gate->view().enabled;
        (void)co_await drain_if_idle();
        co_return status;
      }
    }
  }
  SupervisorStatus status;
  if (!config_.gate->view().enabled) {
    status.mode = SupervisorStatus::Mode::Disabled;
    co_return status;
  }
  // The back-off is read inside the fall-back lock, in that order.
  std::lock_guard fallback_lock(fallback_mutex_);
  std::lock_guard backoff_lock(backoff_mutex_);
  if (fallback_ || backoff_) {
    status.mode = SupervisorStatus::Mode::InProcess;
    status.reason = fallback_.value_or(UnavailableReason::ConnectFailed);
  } else {
    status.mode = SupervisorStatus::Mode::NotStarted;
  }
  co_return status;
}

asio::awaitable<pty::ClientResult<void>> HostSupervisor::kill(core::Uuid session) {
  pty::ClientResult<void> result;
  if (auto adopted = co_await connect_existing()) {
    auto killing = adopted->client.kill(session);
    result = co_await std::move(killing);
  } else if (co_await host_may_be_running()) {
    result = std::unexpected(pty::ClientError::of(pty::ClientErrorKind::Disconnected));
  }
  (void)co_await drain_if_idle();
  co_return result;
}

asio::awaitable<pty::ClientResult<void>> HostSupervisor::detach_all() {
  std::optional<Adopted> taken;
  {
    std::lock_guard lock(current_mutex_);
    taken = std::exchange(current_, std::nullopt);
  }
  if (!taken) co_return pty::ClientResult<void>{};
  generation_watch_->set(std::nullopt);
  config_.router->begin_close();
  auto detaching = taken->client.detach(std::nullopt);
  auto detached = co_await std::move(detaching);
  taken->client.close();
  co_return detached;
}

asio::awaitable<void> HostSupervisor::restart() {
  const auto& timings = config_.timings;
  const auto info_path = pty::HostPaths(config_.data_dir).info();
  if (auto adopted = co_await connect_existing()) {
    const std::int32_t pid = adopted->client.host_pid();
    config_.router->begin_close_ending(pty::TerminalExitStatus{std::nullopt, "terminated"});
    (void)co_await adopted->client.kill_all();
    auto asking = adopted->client.call(pty::Call{pty::ShutdownIfIdleCall{}});
    (void)co_await std::move(asking);
    adopted->client.close();
    {
      std::lock_guard lock(current_mutex_);
      current_.reset();
    }
    generation_watch_->set(std::nullopt);

    const core::SteadyTime deadline = clock_.now_monotonic() + timings.restart_wait;
    while (clock_.now_monotonic() < deadline) {
      auto probing = try_connect(true);
      auto probe = co_await std::move(probing);
      if (!probe) break;
      probe->client.close();
      co_await clock_.sleep_for(timings.poll_interval);
    }
    while (clock_.now_monotonic() < deadline && pid > 0 && !host_process_gone(pid)) {
      co_await clock_.sleep_for(timings.poll_interval);
    }
    // A host that ignored the request would keep its lock, and a new host
    // could not start: end it, but only while the number is still that host.
    for (int signal : {SIGTERM, SIGKILL}) {
      if (pid <= 0 || host_process_gone(pid)) break;
      auto checking = core::run_blocking(blocking_, [pid, info_path] { return still_recorded_host(pid, info_path); });
      auto still = co_await std::move(checking);
      if (!still || !*still) break;
      core::log_warn("terminal_host.restart_ending_host",
                     {{"pid", pid}, {"signal", signal == SIGTERM ? "term" : "kill"}});
      ::kill(pid, signal);
      const core::SteadyTime waited = clock_.now_monotonic() + timings.end_host_wait;
      while (clock_.now_monotonic() < waited && !host_process_gone(pid))
        co_await clock_.sleep_for(timings.poll_interval);
    }
    // The record goes only with its host, so a host still alive keeps its
    // own record and is not left behind unnamed.
    auto removing = core::run_blocking(blocking_, [pid, info_path] {
      if (pid > 0 && !host_process_gone(pid)) return;
      auto record = pty::HostInfo::read(info_path);
      std::error_code ignored;
      if (record && record->pid == pid) std::filesystem::remove(info_path, ignored);
    });
    (void)co_await std::move(removing);
  }
  clear_failures();
  auto ensuring = ensure();
  if (!co_await std::move(ensuring)) core::log_warn("terminal_host.restart_fell_back");
}

}  // namespace vz::terminals
