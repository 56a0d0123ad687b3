/*
 * Runs the probes for installed engines and turns their cached outcome into the view sent to the
 * window. A caller of probe() or reprobe() moves the cache to an in-flight state under a lock,
 * starts one task if the move was its own, and then waits on the cache. The task asks the native
 * discovery, may add a WSL scan, and publishes a settled state that wakes the waiters. Views are
 * computed from the cache on each read and never stored. The command bodies at the end check the
 * schema and choose between reading, probing and forcing.
 */
#include "agents/discovery/agent_availability.hpp"

#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "agents/discovery/agent_discovery.hpp"
#include "domain/agent/engine_catalog.hpp"
#include "domain/record_codecs.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/async/watch.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::agents {
namespace {

namespace codec = core::codec;
using domain::AgentEngine;

// The two limits apply one after the other, so a probe that needs WSL can spend up to 6 seconds on
// the native part and then 30 on the scan.
constexpr auto kNativeProbeLimit = std::chrono::seconds(6);
constexpr auto kWslScanLimit = std::chrono::seconds(30);
constexpr std::size_t kMaxWslDistributions = 6;

// The WSL distributions in which each engine was found, in the order probed.
using WslFindings = std::map<AgentEngine, std::vector<std::string>>;

constexpr domain::CommandError kAvailabilityNewerSchema{"unsupported_schema",
                                                        "This state was written by a newer Velmora build."};

// Loading and Refreshing both mean that a task is in flight. They differ in whether an earlier
// report is still there to show.
enum class CacheState : std::uint8_t { NotProbed, Loading, Ready, Refreshing, Failed };

// One value holds the whole outcome, so replacing it in a single set never shows a reader a new
// state beside an old report.
struct CachedAvailability {
  CacheState state = CacheState::NotProbed;
  std::optional<NativeAgentDiscoveryReport> report;  // Ready and Refreshing
  std::string issue;                                 // Failed
  WslFindings wsl;                                   // Ready and Refreshing
};

// NotProbed counts as settled, since nothing is running. A caller that wants a result must
// therefore move the state to Loading before it waits.
bool availability_settled(CacheState state) { return state != CacheState::Loading && state != CacheState::Refreshing; }

// Failed leaves the switch and takes the final return, so the function has a result on every path
// while the switch still names each state.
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

// An invalid report gets the same word as a probe that threw, so the window can't tell these two
// apart.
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

// Builds the view from one cached value without locking or probing. There are two shapes: a
// uniform list when no report can be shown, and a list with the installed engines first when one
// can.
AgentAvailabilityView availability_view(const CachedAvailability& cached) {
  AgentAvailabilityView view;
  view.phase = std::string(availability_phase(cached.state));
  // Loading is left out, so a forced probe that starts from Failed shows `has_probed` as false
  // again until it settles.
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
  // Engines that were not found are set aside and appended after the loop, which keeps catalog
  // order within both groups. With the order A, B, C and only B found, the list becomes B, A, C.
  std::vector<TeammateAvailabilityView> missing;
  for (AgentEngine engine : teammate_engines()) {
    TeammateAvailabilityView teammate;
    teammate.engine = engine;
    // An empty list is treated as no finding, because a present `wsl_distributions` alone marks
    // the engine as installed below.
    if (auto found = cached.wsl.find(engine); found != cached.wsl.end() && !found->second.empty()) {
      teammate.wsl_distributions = found->second;
    }
    teammate.installed = report->find(engine) != nullptr || teammate.wsl_distributions.has_value();
    teammate.verified = true;
    // An engine found in WSL gets no diagnostic even when the native report lacks it, since a
    // reason for its absence would contradict `installed`.
    if (!teammate.wsl_distributions) teammate.diagnostic = report->absence_diagnostic(engine);
    (teammate.installed ? view.teammates : missing).push_back(std::move(teammate));
  }
  for (TeammateAvailabilityView& teammate : missing) view.teammates.push_back(std::move(teammate));
  return view;
}

// Empty optionals are omitted for this record only. The view record below doesn't set that option,
// so its `issue` is handled differently when empty.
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

// `force` may be missing from a request and then keeps its default of false, while
// `supportedSchemaVersion` has no such allowance.
constexpr auto kProbeRequest = codec::record<ProbeAgentAvailabilityRequest>(
    "ProbeAgentAvailabilityRequest",
    codec::field("supportedSchemaVersion", &ProbeAgentAvailabilityRequest::supported_schema_version),
    codec::field("force", &ProbeAgentAvailabilityRequest::force).defaulted());

}  // namespace

// The list is built once, on the first call, and the language makes that initialization
// thread-safe. Callers can keep the reference.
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

// Distributions whose names begin "docker-desktop" in any case are Docker's.
bool is_docker_distribution(std::string_view name) {
  // The length check comes first so that the loop can't read past a short name. Only ASCII
  // capitals are folded: "Docker-Desktop-Data" matches on its first 14 characters, while "docker"
  // is too short.
  constexpr std::string_view kDocker = "docker-desktop";
  if (name.size() < kDocker.size()) return false;
  for (std::size_t i = 0; i < kDocker.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != kDocker[i]) return false;
  }
  return true;
}

// Asks the distributions one after another, so the order in each engine's list is the order of the
// listing. It sets no time limit itself; scan() wraps it in one.
boost::asio::awaitable<WslFindings> scan_wsl(std::shared_ptr<WslAgentSource> wsl) {
  WslFindings findings;
  auto listing = wsl->distributions();
  std::optional<std::vector<std::string>> names = co_await std::move(listing);
  if (!names) co_return findings;
  std::size_t scanned = 0;
  for (const std::string& name : *names) {
    if (is_docker_distribution(name)) continue;
    // Docker's entries were skipped before this count, so they don't use up the cap. The seventh
    // other name sees a count of 6 and ends the loop.
    if (scanned++ == kMaxWslDistributions) break;
    auto reporting = wsl->agents_in(name);
    std::optional<std::vector<AgentEngine>> agents = co_await std::move(reporting);
    // A distribution whose report failed adds nothing, but it has already been counted towards the
    // six.
    if (!agents) continue;
    for (AgentEngine engine : *agents) findings[engine].push_back(name);
  }
  co_return findings;
}

// Kept apart from the service so that the probe task and waiting callers can hold it through their
// own shared pointers after the service itself is gone.
struct AgentAvailabilityService::Impl {
  Impl(std::shared_ptr<AgentDiscovery> probing, boost::asio::any_io_executor executor, const core::Clock& timing,
       std::shared_ptr<WslAgentSource> distributions)
      : discovery(std::move(probing)), wsl(std::move(distributions)), clock(timing), probes(std::move(executor)) {}

  std::shared_ptr<AgentDiscovery> discovery;
  std::shared_ptr<WslAgentSource> wsl;
  const core::Clock& clock;
  // Every change of the cache is a check and a set under this lock, so two
  // callers never start two probes.
  std::mutex transition;
  // The cache; its changes are the settle signal.
  core::Watch<CachedAvailability> cache;
  core::TaskSet probes;

  // The view once no probe is in flight.
  boost::asio::awaitable<AgentAvailabilityView> wait_until_settled() {
    // The value and its version come from one snapshot, so the wait is tied to the state just
    // examined. The loop checks again after each change because a change need not be a settled
    // one.
    auto seen = cache.snapshot();
    while (!availability_settled(seen.value.state)) {
      auto waiting = cache.changed(seen.version);
      seen = co_await std::move(waiting);
    }
    co_return availability_view(seen.value);
  }

  // The WSL step: a scan that fails, throws or outruns its limit finds nothing.
  boost::asio::awaitable<WslFindings> scan(bool refresh) {
    try {
      // A forced probe must drop what the source remembers before the scan, or the scan could
      // repeat the earlier answer.
      if (refresh) {
        auto forgetting = wsl->invalidate();
        co_await std::move(forgetting);
      }
      auto bounded = core::with_timeout(clock, kWslScanLimit, scan_wsl(wsl));
      std::optional<WslFindings> found = co_await std::move(bounded);
      if (found) co_return std::move(*found);
    } catch (const std::exception&) {
    }
    co_return WslFindings{};
  }

  // Call this only after moving the cache to Loading or Refreshing, and outside the lock. Nothing
  // here checks whether another probe is running.
  void spawn_probe(const std::shared_ptr<Impl>& self, bool refresh) {
    probes.start(run_probe(self, refresh), "agent_availability.probe");
  }

  // `self` is a parameter by value, so the coroutine frame keeps Impl alive across its waits.
  // Since Impl also owns the task set, the service's destructor cancels the tasks and doesn't
  // count on the last reference going away.
  static boost::asio::awaitable<void> run_probe(std::shared_ptr<Impl> self, bool refresh) {
    // Starts out as a failure, so an exception anywhere in the try block leaves a complete result
    // to publish.
    CachedAvailability settled{.state = CacheState::Failed, .report = std::nullopt, .issue = "probeFailed", .wsl = {}};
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
        settled = CachedAvailability{.state = CacheState::Ready, .report = std::move(**outcome), .issue = {}, .wsl = {}};
      }
    } catch (const std::exception&) {
      // A probe that ended abnormally is a failed probe.
    }
    // One missing main engine is enough to look in WSL. With Codex found and Claude Code missing,
    // the scan runs; with both found, it is skipped even if other engines are missing.
    if (settled.state == CacheState::Ready && self->wsl && settled.report &&
        (!settled.report->find(AgentEngine::ClaudeCode) || !settled.report->find(AgentEngine::Codex))) {
      auto scanning = self->scan(refresh);
      settled.wsl = co_await std::move(scanning);
    }
    // The lock is taken only after the last wait, so the mutex is never held while the coroutine
    // is suspended. The set below ends the in-flight state and wakes the waiters.
    std::lock_guard lock(self->transition);
    self->cache.set(std::move(settled));
  }
};

std::shared_ptr<AgentAvailabilityService> AgentAvailabilityService::create(std::shared_ptr<AgentDiscovery> discovery,
                                                                           boost::asio::any_io_executor executor,
                                                                           const core::Clock& clock,
                                                                           std::shared_ptr<WslAgentSource> wsl) {
  // The constructor is private, so std::make_shared can't call it and the service is created with
  // new here.
  return std::shared_ptr<AgentAvailabilityService>(new AgentAvailabilityService(
      std::make_shared<Impl>(std::move(discovery), std::move(executor), clock, std::move(wsl))));
}

AgentAvailabilityService::~AgentAvailabilityService() { impl_->probes.cancel_all(); }

AgentAvailabilityView AgentAvailabilityService::snapshot() const { return availability_view(impl_->cache.get()); }

boost::asio::awaitable<AgentAvailabilityView> AgentAvailabilityService::probe() {
  // This copy keeps Impl alive while the caller waits. From the first suspension on, the coroutine
  // uses only the copy and not `this`.
  std::shared_ptr<Impl> impl = impl_;
  bool start = false;
  bool settled = false;
  {
    std::lock_guard lock(impl->transition);
    const CacheState state = impl->cache.get().state;
    if (state == CacheState::NotProbed) {
      impl->cache.set(CachedAvailability{.state = CacheState::Loading, .report = std::nullopt, .issue = {}, .wsl = {}});
      start = true;
    } else {
      // Ready and Failed both count as settled here, so a failed probe is returned as it stands
      // and not tried again.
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
      // Only the state changes. The report and the WSL findings stay in the copy, which is how the
      // last result remains visible during the refresh.
      cached.state = CacheState::Refreshing;
      impl->cache.set(std::move(cached));
      start = true;
    } else if (availability_settled(cached.state)) {
      // From NotProbed or Failed there is no report to keep, so this goes to Loading. If a probe
      // is already in flight, neither branch runs and the caller joins it, even if that probe was
      // not a forced one.
      impl->cache.set(CachedAvailability{.state = CacheState::Loading, .report = std::nullopt, .issue = {}, .wsl = {}});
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
  // The version must be exactly 1, so 0 is refused as well as 2.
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
  // The shared pointer held by this coroutine keeps the service alive during the wait. Without it
  // the destructor could cancel the probe that the caller is waiting for.
  if (request.force) {
    auto probing = availability->reprobe();
    co_return co_await std::move(probing);
  }
  auto probing = availability->probe();
  co_return co_await std::move(probing);
}

}  // namespace vz::agents
