#include "terminals/manager/managed_terminal_output.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "libs/core/async/deadline.hpp"
#include "libs/core/async/race.hpp"

namespace vz::terminals {
namespace {

constexpr std::uint64_t kMaxSequence = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxSequence - b ? kMaxSequence : a + b; }

// Waits for the feed's reader wake-up, or for a notice past `notices_seen`:
// true when the notice came first.
boost::asio::awaitable<bool> woken_or_noticed(const OutputFeed& feed, std::uint64_t seen,
                                              core::Watch<std::uint8_t>* notices, std::uint64_t notices_seen) {
  if (notices == nullptr) {
    auto woken = feed.reader_woken(seen);
    co_await std::move(woken);
    co_return false;
  }
  auto racing = core::either(feed.reader_woken(seen), notices->changed(notices_seen));
  auto outcome = co_await std::move(racing);
  co_return outcome.index() == 1;
}

bool noticed(const ManagedTerminalOutput::ReadContext& context) {
  return context.notices != nullptr && context.notices->snapshot().version != context.notices_seen;
}

}  // namespace

void ByteRing::append(core::ByteView bytes) { data_.insert(data_.end(), bytes.begin(), bytes.end()); }

void ByteRing::keep_last(std::size_t limit) {
  const std::size_t size = data_.size() - start_;
  if (size > limit) start_ += size - limit;
  // Move the kept bytes to the front once the dropped ones outweigh them, so
  // each byte is moved a bounded number of times.
  if (start_ > 0 && start_ >= data_.size() - start_) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
}

bool ManagedTerminalOutput::admit_replay(core::ByteView bytes) {
  if (bytes.empty()) return false;
  ring_.append(bytes);
  base_ = (bytes.size() + kReplayChunkBytes - 1) / kReplayChunkBytes;
  ring_end_ = base_ - 1;
  return true;
}

void ManagedTerminalOutput::queue_replay() {
  pending_.clear();
  if (!ring_end_) return;
  const core::ByteView ring = ring_.contents();
  const std::size_t chunks = (ring.size() + kReplayChunkBytes - 1) / kReplayChunkBytes;
  const std::size_t queued = static_cast<std::size_t>(std::min<std::uint64_t>(chunks, *ring_end_ + 1));
  for (std::size_t i = chunks - queued; i < chunks; ++i) {
    const std::size_t begin = i * kReplayChunkBytes;
    const std::size_t end = std::min(ring.size(), begin + kReplayChunkBytes);
    const std::uint64_t sequence = *ring_end_ - (chunks - 1 - i);
    pending_.emplace_back(
        core::Bytes(ring.begin() + static_cast<std::ptrdiff_t>(begin), ring.begin() + static_cast<std::ptrdiff_t>(end)),
        sequence);
  }
}

std::optional<OutputFeed::Taken> ManagedTerminalOutput::next_event() {
  if (held_) return std::exchange(held_, std::nullopt);
  return feed_->try_take();
}

std::optional<std::uint64_t> ManagedTerminalOutput::window_sequence(std::uint64_t session_sequence) const {
  if (session_sequence > kMaxSequence - base_) return std::nullopt;
  const std::uint64_t shifted = session_sequence + base_;
  if (shifted < skipped_) return std::nullopt;
  return shifted - skipped_;
}

OutputAnswer ManagedTerminalOutput::deliver_output(OutputFeed::Taken first, std::uint64_t sequence) {
  auto& output_first = std::get<pty::TerminalOutputEvent::Output>(first.event.payload);
  // A screen drawn again is output given again, in an answer of its own: a
  // view that joins paints it before it fits itself to its pane.
  const bool redraw = output_first.redraw;
  core::Bytes answer = std::move(output_first.bytes);
  std::uint64_t previous = first.event.sequence;
  // Merge what is queued already, without waiting, while it continues the
  // session's numbering and fits one answer.
  while (!redraw && answer.size() < kAnswerBytes) {
    std::optional<OutputFeed::Taken> next = feed_->try_take();
    if (!next) break;
    auto* output = std::get_if<pty::TerminalOutputEvent::Output>(&next->event.payload);
    if (output == nullptr || output->redraw || next->event.sequence != previous + 1 ||
        answer.size() + output->bytes.size() > kAnswerBytes) {
      held_ = std::move(next);
      break;
    }
    answer.insert(answer.end(), output->bytes.begin(), output->bytes.end());
    skipped_ = saturating_add(skipped_, saturating_add(next->dropped, 1));
    previous = next->event.sequence;
  }
  ring_.append(answer);
  ring_.keep_last(kRingBytes);
  ring_end_ = sequence;
  return OutputAnswer::output(sequence, std::move(answer), redraw);
}

boost::asio::awaitable<std::expected<OutputAnswer, core::PlatformError>> ManagedTerminalOutput::read(
    ReadContext context) {
  if (!pending_.empty()) {
    auto [bytes, sequence] = std::move(pending_.front());
    pending_.pop_front();
    co_return OutputAnswer::output(sequence, std::move(bytes), true);
  }
  if (exit_) co_return OutputAnswer::exited(exit_->second, exit_->first);
  for (;;) {
    const std::uint64_t seen = feed_->reader_version();
    std::optional<OutputFeed::Taken> taken = next_event();
    // The feed closes only after queueing its last event: once it is seen
    // closed, one more look finds everything that came before.
    if (!taken && feed_->closed()) taken = next_event();
    if (!taken && feed_->closed()) {
      if (context.terminating) co_return std::unexpected(core::PlatformError::Unavailable);
      // The channel ended without an exit (a lost host connection, a session
      // that went away): the terminal has ended all the same, so it is
      // reported once as an exit of unknown status rather than as a failure
      // on every later read.
      ended_without_exit_ = true;
      exit_.emplace(pty::TerminalExitStatus{}, next_live_sequence());
      co_return OutputAnswer::exited(exit_->second, exit_->first);
    }
    if (!taken) {
      if (noticed(context)) co_return OutputAnswer{};
      auto woken = woken_or_noticed(*feed_, seen, context.notices, context.notices_seen);
      const std::optional<bool> in_time = co_await core::with_deadline(context.clock, context.deadline, std::move(woken));
      if (!in_time || *in_time) co_return OutputAnswer{};
      continue;
    }
    skipped_ = saturating_add(skipped_, taken->dropped);
    const std::optional<std::uint64_t> sequence = window_sequence(taken->event.sequence);
    if (!sequence) {
      co_return std::unexpected(context.terminating ? core::PlatformError::Unavailable
                                                    : core::PlatformError::OperationFailed);
    }
    if (std::holds_alternative<pty::TerminalOutputEvent::Output>(taken->event.payload)) {
      co_return deliver_output(std::move(*taken), *sequence);
    }
    exit_.emplace(std::get<pty::TerminalOutputEvent::Exited>(taken->event.payload).status, *sequence);
    co_return OutputAnswer::exited(exit_->second, exit_->first);
  }
}

}  // namespace vz::terminals
