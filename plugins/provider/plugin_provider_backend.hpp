#pragma once

// Agent programs wired to the plugin gateway. `PluginProviderBackend` wraps
// the application's provider-process backend: a launch that asks for the
// gateway (a Claude Code or Codex chat turn of an Agent, on this machine)
// gets a gateway session of its own first, is rewritten so that its program
// finds the session (Claude Code through a private configuration pipe named
// by --mcp-config, Codex through "-c" overrides and the token in
// VELMORA_MCP_SESSION_TOKEN) and is started by the wrapped backend; its
// handle, a `PluginProcess`, ends the session when the program is
// interrupted, terminated, exits or the handle is dropped. Any other launch,
// and every launch before the plugin service is installed, passes through
// unchanged. A session that cannot be prepared fails the spawn: a launch is
// never started without the gateway it asked for.
//
// `spawn` runs on the task runtime, many at once; the only shared limit is
// the plugin service's 32 session permits, taken without waiting.

#include <memory>
#include <optional>

#include "agents/process/provider_process.hpp"
#include "libs/core/async/set_once.hpp"
#include "libs/core/clock.hpp"
#include "plugins/gateway/turn.hpp"
#include "plugins/service/plugin_service.hpp"
#include "plugins/upstream/upstream.hpp"

namespace vz::plugins {

// The eight plugins never offered through the gateway.
bool offered_through_gateway(PluginId plugin);

// The Claude Code configuration of a session: compact JSON, keys in order.
core::SecretText claude_gateway_configuration(const gateway::Turn& turn);

// A gateway session for a launch's request: nothing when it has nothing to
// serve (no connected plugin and no agent tools), else its turn; a failure
// when a permit, the sign-in lease, the Agent's profile or the connection
// records are not to be had. Without a transport (`upstream` null) no plugin
// can be opened, so the session serves the Agent's own tools alone.
boost::asio::awaitable<gateway::Outcome<std::optional<gateway::Turn>>> prepare_gateway_session(
    std::shared_ptr<PluginService> service, agents::PluginGatewayRequest request, const core::Clock& clock,
    const UpstreamContext* upstream);

class PluginProviderBackend final : public agents::ProviderProcessBackend {
 public:
  // Over `inner`; opening plugins goes through the plugin service's
  // transport, or through `upstream` when one is given (tests), which
  // outlives the backend, as `clock` does.
  static std::shared_ptr<PluginProviderBackend> create(std::shared_ptr<agents::ProviderProcessBackend> inner,
                                                       const core::Clock& clock,
                                                       const UpstreamContext* upstream = nullptr);
  ~PluginProviderBackend() override;

  // Once, at start-up; later calls change nothing. Not kept alive here.
  void install(const std::shared_ptr<PluginService>& service);

  boost::asio::awaitable<std::expected<std::shared_ptr<agents::ProviderProcess>, agents::ProviderProcessError>> spawn(
      agents::ProviderProcessLaunch launch) override;
  agents::ProgramAttachments& attachments() override { return inner_->attachments(); }

 private:
  PluginProviderBackend(std::shared_ptr<agents::ProviderProcessBackend> inner, const core::Clock& clock)
      : inner_(std::move(inner)), clock_(&clock) {}
  boost::asio::awaitable<std::expected<std::shared_ptr<agents::ProviderProcess>, agents::ProviderProcessError>>
  spawn_wired(agents::ProviderProcessLaunch launch, gateway::Turn turn, std::shared_ptr<core::TaskSet> tasks);
  const UpstreamContext* opening_context(const PluginService& service) const;

  std::shared_ptr<agents::ProviderProcessBackend> inner_;
  const core::Clock* clock_;
  const UpstreamContext* upstream_ = nullptr;
  core::SetOnce<std::weak_ptr<PluginService>> service_;
};

}  // namespace vz::plugins
