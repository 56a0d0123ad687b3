#pragma once

// The one shared state of the terminal host: its configuration and files,
// the session table, the table of connected clients, the hook requests
// waiting for a client's answer, the counters that number clients and hook
// requests, the persistence switch of saved history and the shutdown
// channel. Start-up builds it once; every task holds a shared reference.
//
// Thread-safe. Each table has its own lock, held only for a lookup, an
// insertion, a removal or copying out a list of references; never two at
// once, never across a wait, and never while a session's state lock is
// taken (a session's lock is taken only after the table's is released).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/set_once.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/async/watch.hpp"
#include "libs/core/clock.hpp"
#include "libs/pty_host/history/history_writer.hpp"
#include "libs/pty_host/host_files.hpp"
#include "libs/pty_host/protocol/host_contract.hpp"
#include "libs/pty_host/protocol/host_messages.hpp"
#include "libs/pty_host/terminal_session.hpp"
#include "pty_host/client_queue.hpp"
#include "pty_host/served_session.hpp"

namespace vz::pty_host {

struct HostConfig {
  std::filesystem::path data_dir;
  std::string app_version = "1.0.0";
  std::optional<std::string> launch_nonce;
  // The idle watch ends a host idle this long, and not before it is this old.
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds min_uptime{120'000};
};

// What the host runs on; built before the host and outliving it.
struct HostServices {
  boost::asio::any_io_executor executor;
  core::BlockingPool& blocking;
  const core::Clock& clock;
  std::shared_ptr<pty::PtyBackend> backend;
  pty::HistoryWorkers& history;
};

// A hook request waiting for the application's answer.
using PendingHook = std::shared_ptr<core::SetOnce<core::Bytes>>;

class Host {
 public:
  // `started_at_ms`: the start time written to host.json, reported by status.
  Host(HostConfig config, pty::HostToken token, std::optional<std::uint16_t> hook_port, std::uint64_t started_at_ms,
       HostServices services);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const HostConfig& config() const { return config_; }
  const pty::HostPaths& paths() const { return paths_; }
  const std::string& boot_id() const { return boot_id_; }
  const pty::HostToken& token() const { return token_; }
  std::optional<std::uint16_t> hook_port() const { return hook_port_; }
  core::SteadyTime started() const { return started_; }
  const HostServices& services() const { return services_; }
  SessionServices session_services() const { return SessionServices{services_.clock, services_.blocking}; }
  core::TaskSet& tasks() { return tasks_; }

  const pty::PersistenceSwitch& persistence() const { return persistence_; }
  core::Watch<bool>& shutdown_channel() { return shutdown_; }
  // Makes the accept loop stop; repeated calls change nothing.
  void request_shutdown();

  pty::SessionTable<Session>& sessions() { return sessions_; }
  pty::HostResult<std::shared_ptr<Session>> session(const core::Uuid& id) const { return sessions_.find(id); }
  std::vector<std::shared_ptr<Session>> session_list() const;
  std::size_t live_sessions() const;

  std::uint64_t next_client_id() { return next_client_id_.fetch_add(1); }
  void add_client(std::shared_ptr<Client> client);
  std::shared_ptr<Client> find_client(std::uint64_t id) const;
  // Forgets a client whose control connection ended: closes it, removes it
  // from the table and from every session's subscribers.
  void drop_client(Client& client);
  std::vector<std::shared_ptr<Client>> client_list() const;
  std::size_t client_count() const;
  // The newest open client that announced "hook_relay" and has its stream
  // connection attached.
  std::shared_ptr<Client> hook_client() const;

  // Sessions removed from the table so far; the idle watch gives the memory
  // they freed back to the system.
  void note_session_ended() { sessions_ended_.fetch_add(1); }
  std::uint64_t sessions_ended() const { return sessions_ended_.load(); }

  std::uint64_t next_hook_request_id() { return next_hook_id_.fetch_add(1); }
  PendingHook register_hook(std::uint64_t request_id);
  // Removes and answers the entry; false when nobody waits for it.
  std::optional<PendingHook> take_hook(std::uint64_t request_id);

  pty::HostStatus status() const;

 private:
  HostConfig config_;
  pty::HostPaths paths_;
  std::string boot_id_;
  core::SteadyTime started_;
  std::uint64_t started_at_ms_;
  pty::HostToken token_;
  std::optional<std::uint16_t> hook_port_;
  HostServices services_;
  pty::PersistenceSwitch persistence_;
  core::Watch<bool> shutdown_{false};
  pty::SessionTable<Session> sessions_;
  mutable std::mutex clients_mutex_;
  std::map<std::uint64_t, std::shared_ptr<Client>> clients_;
  std::atomic<std::uint64_t> next_client_id_{1};
  mutable std::mutex hooks_mutex_;
  std::map<std::uint64_t, PendingHook> pending_hooks_;
  std::atomic<std::uint64_t> next_hook_id_{1};
  std::atomic<std::uint64_t> sessions_ended_{0};
  core::TaskSet tasks_;
};

}  // namespace vz::pty_host
