#include "terminals/manager/output_feed.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <variant>

#include "libs/core/deadline.hpp"
#include "libs/core/watch.hpp"

namespace vz::terminals {

struct OutputFeed::State {
  State(const core::Clock& c, OutputFeedLimits l, OutputObserver o)
      : clock(c), limits(l), observer(std::move(o)), last_take(c.now_monotonic()) {}

  const core::Clock& clock;
  const OutputFeedLimits limits;
  const OutputObserver observer;
  core::Watch<std::uint64_t> reader_wake;  // its version is the signal
  core::Watch<std::uint64_t> feeder_wake;
  std::atomic<bool> owner_gone = false;

  mutable std::mutex mutex;
  std::deque<pty::TerminalOutputEvent> queue;  // guarded by mutex
  core::SteadyTime last_take;                  // guarded by mutex
  std::size_t queued_bytes = 0;                // guarded by mutex
  std::uint64_t dropped = 0;                   // guarded by mutex
  bool closed = false;                         // guarded by mutex
};

namespace {

std::size_t output_size(const pty::TerminalOutputEvent& event) {
  const auto* output = std::get_if<pty::TerminalOutputEvent::Output>(&event.payload);
  return output != nullptr ? output->bytes.size() : 0;
}

void wake(core::Watch<std::uint64_t>& watch) { watch.set(0); }

// The reader has not taken anything for a while: drop the oldest output
// beyond the limit, keeping at least the newest event.
void shed(OutputFeed::State& state) {
  std::lock_guard lock(state.mutex);
  while (state.queued_bytes > state.limits.shed_above_bytes && state.queue.size() >= 2 &&
         std::holds_alternative<pty::TerminalOutputEvent::Output>(state.queue.front().payload)) {
    state.queued_bytes -= output_size(state.queue.front());
    state.queue.pop_front();
    ++state.dropped;
  }
}

// Waits while more than the back-pressure limit is queued and the reader took
// something recently; sheds once it has not.
boost::asio::awaitable<void> hold_back(OutputFeed::State& state) {
  for (;;) {
    const std::uint64_t seen = state.feeder_wake.snapshot().version;
    core::SteadyTime last_take;
    {
      std::lock_guard lock(state.mutex);
      if (state.queued_bytes <= state.limits.back_pressure_bytes) co_return;
      last_take = state.last_take;
    }
    const core::SteadyTime gone_at = last_take + state.limits.reader_gone_after;
    if (state.clock.now_monotonic() >= gone_at) {
      shed(state);
      co_return;
    }
    auto taken = state.feeder_wake.changed(seen);
    co_await core::with_deadline(state.clock, gone_at, std::move(taken));
  }
}

boost::asio::awaitable<void> run_feed(std::shared_ptr<OutputFeed::State> state,
                                      std::unique_ptr<pty::TerminalOutputReceiver> receiver) {
  for (;;) {
    std::optional<pty::TerminalOutputEvent> event = co_await receiver->recv();
    if (!event) {
      {
        std::lock_guard lock(state->mutex);
        state->closed = true;
      }
      wake(state->reader_wake);
      co_return;
    }
    if (state->owner_gone.load()) co_return;
    if (state->observer) {
      if (const auto* output = std::get_if<pty::TerminalOutputEvent::Output>(&event->payload)) {
        state->observer(output->bytes);
      }
    }
    {
      std::lock_guard lock(state->mutex);
      state->queued_bytes += output_size(*event);
      state->queue.push_back(std::move(*event));
    }
    wake(state->reader_wake);
    co_await hold_back(*state);
  }
}

}  // namespace

std::shared_ptr<OutputFeed> OutputFeed::spawn(std::unique_ptr<pty::TerminalOutputReceiver> receiver,
                                              const boost::asio::any_io_executor& executor, const core::Clock& clock,
                                              OutputFeedLimits limits, OutputObserver observer) {
  auto state = std::make_shared<State>(clock, limits, std::move(observer));
  std::shared_ptr<OutputFeed> feed(new OutputFeed(state));
  feed->task_ =
      core::spawn(executor, run_feed(state, std::move(receiver)), {.name = "terminal.output_feed", .on_failure = {}});
  return feed;
}

OutputFeed::~OutputFeed() {
  state_->owner_gone.store(true);
  task_.cancel();
}

std::optional<OutputFeed::Taken> OutputFeed::try_take() {
  std::optional<Taken> taken;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    taken.emplace(Taken{.event = std::move(state_->queue.front()), .dropped = std::exchange(state_->dropped, 0)});
    state_->queue.pop_front();
    state_->queued_bytes -= output_size(taken->event);
    state_->last_take = state_->clock.now_monotonic();
  }
  wake(state_->feeder_wake);
  return taken;
}

bool OutputFeed::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::uint64_t OutputFeed::reader_version() const { return state_->reader_wake.snapshot().version; }

boost::asio::awaitable<void> OutputFeed::reader_woken(std::uint64_t seen) const {
  auto state = state_;
  auto changed = state->reader_wake.changed(seen);
  co_await std::move(changed);
}

std::size_t OutputFeed::queued_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->queued_bytes;
}

std::size_t OutputFeed::queued_events() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

}  // namespace vz::terminals
