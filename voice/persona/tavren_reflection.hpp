#pragma once

// The call review's steps inside the persona service: `claim` records a
// finished call for review and hands back what to send to the hosted
// service; `apply` writes the items of a pending review that the user
// kept. Between a claim and its answer the generation of the runtime
// (tavren_reflection_runtime.hpp) tells a late answer from a current one.
//
// `claim` takes the service lock itself, after checking the turns; `apply`
// runs under the lock its caller holds. Both block on the file system.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/uuid.hpp"
#include "voice/persona/tavren_memory_error.hpp"
#include "voice/persona/tavren_reflection_document.hpp"

namespace vz::voice {

class TavrenMemoryService;
struct TavrenMemoryState;

inline constexpr std::size_t kReviewMaxTurns = 128;
inline constexpr std::size_t kReviewTurnMaxBytes = 4'096;
inline constexpr std::size_t kReviewTranscriptMaxBytes = 24'000;
inline constexpr std::size_t kReviewPayloadMaxBytes = 32'000;
inline constexpr std::size_t kReviewMaxKept = 9;
inline constexpr std::size_t kReviewAnswerMaxBytes = 8'000;
inline constexpr std::size_t kReviewListMaxEntries = 3;
inline constexpr std::size_t kReviewEntryMaxBytes = 1'200;
inline constexpr std::size_t kReviewEntryMaxGraphemes = 300;
inline constexpr std::string_view kReviewFailed = "Tavren could not review that call. Nothing else was changed.";

enum class ReviewSpeaker : std::uint8_t { Builder, Tavren };

struct ReviewTurn {
  ReviewSpeaker speaker = ReviewSpeaker::Builder;
  std::string text;

  friend bool operator==(const ReviewTurn&, const ReviewTurn&) = default;
};

// The call to review, as the window sends it.
struct ReviewStartRequest {
  core::Uuid call_id;
  std::vector<ReviewTurn> turns;
};

// A claimed call: the generation right after the claim, and the compact
// payload {"builder","call","notes"} for the hosted review.
struct ReflectionClaim {
  std::uint64_t generation = 0;
  std::string payload;
};

// Nothing (no claim) when there is nothing to review: review off for the
// account, memory off, mode "off", too little said by the user, or a call
// claimed before. InvalidRequest for a nil call id, too many or too long
// turns, a credential-shaped turn or a payload past 32,000 bytes; the
// failures of the document otherwise. The receipt is saved before the
// answer, so a claimed call is never reviewed again.
std::expected<std::optional<ReflectionClaim>, TavrenMemoryError> claim(const TavrenMemoryService& service,
                                                                       std::string_view owner,
                                                                       const ReviewStartRequest& request,
                                                                       std::int64_t unix_seconds);

// Takes the hosted answer for the review claimed at `generation`. Nothing
// (the result is not shown, nothing changes) when that review is no longer
// the current one: cancelled, another account's, or the settings changed.
// An answer that is missing or breaks a rule records the failure for the
// account and answers nothing. Otherwise the proposal becomes the pending
// review's items and the view is answered; in "auto" mode the items are
// applied at once and the view counts what was written.
std::optional<ReflectionView> finish(const TavrenMemoryService& service, std::string_view owner,
                                     std::uint64_t generation, const std::optional<std::string>& answer,
                                     std::int64_t unix_seconds);

// Writes the kept items of the pending review `pending_id` and answers the
// view with the number written. InvalidRequest, changing nothing, when
// review is off for the account, the review is not this account's current
// one, the settings changed since the claim, more than 9 ids are kept or
// one names no item. An item that cannot be written is skipped.
std::expected<ReflectionView, TavrenMemoryError> apply(TavrenMemoryState& state, std::string_view owner,
                                                       const core::Uuid& pending_id,
                                                       const std::vector<core::Uuid>& keep, std::int64_t unix_seconds);

}  // namespace vz::voice
