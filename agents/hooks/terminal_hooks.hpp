#pragma once

// What the terminal manager asks of the agent hook tracking (the hook
// service implements it): forget a session, mark its turn interrupted or
// its pending question answered, read its turn state for the output
// answers, and give a terminal-host session its tracking back after this
// program restarted. The manager holds it optionally; without it these
// calls are skipped and say so in the log at debug level.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/hooks/continuity_observation.hpp"
#include "domain/agent/agent_engine.hpp"
#include "domain/usage/usage_meter.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/platform_error.hpp"
#include "libs/core/text/bytes.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents {

// The agent's turn as the window shows it beside a terminal's output.
struct HookSnapshot {
  std::optional<std::int64_t> turn_started_at_unix_ms;
  std::optional<std::string> work_title;
  bool waiting_for_input = false;
  std::optional<domain::PaneUsage> usage;  // the pane's usage, when it reports to the meter
};

// The provider account a pane runs under: its id and its program folder
// (Claude Code's configuration folder, or the Codex home).
struct PaneAccount {
  core::Uuid account;
  std::filesystem::path home;
  bool operator==(const PaneAccount&) const = default;
};

// The hook tracking an agent launch asks for: the session and pane, the
// launch folder, the provider accounts the program runs under and, for a
// terminal the host holds, the host's relay port.
struct AgentHookRequest {
  core::Uuid session;
  core::Uuid pane;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  std::optional<std::filesystem::path> launch_folder;
  std::optional<PaneAccount> claude_account;
  std::optional<PaneAccount> codex_account;
  std::optional<std::uint16_t> relay_port;
};

// What the launch adds: arguments in front of the agent's own, and the
// per-launch secret the terminal host checks on relayed hook calls.
struct AgentHookLaunch {
  std::vector<std::string> arguments;
  std::optional<std::string> secret;
};

class TerminalHookTracking {
 public:
  virtual ~TerminalHookTracking() = default;

  // Registers the hook tracking of an agent about to start; Unavailable when
  // the tracking cannot prepare launches.
  virtual boost::asio::awaitable<std::expected<AgentHookLaunch, core::PlatformError>> prepare_agent(
      AgentHookRequest request);
  // Drops a registration whose hooks the program will not run (a batch
  // wrapper): its files go, and its usage shows as unavailable.
  virtual boost::asio::awaitable<void> strip(core::Uuid session);

  virtual boost::asio::awaitable<void> forget(core::Uuid session) = 0;
  virtual boost::asio::awaitable<void> interrupted(core::Uuid session) = 0;
  virtual boost::asio::awaitable<void> input_resolved(core::Uuid session) = 0;
  // Nothing for a session without hook tracking.
  virtual boost::asio::awaitable<std::optional<HookSnapshot>> snapshot(core::Uuid session) = 0;
  // Registers the hook tracking of a live terminal-host session of a Claude
  // Code or Codex pane again; a session already tracked keeps its own.
  // `root` is the pane's working folder.
  virtual boost::asio::awaitable<void> readopt(core::Uuid session, core::Uuid pane, domain::AgentEngine engine,
                                               std::optional<PaneAccount> account,
                                               std::optional<std::filesystem::path> root) = 0;
  // One hook call the terminal host kept while no program listened, as the
  // host relays it (checked against the host's hook port); its reply goes
  // nowhere, since the agent no longer waits for it.
  virtual boost::asio::awaitable<void> handle_retained(core::Bytes request, std::uint16_t host_port) = 0;
  // Whether the session has hook tracking now (no tracking by default).
  virtual bool is_registered(core::Uuid session) const;
  // Gives a registered session the continuity context of its pane (its
  // hook calls then feed the pane's continuity record); nothing for a
  // session that is not registered. Nothing by default.
  virtual boost::asio::awaitable<void> track_continuity(core::Uuid session, ContinuityContext context);
  // Whether the session is registered with a continuity context.
  virtual bool has_continuity(core::Uuid session) const;
};

}  // namespace vz::agents
