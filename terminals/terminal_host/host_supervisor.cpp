/*
 * Finds, starts and adopts the terminal host and keeps the one current connection to it. `ensure`
 * tries the adopted client first, then a host recorded in the data directory, and last a new
 * process started under a file lock. Whichever way a connection is made, it receives the
 * persistence setting before `adopt` publishes it under a new generation number and starts its
 * pump. When the pump ends, that generation alone is cleared from the slot. `spawn_guard_`
 * serialises connecting and persistence changes within the process, while the file lock does so
 * between processes.
 */
#include "terminals/terminal_host/host_supervisor.hpp"

#include <cerrno>
#include <fstream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "libs/core/async/deadline.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/log.hpp"
#include "libs/pty_host/client/host_discovery.hpp"
#include "libs/pty_host/client/host_socket.hpp"
#include "libs/pty_host/host_files.hpp"

namespace vz::terminals {

namespace asio = boost::asio;

std::string_view to_json_name(UnavailableReason reason) {
  switch (reason) {
    case UnavailableReason::Missing:
      return "missing";
    case UnavailableReason::SpawnFailed:
      return "spawnFailed";
    case UnavailableReason::ConnectFailed:
      return "connectFailed";
    case UnavailableReason::Storage:
      return "storage";
    case UnavailableReason::Disabled:
      return "disabled";
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can still
  // warn when a new reason is left out of the switch.
  return "missing";
}

std::string_view to_log_name(UnavailableReason reason) {
  switch (reason) {
    case UnavailableReason::Missing:
      return "missing";
    case UnavailableReason::SpawnFailed:
      return "spawn_failed";
    case UnavailableReason::ConnectFailed:
      return "connect_failed";
    case UnavailableReason::Storage:
      return "storage";
    case UnavailableReason::Disabled:
      return "disabled";
  }
  return "missing";
}

core::Json unavailable_payload(UnavailableReason reason) {
  core::Json payload = core::Json::object();
  payload["schemaVersion"] = 1;
  payload["reason"] = std::string(to_json_name(reason));
  return payload;
}

pty::TerminalExitStatus host_stopped_exit() { return pty::TerminalExitStatus{std::nullopt, "terminal host stopped"}; }

std::optional<std::string> launch_nonce() {
  auto hex = core::random_hex(16);
  if (!hex) return std::nullopt;
  return std::move(*hex);
}

// Reads the state letter from the process's stat line, which follows the parenthesised program
// name. The name may itself hold parentheses, so the search is for the last one: in "42 (a) b) Z
// 1" it is at index 8, and index 10 holds the 'Z' of a zombie. A stat file that cannot be read
// counts as not gone.
bool host_process_gone(std::int32_t pid) {
  if (!pty::process_exists(pid)) return true;
  // An ended process waiting for its parent to reap it is gone as a host.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

namespace {

// Busy means another open descriptor holds the lock and a later try may succeed; Failed ends the
// wait at once.
enum class LockAttempt : std::uint8_t { Held, Busy, Failed };

LockAttempt try_lock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockAttempt::Held;
  return errno == EWOULDBLOCK ? LockAttempt::Busy : LockAttempt::Failed;
}

}  // namespace

HostSupervisor::HostSupervisor(asio::any_io_executor executor, core::BlockingPool& blocking, const core::Clock& clock,
                               SupervisorConfig config)
    : executor_(executor),
      blocking_(blocking),
      clock_(clock),
      config_(std::move(config)),
      tasks_(executor),
      generation_watch_(std::make_shared<core::Watch<std::optional<std::uint64_t>>>(std::nullopt)) {}

HostSupervisor::~HostSupervisor() { tasks_.cancel_all(); }

// The constructor is private, which rules out std::make_shared. Shared ownership is required,
// since `adopt` passes weak_from_this() to the pump and the pump could not reach an object that no
// shared_ptr owns.
std::shared_ptr<HostSupervisor> HostSupervisor::create(asio::any_io_executor executor, core::BlockingPool& blocking,
                                                       const core::Clock& clock, SupervisorConfig config) {
  return std::shared_ptr<HostSupervisor>(new HostSupervisor(std::move(executor), blocking, clock, std::move(config)));
}

void HostSupervisor::shutdown() {
  tasks_.cancel_all();
  config_.router->shutdown();
}

pty::ConnectOptions HostSupervisor::connect_options() const {
  return pty::ConnectOptions{.request_timeout = config_.timings.request_timeout, .hook_relay = true};
}

// The slot can still hold a client whose connection has ended, until its pump clears it, so the
// disconnected check is needed as well as the empty check.
std::optional<Adopted> HostSupervisor::current() const {
  std::lock_guard lock(current_mutex_);
  if (!current_ || current_->client.disconnected()) return std::nullopt;
  return current_;
}

asio::awaitable<EnsureResult> HostSupervisor::ensure() {
  if (auto adopted = current()) co_return *adopted;
  // Disabled is returned without going through `fall_back`, so it is not kept as a lasting failure
  // and a later call asks the gate again. `connect_existing` takes `spawn_guard_` itself, so it
  // has to be called before this function locks it.
  if (!co_await config_.gate->enabled()) {
    // Nothing is started while persistent terminals are off; a running
    // host is still adopted.
    if (auto existing = co_await connect_existing()) co_return *existing;
    co_return std::unexpected(UnavailableReason::Disabled);
  }
  auto guard = co_await spawn_guard_.lock();
  // Another caller may have adopted a host, or recorded a failure, while this one waited for the
  // guard; without the second look it would connect again.
  if (auto adopted = current()) co_return *adopted;
  if (auto reason = fallback_reason()) co_return std::unexpected(*reason);
  {
    std::lock_guard lock(backoff_mutex_);
    if (backoff_ && clock_.now_monotonic() < backoff_->retry_at) {
      co_return std::unexpected(UnavailableReason::ConnectFailed);
    }
  }
  auto connected = co_await connect_or_spawn();
  if (!connected) {
    // Only a failed connection leads to a timed retry. The other reasons go to `fall_back`, and
    // later calls then stop at the `fallback_reason` check above.
    if (connected.error() == UnavailableReason::ConnectFailed) {
      back_off();
    } else {
      fall_back(connected.error());
    }
    co_return std::unexpected(connected.error());
  }
  {
    std::lock_guard lock(backoff_mutex_);
    backoff_.reset();
  }
  auto adopting = adopt_and_configure(std::move(*connected));
  auto adopted = co_await std::move(adopting);
  if (!adopted) co_return std::unexpected(UnavailableReason::ConnectFailed);
  co_return *adopted;
}

asio::awaitable<std::optional<Adopted>> HostSupervisor::connect_existing() {
  if (auto adopted = current()) co_return adopted;
  auto guard = co_await spawn_guard_.lock();
  if (auto adopted = current()) co_return adopted;
  auto connected = co_await try_connect(true);
  if (!connected) co_return std::nullopt;
  auto adopting = adopt_and_configure(std::move(*connected));
  co_return co_await std::move(adopting);
}

// The order decides the reported reason. An unusable data directory is Storage before anything is
// tried, and Missing comes only after the connection attempt, so a host that already runs can be
// adopted even when no host program is configured.
asio::awaitable<std::expected<HostSupervisor::Connected, UnavailableReason>> HostSupervisor::connect_or_spawn() {
  auto prepared_op = core::run_blocking(blocking_, [dir = config_.data_dir] { return pty::ensure_private_dir(dir); });
  auto prepared = co_await std::move(prepared_op);
  if (!prepared || !*prepared) co_return std::unexpected(UnavailableReason::Storage);
  if (auto connected = co_await try_connect(true)) co_return std::move(*connected);
  if (!config_.host_program) co_return std::unexpected(UnavailableReason::Missing);
  // One deadline for the lock wait, staging, start and the wait for the host.
  auto spawning = spawn_and_wait(clock_.now_monotonic() + config_.timings.spawn_deadline);
  co_return co_await std::move(spawning);
}

asio::awaitable<std::expected<HostSupervisor::Connected, UnavailableReason>> HostSupervisor::spawn_and_wait(
    core::SteadyTime deadline) {
  auto locking = take_spawn_lock(deadline);
  // Lives until this coroutine ends, so the file lock also covers the wait for the new host.
  // Releasing it earlier would let another process start a second host before this one has
  // answered.
  const std::optional<core::UniqueFd> lock = co_await std::move(locking);
  if (!lock) co_return std::unexpected(UnavailableReason::SpawnFailed);
  // Whoever held the lock may have started a host meanwhile.
  if (auto connected = co_await try_connect(true)) co_return std::move(*connected);
  auto nonce = launch_nonce();
  if (!nonce) co_return std::unexpected(UnavailableReason::SpawnFailed);
  auto starting = start_host(*nonce);
  std::optional<HostChild> child = co_await std::move(starting);
  if (!child) co_return std::unexpected(UnavailableReason::SpawnFailed);
  auto waiting = wait_for_host(std::move(*child), std::move(*nonce), deadline);
  co_return co_await std::move(waiting);
}

asio::awaitable<std::optional<core::UniqueFd>> HostSupervisor::take_spawn_lock(core::SteadyTime deadline) {
  // O_CLOEXEC matters for the lock itself: a flock belongs to the open file description, so a
  // program that inherited the descriptor would keep the lock after it is closed here. O_NOFOLLOW
  // makes the open fail when the last path component is a symbolic link.
  auto opened_op = core::run_blocking(blocking_, [path = config_.data_dir / kSpawnLockFileName] {
    return core::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  });
  auto opened = co_await std::move(opened_op);
  if (!opened || !*opened) co_return std::nullopt;
  core::UniqueFd lock = std::move(*opened);
  // Polls with a non-blocking flock, so no thread is held while another process owns the lock. The
  // deadline is checked after the attempt, which gives even a late caller one try.
  for (;;) {
    const LockAttempt attempt = try_lock(lock.get());
    if (attempt == LockAttempt::Held) co_return std::move(lock);
    if (attempt == LockAttempt::Failed || clock_.now_monotonic() >= deadline) co_return std::nullopt;
    co_await clock_.sleep_for(config_.timings.poll_interval);
  }
}

// Stages the program and starts the staged copy, both on the blocking pool. Each result has two
// layers, the pool's own and the operation's, and a failure in either yields none, which the
// caller reports as SpawnFailed.
asio::awaitable<std::optional<HostChild>> HostSupervisor::start_host(std::string nonce) {
  auto staged_op =
      core::run_blocking(blocking_, [program = *config_.host_program, dir = config_.data_dir,
                                     version = config_.app_version] { return stage_pty_host(program, dir, version); });
  auto staged = co_await std::move(staged_op);
  if (!staged || !*staged) co_return std::nullopt;
  auto started_op = core::run_blocking(blocking_, [reaper = config_.reaper, program = **staged, dir = config_.data_dir,
                                                   version = config_.app_version, nonce,
                                                   environment = config_.terminal_environment] {
    return spawn_detached_pty_host(
        reaper, program, {"--data-dir", dir.string(), "--app-version", version, "--launch-nonce", nonce}, environment);
  });
  auto started = co_await std::move(started_op);
  if (!started || !*started) co_return std::nullopt;
  HostChild child = std::move(**started);
  may_die_with_app_ = child.may_die_with_app;
  if (child.may_die_with_app) core::log_warn("terminal_host.may_die_with_app");
  co_return child;
}

// Polls the child and the host record in turn until a connection succeeds or the deadline passes.
// A record counts only if it carries this launch's nonce, so one left by an earlier host is
// ignored; once the child has exited with code 3, any nonce is accepted, because the record then
// belongs to the winner. A failed connection attempt is simply repeated after the next pause.
asio::awaitable<std::expected<HostSupervisor::Connected, UnavailableReason>> HostSupervisor::wait_for_host(
    HostChild child, std::string nonce, core::SteadyTime deadline) {
  bool another_host_won = false;
  bool child_ended = false;
  while (clock_.now_monotonic() < deadline) {
    if (!child_ended) {
      const ChildStatus status = poll_child(child);
      if (status.exited) {
        // Exit 3: the child lost the host lock to a host already running.
        if (status.exit_code != kAnotherHostExitCode) break;
        another_host_won = true;
        child_ended = true;
      }
    }
    auto record_op = core::run_blocking(
        blocking_, [path = pty::HostPaths(config_.data_dir).info()] { return pty::HostInfo::read(path); });
    auto record = co_await std::move(record_op);
    if (record && *record && ((*record)->launch_nonce == nonce || another_host_won)) {
      // The winner may have been started in an earlier boot's session of
      // this folder's user; its record is trusted as the lock's holder.
      // The reaper waits for the host from here on.
      if (auto connected = co_await try_connect(!another_host_won)) co_return std::move(*connected);
    }
    co_await clock_.sleep_for(config_.timings.poll_interval);
  }
  if (!child_ended) kill_child(child);
  // The distinction matters to `ensure`: ConnectFailed is tried again after a back-off, as a host
  // is known to exist, while SpawnFailed is kept.
  co_return std::unexpected(another_host_won ? UnavailableReason::ConnectFailed : UnavailableReason::SpawnFailed);
}

// Yields none for every kind of failure, be it no record, another boot, a timeout or a refused
// connection, so callers treat them all as no usable host. `check_boot` rejects records from an
// earlier boot, whose pid may since have been given to another process.
asio::awaitable<std::optional<HostSupervisor::Connected>> HostSupervisor::try_connect(bool check_boot) {
  auto record_op = core::run_blocking(
      blocking_, [path = pty::HostPaths(config_.data_dir).info()] { return pty::HostInfo::read(path); });
  auto record = co_await std::move(record_op);
  if (!record || !*record) co_return std::nullopt;
  const pty::HostInfo info = **record;
  if (check_boot && !pty::same_boot(info.boot_id, pty::boot_id())) co_return std::nullopt;
  auto connecting = pty::HostClient::connect_data_dir(config_.data_dir, connect_options(), clock_);
  auto limited = core::with_timeout(clock_, config_.timings.connect_limit, std::move(connecting));
  auto connected = co_await std::move(limited);
  if (!connected || !*connected) co_return std::nullopt;
  Connected result = std::move(**connected);
  // The record is read before the connection is made, so the host may have been replaced in
  // between. If the record says 410 and the host answering reports 512, the connection is closed
  // and not adopted.
  if (result.client.host_pid() != info.pid) {
    result.client.close();
    co_return std::nullopt;
  }
  co_return result;
}

// Callers hold `spawn_guard_`, under which `persistence_` is also written, so the value cannot
// change between being sent and the client being published. A host that does not accept it is
// closed rather than adopted with a different setting.
asio::awaitable<std::optional<Adopted>> HostSupervisor::adopt_and_configure(Connected connected) {
  auto applied = co_await connected.client.set_persistence(persistence_);
  if (!applied) {
    core::log_warn("terminal_host.persistence_not_applied");
    connected.client.close();
    co_return std::nullopt;
  }
  co_return adopt(std::move(connected));
}

Adopted HostSupervisor::adopt(Connected connected) {
  // fetch_add returns the old value, so the first connection gets generation 1 and no adopted
  // connection has 0, the default in `Adopted`.
  const std::uint64_t generation = next_generation_.fetch_add(1) + 1;
  Adopted adopted{connected.client, generation};
  {
    std::lock_guard lock(current_mutex_);
    // The previous client is let go, not closed.
    current_ = adopted;
  }
  config_.router->reset_for_connection();
  tasks_.start(pump_task(weak_from_this(), connected.client, generation), "terminal_host.pump");
  core::log_info("terminal_host.connected", {{"pid", connected.client.host_pid()}});
  generation_watch_->set(generation);
  return adopted;
}

// The comparison protects a newer connection from the end of an older one: if generation 4 has
// been adopted when the pump of 3 finishes, the slot and the watch stay as they are.
void HostSupervisor::empty_slot_if(std::uint64_t generation) {
  bool emptied = false;
  {
    std::lock_guard lock(current_mutex_);
    if (current_ && current_->generation == generation) {
      current_.reset();
      emptied = true;
    }
  }
  if (emptied) generation_watch_->set(std::nullopt);
}

// Only a weak reference is held while the pump runs, so an open connection does not keep the
// supervisor alive. The slot is emptied before `connection_lost` is told, so that recovery does
// not find the ended client there. An end without attached routes needs no recovery.
asio::awaitable<void> HostSupervisor::pump_task(std::weak_ptr<HostSupervisor> weak, pty::HostClient client,
                                                std::uint64_t generation) {
  auto router = config_.router;
  const std::int32_t pid = client.host_pid();
  auto pumping = router->pump(client, generation);
  auto cut_off = co_await std::move(pumping);
  auto self = weak.lock();
  if (!self) co_return;
  self->empty_slot_if(generation);
  if (cut_off && !cut_off->empty()) self->connection_lost(std::move(*cut_off), pid);
}

// Leans towards true: only a missing record, a record without a live host, or a refused, absent or
// forbidden socket gives false. If the record check itself could not run, or the record exists but
// cannot be read, the socket is still probed.
asio::awaitable<bool> HostSupervisor::host_may_be_running() {
  // False: no record, or one that names no live host. True: go on and probe.
  auto worth_probing_op = core::run_blocking(blocking_, [path = pty::HostPaths(config_.data_dir).info()] {
    auto record = pty::HostInfo::read(path);
    if (record) return pty::names_live_host(*record);
    return record.error().os != std::errc::no_such_file_or_directory;
  });
  auto worth_probing = co_await std::move(worth_probing_op);
  if (worth_probing && !*worth_probing) co_return false;
  auto connecting = pty::connect(pty::Endpoint::for_data_dir(config_.data_dir));
  auto limited = core::with_timeout(clock_, config_.timings.probe_limit, std::move(connecting));
  auto probe = co_await std::move(limited);
  if (!probe) co_return true;  // no answer in time: something is there
  if (*probe) co_return true;
  const std::error_code error = probe->error().os;
  if (error == std::errc::connection_refused || error == std::errc::no_such_file_or_directory ||
      error == std::errc::permission_denied) {
    co_return false;
  }
  co_return true;
}

// Setting the flag under the guard, before sending, makes the choice final against start-up's
// stored value even when the send fails. If the user turns saving off and a stored true arrives
// afterwards, `apply_stored_persistence` returns success and changes nothing.
asio::awaitable<pty::ClientResult<void>> HostSupervisor::set_persistence(bool enabled) {
  auto guard = co_await spawn_guard_.lock();
  persistence_chosen_ = true;
  auto sending = send_persistence(enabled);
  co_return co_await std::move(sending);
}

asio::awaitable<pty::ClientResult<void>> HostSupervisor::apply_stored_persistence(bool enabled) {
  auto guard = co_await spawn_guard_.lock();
  if (persistence_chosen_) co_return pty::ClientResult<void>{};
  auto sending = send_persistence(enabled);
  co_return co_await std::move(sending);
}

// Under spawn_guard_.
asio::awaitable<pty::ClientResult<void>> HostSupervisor::send_persistence(bool enabled) {
  // Stored before sending and not rolled back on an error. Without a current host the value is not
  // lost, since `adopt_and_configure` sends it to the next one.
  persistence_ = enabled;
  if (auto adopted = current()) {
    auto sending = adopted->client.set_persistence(enabled);
    auto sent = co_await std::move(sending);
    if (!sent) core::log_warn("terminal_host.persistence_not_applied");
    co_return sent;
  }
  co_return pty::ClientResult<void>{};
}

}  // namespace vz::terminals
