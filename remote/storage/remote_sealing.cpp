// Sealing outgoing events for a link: the epoch key, the pending epoch's
// view of a link, and the sequence numbers reserved in the stored record.

#include <limits>
#include <utility>

#include "libs/core/clock.hpp"
#include "remote/kit/envelope.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/storage/remote_store.hpp"

namespace vz::remote {
namespace {

// In seconds: five minutes, for events that bring no expiry of their own.
constexpr std::int64_t kFrameLifetime = 300;

// The expiry of an event sent on the relay socket.
std::int64_t frame_expiry(const kit::wire::RemoteEvent& event, const core::Clock& clock) {
  // An opened approval lends the envelope its own expiry unchanged, so both lapse at the same
  // second.
  if (const auto* opened = std::get_if<kit::wire::ApprovalOpened>(&event.value)) return opened->approval.expires_at;
  const std::int64_t now = kit::unix_now(clock);
  // Compares by subtracting from the maximum, since now + 300 could itself overflow; a time that
  // close to the end is held at the maximum.
  return now > std::numeric_limits<std::int64_t>::max() - kFrameLifetime ? std::numeric_limits<std::int64_t>::max()
                                                                          : now + kFrameLifetime;
}

}  // namespace

// Derived anew on each call from the root and the link id. A counter with a secret mixes it in;
// one without derives from the epoch number alone.
kit::SecretArray<32> Link::epoch_key() const {
  const kit::LinkKeys keys(core::to_bytes(grant.link_id), root);
  if (counter.epoch_secret) return keys.epoch_key(counter.epoch, counter.epoch_secret->view());
  return keys.epoch_key(counter.epoch);
}

std::optional<Link> Link::opening(std::uint32_t epoch) const {
  if (!pending_epoch || pending_epoch->epoch != epoch) return std::nullopt;
  Link next = *this;
  // Both sequence numbers carry over, so numbering does not restart with the epoch and the numbers
  // the store has issued for this link id stay in step.
  next.counter = kit::Counter{.epoch = pending_epoch->epoch,
                              .send_seq = counter.send_seq,
                              .highest_received_seq = counter.highest_received_seq,
                              .opened_at = pending_epoch->opened_at,
                              .epoch_secret = pending_epoch->epoch_secret};
  next.pending_epoch.reset();
  return next;
}

// Gives each event a number that was reserved in the stored record first, so a restart cannot
// issue it again. The event is held by reference across the save and must outlive the awaitable.
boost::asio::awaitable<std::expected<core::Bytes, RemoteError>> Store::seal(std::string link_id,
                                                                            const kit::wire::RemoteEvent& event,
                                                                            std::optional<std::int64_t> expires_at) {
  if (!usable_) co_return std::unexpected(RemoteError::StorageUnavailable);
  Link* link = record_.link(link_id);
  if (link == nullptr) co_return std::unexpected(RemoteError::NotPermitted);
  const auto issued = issued_.find(link_id);
  // With nothing issued in this run, numbering resumes above the stored ceiling: after 512 comes
  // 513, and whatever the last run left unused is skipped.
  const std::uint64_t last = issued != issued_.end() ? issued->second : link->counter.send_seq;
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  // One more would wrap to 0 and start the numbers over.
  if (last == kLargest) co_return std::unexpected(RemoteError::Unverified);
  const std::uint64_t next = last + 1;
  if (next > link->counter.send_seq) {
    // Checked before the record is touched. A last number of kLargest - 256 still passes and puts
    // the ceiling exactly at kLargest.
    if (last > kLargest - kSequenceBlock) co_return std::unexpected(RemoteError::Unverified);
    link->counter.send_seq = last + kSequenceBlock;
    auto saving = save_inner(Overwrite::No);
    auto saved = co_await std::move(saving);
    if (!saved) co_return std::unexpected(saved.error());
  }
  // Entered only after the save succeeded, and before sealing: if sealing fails below, the number
  // is spent and leaves a gap, never a repeat.
  issued_[link_id] = next;
  const kit::SecretArray<32> key = link->epoch_key();
  auto sealed = kit::seal_event(event, link_id, record_.identity.device_id, link->counter.epoch, next, key.span(),
                                expires_at);
  if (!sealed) co_return std::unexpected(RemoteError::Unverified);
  auto encoded = sealed->encode();
  if (!encoded) co_return std::unexpected(RemoteError::Unverified);
  co_return std::move(*encoded);
}

boost::asio::awaitable<std::expected<core::Bytes, RemoteError>> Store::frame(std::string link_id,
                                                                             const kit::wire::RemoteEvent& event,
                                                                             const core::Clock& clock) {
  auto sealing = seal(link_id, event, frame_expiry(event, clock));
  co_return co_await std::move(sealing);
}

boost::asio::awaitable<std::expected<core::Bytes, RemoteError>> Store::frame(std::string link_id,
                                                                             const kit::wire::RemoteEvent& event) {
  // Static, because the framing coroutine keeps only a reference to the clock.
  static const core::SystemClock clock;
  auto framing = frame(link_id, event, clock);
  co_return co_await std::move(framing);
}

}  // namespace vz::remote
