/*
 * Runs the host from start-up to exit. `claim` takes the data folder step by step and yields
 * either everything the host needs or the outcome to exit with. `run` then builds the host around
 * it, starts the background tasks and blocks in the accept loop until a shutdown is requested. The
 * tear-down goes from the outside in: first the listener, then the clients, the files and finally
 * the tasks.
 */
#include "pty_host/server.hpp"

#include <algorithm>
#include <cerrno>
#include <future>
#include <optional>

#include <unistd.h>

#include <boost/asio/strand.hpp>

#include "libs/core/async/block_on.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/pty_host/client/host_socket.hpp"
#include "libs/pty_host/native_pty_session.hpp"
#include "pty_host/accepted_connection.hpp"
#include "pty_host/background_tasks.hpp"
#include "pty_host/hook_listener.hpp"
#include "pty_host/hook_relay.hpp"

namespace vz::pty_host {
namespace {

namespace asio = boost::asio;

struct Claimed {
  // Stays in `run`'s first local until that returns, so the folder remains claimed during the
  // whole clean-up.
  pty::HostLock lock;
  pty::Listener listener;
  pty::HostToken token;
  // Empty when the hook port is switched off or could not be bound; the host then serves without
  // it.
  std::optional<HookListener> hooks;
  // Milliseconds, raised to 0 in `claim` if the clock reads earlier than 1970: -5 would otherwise
  // wrap to a huge unsigned number.
  std::uint64_t started_at_ms = 0;
};

bool address_in_use(const pty::HostIoError& error) {
  return error.kind == pty::HostIoErrorKind::AnotherHostListening ||
         (error.kind == pty::HostIoErrorKind::Os && error.os == std::errc::address_in_use);
}

// The start-up up to host.json written, from the private folders through
// the lock, socket and token: everything that decides the exit status.
std::expected<Claimed, RunOutcome> claim(const HostConfig& config, ServerEnvironment& environment) {
  const pty::HostPaths paths(config.data_dir);
  if (!pty::ensure_private_dir(config.data_dir)) return std::unexpected(RunOutcome::Failed);
  if (!pty::ensure_private_dir(paths.sessions())) return std::unexpected(RunOutcome::Failed);
  // Taken before the socket, the token and host.json are touched, so two hosts starting together
  // cannot overwrite each other's. An error means failure, while success with an empty value means
  // that another host holds the lock.
  auto lock = pty::HostLock::try_acquire(paths.lock());
  if (!lock) return std::unexpected(RunOutcome::Failed);
  if (!*lock) return std::unexpected(RunOutcome::AlreadyRunning);
  auto listener = pty::Listener::bind(pty::Endpoint::for_data_dir(config.data_dir));
  if (!listener) {
    return std::unexpected(address_in_use(listener.error()) ? RunOutcome::AlreadyRunning : RunOutcome::Failed);
  }
  // A failure from here on leaves the socket file; the next start finds it
  // stale and removes it.
  auto token = pty::HostToken::generate();
  // Written before host.json, so that file does not announce a host whose token could not be
  // stored.
  if (!token || !pty::HostToken::write_new(*token, paths.token())) return std::unexpected(RunOutcome::Failed);
  std::optional<HookListener> hooks;
  if (!environment.without_hook_port) hooks = HookListener::bind(environment.runtime.executor());
  pty::HostInfo info;
  info.pid = static_cast<std::int32_t>(::getpid());
  // One reading of the clock for host.json and for what status reports.
  info.started_at = static_cast<std::uint64_t>(std::max<std::int64_t>(environment.clock.now_unix_ms(), 0));
  info.app_version = config.app_version;
  info.launch_nonce = config.launch_nonce;
  info.boot_id = pty::boot_id();
  if (!pty::HostInfo::write(info, paths.info())) return std::unexpected(RunOutcome::Failed);
  return Claimed{std::move(**lock), std::move(*listener), *token, std::move(hooks), info.started_at};
}

// Each connection becomes a task of its own, so a slow one does not hold up the next accept.
// `listener` is a reference and must outlive the loop, which holds because `run` blocks on it.
asio::awaitable<void> accept_loop(pty::Listener& listener, std::shared_ptr<Host> host) {
  for (;;) {
    pty::Accepted accepted = co_await listener.accept_until_shutdown(host->shutdown_channel());
    if (std::holds_alternative<pty::ShutdownNotice>(accepted)) co_return;
    if (auto* stream = std::get_if<std::unique_ptr<pty::HostStream>>(&accepted)) {
      host->tasks().start(serve_connection(std::shared_ptr<pty::HostStream>(std::move(*stream)), host),
                          "host-connection");
    }
    // An accept error is dropped; accepting goes on.
  }
}

// Leaves host.json and host.token to a newer host that replaced them.
void remove_own_files(const pty::HostPaths& paths) {
  // The pid in host.json decides for both files. If it cannot be read or names another process,
  // neither is removed.
  auto info = pty::HostInfo::read(paths.info());
  if (!info || info->pid != static_cast<std::int32_t>(::getpid())) return;
  std::error_code ignored;
  std::filesystem::remove(paths.info(), ignored);
  std::filesystem::remove(paths.token(), ignored);
}

asio::awaitable<void> stop_tasks(core::TaskSet& tasks) { co_await tasks.stop(); }

}  // namespace

int exit_status(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Clean:
      return 0;
    case RunOutcome::AlreadyRunning:
      return 3;
    case RunOutcome::Failed:
      return 1;
  }
  // Reached only by a value outside the enum, which counts as a failure.
  return 1;
}

RunOutcome run(HostConfig config, ServerEnvironment environment) {
  auto claimed = claim(config, environment);
  if (!claimed) return claimed.error();

  core::Runtime& runtime = environment.runtime;
  pty::ChildReaper reaper(environment.clock);
  pty::HistoryWorkers history;
  auto backend = std::make_shared<pty::NativePtyBackend>(pty::NativePtyContext{reaper.handle(), runtime.blocking()});
  // Read now, because the listener is moved into its task further down.
  const std::optional<std::uint16_t> hook_port =
      claimed->hooks ? std::optional<std::uint16_t>(claimed->hooks->port()) : std::nullopt;
  auto host =
      std::make_shared<Host>(std::move(config), claimed->token, hook_port, claimed->started_at_ms,
                             HostServices{runtime.executor(), runtime.blocking(), environment.clock, backend, history});

  if (claimed->hooks) host->tasks().start(serve_hooks(std::move(*claimed->hooks), host), "hook-relay");
  host->tasks().start(checkpoint_loop(host), "checkpoint-loop");
  host->tasks().start(idle_watch(host), "idle-watch");
  host->tasks().start(signal_handler(host), "signal-handler");
  // The socket has been bound since `claim`, so the callback may already connect; accepting begins
  // right after it returns.
  if (environment.on_serving) environment.on_serving(host);

  core::block_on(runtime.executor(), accept_loop(claimed->listener, host));

  claimed->listener.cleanup();
  for (const auto& client : host->client_list()) client->close();
  remove_own_files(host->paths());
  // The tasks use the host and the services above, so all must have ended before these locals are
  // destroyed.
  core::block_on(runtime.executor(), stop_tasks(host->tasks()));
  return RunOutcome::Clean;
}

}  // namespace vz::pty_host
