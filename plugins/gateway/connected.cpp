/*
 * Opens a plugin once for all callers of a session. load returns the kept plugin, joins the flight
 * under way or starts run_loader, and then waits for the flight's result or for cancellation. The
 * loader stores a success in the state before it publishes it, so the flight and the state agree.
 * The state's mutex guards both pointers and is released before anything is awaited.
 */
#include "plugins/gateway/connected.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "libs/core/async/deadline.hpp"
#include "libs/core/async/race.hpp"

namespace vz::plugins::gateway {
namespace {

namespace asio = boost::asio;

// The loader's side: sets the flight's result on every path, Cancelled when
// the task goes without one.
struct FlightSender {
  explicit FlightSender(std::shared_ptr<LoadFlight> to) : flight(std::move(to)) {}
  // Moving empties the source, so of all the senders a flight passes through, one reports.
  FlightSender(FlightSender&& other) noexcept : flight(std::exchange(other.flight, nullptr)) {}
  FlightSender& operator=(FlightSender&&) = delete;
  std::shared_ptr<LoadFlight> flight;
  ~FlightSender() {
    if (flight) flight->result.set(std::unexpected(PluginError::Cancelled));
  }
  // The pointer is emptied first, so the destructor does not set a second result. It may be called
  // once: afterwards there is no flight to send to.
  void send(Outcome<SharedLoaded> outcome) { std::exchange(flight, nullptr)->result.set(std::move(outcome)); }
};

asio::awaitable<Outcome<Loaded>> open_within_limit(const LoadContext& context, PluginId plugin, Record record) {
  auto opening = context.authority->open(plugin, std::move(record));
  auto bounded = core::with_timeout(context.clock, kOpenLimit, std::move(opening));
  auto cancelled = context.control->cancelled();
  // The argument order gives the index: 0 is the cancellation, 1 the bounded opening, whose empty
  // optional means that kOpenLimit passed.
  auto first = co_await core::either(std::move(cancelled), std::move(bounded));
  if (first.index() == 0) co_return std::unexpected(PluginError::Cancelled);
  std::optional<Outcome<Loaded>>& opened = std::get<1>(first);
  if (!opened) co_return std::unexpected(PluginError::Unreachable);
  co_return std::move(*opened);
}

asio::awaitable<void> run_loader(std::shared_ptr<LoadState> state, PluginId plugin, Record record,
                                 LoadContext context, Slots::Permit permit, FlightSender sender) {
  auto opening = open_within_limit(context, plugin, std::move(record));
  Outcome<Loaded> opened = co_await std::move(opening);
  // The opening can win the race although the control was cancelled meanwhile. The plugin is then
  // closed here, as no caller will receive it.
  if (opened && context.control->is_cancelled()) {
    // The close runs whole even when the session's loads are stopped.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    auto closing = close_loaded(*opened, context.clock);
    co_await std::move(closing);
    opened = std::unexpected(PluginError::Cancelled);
  }
  if (!opened) {
    sender.send(std::unexpected(opened.error()));
    co_return;
  }
  auto shared = std::make_shared<const Loaded>(std::move(*opened));
  {
    std::lock_guard lock(state->mutex);
    if (!state->loaded) state->loaded = shared;
    shared = state->loaded;
  }
  sender.send(std::move(shared));
  (void)permit;
}

// A flight without a result is still under way and does not count as failed, so callers join it.
bool failed(const std::shared_ptr<LoadFlight>& flight) {
  const auto result = flight->result.get();
  return result && !result->has_value();
}

}  // namespace

std::shared_ptr<LoadState> Connected::make_load_state() { return std::make_shared<LoadState>(); }

SharedLoaded loaded_of(const Connected& connected) {
  std::lock_guard lock(connected.state->mutex);
  return connected.state->loaded;
}

asio::awaitable<Outcome<SharedLoaded>> load(const Connected& connected, PluginId plugin, LoadContext context) {
  if (context.control->is_cancelled()) co_return std::unexpected(PluginError::Cancelled);
  if (SharedLoaded loaded = loaded_of(connected)) co_return loaded;
  std::shared_ptr<LoadFlight> flight;
  {
    std::lock_guard lock(connected.state->mutex);
    // Another loader may have finished between the first look and this lock.
    if (connected.state->loaded) co_return connected.state->loaded;
    if (connected.state->flight && failed(connected.state->flight)) connected.state->flight.reset();
    if (!connected.state->flight) {
      // The slot is taken before the flight is made, so a refusal leaves no flight behind that
      // callers would wait on without a loader.
      std::optional<Slots::Permit> permit = context.load_slots->try_take();
      if (!permit) co_return std::unexpected(PluginError::PolicyBlocked);
      connected.state->flight = std::make_shared<LoadFlight>();
      // The sender travels with the task: if the task is dropped before it finishes, the sender's
      // destructor still wakes the waiters with Cancelled.
      context.loads.start(run_loader(connected.state, plugin, connected.record, context, std::move(*permit),
                                     FlightSender{connected.state->flight}),
                          "plugins.gateway_load");
    }
    // This copy keeps the flight alive for the wait, even if a later caller replaces it in the
    // state.
    flight = connected.state->flight;
  }
  if (auto ready = flight->result.get()) co_return std::move(*ready);
  auto cancelled = context.control->cancelled();
  auto finished = flight->result.wait();
  auto first = co_await core::either(std::move(cancelled), std::move(finished));
  if (first.index() == 0) co_return std::unexpected(PluginError::Cancelled);
  co_return std::move(std::get<1>(first));
}

asio::awaitable<void> close_loaded(const Loaded& loaded, const core::Clock& clock) {
  auto closing = [](const Loaded& opened) -> asio::awaitable<void> {
    auto locking = opened.lock->lock();
    auto guard = co_await std::move(locking);
    auto upstream_close = opened.upstream->close();
    co_await std::move(upstream_close);
  };
  // The deadline covers the wait for the lock as well as the close, so a long call holding the
  // lock can use up all of kCloseLimit.
  auto bounded = core::with_deadline(clock, clock.now_monotonic() + kCloseLimit, closing(loaded));
  (void)co_await std::move(bounded);
}

}  // namespace vz::plugins::gateway
