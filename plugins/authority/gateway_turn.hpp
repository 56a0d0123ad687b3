#pragma once

// Starting a gateway session for an agent program: the Agent's stored
// profile is read (its digest goes to the session's authority), the
// session's `NativeAuthority` is made over the sign-in lease, and the turn
// is started and listed with the plugin service's live sessions.

#include <map>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "account/session/session_lease.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/uuid.hpp"
#include "plugins/gateway/turn.hpp"
#include "plugins/service/plugin_service.hpp"
#include "plugins/upstream/upstream.hpp"

namespace vz::plugins {

struct GatewayLaunch {
  std::shared_ptr<PluginService> service;
  std::shared_ptr<const account::SessionLease> lease;
  core::Uuid agent_id;
  core::Uuid thread_id;
  std::optional<core::Uuid> tools_agent_id;
  std::map<PluginId, gateway::Connected> connected;
  gateway::Access access;
  const UpstreamContext* upstream = nullptr;  // outlives the session
  std::shared_ptr<void> hold = {};            // kept until the session ends
};

// PolicyBlocked for an Agent that does not exist, VaultFailed when its
// profile cannot be read, else the errors of `Turn::start`.
// The session's server task is one of the service's gateway sessions.
boost::asio::awaitable<gateway::Outcome<gateway::Turn>> start_gateway_turn(const core::Clock& clock,
                                                                           GatewayLaunch launch);

}  // namespace vz::plugins
