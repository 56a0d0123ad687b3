#pragma once

// The agent hook service: one per application. Before an agent terminal
// starts, `prepare_provider` registers a hook session for it (a per-launch
// secret, the hook and status-line commands, the Claude Code settings file
// or the Codex override). The agent's hook commands then POST to the
// loopback listener (started on first use, for the life of the service) or
// to the terminal host, which relays them here (`handle`). Turn hooks become
// agent run events and the turn state the terminal's output answers show;
// status-line calls feed the pane's usage reading.
//
// Replies: 404 for anything malformed, unknown or unauthenticated, 202 for
// an accepted hook, 200 with the posted body echoed for a status line that
// chains the user's own. Every reply closes the connection.
//
// Threads: every operation runs on the task runtime. The session table is
// a plain lock held only for look-ups and changes, never across a wait; the
// semantic lock (asynchronous) orders turn hooks, interrupts, input
// resolution and forgetting, and is always taken before the table's lock.
// `shutdown` (and the destructor) stops the listener and cancels every
// connection task.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agents/hooks/terminal_hooks.hpp"
#include "agents/usage/meter/usage_meter_hub.hpp"
#include "domain/agent/agent_engine.hpp"
#include "domain/notification/notification_event.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/platform_error.hpp"
#include "libs/core/uuid.hpp"
#include "platform/terminals/hook_relay_handler.hpp"

namespace vz::agents {

// Where the agent run events go (the notification centre).
class AgentRunEventSink {
 public:
  virtual ~AgentRunEventSink() = default;
  // False when the event could not be taken (logged by the caller).
  virtual boost::asio::awaitable<bool> ingest(domain::AgentRunEvent event) = 0;
};

// Whether a Codex conversation belongs to the folder; blocking.
using CodexRootCheck = std::function<bool(const std::filesystem::path& root, core::Uuid conversation)>;

// Which Claude Code configuration a launch uses.
struct ClaudeLogin {
  enum class Kind : std::uint8_t { Native, ManagedAccount, Wsl };
  Kind kind = Kind::Native;
  std::optional<core::Uuid> account;            // a managed account's id
  std::optional<std::filesystem::path> folder;  // its folder, or the WSL Claude folder
};

struct CodexAccountHome {
  core::Uuid account;
  std::filesystem::path home;
};

struct HookPreparation {
  ClaudeLogin login;
  core::Uuid session;
  core::Uuid pane;
  std::optional<std::filesystem::path> launch_folder;
  std::optional<CodexAccountHome> codex_account;
  std::optional<std::uint16_t> relay_port;  // the terminal host's, for a terminal it holds
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
};

struct PreparedHooks {
  std::optional<std::filesystem::path> settings_file;
  std::vector<std::string> arguments;  // go in front of the agent's own
  std::string secret;                  // the per-launch secret, for the terminal host's relay check
};

// Finds the status line the user (or the project) configured for Claude
// Code: the project's own wins (no status line of ours then); blocking.
struct ConfiguredStatusLine {
  bool project_defines = false;
  std::optional<std::string> user_command;
  std::optional<std::uint16_t> padding;
};
ConfiguredStatusLine find_configured_status_line(const std::filesystem::path& settings_folder,
                                                 const std::optional<std::filesystem::path>& launch_folder);

struct HookServiceContext {
  boost::asio::any_io_executor executor;
  const core::Clock& clock;
  core::BlockingPool& blocking;
  std::filesystem::path hooks_folder;  // "agent-terminal-hooks" in the data folder
  std::filesystem::path default_codex_home;
  std::shared_ptr<meter::UsageMeterHub> usage;  // optional
  std::chrono::milliseconds request_deadline{2000};
};

class TerminalNotificationHooks final : public platform::HookRelayHandler,
                                        public agents::TerminalHookTracking,
                                        public std::enable_shared_from_this<TerminalNotificationHooks> {
 public:
  struct Impl;

  static std::shared_ptr<TerminalNotificationHooks> create(HookServiceContext context);
  ~TerminalNotificationHooks() override;

  void set_event_sink(std::shared_ptr<AgentRunEventSink> sink);
  void set_codex_root_check(CodexRootCheck check);
  // Called with a session's id once a turn hook of it was accepted and
  // answered, from the loopback listener or the terminal host's relay: what
  // its terminal's output answers say of its turn may have changed. Runs on
  // the task runtime and must not block.
  void set_change_listener(std::function<void(core::Uuid)> listener);
  // Where accepted hook calls of panes under conversation continuity report
  // what they tell (the pane continuity sink); none: nowhere.
  void set_continuity_observer(std::shared_ptr<ContinuityObserver> observer);

  // The loopback listener's port, starting it on first use; concurrent
  // first callers wait for the one start. A failed start leaves nothing
  // behind and the next call tries again.
  boost::asio::awaitable<std::expected<std::uint16_t, core::PlatformError>> listener_port();

  boost::asio::awaitable<std::expected<PreparedHooks, core::PlatformError>> prepare_provider(HookPreparation request);

  bool is_registered(core::Uuid session) const override;
  // Gives a live terminal-host session its hook tracking back after the
  // application restarted: a relay-only session (the host checks the
  // secret), its usage registration, status-line chaining and the settings
  // file its launch left. Nothing for other engines, nil ids or a session
  // already registered. `root` is the pane's working root.
  boost::asio::awaitable<void> readopt(core::Uuid session, core::Uuid pane, domain::AgentEngine engine,
                                       std::optional<ClaudeLogin> claude_account,
                                       std::optional<CodexAccountHome> codex_account,
                                       std::optional<std::filesystem::path> root);
  // Marks a session whose hooks reach the application only through the
  // terminal host relay (its secret was checked there).
  void set_relay_only(core::Uuid session, bool relay_only);

  // TerminalHookTracking.
  boost::asio::awaitable<std::expected<agents::AgentHookLaunch, core::PlatformError>> prepare_agent(
      agents::AgentHookRequest request) override;
  boost::asio::awaitable<void> strip(core::Uuid session) override;
  boost::asio::awaitable<void> forget(core::Uuid session) override;
  boost::asio::awaitable<void> interrupted(core::Uuid session) override;
  boost::asio::awaitable<void> input_resolved(core::Uuid session) override;
  boost::asio::awaitable<std::optional<agents::HookSnapshot>> snapshot(core::Uuid session) override;
  // `readopt` above, with the pane's account as the manager resolved it.
  boost::asio::awaitable<void> readopt(core::Uuid session, core::Uuid pane, domain::AgentEngine engine,
                                       std::optional<agents::PaneAccount> account,
                                       std::optional<std::filesystem::path> root) override;
  boost::asio::awaitable<void> track_continuity(core::Uuid session, ContinuityContext context) override;
  bool has_continuity(core::Uuid session) const override;
  // `handle`, with a reply that nobody reads.
  boost::asio::awaitable<void> handle_retained(core::Bytes request, std::uint16_t host_port) override;

  // HookRelayHandler: one relayed request, checked against the terminal
  // host's hook port.
  boost::asio::awaitable<void> handle(core::Bytes request, std::uint16_t port, platform::HookReply reply) override;

  // Stops the listener and cancels the connection tasks.
  void shutdown();

 private:
  explicit TerminalNotificationHooks(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vz::agents
