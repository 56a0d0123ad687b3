/*
 * Answers three window commands for the signed-in user: the credit balance, Auto's next decision
 * and the cancelling of an Auto request. Each body first makes sure a hosted service is
 * configured, then holds an effect of the session in a local that lives until the coroutine
 * returns. An Auto request is validated and redacted, matched with its Agent's terminal,
 * registered with the controller and measured against the turn limit before the service is asked.
 * The lease from registration links the later steps: it can end the wait early, and it decides at
 * the end whether the decision may still be delivered.
 */
#include "hosted/hosted_commands.hpp"

#include "account/session/authenticated_resources.hpp"
#include "account/session/signed_in_session.hpp"
#include "domain/shell/auth_command_error.hpp"
#include "domain/shell/auth_user.hpp"
#include "hosted/autopilot_controller.hpp"
#include "hosted/bearer_retry.hpp"
#include "hosted/command_effect.hpp"
#include "hosted/velmora_bearer_api.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/async/race.hpp"
#include "libs/core/json/json_codec.hpp"
#include "terminals/commands/terminal_command_bodies.hpp"
#include "terminals/manager/terminal_commands.hpp"
#include "terminals/manager/terminal_manager.hpp"

namespace vz::hosted {
namespace {

namespace codec = core::codec;
using Failure = domain::CommandFailure;

constexpr domain::CommandError kUnsupportedSchema{"unsupported_schema",
                                                  "This state was written by a newer Velmora build."};
// These three share the code invalid_request, so a caller that looks only at the code cannot tell
// them apart; the sentence does.
constexpr domain::CommandError kAutoInvalid{"invalid_request", "The Auto request is invalid."};
constexpr domain::CommandError kAutoMismatch{"invalid_request", "The Auto request does not match this Agent."};
constexpr domain::CommandError kTerminalInvalid{"invalid_request", "The terminal request is invalid."};
// Taken from the terminals namespace, so a change of code or sentence there changes what these
// commands answer too.
constexpr domain::CommandError kAutoStale = terminals::kStaleAutopilotRequest;
constexpr domain::CommandError kTurnLimit{"autopilot_turn_limit", "Auto reached its turn limit."};
constexpr domain::CommandError kAutoCancelled{"autopilot_cancelled", "Auto was cancelled."};
constexpr domain::CommandError kCreditsSignIn{"auth_required", "Sign in to continue."};
constexpr domain::CommandError kCreditsUnavailable{"credits_unavailable",
                                                   "Credits are temporarily unavailable. Try again."};
constexpr domain::CommandError kCreditsInvalid{"credits_response_invalid",
                                               "Velmora returned an invalid credits response."};

// InvalidResponse leaves the switch by its break and gets the last return, as would a value
// outside the cases. Untrusted has the same code as Unavailable and differs only in its sentence,
// which speaks of the certificate.
domain::CommandError credits_error(CreditBalanceError error) {
  switch (error) {
    case CreditBalanceError::Unauthorized:
      return kCreditsSignIn;
    case CreditBalanceError::Unavailable:
      return kCreditsUnavailable;
    case CreditBalanceError::Untrusted:
      return {"credits_unavailable", domain::kCertificateUntrustedSentence};
    case CreditBalanceError::InvalidResponse:
      break;
  }
  return kCreditsInvalid;
}

// Built like credits_error, with one more case for a user who has run out of credits. Here too
// Untrusted keeps the code of Unavailable, so the window needs the sentence to show the
// certificate problem.
domain::CommandError autopilot_error(AutopilotApiError error) {
  switch (error) {
    case AutopilotApiError::Unauthorized:
      return {"auth_required", "Sign in to use Auto."};
    case AutopilotApiError::InsufficientCredits:
      return {"insufficient_credits", "Add credits to continue Auto."};
    case AutopilotApiError::Unavailable:
      return {"autopilot_unavailable", "Auto is temporarily unavailable. Try again."};
    case AutopilotApiError::Untrusted:
      return {"autopilot_unavailable", domain::kCertificateUntrustedSentence};
    case AutopilotApiError::InvalidResponse:
      break;
  }
  return {"autopilot_response_invalid", "Velmora returned an invalid Auto response."};
}

// Called when a turn is read or written, not when the constexpr codec below is initialised, so the
// description need not be a constant expression.
const codec::Described<AutopilotNextRequest>& turn_description() {
  return describe(std::type_identity<AutopilotNextRequest>{});
}
// Lets a turn sit inside the command's record while its own description does the work. The path is
// handed on, so the nested read knows where in the whole request it stands.
constexpr auto kAutopilotTurn = codec::custom<AutopilotNextRequest>(
    [](const core::Json& value, const std::string& path) { return turn_description().read(value, path); },
    [](const AutopilotNextRequest& value) { return turn_description().write(value); });

// The strings are the names the window sends, in camelCase, while the members are in snake_case:
// supportedSchemaVersion fills supported_schema_version. Changing a string changes the command's
// JSON, changing a member does not.
constexpr auto kCommandRequest = codec::record<AutopilotCommandRequest>(
    "AutopilotCommandRequest",
    codec::field("supportedSchemaVersion", &AutopilotCommandRequest::supported_schema_version),
    codec::field("agentId", &AutopilotCommandRequest::agent_id),
    codec::field("paneId", &AutopilotCommandRequest::pane_id),
    codec::field("sessionId", &AutopilotCommandRequest::session_id),
    codec::field("runId", &AutopilotCommandRequest::run_id),
    codec::field("generation", &AutopilotCommandRequest::generation),
    codec::field("turn", &AutopilotCommandRequest::turn, kAutopilotTurn));

// The identifying members have the same names as in the command request, so the window can cancel
// with the values it sent. There is no turn, since a cancel needs only the identity.
constexpr auto kCancelRequest = codec::record<CancelAutopilotRequest>(
    "CancelAutopilotRequest", codec::field("supportedSchemaVersion", &CancelAutopilotRequest::supported_schema_version),
    codec::field("agentId", &CancelAutopilotRequest::agent_id), codec::field("paneId", &CancelAutopilotRequest::pane_id),
    codec::field("sessionId", &CancelAutopilotRequest::session_id),
    codec::field("runId", &CancelAutopilotRequest::run_id),
    codec::field("generation", &CancelAutopilotRequest::generation));

// These five values are how the controller knows a request. cancel_autopilot_body fills the same
// five from its own request, so a member added here has to be added there for a cancel to name the
// same request.
AutopilotAuthority authority_of(const AutopilotCommandRequest& request) {
  return {.agent_id = request.agent_id,
          .pane_id = request.pane_id,
          .session_id = request.session_id,
          .run_id = request.run_id,
          .generation = request.generation};
}

// The turn as the front end sent it must pass, and again once
// credential-shaped text is replaced, which is what leaves the machine.
std::optional<AutopilotNextRequest> sendable_turn(AutopilotNextRequest turn) {
  if (!turn.validate()) return std::nullopt;
  AutopilotNextRequest sent = redacted(std::move(turn));
  // Redaction has rewritten the text since the first check, so that check says nothing about the
  // result. Failing either one gives none, which the caller answers with kAutoInvalid.
  if (!sent.validate()) return std::nullopt;
  return sent;
}

// The Agent runs `engine`, and the pane's terminal is that Agent's,
// managed and usable.
boost::asio::awaitable<std::optional<Failure>> check_agent_terminal(const persistence::PersistenceService& persistence,
                                                                    const terminals::TerminalManager& manager,
                                                                    const AutopilotCommandRequest& request) {
  auto loading = terminals::load_standing_agent(persistence, request.agent_id);
  auto profile = co_await std::move(loading);
  // A failed lookup is passed on unchanged, which is how the Agent lookup's own errors reach the
  // window.
  if (!profile) co_return std::move(profile.error());
  // The stored profile decides which engine the Agent runs; the turn carries only what the window
  // claims.
  if (profile->engine != request.turn.engine) co_return Failure(kAutoMismatch);
  // Nil ids are refused before an owner is built from them, and get the terminal sentence rather
  // than a lookup error.
  if (request.pane_id.is_nil() || request.session_id.is_nil()) co_return Failure(kTerminalInvalid);
  const domain::TerminalOwner owner{domain::TerminalOwner::Agent{request.agent_id, request.pane_id}};
  auto found = manager.managed(owner, request.session_id);
  if (!found) co_return terminals::terminal_command_failure(found.error());
  // An empty optional means the check passed; a value is the failure to answer with.
  co_return std::nullopt;
}

// Only Invalid gets the sentence for a malformed request. Whatever else the controller refuses is
// answered as stale, and so would be a refusal added later.
Failure refusal_failure(AutopilotRefusal refusal) {
  return Failure(refusal == AutopilotRefusal::Invalid ? kAutoInvalid : kAutoStale);
}

// Begins the request under the controller's transition lock. The guard is a local of this
// coroutine, so the lock is given up when it returns, before the terminal's turn count is read and
// long before the service answers.
boost::asio::awaitable<std::expected<AutopilotRequestLease, Failure>> register_request(
    AutopilotController& controller, AutopilotAuthority authority) {
  auto locking = controller.lock_transition();
  core::AsyncMutex::Guard transition = co_await std::move(locking);
  auto lease = controller.begin(authority);
  if (!lease) co_return std::unexpected(refusal_failure(lease.error()));
  co_return std::move(*lease);
}

using AutopilotResult = std::expected<AutopilotDecision, AutopilotApiError>;

// The service call, a task of the controller: it runs to its end even when
// nobody waits for its answer any more.
boost::asio::awaitable<void> ask_service(std::shared_ptr<BearerHandle> bearer, AutopilotNextRequest turn,
                                         std::shared_ptr<core::SetOnce<AutopilotResult>> answer) {
  // The reference, and those the lambda captures, point into objects this coroutine owns through
  // its by-value parameters. They stay valid to the end of the call even when wait_for_decision
  // has already returned.
  const VelmoraBearerApi& api = *bearer->api;
  // The turn is captured by reference and not moved from, so the same turn can be sent again with
  // another token.
  auto call = [&api, &turn](core::SecretText token) { return api.autopilot_next(std::move(token), turn); };
  auto asking = run_authorized<AutopilotDecision, AutopilotApiError>(*bearer->tokens, call);
  AutopilotResult result = co_await std::move(asking);
  answer->set(std::move(result));
}

// The decision, or none when the request was cancelled or replaced first.
boost::asio::awaitable<std::optional<AutopilotResult>> wait_for_decision(std::shared_ptr<BearerHandle> bearer,
                                                                         AutopilotController& controller,
                                                                         const AutopilotRequestLease& lease,
                                                                         AutopilotNextRequest turn) {
  // Shared between this wait and the task: whichever finishes last frees it, so a late answer
  // still has somewhere to go.
  auto answer = std::make_shared<core::SetOnce<AutopilotResult>>();
  controller.start_call(ask_service(std::move(bearer), std::move(turn), answer), "autopilot.next");
  auto waiting = answer->wait();
  auto cancelled = lease.cancelled();
  auto first = co_await core::either(std::move(waiting), std::move(cancelled));
  // Index 1 is the lease's cancellation, index 0 the answer. Returning here gives up only the
  // wait; the call goes on as the controller's task.
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

}  // namespace

VZ_DESCRIBE(kCommandRequest)
VZ_DESCRIBE(kCancelRequest)

boost::asio::awaitable<std::expected<CreditBalance, domain::CommandFailure>> credits_balance_body(
    std::shared_ptr<BearerHandle> bearer, std::shared_ptr<account::SignedInSession> session) {
  // Has to come first, because the api and token pointers are dereferenced below without another
  // check.
  if (!bearer->configured()) co_return std::unexpected(Failure(kHostedServiceNotConfigured));
  // The effect is kept in `held` across the service call, so it is let go only after the balance
  // or its error is known. Dropping it earlier would let a sign-out finish while the call still
  // runs.
  auto holding = hold_effect(*session);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  const VelmoraBearerApi& api = *bearer->api;
  auto call = [&api](core::SecretText token) { return api.credit_balance(std::move(token)); };
  auto asking = run_authorized<CreditBalance, CreditBalanceError>(*bearer->tokens, call);
  auto balance = co_await std::move(asking);
  if (!balance) co_return std::unexpected(Failure(credits_error(balance.error())));
  co_return std::move(*balance);
}

boost::asio::awaitable<std::expected<AutopilotDecision, domain::CommandFailure>> autopilot_next_body(
    std::shared_ptr<BearerHandle> bearer, std::shared_ptr<account::SignedInSession> session,
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<terminals::TerminalManager> manager,
    std::shared_ptr<AutopilotController> controller, AutopilotCommandRequest request) {
  if (!bearer->configured()) co_return std::unexpected(Failure(kHostedServiceNotConfigured));
  // Exactly version 1 is accepted. A request with 2 is refused, and so is one with 0, the value a
  // default-constructed request has.
  if (request.supported_schema_version != 1) co_return std::unexpected(Failure(kUnsupportedSchema));
  // Works on a copy: request.turn stays as the window sent it, and check_agent_terminal reads its
  // engine from there.
  std::optional<AutopilotNextRequest> turn = sendable_turn(request.turn);
  if (!turn) co_return std::unexpected(Failure(kAutoInvalid));
  auto holding = hold_effect(*session);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  // Comes before registration, so a request for the wrong Agent or terminal never reaches the
  // controller and cannot replace one that is still active.
  auto checking = check_agent_terminal(*persistence, *manager, request);
  if (auto refused = co_await std::move(checking)) co_return std::unexpected(std::move(*refused));
  auto registering = register_request(*controller, authority_of(request));
  auto lease = co_await std::move(registering);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  // No value is answered as stale: the lease no longer stands for an active request by the time
  // its count is asked for.
  auto turns = controller->turns_used(*lease);
  if (!turns) co_return std::unexpected(Failure(kAutoStale));
  // The limit is the number of turns allowed. Were it 10, a count of 9 would still let a tenth
  // turn through and a count of 10 would be refused.
  if (*turns >= turn_limit(turn->mode)) co_return std::unexpected(Failure(kTurnLimit));
  // The count is the controller's; the front end's has only been checked.
  turn->turns_completed = *turns;
  // The controller and the lease go in by reference. Both are held by this coroutine, which stays
  // suspended until the wait is over.
  auto waiting = wait_for_decision(bearer, *controller, *lease, std::move(*turn));
  auto answered = co_await std::move(waiting);
  // Two layers are opened in order: an empty optional is a cancelled wait, and only inside a
  // filled one can there be a service error. The last line's double dereference relies on both
  // checks.
  if (!answered) co_return std::unexpected(Failure(kAutoCancelled));
  if (!*answered) co_return std::unexpected(Failure(autopilot_error(answered->error())));
  // A request cancelled or replaced while the service answered never
  // delivers its decision.
  if (!controller->complete_turn(*lease)) co_return std::unexpected(Failure(kAutoStale));
  co_return std::move(**answered);
}

// Makes no call to the service, yet asks for a configured service and a signed-in session like the
// other commands. Unlike begin in register_request, cancel_request is called here without taking
// the transition lock first.
boost::asio::awaitable<std::expected<std::monostate, domain::CommandFailure>> cancel_autopilot_body(
    std::shared_ptr<BearerHandle> bearer, std::shared_ptr<account::SignedInSession> session,
    std::shared_ptr<AutopilotController> controller, CancelAutopilotRequest request) {
  if (!bearer->configured()) co_return std::unexpected(Failure(kHostedServiceNotConfigured));
  if (request.supported_schema_version != 1) co_return std::unexpected(Failure(kUnsupportedSchema));
  auto holding = hold_effect(*session);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  auto cancelling = controller->cancel_request({.agent_id = request.agent_id,
                                                .pane_id = request.pane_id,
                                                .session_id = request.session_id,
                                                .run_id = request.run_id,
                                                .generation = request.generation});
  auto cancelled = co_await std::move(cancelling);
  // The same mapping as for registration, so cancelling a request the controller no longer holds
  // as active reads as stale, not as a success.
  if (!cancelled) co_return std::unexpected(refusal_failure(cancelled.error()));
  co_return std::monostate{};
}

}  // namespace vz::hosted
