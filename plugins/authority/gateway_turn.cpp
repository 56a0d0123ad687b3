/*
 * Reads the Agent's profile and turns it into a digest, draws a random nonce, and binds both into
 * a `NativeAuthority` that it hands to `Turn::start`. The turn is started last, so an early return
 * has opened no session. The digest is what the authority later holds the stored profile against
 * before it grants agent tools.
 */
#include "plugins/authority/gateway_turn.hpp"

#include "libs/core/crypto.hpp"
#include "persistence/agents/agent_store.hpp"
#include "plugins/authority/native_authority.hpp"

namespace vz::plugins {

// `launch` is taken by value and so lives in the coroutine frame while the profile is read;
// `clock` is only referenced and must stay valid for as long as it is used.
boost::asio::awaitable<gateway::Outcome<gateway::Turn>> start_gateway_turn(const core::Clock& clock,
                                                                           GatewayLaunch launch) {
  auto loading = persistence::load_agent_profile(launch.service->persistence(), launch.agent_id);
  auto loaded = co_await std::move(loading);
  // Two layers: the outer result fails when the read failed, the inner optional is empty when
  // there is no such Agent.
  if (!loaded) co_return std::unexpected(PluginError::VaultFailed);
  if (!*loaded) co_return std::unexpected(PluginError::PolicyBlocked);
  std::string profile;
  try {
    // `agent_capability` writes the profile in this same way and compares digests, so the two must
    // change together or agent tools would be refused.
    profile = core::write_json(domain::to_json(**loaded));
  } catch (const std::exception&) {
    co_return std::unexpected(PluginError::VaultFailed);
  }
  std::array<std::uint8_t, 16> nonce{};
  if (!core::fill_random(nonce)) co_return std::unexpected(PluginError::Unreachable);
  auto authority = std::make_shared<NativeAuthority>(NativeAuthoritySettings{.service = launch.service,
                                                                             .lease = std::move(launch.lease),
                                                                             .agent_id = launch.agent_id,
                                                                             .thread_id = launch.thread_id,
                                                                             .tools_agent_id = launch.tools_agent_id,
                                                                             .read_only = launch.access.read_only,
                                                                             .profile_digest = core::sha256(profile),
                                                                             .upstream = launch.upstream,
                                                                             .session_nonce = nonce});
  // The callback holds the service weakly, so it does not keep the service alive; once the service
  // is gone, registering does nothing.
  std::weak_ptr<PluginService> service = launch.service;
  co_return gateway::Turn::start(launch.service->gateway_sessions(), clock,
                                 gateway::TurnStart{.authority = std::move(authority),
                                                    .thread = launch.thread_id,
                                                    .connected = std::move(launch.connected),
                                                    .access = launch.access,
                                                    .register_session =
                                                        [service](const auto& control) {
                                                          if (auto held = service.lock())
                                                            held->register_session(control);
                                                        },
                                                    .hold = std::move(launch.hold)});
}

}  // namespace vz::plugins
