#pragma once

// Which agent programs that can serve as an Agent's engine (the teammate
// engines) are installed on this machine, for the window.
//
// The service keeps the last probe's outcome and probes in a task of its
// own, through the shared agent discovery with a limit of 6 seconds:
//
//   NotProbed  -> probe(): Loading, then Ready (the report) or Failed
//   Ready      -> reprobe(): Refreshing (the report stays visible), then
//                 Ready or Failed
//
// `snapshot` reads the cache and never starts or waits for a probe; `probe`
// starts the first probe and waits for one in flight; `reprobe` forces a
// new probe unless one is in flight. Concurrent callers share one probe.
// Nothing fails: a failed probe is the view's "unavailable" phase and its
// `issue`. When the native probe lacks Claude Code or Codex and the service
// has a WSL source, the probe also looks in at most six WSL distributions
// (Docker Desktop's left out) within 30 seconds; an engine found there is
// installed, with the distributions in `wslDistributions`. A failed or late
// WSL scan leaves the native result alone. (On Linux the source lists no
// distributions.)
//
// Threads: any; callers await from the task runtime. The probe task is
// owned by the service and cancelled when it goes.
//
//   get_agent_availability    {supportedSchemaVersion, force?}: the cached
//                             view (`force` is ignored)
//   probe_agent_availability  {supportedSchemaVersion, force?}: probe(), or
//                             reprobe() when `force` is true
//
// Neither checks its caller. A schema other than 1 is "This state was
// written by a newer Velmora build.".

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "domain/agent/agent_engine.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"

namespace vz::core {
class Clock;
}

namespace vz::agents {

class AgentDiscovery;

// What availability reads of the machine's WSL distributions: their names
// in order, the engines found in one, and forgetting both. Any executor.
class WslAgentSource {
 public:
  virtual ~WslAgentSource() = default;
  virtual boost::asio::awaitable<std::optional<std::vector<std::string>>> distributions() = 0;
  // None when the distribution's report failed.
  virtual boost::asio::awaitable<std::optional<std::vector<domain::AgentEngine>>> agents_in(std::string distribution) = 0;
  virtual boost::asio::awaitable<void> invalidate() = 0;
};

// The teammate engines: the engine catalog's records that can serve as an
// Agent's engine (all but the Terminal), in its order.
const std::vector<domain::AgentEngine>& teammate_engines();

struct TeammateAvailabilityView {
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  bool installed = false;
  bool verified = false;
  std::optional<std::string> diagnostic;                      // left out when none
  std::optional<std::vector<std::string>> wsl_distributions;  // left out when none
  friend bool operator==(const TeammateAvailabilityView&, const TeammateAvailabilityView&) = default;
};

struct AgentAvailabilityView {
  std::uint16_t schema_version = 1;
  std::string scope = "native";
  std::string phase = "pending";  // "pending", "loading", "ready" or "unavailable"
  bool has_probed = false;
  bool is_loading = false;
  std::vector<TeammateAvailabilityView> teammates;
  std::optional<std::string> issue;  // "timedOut", "unavailable" or "probeFailed"; null otherwise
  friend bool operator==(const AgentAvailabilityView&, const AgentAvailabilityView&) = default;
};

VZ_DESCRIBED(TeammateAvailabilityView);
VZ_DESCRIBED(AgentAvailabilityView);

class AgentAvailabilityService {
 public:
  // `executor` runs the probe task; `clock` times its limits. Both outlive
  // the service. Without `wsl`, WSL is never consulted.
  static std::shared_ptr<AgentAvailabilityService> create(std::shared_ptr<AgentDiscovery> discovery,
                                                          boost::asio::any_io_executor executor,
                                                          const core::Clock& clock,
                                                          std::shared_ptr<WslAgentSource> wsl = nullptr);
  ~AgentAvailabilityService();

  AgentAvailabilityView snapshot() const;
  boost::asio::awaitable<AgentAvailabilityView> probe();
  boost::asio::awaitable<AgentAvailabilityView> reprobe();

  struct Impl;

 private:
  explicit AgentAvailabilityService(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

struct ProbeAgentAvailabilityRequest {
  std::uint16_t supported_schema_version = 1;
  bool force = false;
};
VZ_DESCRIBED(ProbeAgentAvailabilityRequest);

boost::asio::awaitable<std::expected<AgentAvailabilityView, domain::CommandFailure>> get_agent_availability_body(
    std::shared_ptr<AgentAvailabilityService> availability, ProbeAgentAvailabilityRequest request);
boost::asio::awaitable<std::expected<AgentAvailabilityView, domain::CommandFailure>> probe_agent_availability_body(
    std::shared_ptr<AgentAvailabilityService> availability, ProbeAgentAvailabilityRequest request);

}  // namespace vz::agents
