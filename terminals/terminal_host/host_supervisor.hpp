#pragma once

// The application's one owner of its link to the terminal host. `ensure`
// adopts a host of this boot that answers both handshakes with the pid of
// its record, or (with persistent terminals on) stages and starts one under
// the cross-process spawn lock and waits for its record; then it configures
// the connection and hands out the client. Only a failed connection is
// retried, after a doubling back-off; any other failure is kept for the rest
// of the process (terminals then run inside the application) and announced
// once. A connection that ends with routes attached is re-attached to the
// same host when it still runs, else its terminals end and a new host is
// ensured. With persistent terminals off, an idle host is let go.
//
// Shared through std::shared_ptr; background tasks hold weak references.
// Any thread; operations run on the task runtime, file work on the blocking
// pool. Only the spawn guard is held across a wait. The destructor cancels
// the background tasks; the clock and the blocking pool must outlive it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "libs/core/json/json.hpp"
#include "libs/pty_host/client/host_client.hpp"
#include "platform/terminals/persistent_terminal_backend.hpp"
#include "terminals/terminal_host/host_gate.hpp"
#include "terminals/terminal_host/host_staging.hpp"
#include "terminals/terminal_host/router.hpp"

namespace vz::terminals {

enum class UnavailableReason : std::uint8_t { Missing, SpawnFailed, ConnectFailed, Storage, Disabled };

// "missing", "spawnFailed", "connectFailed", "storage", "disabled".
std::string_view to_json_name(UnavailableReason reason);
// "missing", "spawn_failed", "connect_failed", "storage", "disabled".
std::string_view to_log_name(UnavailableReason reason);

inline constexpr std::string_view kUnavailableEvent = "terminal-host://unavailable";
// {"schemaVersion":1,"reason":<json name>}
core::Json unavailable_payload(UnavailableReason reason);

// The exit a terminal gets when its host went away.
pty::TerminalExitStatus host_stopped_exit();

inline constexpr std::string_view kSpawnLockFileName = "spawn.lock";
// A started host that lost the host lock to one already running.
inline constexpr int kAnotherHostExitCode = 3;

// Durations and limits, injectable so that tests run on a manual clock.
struct SupervisorTimings {
  std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(2);
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(5);
  std::chrono::steady_clock::duration spawn_deadline = std::chrono::seconds(5);
  std::chrono::steady_clock::duration poll_interval = std::chrono::milliseconds(25);
  std::chrono::steady_clock::duration probe_limit = std::chrono::seconds(1);
  std::chrono::steady_clock::duration first_backoff = std::chrono::seconds(1);
  std::chrono::steady_clock::duration max_backoff = std::chrono::seconds(30);
  std::chrono::steady_clock::duration reconnect_pause = std::chrono::seconds(1);
  int reconnect_attempts = 5;
  // The restart's wait for the old host to go, and then, for a host that
  // is still there, each of the waits after SIGTERM and after SIGKILL.
  std::chrono::steady_clock::duration restart_wait = std::chrono::seconds(5);
  std::chrono::steady_clock::duration end_host_wait = std::chrono::seconds(2);
};

struct SupervisorConfig {
  std::filesystem::path data_dir;
  std::string app_version;
  std::optional<std::filesystem::path> host_program;
  std::shared_ptr<HostGate> gate;
  std::shared_ptr<Router> router;
  // The environment corrections of the application's terminals; the host
  // starts with them too.
  pty::InheritedEnvironment terminal_environment{};
  // The process's one child reaper, which starts the host and waits for it.
  pty::ReaperHandle reaper{};
  SupervisorTimings timings{};
};

struct Adopted {
  pty::HostClient client;
  std::uint64_t generation = 0;
};

using EnsureResult = std::expected<Adopted, UnavailableReason>;

// What the application does with the terminal host, as the status view
// shows it.
struct SupervisorStatus {
  enum class Mode : std::uint8_t { NotStarted, Host, InProcess, Disabled };
  Mode mode = Mode::NotStarted;
  pty::HostStatus host;                                   // Host only
  bool may_die_with_app = false;                          // Host only
  bool draining = false;                                  // Host only
  UnavailableReason reason = UnavailableReason::Missing;  // InProcess only
  friend bool operator==(const SupervisorStatus&, const SupervisorStatus&) = default;
};

class HostSupervisor : public std::enable_shared_from_this<HostSupervisor> {
 public:
  static std::shared_ptr<HostSupervisor> create(boost::asio::any_io_executor executor, core::BlockingPool& blocking,
                                                const core::Clock& clock, SupervisorConfig config);
  ~HostSupervisor();

  // The connected client, found, adopted or started.
  boost::asio::awaitable<EnsureResult> ensure();
  // The adopted client while it is connected; never connects.
  std::optional<Adopted> current() const;
  // Adopts a running host of this boot; never starts one.
  boost::asio::awaitable<std::optional<Adopted>> connect_existing();
  // A cheap probe: does a host seem to run (even one that does not answer)?
  boost::asio::awaitable<bool> host_may_be_running();
  // Stores the saved-history switch and sends it to the current host (no
  // host: nothing is sent and the result is success).
  boost::asio::awaitable<pty::ClientResult<void>> set_persistence(bool enabled);
  // Start-up's stored switch, read before it gets here: as set_persistence,
  // unless set_persistence came first (the user's newer choice stays).
  boost::asio::awaitable<pty::ClientResult<void>> apply_stored_persistence(bool enabled);

  // The running host's status (adopting a running one, never starting
  // one), else why there is none. Never fails.
  boost::asio::awaitable<SupervisorStatus> status();
  // Ends one session of the running host (never starts one): success when
  // no host runs, Disconnected when one seems to run but does not answer.
  boost::asio::awaitable<pty::ClientResult<void>> kill(core::Uuid session);
  // Lets the host keep every session and drops the connection; its routes
  // end. Success when there was no connection.
  boost::asio::awaitable<pty::ClientResult<void>> detach_all();
  // Replaces the running host by a fresh one: its sessions end, it is asked
  // to go and given a bounded time; a host still there then is ended (only
  // while its pid is still that host), and its record stays until it is
  // gone. Then the failures are forgotten and a host is ensured.
  boost::asio::awaitable<void> restart();

  // The sessions of the running host (never starts one; no host is an
  // empty list, a host that seems to run but does not answer Disconnected);
  // then drains an idle host.
  boost::asio::awaitable<pty::ClientResult<std::vector<pty::SessionInfo>>> list();
  // Lets go of the host when persistent terminals are off, no terminal is
  // routed and the host holds no live session; true when it did.
  boost::asio::awaitable<bool> drain_if_idle();

  void back_off();
  void fall_back(UnavailableReason reason);
  // The connection of `pid` ended with these routes attached.
  void connection_lost(std::vector<core::Uuid> routes, std::int32_t pid);

  // Called once per process, on the first lasting failure.
  void set_on_unavailable(std::function<void(UnavailableReason)> callback);
  // The restart operation: forget the lasting failure and the back-off.
  void clear_failures();

  std::optional<UnavailableReason> fallback_reason() const;
  std::optional<core::SteadyTime> retry_at() const;
  bool may_die_with_app() const { return may_die_with_app_; }
  bool persistence() const { return persistence_; }
  const SupervisorConfig& config() const { return config_; }
  const std::shared_ptr<Router>& router() const { return config_.router; }
  // The generation of the adopted connection; absent while none is.
  platform::HostConnectionWatch connections() const { return generation_watch_; }

  // Cancels the background tasks (application shutdown).
  void shutdown();

 private:
  // Stores and sends the switch; under spawn_guard_.
  boost::asio::awaitable<pty::ClientResult<void>> send_persistence(bool enabled);
  HostSupervisor(boost::asio::any_io_executor executor, core::BlockingPool& blocking, const core::Clock& clock,
                 SupervisorConfig config);

  using Connected = pty::HostClient::Connected;

  boost::asio::awaitable<std::expected<Connected, UnavailableReason>> connect_or_spawn();
  boost::asio::awaitable<std::expected<Connected, UnavailableReason>> spawn_and_wait(core::SteadyTime deadline);
  // The steps of a spawn: the cross-process spawn lock (held while its
  // descriptor is open; nothing once `deadline` passes), a host started
  // from a fresh staged copy under `nonce`, and the wait for that host, or
  // for the host that won the lock from it, to answer.
  boost::asio::awaitable<std::optional<core::UniqueFd>> take_spawn_lock(core::SteadyTime deadline);
  boost::asio::awaitable<std::optional<HostChild>> start_host(std::string nonce);
  boost::asio::awaitable<std::expected<Connected, UnavailableReason>> wait_for_host(HostChild child, std::string nonce,
                                                                                    core::SteadyTime deadline);
  boost::asio::awaitable<std::optional<Connected>> try_connect(bool check_boot);
  boost::asio::awaitable<std::optional<Adopted>> adopt_and_configure(Connected connected);
  Adopted adopt(Connected connected);
  void empty_slot_if(std::uint64_t generation);

  boost::asio::awaitable<void> pump_task(std::weak_ptr<HostSupervisor> weak, pty::HostClient client,
                                         std::uint64_t generation);
  boost::asio::awaitable<void> connection_loss_task(std::vector<core::Uuid> routes, std::int32_t pid);

  pty::ConnectOptions connect_options() const;

  boost::asio::any_io_executor executor_;
  core::BlockingPool& blocking_;
  const core::Clock& clock_;
  SupervisorConfig config_;
  core::TaskSet tasks_;

  core::AsyncMutex spawn_guard_;
  mutable std::mutex current_mutex_;
  std::optional<Adopted> current_;
  std::atomic<std::uint64_t> next_generation_{0};
  platform::HostConnectionWatch generation_watch_;

  mutable std::mutex fallback_mutex_;
  std::optional<UnavailableReason> fallback_;
  struct Backoff {
    core::SteadyTime retry_at;
    std::chrono::steady_clock::duration next_delay;
  };
  mutable std::mutex backoff_mutex_;
  std::optional<Backoff> backoff_;

  std::mutex callback_mutex_;
  std::function<void(UnavailableReason)> on_unavailable_;
  std::atomic<bool> unavailable_notified_{false};
  std::atomic<bool> may_die_with_app_{false};
  std::atomic<bool> persistence_{true};
  bool persistence_chosen_ = false;  // guarded by spawn_guard_
};

// 16 random bytes as 32 lower-case hex digits; none without randomness.
std::optional<std::string> launch_nonce();

// Whether a recorded host process is gone: no such process, or one that
// has ended and waits to be reaped.
bool host_process_gone(std::int32_t pid);

}  // namespace vz::terminals
