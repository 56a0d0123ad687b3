#pragma once

// The window's commands on the review of a finished persona call:
//
//   tavren_reflection_get        no argument              -> ReflectionView
//   tavren_reflection_configure  {request: {enabled}}     -> ReflectionView
//   tavren_reflection_start      {request: {callId, turns}} -> ReflectionView
//   tavren_reflection_decide     {request: {pendingId, keep}} -> ReflectionView
//   tavren_reflection_cancel     no argument              -> null
//
// Each acts for the signed-in account (its user id owns the review) and
// holds an effect of the session exactly while its file work runs on the
// blocking pool. The start command claims the call, then waits with
// nothing held for the hosted review (30 s at most), giving up as soon as
// the review's generation moves or, checked every 250 ms, the session's
// lease is lost; it finishes under a second effect. Without a hosted
// service it refuses before the claim, so no call is spent on a review
// that could never run; the other four work without one.
//
// Every failure of their own, whatever the cause, is the JSON string
// "Tavren could not review that call. Nothing else was changed."; the
// cause shows only in the problem a later view reports. They log nothing.
//
// Bodies run as tasks of the shared runtime.

#include <chrono>
#include <expected>
#include <memory>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "hosted/hosted_commands.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"
#include "voice/persona/tavren_reflection.hpp"
#include "voice/persona/tavren_reflection_document.hpp"

namespace vz::hosted {
class VoiceRequests;
}

namespace vz::voice {

class TavrenMemoryService;

inline constexpr std::chrono::milliseconds kReviewLeaseCheck{250};
inline constexpr std::chrono::seconds kReviewLimit{30};

struct TavrenReflectionConfigureRequest {
  bool enabled = false;

  friend bool operator==(const TavrenReflectionConfigureRequest&, const TavrenReflectionConfigureRequest&) = default;
};
struct TavrenReflectionStartRequest {
  core::Uuid call_id;
  std::vector<ReviewTurn> turns;

  friend bool operator==(const TavrenReflectionStartRequest&, const TavrenReflectionStartRequest&) = default;
};
struct TavrenReflectionDecideRequest {
  core::Uuid pending_id;
  std::vector<core::Uuid> keep;

  friend bool operator==(const TavrenReflectionDecideRequest&, const TavrenReflectionDecideRequest&) = default;
};
VZ_DESCRIBED(TavrenReflectionConfigureRequest);
VZ_DESCRIBED(TavrenReflectionStartRequest);
VZ_DESCRIBED(TavrenReflectionDecideRequest);

template <typename T>
using ReflectionReply = boost::asio::awaitable<std::expected<T, domain::CommandFailure>>;
using PersonaMemory = std::shared_ptr<TavrenMemoryService>;

// The one failure reply of these commands.
domain::CommandFailure review_failure();

ReflectionReply<ReflectionView> tavren_reflection_get_body(std::shared_ptr<account::SignedInSession> session,
                                                           PersonaMemory memory);
ReflectionReply<ReflectionView> tavren_reflection_configure_body(std::shared_ptr<account::SignedInSession> session,
                                                                 PersonaMemory memory,
                                                                 TavrenReflectionConfigureRequest request);
ReflectionReply<ReflectionView> tavren_reflection_start_body(std::shared_ptr<hosted::BearerHandle> bearer,
                                                             std::shared_ptr<account::SignedInSession> session,
                                                             std::shared_ptr<hosted::VoiceRequests> requests,
                                                             PersonaMemory memory,
                                                             TavrenReflectionStartRequest request);
ReflectionReply<ReflectionView> tavren_reflection_decide_body(std::shared_ptr<account::SignedInSession> session,
                                                              PersonaMemory memory,
                                                              TavrenReflectionDecideRequest request);
ReflectionReply<std::monostate> tavren_reflection_cancel_body(std::shared_ptr<account::SignedInSession> session,
                                                              PersonaMemory memory);

}  // namespace vz::voice
