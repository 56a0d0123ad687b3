#pragma once

// The computer's mirror of the tool approvals that live chat runs wait on,
// as paired phones see them. Each pending approval gets an entry with its
// own id (a version-7 UUID), a random 16-byte nonce that a phone's decision
// must repeat, and a lifetime of 30 minutes. Each pass of the link work
// compares the mirror with the live approvals (`observe`) and tells the
// phones, as events, when an approval opens and when it is resolved (on
// the computer, on a phone, or by its run ending) or expires; a phone
// hears of an entry twice at most. An expired entry stays while its
// approval stays pending, so it is not mirrored again; a changed approval
// (a new title, say) is a new entry.
//
// The mirror lives in memory only: a restart begins with it empty, and an
// approval still pending then is mirrored afresh.
//
// Locks: every operation but the decision lock takes the mirror's plain
// lock for its own list work and never waits or takes another lock under
// it. The decision lock is asynchronous and guards only the sequence it is
// held across: a phone's decision from its final checks to its end, and
// the disarming of approvals; it comes before the remote state lock.
// Thread-safe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/chat/runs/tool_approval.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/uuid.hpp"
#include "remote/kit/random_source.hpp"
#include "remote/kit/wire/events.hpp"
#include "remote/remote_error.hpp"

namespace vz::core {
class Clock;
}
namespace vz::chat {
class ChatService;
}

namespace vz::remote {

inline constexpr std::int64_t kApprovalLifetimeSeconds = 1'800;
inline constexpr std::size_t kMaxMirroredApprovals = 32;
inline constexpr std::size_t kMaxSnapshotApprovals = 16;
inline constexpr std::size_t kSnapshotApprovalsBudget = 65'536;
inline constexpr std::size_t kApprovalNonceBytes = 16;

// One pending tool approval of a live chat run. The same approval when all
// of it is equal.
struct LiveApproval {
  domain::PendingToolApproval approval;
  core::Uuid thread_id;
  core::Uuid run_id;
  friend bool operator==(const LiveApproval&, const LiveApproval&) = default;
};

// The last decision carried out on a phone, for the Remote settings.
struct RemoteDecision {
  kit::wire::RemoteApprovalDecision decision = kit::wire::RemoteApprovalDecision::Deny;
  std::string title;
  std::string phone;
  std::int64_t at = 0;
  friend bool operator==(const RemoteDecision&, const RemoteDecision&) = default;
};

// One mirrored approval.
struct Entry {
  std::string id;
  std::string nonce;
  LiveApproval approval;
  std::int64_t opened_at = 0;
  bool expired = false;
  std::optional<kit::wire::RemoteApprovalDecision> decision = std::nullopt;

  // Opened at plus the lifetime, saturating.
  std::int64_t expires_at() const;
  // The wire form, its texts bounded.
  kit::wire::RemoteApproval wire() const;
};

// What a decision needs of an entry.
struct MintedApproval {
  LiveApproval approval;
  std::string nonce;
  std::int64_t opened_at = 0;
};

// A text of at most `most_bytes` bytes unchanged; a longer one as its
// longest prefix within `most_bytes` that splits no character, followed by
// "…" (so up to three bytes longer than the bound).
std::string bounded(std::string_view text, std::size_t most_bytes);

class Approvals {
 public:
  // Ids are made for the clock's millisecond (the system's when none) and
  // nonces drawn from `random` (the system's when none; it must outlive
  // the mirror).
  explicit Approvals(std::shared_ptr<const core::Clock> clock = nullptr, kit::RandomSource* random = nullptr);
  Approvals(const Approvals&) = delete;
  Approvals& operator=(const Approvals&) = delete;

  // Resolves the entries whose approval left `live`, expires those whose
  // lifetime has passed at `now` (Unix seconds), opens entries for the new
  // live approvals while fewer than 32 exist, and gives the events of all
  // three in that order. Unverified when an id or a nonce cannot be made:
  // the events are dropped, the entries changed so far stay.
  std::expected<std::vector<kit::wire::RemoteEvent>, RemoteError> observe(const std::vector<LiveApproval>& live,
                                                                          std::int64_t now);
  // The open, unexpired entries, oldest first: at most 16, within 65,536
  // bytes of compact JSON.
  std::vector<kit::wire::RemoteApproval> projected(std::int64_t now) const;
  std::optional<MintedApproval> minted(std::string_view approval_id) const;
  // Sets or clears the decision of the first entry with that id, if any.
  void mark_decided(std::string_view approval_id, std::optional<kit::wire::RemoteApprovalDecision> decision);
  void record_decision(RemoteDecision decision);
  void dismiss_decision();
  std::optional<RemoteDecision> last_decision() const;
  // A copy of the entries in the order they were made.
  std::vector<Entry> entries() const;

  core::AsyncMutex& decision_lock() { return decision_lock_; }

 private:
  // Pass three of `observe`, under the lock.
  std::expected<void, RemoteError> open_new(const std::vector<LiveApproval>& live, std::int64_t now,
                                            std::vector<kit::wire::RemoteEvent>& events);

  std::shared_ptr<const core::Clock> clock_;
  kit::RandomSource* random_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::optional<RemoteDecision> last_decision_;
  core::AsyncMutex decision_lock_;
};

// The pending approval of every live chat run that has not settled, in no
// particular order. Never fails.
boost::asio::awaitable<std::vector<LiveApproval>> live_approvals(chat::ChatService& chat);

}  // namespace vz::remote
