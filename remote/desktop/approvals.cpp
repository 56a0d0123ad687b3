/*
 * Mirrors the tool approvals waiting in the chat as entries a phone can see, each with its own id
 * and nonce. `live_approvals` reads the waiting ones, and `observe` compares such a list with the
 * entries kept, returning events for those opened, gone or expired. `projected` builds the bounded
 * list for a snapshot, while `minted` and `mark_decided` look an entry up by the id given out
 * here. Entries and the last decision share one mutex, so calls may come from different threads.
 */
#include "remote/desktop/approvals.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "chat/service/chat_service.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "remote/kit/link_encoding.hpp"

namespace vz::remote {
namespace {

namespace wire = kit::wire;

// `Entry::wire` casts the risk by its number, so both enums must keep the same order; this stops
// the build if this value moves in one of them.
static_assert(std::size_t(domain::RemoteApprovalRisk::FileChange) == std::size_t(wire::RemoteApprovalRisk::FileChange));

constexpr std::size_t kToolNameBytes = 128;
constexpr std::size_t kTitleBytes = 512;
constexpr std::size_t kImpactBytes = 512;
constexpr std::size_t kDetailBytes = 2'048;

// An `opened_at` close to the maximum gives the maximum as its expiry. A wrapped sum would be
// negative and look expired at once.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  return sum;
}

// An expiry carries neither a decision nor who made it. Otherwise a recorded decision means the
// phone answered, and an entry gone without one counts as settled on the Mac.
wire::RemoteEvent resolved(const Entry& entry, bool announced_expiry) {
  wire::ApprovalResolved event{.approval_id = entry.id, .thread_id = entry.approval.thread_id.to_string()};
  if (!announced_expiry) {
    event.decision = entry.decision;
    event.by = entry.decision ? wire::DecidedBy::Phone : wire::DecidedBy::Mac;
  }
  return {std::move(event)};
}

std::expected<std::string, RemoteError> fresh_nonce(kit::RandomSource& random) {
  std::array<std::uint8_t, kApprovalNonceBytes> bytes{};
  // Leaving here on failure keeps the zeroed bytes from ever going out as a nonce.
  if (!random.fill(bytes)) return std::unexpected(RemoteError::Unverified);
  return kit::b64url_encode(core::ByteView(bytes.data(), bytes.size()));
}

}  // namespace

std::int64_t Entry::expires_at() const { return saturating_add(opened_at, kApprovalLifetimeSeconds); }

wire::RemoteApproval Entry::wire() const {
  const domain::PendingToolApproval& pending = approval.approval;
  std::optional<std::string> detail;
  if (pending.detail) detail = bounded(*pending.detail, kDetailBytes);
  return wire::RemoteApproval{.id = id,
                              .thread_id = approval.thread_id.to_string(),
                              .tool_name = bounded(pending.tool_name, kToolNameBytes),
                              .title = bounded(pending.title, kTitleBytes),
                              .detail = std::move(detail),
                              .risk = wire::RemoteApprovalRisk(pending.risk),
                              .impact = bounded(pending.impact, kImpactBytes),
                              .nonce = nonce,
                              .opened_at = opened_at,
                              .expires_at = expires_at()};
}

// The limit covers the kept text alone; the ellipsis adds three bytes. A tool name of 200 ASCII
// letters, limited to 128, comes out at no more than 131 bytes.
std::string bounded(std::string_view text, std::size_t most_bytes) {
  if (text.size() <= most_bytes) return std::string(text);
  std::string cut(core::clip_bytes_utf8(text, most_bytes));
  cut += "\xe2\x80\xa6";
  return cut;
}

Approvals::Approvals(std::shared_ptr<const core::Clock> clock, kit::RandomSource* random)
    : clock_(clock ? std::move(clock) : std::make_shared<core::SystemClock>()),
      random_(random ? random : &kit::system_random()) {}

std::expected<std::vector<wire::RemoteEvent>, RemoteError> Approvals::observe(const std::vector<LiveApproval>& live,
                                                                              std::int64_t now) {
  std::vector<wire::RemoteEvent> events;
  std::lock_guard lock(mutex_);
  // Entries no longer live go first, which frees room under the cap for `open_new`. One that had
  // expired leaves silently, as its end was already announced.
  std::erase_if(entries_, [&](const Entry& entry) {
    if (std::find(live.begin(), live.end(), entry.approval) != live.end()) return false;
    if (!entry.expired) events.push_back(resolved(entry, false));
    return true;
  });
  for (Entry& entry : entries_) {
    if (entry.expired || now < entry.expires_at()) continue;
    // The expired entry stays while its approval is live. Removing it would make `open_new` take
    // the same approval for a new one and open it again under another id.
    entry.expired = true;
    events.push_back(resolved(entry, true));
  }
  VZ_TRY(open_new(live, now, events));
  return events;
}

// Runs under the lock `observe` holds and must not take it again. At the cap the remaining
// approvals wait for a later pass, so the order of `live` decides which get in.
std::expected<void, RemoteError> Approvals::open_new(const std::vector<LiveApproval>& live, std::int64_t now,
                                                     std::vector<wire::RemoteEvent>& events) {
  for (const LiveApproval& approval : live) {
    if (entries_.size() >= kMaxMirroredApprovals) break;
    const bool mirrored =
        std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.approval == approval; });
    if (mirrored) continue;
    auto id = kit::uuidv7(*clock_, *random_);
    if (!id) return std::unexpected(RemoteError::Unverified);
    auto nonce = VZ_TRY(fresh_nonce(*random_));
    // Id and nonce both exist before anything is stored, so a failed draw leaves no half-made
    // entry.
    Entry entry{.id = std::move(*id), .nonce = std::move(nonce), .approval = approval, .opened_at = now};
    events.push_back({wire::ApprovalOpened{.approval = entry.wire()}});
    entries_.push_back(std::move(entry));
  }
  return {};
}

std::vector<wire::RemoteApproval> Approvals::projected(std::int64_t now) const {
  std::vector<wire::RemoteApproval> open;
  {
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      // The time is checked besides the flag, since an entry may run out before the next `observe`
      // marks it.
      if (!entry.expired && entry.expires_at() > now) open.push_back(entry.wire());
    }
  }
  std::stable_sort(open.begin(), open.end(), [](const wire::RemoteApproval& a, const wire::RemoteApproval& b) {
    return a.opened_at < b.opened_at;
  });
  if (open.size() > kMaxSnapshotApprovals) open.resize(kMaxSnapshotApprovals);
  std::size_t budget = kSnapshotApprovalsBudget;
  for (std::size_t kept = 0; kept < open.size(); ++kept) {
    const std::size_t size = core::write_json(wire::to_json(open[kept])).size();
    // The size must stay below what is left: with 100 bytes and items of 60 and 40, only the first
    // is kept. The list ends at the first misfit, even if a later item is smaller.
    if (size >= budget) {
      open.resize(kept);
      break;
    }
    budget -= size;
  }
  return open;
}

std::optional<MintedApproval> Approvals::minted(std::string_view approval_id) const {
  std::lock_guard lock(mutex_);
  for (const Entry& entry : entries_) {
    if (entry.id == approval_id) {
      return MintedApproval{.approval = entry.approval, .nonce = entry.nonce, .opened_at = entry.opened_at};
    }
  }
  return std::nullopt;
}

// An unknown id is ignored. The decision is only noted here; its event follows when `observe`
// finds the approval gone.
void Approvals::mark_decided(std::string_view approval_id, std::optional<wire::RemoteApprovalDecision> decision) {
  std::lock_guard lock(mutex_);
  const auto found =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.id == approval_id; });
  if (found != entries_.end()) found->decision = decision;
}

void Approvals::record_decision(RemoteDecision decision) {
  std::lock_guard lock(mutex_);
  last_decision_ = std::move(decision);
}

void Approvals::dismiss_decision() {
  std::lock_guard lock(mutex_);
  last_decision_.reset();
}

std::optional<RemoteDecision> Approvals::last_decision() const {
  std::lock_guard lock(mutex_);
  return last_decision_;
}

std::vector<Entry> Approvals::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

boost::asio::awaitable<std::vector<LiveApproval>> live_approvals(chat::ChatService& chat) {
  auto reading = chat.remote_pending_approvals();
  std::vector<chat::RunPendingApproval> pending = co_await std::move(reading);
  std::vector<LiveApproval> live;
  live.reserve(pending.size());
  for (chat::RunPendingApproval& one : pending) {
    live.push_back({.approval = std::move(one.approval), .thread_id = one.thread_id, .run_id = one.run_id});
  }
  co_return live;
}

}  // namespace vz::remote
