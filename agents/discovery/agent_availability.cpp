#include "agents/discovery/agent_availability.hpp"

#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include "agents/discovery/agent_discovery.hpp"
#include "domain/agent/engine_catalog.hpp"
#include "domain/record_codecs.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/deadline.hpp"
#include "libs/core/json_codec.hpp"
#include "libs/core/task_set.hpp"
#include "libs/core/watch.hpp"

namespace vz::agents {
namespace {

namespace codec = core::codec;
using domain::AgentEngine;

constexpr auto kNativeProbeLimit = std::chrono::seconds(6);

constexpr domain::CommandError kAvailabilityNewerSchema{"unsupported_schema",
                                                        "This state was written by a newer Velmora build."};

enum class CacheState : std::uint8_t { NotProbed, Loading, Ready, Refreshing, Failed };

struct CachedAvailability {
  CacheState state = CacheState::NotProbed;
  std::optional<NativeAgentDiscoveryReport> report;  // Ready and Refreshing
  std::string issue;                                 // Failed
};

bool availability_settled(CacheState state) { return state != CacheState::Loading && state != CacheState::Refreshing; }

std::string_view availability_phase(CacheState state) {
  switch (state) {
    case CacheState::NotProbed:
      return "pending";
    case CacheState::Loading:
    case CacheState::Refreshing:
      return "loading";
    case CacheState::Ready:
      return "ready";
    case CacheState::Failed:
      break;
  }
  return "unavailable";
}

std::string_view probe_issue(NativeProbeError error) {
  switch (error) {
    case NativeProbeError::TimedOut:
      return "timedOut";
    case NativeProbeError::Unavailable:
      return "unavailable";
    case NativeProbeError::InvalidReport:
      break;
  }
  return "probeFailed";
}

AgentAvailabilityView availability_view(const CachedAvailability& cached) {
  AgentAvailabilityView view;
  view.phase = std::string(availability_phase(cached.state));
  view.has_probed = cached.state == CacheState::Ready || cached.state == CacheState::Refreshing ||
                    cached.state == CacheState::Failed;
  view.is_loading = cached.state == CacheState::Loading || cached.state == CacheState::Refreshing;
  if (cached.state == CacheState::Failed) view.issue = cached.issue;
  const bool reported = cached.state == CacheState::Ready || cached.state == CacheState::Refreshing;
  const NativeAgentDiscoveryReport* report = reported && cached.report ? &*cached.report : nullptr;
  if (report == nullptr) {
    // Before a probe every engine counts as installed, unverified; after a
    // failed one none does.
    const bool installed = cached.state != CacheState::Failed;
    for (AgentEngine engine : teammate_engines()) {
      TeammateAvailabilityView teammate;
      teammate.engine = engine;
      teammate.installed = installed;
      view.teammates.push_back(std::move(teammate));
    }
    return view;
  }
  std::vector<TeammateAvailabilityView> missing;
  for (AgentEngine engine : teammate_engines()) {
    TeammateAvailabilityView teammate;
    teammate.engine = engine;
    teammate.installed = report->find(engine) != nullptr;
    teammate.verified = true;
    if (teammate.installed) {
      view.teammates.push_back(std::move(teammate));
    } else {
      teammate.diagnostic = report->absence_diagnostic(engine);
      missing.push_back(std::move(teammate));
    }
  }
  for (TeammateAvailabilityView& teammate : missing) view.teammates.push_back(std::move(teammate));
  return view;
}

constexpr auto kTeammateView = codec::record<TeammateAvailabilityView>(
    "TeammateAvailabilityView", {.empty_optional = codec::EmptyOptional::Omit},
    codec::field("engine", &TeammateAvailabilityView::engine, domain::codecs::kAgentEngine),
    codec::field("installed", &TeammateAvailabilityView::installed),
    codec::field("verified", &TeammateAvailabilityView::verified),
    codec::field("diagnostic", &TeammateAvailabilityView::diagnostic),
    codec::field("wslDistributions", &TeammateAvailabilityView::wsl_distributions));

constexpr auto kAvailabilityView = codec::record<AgentAvailabilityView>(
    "AgentAvailabilityView", codec::field("schemaVersion", &AgentAvailabilityView::schema_version),
    codec::field("scope", &AgentAvailabilityView::scope), codec::field("phase", &AgentAvailabilityView::phase),
    codec::field("hasProbed", &AgentAvailabilityView::has_probed),
    codec::field("isLoading", &AgentAvailabilityView::is_loading),
    codec::field("teammates", &AgentAvailabilityView::teammates, codec::array_of(codec::nested(kTeammateView))),
    codec::field("issue", &AgentAvailabilityView::issue));

constexpr auto kProbeRequest = codec::record<ProbeAgentAvailabilityRequest>(
    "ProbeAgentAvailabilityRequest",
    codec::field("supportedSchemaVersion", &ProbeAgentAvailabilityRequest::supported_schema_version),
    codec::field("force", &ProbeAgentAvailabilityRequest::force).defaulted());

}  // namespace

const std::vector<AgentEngine>& teammate_engines() {
  static const std::vector<AgentEngine> engines = [] {
    std::vector<AgentEngine> out;
    for (const domain::EngineCatalogRecord& record : domain::engine_catalog().engines) {
      if (record.teammate) out.push_back(record.wire_id);
    }
    return out;
  }();
  return engines;
}

struct AgentAvailabilityService::Impl {
  Impl(std::shared_ptr<AgentDiscovery> probing, boost::asio::any_io_executor executor, const core::Clock& timing)
      : discovery(std::move(probing)), clock(timing), probes(std::move(executor)) {}

  std::shared_ptr<AgentDiscovery> discovery;
  const core::Clock& clock;
  // Every change of the cache is a check and a set under this lock, so two
  // callers never start two probes.
  std::mutex transition;
  // The cache; its changes are the settle signal.
  core::Watch<CachedAvailability> cache;
  core::TaskSet probes;

  // The view once no probe is in flight.
  boost::asio::awaitable<AgentAvailabilityView> wait_until_settled() {
    auto seen = cache.snapshot();
    while (!availability_settled(seen.value.state)) {
      auto waiting = cache.changed(seen.version);
      seen = co_await std::move(waiting);
    }
    co_return availability_view(seen.value);
  }

  void spawn_probe(const std::shared_ptr<Impl>& self, bool refresh) {
    probes.start(run_probe(self, refresh), "agent_availability.probe");
  }

  static boost::asio::awaitable<void> run_probe(std::shared_ptr<Impl> self, bool refresh) {
    CachedAvailability settled{.state = CacheState::Failed, .report = std::nullopt, .issue = "probeFailed"};
    try {
      boost::asio::awaitable<ProbeOutcome> asking =
          refresh ? self->discovery->refresh_native() : self->discovery->probe_native();
      auto bounded = core::with_timeout(self->clock, kNativeProbeLimit, std::move(asking));
      std::optional<ProbeOutcome> outcome = co_await std::move(bounded);
      if (!outcome) {
        settled.issue = "timedOut";
      } else if (!*outcome) {
        settled.issue = std::string(probe_issue(outcome->error()));
      } else {
        settled = CachedAvailability{.state = CacheState::Ready, .report = std::move(**outcome), .issue = {}};
      }
    } catch (const std::exception&) {
      // A probe that ended abnormally is a failed probe.
    }
    std::lock_guard lock(self->transition);
    self->cache.set(std::move(settled));
  }
};

std::shared_ptr<AgentAvailabilityService> AgentAvailabilityService::create(std::shared_ptr<AgentDiscovery> discovery,
                                                                           boost::asio::any_io_executor executor,
                                                                           const core::Clock& clock) {
  return std::shared_ptr<AgentAvailabilityService>(
      new AgentAvailabilityService(std::make_shared<Impl>(std::move(discovery), std::move(executor), clock)));
}

AgentAvailabilityService::~AgentAvailabilityService() { impl_->probes.cancel_all(); }

AgentAvailabilityView AgentAvailabilityService::snapshot() const { return availability_view(impl_->cache.get()); }

boost::asio::awaitable<AgentAvailabilityView> AgentAvailabilityService::probe() {
  std::shared_ptr<Impl> impl = impl_;
  bool start = false;
  bool settled = false;
  {
    std::lock_guard lock(impl->transition);
    const CacheState state = impl->cache.get().state;
    if (state == CacheState::NotProbed) {
      impl->cache.set(CachedAvailability{.state = CacheState::Loading, .report = std::nullopt, .issue = {}});
      start = true;
    } else {
      settled = availability_settled(state);
    }
  }
  if (settled) co_return snapshot();
  if (start) impl->spawn_probe(impl, false);
  auto waiting = impl->wait_until_settled();
  co_return co_await std::move(waiting);
}

boost::asio::awaitable<AgentAvailabilityView> AgentAvailabilityService::reprobe() {
  std::shared_ptr<Impl> impl = impl_;
  bool start = false;
  {
    std::lock_guard lock(impl->transition);
    CachedAvailability cached = impl->cache.get();
    if (cached.state == CacheState::Ready) {
      cached.state = CacheState::Refreshing;
      impl->cache.set(std::move(cached));
      start = true;
    } else if (availability_settled(cached.state)) {
      impl->cache.set(CachedAvailability{.state = CacheState::Loading, .report = std::nullopt, .issue = {}});
      start = true;
    }
  }
  if (start) impl->spawn_probe(impl, true);
  auto waiting = impl->wait_until_settled();
  co_return co_await std::move(waiting);
}

VZ_DESCRIBE(kTeammateView)
VZ_DESCRIBE(kAvailabilityView)
VZ_DESCRIBE(kProbeRequest)

boost::asio::awaitable<std::expected<AgentAvailabilityView, domain::CommandFailure>> get_agent_availability_body(
    std::shared_ptr<AgentAvailabilityService> availability, ProbeAgentAvailabilityRequest request) {
  if (request.supported_schema_version != 1) {
    co_return std::unexpected(domain::CommandFailure(kAvailabilityNewerSchema));
  }
  co_return availability->snapshot();
}

boost::asio::awaitable<std::expected<AgentAvailabilityView, domain::CommandFailure>> probe_agent_availability_body(
    std::shared_ptr<AgentAvailabilityService> availability, ProbeAgentAvailabilityRequest request) {
  if (request.supported_schema_version != 1) {
    co_return std::unexpected(domain::CommandFailure(kAvailabilityNewerSchema));
  }
  if (request.force) {
    auto probing = availability->reprobe();
    co_return co_await std::move(probing);
  }
  auto probing = availability->probe();
  co_return co_await std::move(probing);
}

}  // namespace vz::agents
