/*
 * Moves blocking probe work onto a pool and lets concurrent requests share one result. A request
 * to the shared discovery goes through Impl::probe, which either answers from the cache or joins
 * or starts a flight. run_flight then asks the inner discovery, updates the shared state and sets
 * the flight's cell, where await_flight is waiting. That state (current, last, generation, cache,
 * superseded) changes under one AsyncMutex, which is not held while a probe or a currency check
 * runs. A refresh replaces the generation object, and by that change waiters recognise an outcome
 * that is too old for them.
 */
#include "agents/discovery/agent_discovery.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "agents/discovery/agent_probe.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/channel.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/async/set_once.hpp"

namespace vz::agents {

boost::asio::awaitable<ProbeOutcome> AgentDiscovery::probe_for_launch(domain::AgentEngine) {
  co_return co_await probe_native();
}
boost::asio::awaitable<ProbeOutcome> AgentDiscovery::probe_cached() { co_return co_await probe_native(); }
boost::asio::awaitable<ProbeOutcome> AgentDiscovery::refresh_native() { co_return co_await probe_native(); }

// A counting semaphore over a channel of tokens: waiters are served in
// arrival order; a token goes back from whichever thread ends the probe.
class NativeProbeSlots {
 public:
  explicit NativeProbeSlots(std::size_t permits) : tokens_(permits) {
    // The channel has room for exactly these tokens, so a release that matches an earlier acquire
    // finds space for its token.
    for (std::size_t i = 0; i < permits; ++i) tokens_.try_send(0);
  }
  boost::asio::awaitable<bool> acquire() {
    auto token = co_await tokens_.recv();
    // False means no token was received, so the caller holds no slot and must not call release().
    co_return token.has_value();
  }
  void release() { tokens_.try_send(0); }

 private:
  core::Channel<int> tokens_;
};

NativeAgentDiscovery::NativeAgentDiscovery(core::BlockingPool& pool, std::shared_ptr<NativeProbeSlots> slots,
                                           Probe probe)
    : pool_(pool), slots_(std::move(slots)), probe_(std::move(probe)) {
  // Calling an empty std::function throws, which the job below would turn into Unavailable, so the
  // default has to be in place before the first probe.
  if (!probe_) probe_ = [] { return probe_current_platform(); };
}

std::shared_ptr<NativeProbeSlots> NativeAgentDiscovery::make_slots(std::size_t permits) {
  return std::make_shared<NativeProbeSlots>(permits);
}

boost::asio::awaitable<ProbeOutcome> NativeAgentDiscovery::probe_native() {
  if (!co_await slots_->acquire()) co_return std::unexpected(NativeProbeError::Unavailable);
  // The job owns the slot and the result cell, so both outlive a caller that
  // stops waiting.
  auto result = std::make_shared<core::SetOnce<ProbeOutcome>>();
  // The probe is copied into the job along with the slots, so the job does not touch this object,
  // which may be gone by the time it runs.
  boost::asio::post(pool_.executor(), [result, slots = slots_, probe = probe_] {
    ProbeOutcome outcome = std::unexpected(NativeProbeError::Unavailable);
    // An exception must not leave the job: the two lines after the catch would be skipped, the
    // slot would stay taken and the waiter would not wake.
    try {
      outcome = probe();
    } catch (...) {
      outcome = std::unexpected(NativeProbeError::Unavailable);
    }
    // The slot goes back before the result is set, so a caller that wakes and probes again does
    // not compete with its own finished probe.
    slots->release();
    result->set(std::move(outcome));
  });
  co_return co_await result->wait();
}

namespace {

// Identity of a discovery generation: compared by address only.
struct Generation {};

enum class FlightKind : std::uint8_t { Probe, Refresh };

struct Flight {
  std::shared_ptr<Generation> generation;
  std::shared_ptr<core::SetOnce<ProbeOutcome>> outcome;
  FlightKind kind = FlightKind::Probe;
};

struct CachedReport {
  NativeAgentDiscoveryReport report;
  // Taken when the flight ends, so the age of a report counts from its arrival and not from the
  // start of the probe.
  core::SteadyTime taken_at;
};

// Publishes Unavailable when a flight ends without an outcome (cancelled).
struct OutcomeGuard {
  std::shared_ptr<core::SetOnce<ProbeOutcome>> cell;
  // After a normal flight the cell is already set, so this relies on the first value staying in
  // place.
  ~OutcomeGuard() { cell->set(std::unexpected(NativeProbeError::Unavailable)); }
};

}  // namespace

// Each flight holds a shared_ptr to this state, so it can outlive the SharedAgentDiscovery that
// made it. Cancelling the flights is therefore the work of the outer destructor.
struct SharedAgentDiscovery::Impl : std::enable_shared_from_this<SharedAgentDiscovery::Impl> {
  std::shared_ptr<AgentDiscovery> inner;
  boost::asio::any_io_executor executor;
  core::BlockingPool* pool = nullptr;
  const core::Clock* clock = nullptr;
  SharedDiscoveryOptions options;

  core::AsyncMutex mutex;
  // Guarded by `mutex`.
  std::optional<ProbeOutcome> last;
  std::optional<Flight> current;
  std::shared_ptr<Generation> generation = std::make_shared<Generation>();
  // Immutable once stored and replaced as a whole, so probe() can keep a pointer across an
  // unlocked stretch and later compare it to see whether the cache changed.
  std::shared_ptr<const CachedReport> cache;
  // Generation of a flight that a refresh pushed aside and that has not ended yet. It is not
  // overwritten while set, because refresh_native() then joins the current flight if there is one.
  std::shared_ptr<Generation> superseded;

  // Separate from the AsyncMutex because the destructor needs it and cannot co_await.
  std::mutex tasks_mutex;
  std::vector<core::TaskHandle> tasks;  // guarded by tasks_mutex

  // Needs the mutex held. The bound is exclusive: with a 30 s lifetime a report is fresh at 29.9 s
  // and stale at exactly 30 s.
  bool cache_fresh() const { return cache && clock->now_monotonic() - cache->taken_at < options.cache_lifetime; }

  // With `mutex` held.
  Flight start_probe(FlightKind kind) {
    Flight flight{generation, std::make_shared<core::SetOnce<ProbeOutcome>>(), kind};
    current = flight;
    // await_flight() answers from last when no flight is current, so an outcome from before this
    // flight must not remain there.
    last.reset();
    core::TaskHandle handle = core::spawn(executor, run_flight(shared_from_this(), flight),
                                          core::SpawnOptions{.name = "agent_discovery", .on_failure = {}});
    std::lock_guard lock(tasks_mutex);
    // Finished handles are dropped here, which keeps the list from growing with each probe.
    std::erase_if(tasks, [](const core::TaskHandle& task) { return task.finished(); });
    tasks.push_back(std::move(handle));
    return flight;
  }

  static boost::asio::awaitable<void> run_flight(std::shared_ptr<Impl> self, Flight flight) {
    OutcomeGuard guard{flight.outcome};
    ProbeOutcome outcome = std::unexpected(NativeProbeError::Unavailable);
    try {
      auto probing = self->inner->probe_native();
      // With a native inner discovery the limit also covers the wait for a probe slot, not just
      // the probe itself.
      auto finished = co_await core::with_timeout(*self->clock, self->options.flight_timeout, std::move(probing));
      outcome = finished ? std::move(*finished) : std::unexpected(NativeProbeError::TimedOut);
    } catch (const boost::system::system_error& error) {
      // Cancellation is not an outcome to record, so it passes through and the guard wakes the
      // waiters.
      if (error.code() == boost::asio::error::operation_aborted) throw;
    } catch (...) {
      // A failed inner probe is an unavailable one.
    }
    auto locking = self->mutex.lock();
    core::AsyncMutex::Guard locked = co_await std::move(locking);
    if (self->current && self->current->generation == flight.generation) {
      self->current.reset();
      self->last = outcome;
      // A failure also drops the older report, so the next cached request probes again, while last
      // keeps the failure for waiters that follow this flight.
      self->cache = outcome ? std::make_shared<const CachedReport>(CachedReport{*outcome, self->clock->now_monotonic()})
                            : nullptr;
    } else if (self->superseded == flight.generation) {
      // The outcome of a superseded flight changes neither last nor cache. Clearing the mark lets
      // a later refresh supersede an ordinary flight again.
      self->superseded.reset();
    }
    // Published under the lock: a waiter that wakes and locks sees the state
    // already updated.
    flight.outcome->set(std::move(outcome));
  }

  static boost::asio::awaitable<ProbeOutcome> await_flight(std::shared_ptr<Impl> self, Flight flight) {
    for (;;) {
      ProbeOutcome outcome = co_await flight.outcome->wait();
      auto locking = self->mutex.lock();
      core::AsyncMutex::Guard locked = co_await std::move(locking);
      // Example: a waiter joined a flight of generation A and a refresh then installed B. The
      // outcome of A is discarded here, and the waiter moves to the flight of B, or takes last if
      // that flight has already ended.
      if (flight.generation == self->generation) co_return outcome;
      // A refresh came after this flight started: follow it.
      if (self->current) {
        flight = *self->current;
      } else if (self->last) {
        co_return *self->last;
      } else {
        flight = self->start_probe(FlightKind::Probe);
      }
    }
  }

  static boost::asio::awaitable<ProbeOutcome> probe(std::shared_ptr<Impl> self,
                                                    std::optional<domain::AgentEngine> engine) {
    for (;;) {
      auto locking = self->mutex.lock();
      core::AsyncMutex::Guard locked = co_await std::move(locking);
      const ResolvedAgentExecutable* cached = nullptr;
      if (engine && !self->current && self->cache_fresh()) cached = self->cache->report.find(*engine);
      if (cached != nullptr) {
        // The check reads the disk on the pool, so the lock is given up meanwhile. These copies
        // record what the decision was based on.
        const auto token = self->generation;
        const auto kept = self->cache;
        const ResolvedAgentExecutable executable = *cached;
        locked.release();
        auto checking =
            core::run_blocking(*self->pool, [executable] { return cached_executable_is_current(executable); });
        // A check that yields no value counts as not current, which leads to a new probe.
        const bool still_current = (co_await std::move(checking)).value_or(false);
        auto relocking = self->mutex.lock();
        locked = co_await std::move(relocking);
        // A refresh, a new flight or another cache makes the check's answer outdated, so the
        // decision starts over. Leaving the loop body also frees the lock that the next round
        // takes.
        if (self->generation != token || self->current || self->cache != kept) continue;
        if (still_current) co_return kept->report;
        self->cache.reset();
      }
      Flight flight = self->current ? *self->current : self->start_probe(FlightKind::Probe);
      // run_flight() needs this lock to publish, so waiting with it held would block the flight
      // being waited for.
      locked.release();
      co_return co_await await_flight(self, std::move(flight));
    }
  }
};

std::shared_ptr<SharedAgentDiscovery> SharedAgentDiscovery::create(std::shared_ptr<AgentDiscovery> inner,
                                                                   boost::asio::any_io_executor executor,
                                                                   core::BlockingPool& pool, const core::Clock& clock,
                                                                   SharedDiscoveryOptions options) {
  // start_probe() calls shared_from_this(), so the state must already be owned by a shared_ptr.
  auto impl = std::make_shared<Impl>();
  impl->inner = std::move(inner);
  impl->executor = std::move(executor);
  impl->pool = &pool;
  impl->clock = &clock;
  impl->options = options;
  return std::shared_ptr<SharedAgentDiscovery>(new SharedAgentDiscovery(std::move(impl)));
}

SharedAgentDiscovery::~SharedAgentDiscovery() {
  std::vector<core::TaskHandle> tasks;
  {
    std::lock_guard lock(impl_->tasks_mutex);
    // The handles are moved out first so that cancel() runs without tasks_mutex held.
    tasks.swap(impl_->tasks);
  }
  for (core::TaskHandle& task : tasks) task.cancel();
}

boost::asio::awaitable<ProbeOutcome> SharedAgentDiscovery::probe_native() {
  co_return co_await Impl::probe(impl_, std::nullopt);
}

boost::asio::awaitable<ProbeOutcome> SharedAgentDiscovery::probe_for_launch(domain::AgentEngine engine) {
  co_return co_await Impl::probe(impl_, engine);
}

boost::asio::awaitable<ProbeOutcome> SharedAgentDiscovery::probe_cached() {
  {
    auto locking = impl_->mutex.lock();
    core::AsyncMutex::Guard locked = co_await std::move(locking);
    // Unlike a launch, this does not check that the programs in the report still exist on disk.
    if (!impl_->current && impl_->cache_fresh()) co_return impl_->cache->report;
  }
  co_return co_await Impl::probe(impl_, std::nullopt);
}

boost::asio::awaitable<ProbeOutcome> SharedAgentDiscovery::refresh_native() {
  auto locking = impl_->mutex.lock();
  core::AsyncMutex::Guard locked = co_await std::move(locking);
  Flight flight;
  // Example: probe 1 was superseded and still runs, and an ordinary probe 3 is current. Joining
  // probe 3 avoids starting one more inner probe beside those two.
  if (impl_->current && (impl_->current->kind == FlightKind::Refresh || impl_->superseded)) {
    flight = *impl_->current;
  } else {
    // This must come before start_probe(), which stamps the flight with the generation in force.
    impl_->generation = std::make_shared<Generation>();
    impl_->cache.reset();
    if (impl_->current) {
      // The superseded flight runs on; its waiters follow the refresh.
      impl_->superseded = impl_->current->generation;
      impl_->current.reset();
    }
    flight = impl_->start_probe(FlightKind::Refresh);
  }
  locked.release();
  co_return co_await Impl::await_flight(impl_, std::move(flight));
}

}  // namespace vz::agents
