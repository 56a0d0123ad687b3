/*
 * Runs the drafting commands as coroutines that check the request, take the session's entitlement,
 * call one service operation and turn its error into a command failure. Drafting does more: it
 * races the service call against a task that polls the sign-in, and one shared atomic decides
 * which side gives the answer. Acceptance also opens a session effect before it calls the service,
 * then reads the stored profile back to build its summary. Checks come before the entitlement and
 * the service call, so a refused request leaves the drafts untouched.
 */
#include "agents/commands/agent_drafting_commands.hpp"

#include <atomic>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "agents/commands/agent_command_frame.hpp"
#include "agents/commands/agent_drafting_service.hpp"
#include "agents/commands/agent_request_checks.hpp"
#include "domain/command_error_mapping.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/unicode.hpp"
#include "persistence/agents/agent_store.hpp"

namespace vz::agent_commands {
namespace {

namespace codec = core::codec;

constexpr auto kAcceptDraftRequest = codec::record<AcceptAgentDraftRequest>(
    "AcceptAgentDraftRequest",
    codec::field("supportedSchemaVersion", &AcceptAgentDraftRequest::supported_schema_version),
    codec::field("requestId", &AcceptAgentDraftRequest::request_id),
    codec::field("idempotencyKey", &AcceptAgentDraftRequest::idempotency_key),
    codec::field("confirmedByBuilder", &AcceptAgentDraftRequest::confirmed_by_builder));
constexpr auto kAgentDraftRequest = codec::record<AgentDraftRequest>(
    "AgentDraftRequest", codec::field("supportedSchemaVersion", &AgentDraftRequest::supported_schema_version),
    codec::field("requestId", &AgentDraftRequest::request_id));
constexpr auto kRetryCleanupRequest = codec::record<RetryAgentDraftCleanupRequest>(
    "RetryAgentDraftCleanupRequest",
    codec::field("supportedSchemaVersion", &RetryAgentDraftCleanupRequest::supported_schema_version));
constexpr auto kDraftText = codec::record<AgentDraftText>("AgentDraftText", codec::field("name", &AgentDraftText::name),
                                                          codec::field("brief", &AgentDraftText::brief));
// The nested draft object is written by kDraftText, which must therefore be defined above this
// record.
constexpr auto kDraftView = codec::record<AgentDraftView>(
    "AgentDraftView", codec::field("schemaVersion", &AgentDraftView::schema_version),
    codec::field("requestId", &AgentDraftView::request_id), codec::field("draft", &AgentDraftView::draft, kDraftText));

using Refusal = std::unexpected<domain::CommandFailure>;

Refusal refusal(domain::CommandError error) { return Refusal(domain::CommandFailure(error)); }
Refusal refusal(const domain::AgentDraftingServiceError& error) {
  return refusal(domain::agent_drafting_command_error(error));
}

// Which side of the draft command's race finished first.
enum class RaceWinner : int { Undecided, Draft, SignInWatch };
// Shared by the draft and the watch, each holding a shared_ptr, so it lives as long as the slower
// of the two. The winner is set once and never reset.
struct DraftRace {
  std::atomic<RaceWinner> winner{RaceWinner::Undecided};
  bool claim(RaceWinner side) {
    // The exchange succeeds only while the value is still Undecided. If Draft claims first, a
    // later claim by SignInWatch finds Draft and returns false. A local is needed because a failed
    // exchange writes the value it found into its first argument.
    RaceWinner undecided = RaceWinner::Undecided;
    return winner.compare_exchange_strong(undecided, side);
  }
};

// Completes once the session, signed in when the draft began, is no longer
// signed in; it then cancels the draft. A session that was not signed in
// at the start is left to the draft, which answers not signed in itself.
boost::asio::awaitable<void> wait_for_agent_draft_auth_loss(std::shared_ptr<AgentDraftingService> drafting,
                                                            std::shared_ptr<DraftRace> race, std::string request_id) {
  // The parameters are taken by value so that the coroutine frame keeps the service, the race and
  // the id alive across every suspension.
  const std::shared_ptr<DraftSignInWatch>& watch = drafting->sign_in_watch();
  bool was_signed_in = false;
  for (;;) {
    auto reading = watch->signed_in();
    const bool signed_in = co_await std::move(reading);
    if (!signed_in) {
      // The short circuit matters: a session never seen signed in returns without claiming, so the
      // draft's own answer stands. A lost claim means the draft has already ended and there is
      // nothing to cancel.
      if (!was_signed_in || !race->claim(RaceWinner::SignInWatch)) co_return;
      // Cancelled only after the claim. The other way round, the draft could end because of this
      // cancel, claim the race and answer with its own error instead of the access change.
      auto cancelling = drafting->cancel(request_id);
      (void)co_await std::move(cancelling);
      co_return;
    }
    was_signed_in = true;
    // The sleep uses the service's clock, so a test can move the poll forward without real
    // waiting.
    co_await drafting->clock().sleep_for(kDraftSignInPoll);
  }
}

// The draft raced with the sign-in watch. The draft is always run to its
// end, so it settles inside the service whoever wins.
boost::asio::awaitable<DraftReply<DraftResult>> run_hosted_agent_draft_with_revocation(
    std::shared_ptr<AgentDraftingService> drafting, std::string request_id, std::string seed,
    domain::AgentEngine engine) {
  auto race = std::make_shared<DraftRace>();
  core::TaskHandle watch;
  // Without a sign-in watch no task is spawned, nobody competes for the claim, and the draft's
  // result is always the answer.
  if (drafting->sign_in_watch()) {
    const auto executor = co_await boost::asio::this_coro::executor;
    core::SpawnOptions options;
    options.name = "agent_drafting.sign_in_watch";
    watch = core::spawn(executor, wait_for_agent_draft_auth_loss(drafting, race, request_id), std::move(options));
  }
  // The id is copied, not moved, because abandoning the draft further down needs it again. The
  // seed has no later use.
  auto drafting_now = drafting->draft_hosted(request_id, std::move(seed), engine);
  auto drafted = co_await std::move(drafting_now);
  // Claimed on failure as well as success: a draft that failed by itself before the sign-in was
  // lost reports its own error.
  if (race->claim(RaceWinner::Draft)) {
    watch.cancel();
    if (!drafted) co_return refusal(drafted.error());
    co_return std::move(*drafted);
  }
  // The watch won: its cancel has run or runs now.
  auto joining = watch.join();
  // Waits for the watch to finish its cancel, so the command does not answer, or abandon a ready
  // draft, while that cancel is still under way.
  co_await std::move(joining);
  if (drafted) {
    // The draft was ready just before the cancel: nobody will see it.
    auto abandoning = drafting->abandon_ready(request_id);
    (void)co_await std::move(abandoning);
  }
  co_return refusal(kDraftAccessChanged);
}

// Cancel and abandon: one operation of the service on one request id.
using DraftAction = boost::asio::awaitable<DraftingResult<void>> (AgentDraftingService::*)(std::string);

// Cancel and abandon differ only in the member function passed as action, so both get the same
// checks in the same order.
boost::asio::awaitable<DraftReply<void>> act_on_draft(std::shared_ptr<account::SignedInSession> session,
                                                      std::shared_ptr<AgentDraftingService> drafting,
                                                      AgentDraftRequest request, DraftAction action) {
  // The version comes first: a request of another version is answered as such even when its id is
  // nil too.
  if (request.supported_schema_version != 1) co_return refusal(kAgentStateNewer);
  if (request.request_id.is_nil()) co_return refusal(kDraftRequestInvalid);
  // Looks unused but must stay: it holds the session's command lease in the coroutine frame until
  // the reply. Calling entitle without keeping the result would end the lease before the service
  // answers.
  const auto entitled = session->entitle();
  // The pointer is dereferenced first because shared_ptr has no ->* operator.
  auto acting = ((*drafting).*action)(request.request_id.to_string());
  auto acted = co_await std::move(acting);
  if (!acted) co_return refusal(acted.error());
  co_return DraftReply<void>{};
}

}  // namespace

VZ_DESCRIBE(kAcceptDraftRequest)
VZ_DESCRIBE(kAgentDraftRequest)
VZ_DESCRIBE(kRetryCleanupRequest)
VZ_DESCRIBE(kDraftText)
VZ_DESCRIBE(kDraftView)

boost::asio::awaitable<DraftReply<AgentDraftView>> draft_agent_with_ai_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<AgentDraftingService> drafting,
    CreateAgentDraftRequest request) {
  // The schema version, then the request; carriage returns are refused
  // here (the voice path, which sends them, calls the service directly).
  if (auto checked = validate(request); !checked) co_return refusal(checked.error());
  const auto entitled = session->entitle();
  const std::string request_id = request.request_id.to_string();
  // Trimming comes after validation, and the service gets a string of its own. A seed of "  a
  // scout for leads\n" is sent as "a scout for leads".
  auto running = run_hosted_agent_draft_with_revocation(
      drafting, request_id, std::string(core::trim_white_space(request.seed)), request.desired_engine);
  auto drafted = co_await std::move(running);
  if (!drafted) co_return Refusal(std::move(drafted.error()));
  // A result for any other request is never shown under this id; it is answered as no longer
  // active.
  if (drafted->request_id != request_id) co_return refusal(kDraftNoLongerActive);
  co_return AgentDraftView{1, request_id, {std::move(drafted->draft.name), std::move(drafted->draft.brief)}};
}

boost::asio::awaitable<DraftReply<domain::AgentSummary>> accept_agent_draft_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<AgentDraftingService> drafting,
    std::shared_ptr<persistence::PersistenceService> persistence, AcceptAgentDraftRequest request) {
  if (request.supported_schema_version != 1) co_return refusal(kAgentStateNewer);
  // A missing confirmation is refused in the same way as a nil id. None of these reach the
  // service, so a ready draft stays ready for a corrected attempt.
  if (request.request_id.is_nil() || request.idempotency_key.is_nil() || !request.confirmed_by_builder) {
    co_return refusal(kDraftAcceptanceInvalid);
  }
  auto entitled = session->entitle();
  // Sign-out waits until the Agent is stored.
  auto beginning = begin_agent_effect(*session, entitled);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return Refusal(std::move(effect.error()));
  // The key makes a retry harmless: the same request and key answer the Agent already stored,
  // while a different key after acceptance is refused.
  auto accepting = drafting->accept(request.request_id.to_string(), request.idempotency_key.to_string());
  auto accepted = co_await std::move(accepting);
  if (!accepted) co_return refusal(accepted.error());
  // The service answers only the Agent's id, so the summary is built from the profile as stored.
  auto reading = persistence::load_agent_profile(*persistence, *accepted);
  auto profile = co_await std::move(reading);
  if (!profile) co_return Refusal(domain::CommandFailure(profile.error()));
  // The absent profile is tested first, which keeps the id comparison from dereferencing nothing.
  // Either case is reported as persistence being unavailable, although the acceptance itself went
  // through.
  if (!*profile || (*profile)->id != *accepted) {
    co_return refusal(domain::AgentDraftingServiceError::plain(domain::AgentDraftingErrorKind::PersistenceUnavailable));
  }
  // A retry with the same key gets here too, so this line counts answered acceptances, not Agents
  // created.
  core::log_info("agent.draft_accepted", {{"agent_id", accepted->to_string()}});
  co_return domain::AgentProfile::summary(**profile);
}

boost::asio::awaitable<DraftReply<void>> cancel_agent_draft_body(std::shared_ptr<account::SignedInSession> session,
                                                                 std::shared_ptr<AgentDraftingService> drafting,
                                                                 AgentDraftRequest request) {
  auto acting = act_on_draft(std::move(session), std::move(drafting), request, &AgentDraftingService::cancel);
  co_return co_await std::move(acting);
}

boost::asio::awaitable<DraftReply<void>> abandon_agent_draft_body(std::shared_ptr<account::SignedInSession> session,
                                                                  std::shared_ptr<AgentDraftingService> drafting,
                                                                  AgentDraftRequest request) {
  auto acting = act_on_draft(std::move(session), std::move(drafting), request, &AgentDraftingService::abandon_ready);
  co_return co_await std::move(acting);
}

boost::asio::awaitable<DraftReply<void>> retry_agent_draft_cleanup_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<AgentDraftingService> drafting,
    RetryAgentDraftCleanupRequest request) {
  if (request.supported_schema_version != 1) co_return refusal(kAgentStateNewer);
  const auto entitled = session->entitle();
  auto cleaning = drafting->cleanup_all();
  auto cleaned = co_await std::move(cleaning);
  if (!cleaned) co_return refusal(cleaned.error());
  // A cleanup that counts zero rows is a refusal, not a success, so the caller can tell that
  // nothing was waiting.
  if (*cleaned == 0) co_return refusal(kDraftNoLongerActive);
  co_return DraftReply<void>{};
}

}  // namespace vz::agent_commands
