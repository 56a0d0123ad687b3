// A gateway session for one launch: a permit, the sign-in lease, the
// Agent's profile and the owner's connections that the session offers.

#include <algorithm>
#include <array>

#include "persistence/agents/agent_store.hpp"
#include "plugins/authority/gateway_turn.hpp"
#include "plugins/provider/plugin_provider_backend.hpp"

namespace vz::plugins {
namespace {

namespace asio = boost::asio;
using gateway::Outcome;

// Plugin ids left out of every session, whatever the owner has connected. The search over them is
// linear, so their order is free.
constexpr std::array<std::string_view, 8> kNeverOffered = {"x",          "youtube", "gmail",  "metaads",
                                                           "quickbooks", "posthog", "zernio", "paddle"};

// The lease goes back to the sign-in service with its last holder.
Outcome<std::shared_ptr<const account::SessionLease>> take_lease(const PluginService& service) {
  // The deleter below captures a copy of this pointer, which keeps the lease service alive until
  // the last holder has given its lease back.
  const std::shared_ptr<const account::SessionLeases>& leases = service.sign_in();
  if (!leases) return std::unexpected(PluginError::Cancelled);
  auto lease = leases->issue_lease();
  if (!lease) return std::unexpected(PluginError::Cancelled);
  // Read before the lease is moved from on the next line; the deleter revokes by this number.
  const std::uint64_t number = lease->lease_number;
  return std::shared_ptr<const account::SessionLease>(new account::SessionLease(std::move(*lease)),
                                                      [leases, number](const account::SessionLease* held) {
                                                        leases->revoke_lease(number);
                                                        delete held;
                                                      });
}

// Filters the owner's records down to the plugins this Agent may use. A record is dropped when it
// is disabled, never offered, waiting for a new sign-in or switched off in the profile.
std::map<PluginId, gateway::Connected> offered_connections(const OwnerRecords& records,
                                                           const std::map<ConnectionKey, Status>& statuses,
                                                           const std::string& owner,
                                                           const domain::AgentProfile& profile) {
  std::map<PluginId, gateway::Connected> connected;
  for (const auto& [plugin, record] : records) {
    if (record.disabled || !offered_through_gateway(plugin)) continue;
    const auto status = statuses.find({owner, plugin});
    // A plugin without a status entry stays in; only a recorded need to sign in excludes it.
    if (status != statuses.end() && status->second.needs_sign_in) continue;
    // The binary search relies on disabled_plugin_ids being sorted; in an unsorted list a
    // switched-off plugin could be missed and offered.
    if (std::ranges::binary_search(profile.disabled_plugin_ids, std::string(plugin.as_str()))) continue;
    connected.emplace(plugin, gateway::Connected{.record = record});
  }
  return connected;
}

}  // namespace

bool offered_through_gateway(PluginId plugin) {
  return std::ranges::find(kNeverOffered, plugin.as_str()) == kNeverOffered.end();
}

// Gathers what the session needs and starts its turn. A success holding an empty optional means
// there is nothing to offer, which callers must tell apart from an error. The clock and upstream
// are borrowed across suspensions, so both must outlive the coroutine.
asio::awaitable<Outcome<std::optional<gateway::Turn>>> prepare_gateway_session(std::shared_ptr<PluginService> service,
                                                                               agents::PluginGatewayRequest request,
                                                                               const core::Clock& clock,
                                                                               const UpstreamContext* upstream) {
  // Taken first and without waiting: when no slot is free, the launch is refused before a lease is
  // issued or anything is loaded.
  std::optional<gateway::Slots::Permit> permit = service->session_permits()->try_take();
  if (!permit) co_return std::unexpected(PluginError::PolicyBlocked);
  auto lease = take_lease(*service);
  if (!lease) co_return std::unexpected(lease.error());
  auto loading = persistence::load_agent_profile(service->persistence(), request.agent_id);
  auto profile = co_await std::move(loading);
  if (!profile) co_return std::unexpected(PluginError::VaultFailed);
  // The outer check covers a failed load, this one a load that succeeded but found no profile for
  // the agent.
  if (!*profile) co_return std::unexpected(PluginError::PolicyBlocked);
  const std::string owner = (*lease)->user_id;
  auto reading = service->store().records(owner);
  auto records = co_await std::move(reading);
  if (!records) co_return std::unexpected(records.error());
  std::map<ConnectionKey, Status> statuses;
  {
    // The statuses are copied under the lock and the guard ends with this block, so the filtering
    // and the session start do not hold it.
    auto locking = service->statuses_lock().lock();
    auto held = co_await std::move(locking);
    statuses = service->statuses();
  }
  auto connected = offered_connections(*records, statuses, owner, **profile);
  // Without an upstream no plugin is offered, but a session can still open for the agent tools
  // alone.
  if (upstream == nullptr) connected.clear();
  // The coroutine may have been suspended three times since the lease was issued, so it is checked
  // again before the session is built on it.
  if (!service->sign_in()->revalidate_lease(**lease)) co_return std::unexpected(PluginError::Cancelled);
  const bool agent_tools = request.tools_agent_id && service->agent_tools();
  // Returning here destroys the only lease pointer, so its deleter revokes the lease.
  if (connected.empty() && !agent_tools) co_return std::optional<gateway::Turn>{};
  // The lease and the permit move into the launch, so they are no longer tied to this coroutine's
  // locals and can last as long as the session holds them.
  GatewayLaunch launch{.service = service,
                       .lease = std::move(*lease),
                       .agent_id = request.agent_id,
                       .thread_id = request.thread_id,
                       .tools_agent_id = request.tools_agent_id,
                       .connected = std::move(connected),
                       .access = {.read_only = request.read_only, .full_access = request.full_access},
                       .upstream = upstream,
                       .hold = std::make_shared<gateway::Slots::Permit>(std::move(*permit))};
  auto starting = start_gateway_turn(clock, std::move(launch));
  auto turn = co_await std::move(starting);
  if (!turn) co_return std::unexpected(turn.error());
  co_return std::optional<gateway::Turn>(std::move(*turn));
}

}  // namespace vz::plugins
