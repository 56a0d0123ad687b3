#pragma once

// The application's one service for plugin connections, built once at
// start-up and shared by every holder: the connection store, the running
// connection attempts, the connection statuses, one refresh lock per
// plugin, the registry of live gateway sessions with the approval cache,
// and what the gateway needs of the application (the sign-in leases, the
// persistence service, the shell's dialogs with the one dialog lock, the
// home folder, the 32 gateway-session permits and the agent tools).
//
// Lock order: the attempts lock before the statuses lock, each taken for
// short steps. The session registry and the approval cache sit behind
// blocking mutexes that are never held together; `revoke_sessions` is safe
// from any thread. Everything else runs on the task runtime.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "chat/service/agent_tool_server.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/set_once.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/persistence_service.hpp"
#include "platform/plugins/legacy_plugin_target.hpp"
#include "platform/plugins/plugin_sessions.hpp"
#include "platform/vault/credential_vault.hpp"
#include "plugins/catalog/plugin_error.hpp"
#include "plugins/catalog/plugin_id.hpp"
#include "plugins/gateway/approval_cache.hpp"
#include "plugins/gateway/control.hpp"
#include "plugins/gateway/slots.hpp"
#include "plugins/service/account_answers.hpp"
#include "plugins/store/connection_store.hpp"

namespace vz::account {
class SessionLeases;
struct SessionLease;
}  // namespace vz::account
namespace vz::core {
class Clock;
}
namespace vz::agents {
class AgentToolExecutor;
}
namespace vz::chat {
class AgentMail;
class ChatService;
}  // namespace vz::chat
namespace vz::platform {
class Dialogs;
class SystemBrowser;
}  // namespace vz::platform
namespace vz::routines {
class RoutineService;
}

namespace vz::plugins {

class PluginHttp;
struct UpstreamContext;

inline constexpr std::size_t kGatewaySessionPermits = 32;
inline constexpr std::size_t kMaxConnectionAttempts = 4;

// What went wrong with a plugin of an owner.
struct Status {
  std::string message;
  bool needs_sign_in = false;  // the account must sign in again
};

// An owner (the lease's user id) and a plugin.
using ConnectionKey = std::pair<std::string, PluginId>;

// A running connection attempt: its id and how to abort its task (the task
// then stops at its next suspension point and records nothing).
struct Attempt {
  core::Uuid id;
  std::function<void()> abort;
};

// The application's own tools that the gateway serves to agents.
struct AgentTools {
  std::shared_ptr<chat::ChatService> chat;
  std::shared_ptr<routines::RoutineService> routines;
  std::shared_ptr<agents::AgentToolExecutor> executor;
  std::shared_ptr<chat::AgentMail> mail;
};

// What connection attempts reach beyond the service: the guarded HTTP path
// (OAuth), the user's browser (setup page and sign-in), the clock and the
// context live sessions are opened with. All outlive the service.
struct ConnectionPorts {
  const PluginHttp* http = nullptr;
  platform::SystemBrowser* browser = nullptr;
  const core::Clock* clock = nullptr;
  const UpstreamContext* upstream = nullptr;
  // Keeps what the pointers name alive as long as the service.
  std::shared_ptr<const void> keep;
};

// A lease on the signed-in session, shared by whoever acts under it.
using LeaseRef = std::shared_ptr<const account::SessionLease>;

struct PluginServiceParts {
  std::shared_ptr<const account::SessionLeases> sign_in;
  persistence::PersistenceService persistence;
  // The shell's dialogs when one is to be shown (none while no window is up).
  std::function<platform::Dialogs*()> dialogs;
  std::shared_ptr<platform::CredentialVault> vault;
  std::filesystem::path home;
  // Where the gateway sessions' server tasks and the wired programs' own
  // tasks (output relays, configuration channels) run.
  boost::asio::any_io_executor executor;
};

class PluginService : public platform::LegacyPluginTarget,
                      public chat::AgentToolServer,
                      public platform::PluginSessions,
                      public std::enable_shared_from_this<PluginService> {
 public:
  // Nothing is read yet; cannot fail.
  static std::shared_ptr<PluginService> create(PluginServiceParts parts);
  PluginService(const PluginService&) = delete;
  PluginService& operator=(const PluginService&) = delete;

  ConnectionStore& store() { return store_; }
  const std::shared_ptr<const account::SessionLeases>& sign_in() const { return parts_.sign_in; }
  const persistence::PersistenceService& persistence() const { return parts_.persistence; }
  platform::Dialogs* dialogs() const { return parts_.dialogs ? parts_.dialogs() : nullptr; }
  const std::filesystem::path& home() const { return parts_.home; }

  // At most one plugin dialog (approval or disconnect confirmation) at once.
  const std::shared_ptr<core::AsyncMutex>& dialog_lock() const { return dialog_lock_; }
  // At most 32 gateway-wired agent programs at once.
  const std::shared_ptr<gateway::Slots>& session_permits() const { return session_permits_; }
  // One connection change or credential refresh of a plugin at a time.
  core::AsyncMutex& refresh_lock(PluginId plugin) { return *refresh_locks_[plugin.index()]; }

  // The first call fills the slot; later ones drop what they are given.
  void install_agent_tools(std::shared_ptr<chat::ChatService> chat, std::shared_ptr<routines::RoutineService> routines,
                           std::shared_ptr<agents::AgentToolExecutor> executor,
                           std::shared_ptr<chat::AgentMail> mail = nullptr);
  std::optional<AgentTools> agent_tools() const { return agent_tools_.get(); }
  // The Agents' tools are served once they are installed.
  bool serves_agent_tools() const override { return agent_tools_.get().has_value(); }

  // The connection tables, for the attempts, the commands and the gateway.
  core::AsyncMutex& attempts_lock() { return attempts_lock_; }
  std::map<ConnectionKey, Attempt>& attempts() { return attempts_; }  // under attempts_lock
  core::AsyncMutex& statuses_lock() { return statuses_lock_; }
  std::map<ConnectionKey, Status>& statuses() { return statuses_; }  // under statuses_lock

  // The session registry: each gateway session registers its control (ended
  // ones are pruned then); the approval cache under its own mutex.
  void register_session(const std::shared_ptr<gateway::Control>& control);
  template <typename F>
  auto with_approvals(F&& use) {
    std::lock_guard lock(approvals_mutex_);
    return use(approvals_);
  }

  // The first call fills the slot; without ports every attempt ends with
  // SetupUnavailable.
  void install_connection_ports(ConnectionPorts ports) { connection_ports_.set(ports); }
  std::optional<ConnectionPorts> connection_ports() const { return connection_ports_.get(); }

  // A lease on the signed-in session, given back to the sign-in service
  // when its last holder lets it go; Cancelled with nobody signed in.
  std::expected<LeaseRef, PluginError> hold_lease() const;
  // Whether the lease's session is still the signed-in one.
  bool lease_valid(const account::SessionLease& lease) const;

  // Starts a connection attempt for the lease's owner in the background
  // (connection_attempt.cpp) and answers at once: success when one is
  // already running for the owner and plugin, PolicyBlocked when four run
  // for others, Cancelled when the session has ended.
  boost::asio::awaitable<std::expected<void, PluginError>> connect(LeaseRef lease, PluginId plugin);

  // Removes the attempt of (owner, plugin), if any, and aborts its task.
  boost::asio::awaitable<void> cancel(std::string owner, PluginId plugin);
  // Removes the lease owner's connection to the plugin: ends its attempt and
  // every live gateway session, then, under the plugin's refresh lock,
  // removes the record in two writes. A failed write leaves the status
  // "Credential removal could not be saved. ..." and is the answer;
  // success clears the status. Cancelled once the session has ended.
  boost::asio::awaitable<std::expected<void, PluginError>> disconnect(LeaseRef lease, PluginId plugin);
  // Raises the approval generation, empties the approvals and cancels every
  // live gateway session.
  void revoke_sessions() override;
  // Sign-out and quit: revokes the sessions, aborts every attempt and
  // forgets every status. The records stay; the service stays usable.
  boost::asio::awaitable<void> stop();
  // The quit's stop: `stop`, then waits until every gateway session's server
  // task has ended (each closes the plugins it opened, within 2 s each), and
  // stops the wired programs' tasks.
  boost::asio::awaitable<void> quit();

  // The server tasks of the gateway sessions.
  core::TaskSet& gateway_sessions() { return gateway_sessions_; }
  // The tasks of gateway-wired programs (output relays, configuration
  // channels); shared with the programs' handles, which may outlive the
  // service.
  const std::shared_ptr<core::TaskSet>& program_tasks() const { return program_tasks_; }

  // The Mac app migration's connections (legacy_plugin_import.cpp): the
  // signed-in account's user id, the lease taken for it given back at once;
  // an import for another owner than the signed-in one is `Failed`, one
  // stored revokes every live gateway session.
  boost::asio::awaitable<std::optional<std::string>> owner() override;
  boost::asio::awaitable<platform::LegacyPluginOutcome> import(std::string owner,
                                                               platform::LegacyPluginGrant grant) override;

 private:
  explicit PluginService(PluginServiceParts parts);

  PluginServiceParts parts_;
  ConnectionStore store_;
  std::shared_ptr<core::AsyncMutex> dialog_lock_ = std::make_shared<core::AsyncMutex>();
  std::shared_ptr<gateway::Slots> session_permits_ = std::make_shared<gateway::Slots>(kGatewaySessionPermits);
  std::array<std::unique_ptr<core::AsyncMutex>, PluginId::kCount> refresh_locks_;
  core::SetOnce<AgentTools> agent_tools_;
  core::SetOnce<ConnectionPorts> connection_ports_;
  core::AsyncMutex attempts_lock_;
  std::map<ConnectionKey, Attempt> attempts_;
  core::AsyncMutex statuses_lock_;
  std::map<ConnectionKey, Status> statuses_;
  std::mutex sessions_mutex_;
  std::vector<std::weak_ptr<gateway::Control>> sessions_;  // guarded by sessions_mutex_
  std::mutex approvals_mutex_;
  gateway::ApprovalCache approvals_;  // guarded by approvals_mutex_
  core::TaskSet gateway_sessions_;
  std::shared_ptr<core::TaskSet> program_tasks_;
};

// How a new connection to a plugin gets its credential: not at all (its
// connections are not offered), the OAuth flow, the Google Ads form and
// then OAuth, an API key, or nothing for a program on this computer.
enum class CredentialSource : std::uint8_t { None, OAuth, GoogleAds, Key, Local };
CredentialSource credential_source(PluginId plugin);

// An API key the plugin's vendor could have issued: 1 to 16,384 bytes
// without control characters and, for the plugins listed in
// plugin_service.cpp, the vendor's published prefix. `InvalidRequest`
// otherwise.
std::expected<void, PluginError> validate_key(PluginId plugin, std::string_view key);

}  // namespace vz::plugins
