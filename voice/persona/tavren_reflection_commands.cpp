/*
 * Runs the window's five review commands as coroutines that check the sign-in, do their file work
 * on the blocking pool and turn every failure into one reply. Get, configure and decide share
 * `run_for_owner`, which hands an operation the service and the owner's id. Start runs in two pool
 * jobs, a claim and a finish, with the hosted request between them racing a watcher of the
 * generation and the lease. Cancel needs neither an owner nor the pool. The generation and its
 * watch, kept in the service's state under its lock, are what let one command end another's wait.
 */
#include "voice/persona/tavren_reflection_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "account/session/authenticated_resources.hpp"
#include "account/session/signed_in_session.hpp"
#include "hosted/bearer_retry.hpp"
#include "hosted/velmora_bearer_api.hpp"
#include "hosted/voice_requests.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/race.hpp"
#include "libs/core/async/watch.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/try.hpp"
#include "voice/persona/tavren_memory_blocking.hpp"
#include "voice/persona/tavren_memory_service.hpp"

namespace vz::voice {
namespace {

namespace codec = core::codec;

// Shared by the turn record and the three request records, so a nested turn is read under the same
// policy as the request around it.
constexpr codec::Policy kReviewRequestPolicy{.positional = codec::Positional::Allowed};

// The array's size is fixed at 2, so a further speaker needs a larger size as well as its own row.
constexpr std::array<std::pair<ReviewSpeaker, std::string_view>, 2> kSpeakerNames{{
    {ReviewSpeaker::Builder, "builder"},
    {ReviewSpeaker::Tavren, "tavren"},
}};

// Stands before `kStartRequest`, which nests it. Lengths and counts are not checked at this level;
// `claim` refuses turns that are too long or too many.
constexpr auto kReviewTurn =
    codec::record<ReviewTurn>("TavrenReflectionTurn", kReviewRequestPolicy,
                              codec::field("speaker", &ReviewTurn::speaker, codec::enumeration(kSpeakerNames)),
                              codec::field("text", &ReviewTurn::text));

constexpr auto kConfigureRequest = codec::record<TavrenReflectionConfigureRequest>(
    "TavrenReflectionConfigureRequest", kReviewRequestPolicy,
    codec::field("enabled", &TavrenReflectionConfigureRequest::enabled));
constexpr auto kStartRequest = codec::record<TavrenReflectionStartRequest>(
    "TavrenReflectionStartRequest", kReviewRequestPolicy,
    codec::field("callId", &TavrenReflectionStartRequest::call_id),
    codec::field("turns", &TavrenReflectionStartRequest::turns, codec::array_of(codec::nested(kReviewTurn))));
constexpr auto kDecideRequest =
    codec::record<TavrenReflectionDecideRequest>("TavrenReflectionDecideRequest", kReviewRequestPolicy,
                                                 codec::field("pendingId", &TavrenReflectionDecideRequest::pending_id),
                                                 codec::field("keep", &TavrenReflectionDecideRequest::keep));

// The plain result of a command; `ReflectionReply` in the header is the same result wrapped in an
// awaitable.
template <typename T>
using Reply = std::expected<T, domain::CommandFailure>;

// Whole seconds by integer division: 1,999 ms gives 1.
std::int64_t unix_seconds(const TavrenMemoryService& service) { return service.clock().now_unix_ms() / 1000; }

// The shared side of the effect gate for one piece of work, or none when
// the sign-in refused it (the refusal is not passed on).
boost::asio::awaitable<std::optional<account::AuthenticatedEffect>> begin_review_effect(
    account::EntitledCommand& command, account::AuthenticatedResources& resources) {
  auto beginning = command.begin_effect(resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::nullopt;
  co_return std::move(*effect);
}

// One operation of the service on the blocking pool, holding `effect`.
template <typename Operation>
auto run_blocking(PersonaMemory memory, account::AuthenticatedEffect effect, Operation operation) {
  // The effect is moved in, so the caller no longer holds it once the job is handed over. Start
  // therefore has to begin a second effect for its second job.
  return run_on_persona_pool(std::move(memory), std::move(effect), std::move(operation));
}

// The common steps of get, configure and decide: an effect, the owner, then
// `operation(service, owner)` on the blocking pool.
template <typename Operation>
boost::asio::awaitable<Reply<ReflectionView>> run_for_owner(const account::SignedInSession& session,
                                                            PersonaMemory memory, Operation operation) {
  // `session` is only a reference here. It stays valid because each calling body keeps its
  // shared_ptr in its own frame while it awaits this one.
  account::EntitledCommand command = session.entitle();
  auto beginning = begin_review_effect(command, *session.resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(review_failure());
  std::optional<std::string> owner = command.user_id();
  if (!owner) co_return std::unexpected(review_failure());
  // The job owns its operation and the owner's id, so it refers to nothing in this frame while it
  // runs on another thread.
  auto bound = [operation = std::move(operation), owner = std::move(*owner)](const TavrenMemoryService& service) {
    return operation(service, owner);
  };
  auto running = run_blocking(std::move(memory), std::move(*effect), std::move(bound));
  auto finished = co_await std::move(running);
  // Two layers: the outer is the pool run's result, the inner the operation's own. The memory
  // error inside is dropped, as both end in the one failure.
  if (!finished || !*finished) co_return std::unexpected(review_failure());
  co_return std::move(**finished);
}

// What the claim step answers: the current view when there is nothing to
// review, else the claimed generation, the payload to send and the
// runtime's publisher to watch.
struct Claimed {
  // Either `view` is set and the other fields keep their defaults, or `view` is empty and all
  // three of them are filled. Start must test `view` first.
  std::optional<ReflectionView> view;
  std::uint64_t generation = 0;
  std::string payload;
  std::shared_ptr<core::Watch<std::uint64_t>> watch;
};

// Takes the lock twice: `claim` locks by itself, so it cannot be called inside `with_state`. A
// cancel may fall between the two. If the claim got generation 7 and a cancel moved it to 8, the 7
// is still returned, and `wait_cancelled` sees 8 in its first snapshot and ends at once.
std::expected<Claimed, TavrenMemoryError> claim_step(const TavrenMemoryService& service, const std::string& owner,
                                                     const ReviewStartRequest& request) {
  auto claimed = VZ_TRY(claim(service, owner, request, unix_seconds(service)));
  return service.with_state([&](TavrenMemoryState& state) -> std::expected<Claimed, TavrenMemoryError> {
    Claimed out;
    if (!claimed) {
      auto view = VZ_TRY(view_reflection(state, owner, unix_seconds(service)));
      out.view = std::move(view);
      return out;
    }
    out.generation = claimed->generation;
    out.payload = std::move(claimed->payload);
    // Taken under the lock, so that the command can watch the generation later without holding the
    // lock.
    out.watch = state.reflection.watch;
    return out;
  });
}

using ReviewResult = std::expected<std::string, hosted::VoiceApiError>;

// The hosted review with the one refresh after a refused token; owns what
// it uses, as it may outlive the command.
boost::asio::awaitable<ReviewResult> ask_review(std::shared_ptr<hosted::BearerHandle> bearer, std::string payload) {
  // Valid for the whole call because `bearer` is a by-value parameter of this coroutine.
  const hosted::VelmoraBearerApi& api = *bearer->api;
  // The payload is passed by reference and not moved, since this lambda runs a second time after a
  // refused token and must send the same text again.
  auto call = [&api, &payload](core::SecretText token) { return api.tavren_reflection(std::move(token), payload); };
  co_return co_await hosted::run_authorized<std::string, hosted::VoiceApiError>(*bearer->tokens, call);
}

// Ends once the review claimed at `generation` is no longer current: its
// generation moved, its publisher is gone, or the session the lease was
// issued for ended, as the check made every 250 ms finds.
boost::asio::awaitable<void> wait_cancelled(std::shared_ptr<core::Watch<std::uint64_t>> watch, std::uint64_t generation,
                                            account::EntitledCommand& command, const core::Clock& clock) {
  for (;;) {
    // Value and version come from one snapshot, and the wait below starts from that version, so a
    // publish between the two is not missed.
    const auto seen = watch->snapshot();
    if (seen.value != generation) co_return;
    auto changing = watch->changed(seen.version);
    // The deadline is set anew in each round. A full 30 s wait sees about 120 of these checks.
    auto ticking = clock.wait_until(clock.now_monotonic() + kReviewLeaseCheck);
    // Index 0 is a publish: the loop goes round and compares the generation again. Index 1 is the
    // tick, and only then is the lease checked.
    auto first = co_await core::either(std::move(changing), std::move(ticking));
    // The review's own token refresh retires the lease but keeps the session.
    if (first.index() == 1 && !command.follow_refresh()) co_return;
  }
}

}  // namespace

VZ_DESCRIBE(kConfigureRequest)
VZ_DESCRIBE(kStartRequest)
VZ_DESCRIBE(kDecideRequest)

domain::CommandFailure review_failure() {
  // `MessageOnly` makes the reply the bare sentence, so the code `invalid_request` does not reach
  // the window.
  return domain::CommandFailure(domain::CommandError{"invalid_request", kReviewFailed},
                                domain::FailureForm::MessageOnly);
}

ReflectionReply<ReflectionView> tavren_reflection_get_body(std::shared_ptr<account::SignedInSession> session,
                                                           PersonaMemory memory) {
  auto operation = [](const TavrenMemoryService& service, const std::string& owner) {
    return service.with_state(
        [&](TavrenMemoryState& state) { return view_reflection(state, owner, unix_seconds(service)); });
  };
  auto running = run_for_owner(*session, std::move(memory), operation);
  co_return co_await std::move(running);
}

ReflectionReply<ReflectionView> tavren_reflection_configure_body(std::shared_ptr<account::SignedInSession> session,
                                                                 PersonaMemory memory,
                                                                 TavrenReflectionConfigureRequest request) {
  // Read, save, cancel and view happen under one hold of the lock, so no claim can slip in between
  // the new setting and the cancellation. A failed read or save returns before the cancel and
  // leaves a pending review as it was.
  auto operation = [enabled = request.enabled](const TavrenMemoryService& service, const std::string& owner) {
    return service.with_state([&](TavrenMemoryState& state) -> std::expected<ReflectionView, TavrenMemoryError> {
      // Read once, so that the document and the view are worked out for the same second.
      const std::int64_t now = unix_seconds(service);
      auto document = VZ_TRY(read_reflection(state, owner, now));
      document.enabled = enabled;
      if (auto saved = save_reflection(state, owner, document); !saved) {
        return std::unexpected(saved.error());
      }
      // Every save ends a review in progress or pending, for every account.
      state.reflection.cancel();
      return view_reflection(state, owner, now);
    });
  };
  auto running = run_for_owner(*session, std::move(memory), std::move(operation));
  co_return co_await std::move(running);
}

ReflectionReply<ReflectionView> tavren_reflection_decide_body(std::shared_ptr<account::SignedInSession> session,
                                                              PersonaMemory memory,
                                                              TavrenReflectionDecideRequest request) {
  auto operation = [pending = request.pending_id, keep = std::move(request.keep)](const TavrenMemoryService& service,
                                                                                  const std::string& owner) {
    // `apply` expects its caller to hold the lock, which `with_state` provides. It also checks the
    // ids, so they are passed on as they came.
    return service.with_state(
        [&](TavrenMemoryState& state) { return apply(state, owner, pending, keep, unix_seconds(service)); });
  };
  auto running = run_for_owner(*session, std::move(memory), std::move(operation));
  co_return co_await std::move(running);
}

ReflectionReply<std::monostate> tavren_reflection_cancel_body(std::shared_ptr<account::SignedInSession> session,
                                                              PersonaMemory memory) {
  account::EntitledCommand command = session->entitle();
  auto beginning = begin_review_effect(command, *session->resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(review_failure());
  // Only the lock and a publish: on this task, not the blocking pool.
  memory->cancel_reflection();
  // Released by hand, as no pool job took it over.
  effect.reset();
  co_return std::monostate{};
}

ReflectionReply<ReflectionView> tavren_reflection_start_body(std::shared_ptr<hosted::BearerHandle> bearer,
                                                             std::shared_ptr<account::SignedInSession> session,
                                                             std::shared_ptr<hosted::VoiceRequests> requests,
                                                             PersonaMemory memory,
                                                             TavrenReflectionStartRequest request) {
  // With no service to review with, no call is claimed at all.
  if (!bearer->configured()) co_return std::unexpected(review_failure());
  // Lives in this frame through both effects and the wait, because `wait_cancelled` keeps a
  // reference to it.
  account::EntitledCommand command = session->entitle();
  auto beginning = begin_review_effect(command, *session->resources);
  auto first_effect = co_await std::move(beginning);
  if (!first_effect) co_return std::unexpected(review_failure());
  std::optional<std::string> owner = command.user_id();
  if (!owner) co_return std::unexpected(review_failure());

  // The owner is copied, not moved, because the finishing job needs the same id again.
  auto claiming = [owner = *owner, call = ReviewStartRequest{request.call_id, std::move(request.turns)}](
                      const TavrenMemoryService& service) { return claim_step(service, owner, call); };
  auto claim_running = run_blocking(memory, std::move(*first_effect), std::move(claiming));
  auto claimed = co_await std::move(claim_running);
  if (!claimed || !*claimed) co_return std::unexpected(review_failure());
  // Nothing was claimed, which is a success: the current view is the answer and no request is
  // sent.
  if ((*claimed)->view) co_return std::move(*(*claimed)->view);
  const std::uint64_t generation = (*claimed)->generation;

  // Nothing is held while the service works.
  const core::Clock& clock = memory->clock();
  // The limit counts from here, so time spent on the claim does not shorten the review's 30 s.
  auto asking = requests->run(ask_review(bearer, std::move((*claimed)->payload)), "tavren.reflection", &clock,
                              clock.now_monotonic() + kReviewLimit);
  // Holds references to `command` and to the clock inside `memory`, so neither may be moved or
  // dropped before the race is over.
  auto watching = wait_cancelled(std::move((*claimed)->watch), generation, command, clock);
  auto ended = co_await core::either(std::move(asking), std::move(watching));
  std::optional<std::string> answer;
  // A failed request, the time limit and a cancellation all leave `answer` empty, and `finish`
  // tells them apart by the generation. If it is still current, the failure is recorded as a
  // problem; if it has moved, nothing is recorded.
  if (ended.index() == 0) {
    auto& answered = std::get<0>(ended);
    if (answered && *answered) answer = std::move(**answered);
  }

  // A refresh of the token during the call left the session as it was.
  command.follow_refresh();
  // Refused when the session has ended meanwhile, in which case `finish` does not run and no
  // problem is noted for the account.
  auto again = begin_review_effect(command, *session->resources);
  auto second_effect = co_await std::move(again);
  if (!second_effect) co_return std::unexpected(review_failure());
  auto finishing = [owner = *owner, generation, answer = std::move(answer)](const TavrenMemoryService& service) {
    return finish(service, owner, generation, answer, unix_seconds(service));
  };
  // The last use of `memory`; `clock` refers into it and must not be used after this move.
  auto finish_running = run_blocking(std::move(memory), std::move(*second_effect), std::move(finishing));
  auto finished = co_await std::move(finish_running);
  // The inner layer is empty both for a review that is no longer current and for an answer that
  // broke a rule; the window gets the same failure for either.
  if (!finished || !*finished) co_return std::unexpected(review_failure());
  co_return std::move(**finished);
}

}  // namespace vz::voice
