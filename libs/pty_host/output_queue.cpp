#include "libs/pty_host/output_queue.hpp"

#include <deque>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "libs/core/async/deadline.hpp"
#include "libs/core/async/watch.hpp"

namespace vz::pty {

struct OutputQueue::State {
  State(const core::Clock& c, OutputQueueLimits l) : clock(c), limits(l), last_take(c.now_monotonic()) {}

  const core::Clock& clock;
  const OutputQueueLimits limits;
  core::Watch<std::uint64_t> reader_wake;  // its version is the signal
  core::Watch<std::uint64_t> feeder_wake;

  // Held by a producer from its decision to queue until the observer has
  // seen the chunk, so the observer sees output in order.
  std::mutex observer_mutex;
  OutputObserver observer;  // guarded by observer_mutex

  mutable std::mutex mutex;
  std::deque<TerminalOutputEvent> queue;  // guarded by mutex
  core::SteadyTime last_take;             // guarded by mutex
  std::size_t queued_bytes = 0;           // guarded by mutex
  std::uint64_t dropped = 0;              // guarded by mutex
  bool sender_closed = false;             // guarded by mutex
  bool reader_closed = false;             // guarded by mutex

  // With `mutex` held.
  bool reader_active(core::SteadyTime now) const { return now < last_take + limits.reader_gone_after; }
  bool full() const { return queue.size() >= limits.overflow_events; }
  // The reader has not taken anything for a while: drop the oldest output
  // beyond the limit, keeping at least the newest event.
  void shed() {
    while (queued_bytes > limits.shed_above_bytes && queue.size() >= 2 &&
           std::holds_alternative<TerminalOutputEvent::Output>(queue.front().payload)) {
      queued_bytes -= output_size(queue.front());
      queue.pop_front();
      ++dropped;
    }
  }
  static std::size_t output_size(const TerminalOutputEvent& event) {
    const auto* output = std::get_if<TerminalOutputEvent::Output>(&event.payload);
    return output != nullptr ? output->bytes.size() : 0;
  }
};

namespace {

void wake(core::Watch<std::uint64_t>& watch) { watch.set(0); }

// The reader of a terminal's output (the window's long poll) resumes behind
// the producer's handler: a producer on the runtime (the host's stream
// reader) goes back to its loop at once and runs it there.
void wake_reader(core::Watch<std::uint64_t>& watch) { watch.set(0, core::Resume::AfterWaker); }

// Shows the observer an output chunk (outside the queue's lock, under the
// observer's), then queues it; with `shed`, sheds once the reader is gone.
void queue_observed(OutputQueue::State& s, TerminalOutputEvent event, bool shed) {
  const std::size_t size = OutputQueue::State::output_size(event);
  if (s.observer && size > 0) s.observer(std::get<TerminalOutputEvent::Output>(event.payload).bytes);
  {
    std::lock_guard lock(s.mutex);
    if (s.reader_closed) return;
    s.queued_bytes += size;
    s.queue.push_back(std::move(event));
    if (shed && !s.reader_active(s.clock.now_monotonic())) s.shed();
  }
  wake_reader(s.reader_wake);
}

// The receiver over a queue: reads it event by event, or hands it over.
class QueueReceiver final : public TerminalOutputReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<OutputQueue> queue) : queue_(std::move(queue)) {}
  ~QueueReceiver() override {
    if (queue_) queue_->close_reader();
  }

  boost::asio::awaitable<std::optional<TerminalOutputEvent>> recv() override {
    auto queue = queue_;
    if (!queue) co_return std::nullopt;
    for (;;) {
      const std::uint64_t seen = queue->reader_version();
      if (auto taken = queue->try_take()) co_return std::move(taken->event);
      if (queue->ended()) co_return std::nullopt;
      co_await queue->reader_woken(seen);
    }
  }
  std::shared_ptr<OutputQueue> take_queue() override { return std::exchange(queue_, nullptr); }

 private:
  std::shared_ptr<OutputQueue> queue_;
};

}  // namespace

std::shared_ptr<OutputQueue> OutputQueue::create(const core::Clock& clock, OutputQueueLimits limits) {
  return std::shared_ptr<OutputQueue>(new OutputQueue(std::make_shared<State>(clock, limits)));
}

OutputQueue::~OutputQueue() = default;

OutputQueue::Offer OutputQueue::offer(TerminalOutputEvent event) {
  State& s = *state_;
  std::lock_guard observing(s.observer_mutex);
  {
    std::lock_guard lock(s.mutex);
    if (s.reader_closed || s.sender_closed) return Offer::Closed;
    if (s.full()) return Offer::Full;
  }
  queue_observed(s, std::move(event), true);
  return Offer::Sent;
}

void OutputQueue::push(TerminalOutputEvent event) {
  State& s = *state_;
  std::lock_guard observing(s.observer_mutex);
  queue_observed(s, std::move(event), false);
}

boost::asio::awaitable<void> OutputQueue::hold_back() {
  auto state = state_;
  for (;;) {
    const std::uint64_t seen = state->feeder_wake.snapshot().version;
    core::SteadyTime gone_at;
    {
      std::lock_guard lock(state->mutex);
      if (state->reader_closed || state->queued_bytes <= state->limits.back_pressure_bytes) co_return;
      if (!state->reader_active(state->clock.now_monotonic())) {
        state->shed();
        co_return;
      }
      gone_at = state->last_take + state->limits.reader_gone_after;
    }
    auto taken = state->feeder_wake.changed(seen);
    co_await core::with_deadline(state->clock, gone_at, std::move(taken));
  }
}

boost::asio::awaitable<bool> OutputQueue::wait_for_room() {
  auto state = state_;
  for (;;) {
    const std::uint64_t seen = state->feeder_wake.snapshot().version;
    {
      std::lock_guard lock(state->mutex);
      if (state->reader_closed || state->sender_closed) co_return false;
      if (!state->full()) co_return true;
    }
    auto taken = state->feeder_wake.changed(seen);
    co_await std::move(taken);
  }
}

void OutputQueue::close_sender() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->sender_closed) return;
    state_->sender_closed = true;
  }
  wake(state_->reader_wake);
  wake(state_->feeder_wake);
}

bool OutputQueue::reader_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->reader_closed;
}

std::optional<OutputQueue::Taken> OutputQueue::try_take() {
  std::optional<Taken> taken;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    taken.emplace(Taken{.event = std::move(state_->queue.front()), .dropped = std::exchange(state_->dropped, 0)});
    state_->queue.pop_front();
    state_->queued_bytes -= State::output_size(taken->event);
    state_->last_take = state_->clock.now_monotonic();
  }
  wake(state_->feeder_wake);
  return taken;
}

bool OutputQueue::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->sender_closed;
}

bool OutputQueue::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->sender_closed && state_->queue.empty();
}

std::uint64_t OutputQueue::reader_version() const { return state_->reader_wake.snapshot().version; }

boost::asio::awaitable<void> OutputQueue::reader_woken(std::uint64_t seen) const {
  auto state = state_;
  auto changed = state->reader_wake.changed(seen);
  co_await std::move(changed);
}

void OutputQueue::close_reader() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->reader_closed) return;
    state_->reader_closed = true;
    state_->queue.clear();
    state_->queued_bytes = 0;
  }
  wake(state_->feeder_wake);
}

void OutputQueue::set_observer(OutputObserver observer) {
  State& s = *state_;
  std::lock_guard observing(s.observer_mutex);
  s.observer = std::move(observer);
  if (!s.observer) return;
  // Producers queue only under the observer's lock, so what is queued now
  // is all the observer has not seen.
  std::vector<core::Bytes> queued;
  {
    std::lock_guard lock(s.mutex);
    for (const TerminalOutputEvent& event : s.queue) {
      if (const auto* output = std::get_if<TerminalOutputEvent::Output>(&event.payload)) queued.push_back(output->bytes);
    }
  }
  for (const core::Bytes& bytes : queued) s.observer(bytes);
}

std::unique_ptr<TerminalOutputReceiver> OutputQueue::receiver() {
  return std::make_unique<QueueReceiver>(shared_from_this());
}

std::size_t OutputQueue::queued_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->queued_bytes;
}

std::size_t OutputQueue::queued_events() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

}  // namespace vz::pty
