/*
 * Checks the voice-create requests, begins an authenticated effect for each and passes the work to
 * the shared controller. `entitle` and `checked` produce the `Entitlement` that a body keeps in
 * its frame until it replies. A started run outlives the command that started it, so
 * `VoiceCreateSignInWatch` runs a separate task that polls the sign-in and cancels the run once it
 * is gone; a permission request gets a similar task that ends with its command. The start and the
 * permission body also pass the controller's gate, the first by waiting for it and the second by
 * giving up when it is taken.
 */
#include "voice/voice_create/voice_create_commands.hpp"

#include <utility>

#include "account/session/authenticated_resources.hpp"
#include "account/session/signed_in_session.hpp"
#include "agents/commands/agent_drafting_ports.hpp"
#include "domain/command_error_mapping.hpp"
#include "domain/record_codecs.hpp"
#include "libs/core/async/race.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::voice {

namespace {

namespace codec = core::codec;
using Failure = domain::CommandFailure;

// These constants carry the sentences for requests refused before the controller is asked;
// refusals by the controller go through `command_error` instead.
constexpr domain::CommandError kVoiceCreateUnsupportedSchema{"unsupported_schema",
                                                             "This state was written by a newer Velmora build."};
constexpr domain::CommandError kVoiceCreateInvalid{"invalid_request", "The voice-create request is invalid."};
constexpr domain::CommandError kPermissionInvalid{"invalid_request",
                                                  "Microphone permission requires a builder action."};

constexpr auto kStartRequest = codec::record<AgentVoiceCreateRequest>(
    "AgentVoiceCreateRequest",
    codec::field("supportedSchemaVersion", &AgentVoiceCreateRequest::supported_schema_version),
    codec::field("requestId", &AgentVoiceCreateRequest::request_id),
    codec::field("desiredEngine", &AgentVoiceCreateRequest::desired_engine, domain::codecs::kAgentEngine));
constexpr auto kCreateRequest = codec::record<VoiceCreateRequest>(
    "VoiceCreateRequest", codec::field("supportedSchemaVersion", &VoiceCreateRequest::supported_schema_version),
    codec::field("requestId", &VoiceCreateRequest::request_id));
constexpr auto kAvailabilityRequest = codec::record<VoiceInputAvailabilityRequest>(
    "VoiceInputAvailabilityRequest",
    codec::field("supportedSchemaVersion", &VoiceInputAvailabilityRequest::supported_schema_version));
constexpr auto kPermissionRequest = codec::record<VoiceInputPermissionRequest>(
    "VoiceInputPermissionRequest",
    codec::field("supportedSchemaVersion", &VoiceInputPermissionRequest::supported_schema_version),
    codec::field("requestId", &VoiceInputPermissionRequest::request_id));

using domain::refused;
// An overload beside the imported `domain::refused`, so that a body can refuse with a controller's
// error kind or with a fixed command error in the same way.
std::unexpected<Failure> refused(VoiceCreateErrorKind kind) { return refused(command_error(kind)); }

// The command's lease and its one effect, held until the reply.
struct Entitlement {
  // Members are destroyed in reverse order, so the effect ends before the command it was begun
  // from. Swapping the two would turn that around.
  account::EntitledCommand command;
  account::AuthenticatedEffect effect;
};

// Takes the session by value so that it stays alive while the effect is beginning. When the effect
// cannot begin, the error is mapped to a command failure and the command is dropped with this
// frame.
boost::asio::awaitable<std::expected<Entitlement, Failure>> entitle(std::shared_ptr<account::SignedInSession> session) {
  account::EntitledCommand command = session->entitle();
  auto beginning = command.begin_effect(*session->resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  co_return Entitlement{.command = std::move(command), .effect = std::move(*effect)};
}

// The checks of a command with a request id, then its effect.
boost::asio::awaitable<std::expected<Entitlement, Failure>> checked(
    std::shared_ptr<account::SignedInSession> session, std::uint16_t schema_version, core::Uuid request_id,
    domain::CommandError nil_refusal = kVoiceCreateInvalid) {
  // Both checks run before the first suspension, so a malformed request begins no effect.
  // `nil_refusal` lets the permission command answer the nil id with a sentence of its own.
  if (schema_version != 1) co_return refused(kVoiceCreateUnsupportedSchema);
  if (request_id.is_nil()) co_return refused(nil_refusal);
  auto entitling = entitle(std::move(session));
  co_return co_await std::move(entitling);
}

// Any phase not listed counts as ended. A new phase for a running request has to be added here, or
// its watch would stop early and a sign-out would no longer cancel the run.
bool live(const VoiceCreateView& view) {
  return view.phase == "starting" || view.phase == "listening" || view.phase == "transcribing" ||
         view.phase == "drafting";
}

// Loops until the sign-in is gone or the run has ended. A sign-out is noticed at the next poll, so
// the run can go on for about one `kVoiceCreateSignInPoll` after it.
boost::asio::awaitable<void> watch_run_session(std::shared_ptr<agent_commands::DraftSignInWatch> sign_in,
                                               std::shared_ptr<const core::Clock> clock,
                                               std::shared_ptr<VoiceCreateController> controller,
                                               core::Uuid request_id) {
  for (;;) {
    auto reading = sign_in->signed_in();
    if (!co_await std::move(reading)) {
      // The result is dropped on purpose: the run may have ended since the last look, and then
      // nothing is left to cancel.
      auto cancelling = controller->cancel(request_id);
      (void)co_await std::move(cancelling);
      co_return;
    }
    auto looking = controller->snapshot(request_id);
    const auto view = co_await std::move(looking);
    // A snapshot error means that the controller no longer answers for this request, so the watch
    // ends just as it does for a finished phase.
    if (!view || !live(*view)) co_return;
    co_await clock->sleep_for(kVoiceCreateSignInPoll);
  }
}

// Unlike the run watch, this one does not ask the controller whether the work goes on; the command
// itself reports its end through `done`.
boost::asio::awaitable<void> watch_permission_session(std::shared_ptr<agent_commands::DraftSignInWatch> sign_in,
                                                      std::shared_ptr<const core::Clock> clock,
                                                      std::shared_ptr<VoiceCreateController> controller,
                                                      core::Uuid request_id, std::shared_ptr<core::Watch<bool>> done) {
  for (;;) {
    // Taken before the sign-in is read. The wait below asks for a change since this version, so a
    // flag set during that read is not overlooked.
    const auto seen = done->snapshot();
    if (seen.value) co_return;
    auto reading = sign_in->signed_in();
    if (!co_await std::move(reading)) {
      auto withdrawing = controller->withdraw_permission(request_id);
      co_await std::move(withdrawing);
      co_return;
    }
    // Wakes for the poll interval or for the done flag, whichever comes first, so a finished
    // command does not leave this task sleeping. Which one it was does not matter, since the loop
    // looks at both again.
    auto waiting = core::either(clock->sleep_for(kVoiceCreateSignInPoll), done->changed(seen.version));
    (void)co_await std::move(waiting);
  }
}

// A stop or a cancel of the request: null, or stale_request.
using RequestEnd = boost::asio::awaitable<VoiceCreateResult<void>> (VoiceCreateController::*)(core::Uuid);

// Shared by stop and cancel, which differ only in the controller method passed as `end`. The
// entitlement stays in this frame until that method has finished.
boost::asio::awaitable<VoiceCreateReply<void>> end_request(std::shared_ptr<account::SignedInSession> session,
                                                           std::shared_ptr<VoiceCreateController> controller,
                                                           VoiceCreateRequest request, RequestEnd end) {
  auto checking = checked(std::move(session), request.supported_schema_version, request.request_id);
  const auto entitled = co_await std::move(checking);
  if (!entitled) co_return std::unexpected(entitled.error());
  auto ending = ((*controller).*end)(request.request_id);
  const auto ended = co_await std::move(ending);
  if (!ended) co_return refused(ended.error());
  co_return VoiceCreateReply<void>{};
}

// Sets the permission request's done flag however its command ends.
struct DoneOnExit {
  std::shared_ptr<core::Watch<bool>> done;
  // A destructor covers the early refusals as well as the normal end, and also a coroutine frame
  // that is destroyed while suspended. An object of this type must not be copied, because the
  // copy's end would set the shared flag too early.
  ~DoneOnExit() { done->set(true); }
};

}  // namespace

VZ_DESCRIBE(kStartRequest)
VZ_DESCRIBE(kCreateRequest)
VZ_DESCRIBE(kAvailabilityRequest)
VZ_DESCRIBE(kPermissionRequest)

VoiceCreateSignInWatch::VoiceCreateSignInWatch(std::shared_ptr<agent_commands::DraftSignInWatch> sign_in,
                                               std::shared_ptr<const core::Clock> clock,
                                               boost::asio::any_io_executor executor)
    : sign_in_(std::move(sign_in)), clock_(std::move(clock)), tasks_(std::move(executor)) {}

// Returns at once and leaves the polling to a task. The task owns shared handles to the
// controller, the clock and the sign-in, so they stay alive after the command has replied. With a
// null `sign_in_` no task is started, and a sign-out does not end the run from here.
void VoiceCreateSignInWatch::watch_run(std::shared_ptr<VoiceCreateController> controller, core::Uuid request_id) {
  if (!sign_in_) return;
  tasks_.start(watch_run_session(sign_in_, clock_, std::move(controller), request_id), "voice_create.run_sign_in");
}

void VoiceCreateSignInWatch::watch_permission(std::shared_ptr<VoiceCreateController> controller, core::Uuid request_id,
                                              std::shared_ptr<core::Watch<bool>> done) {
  // Without a sign-in source the request simply runs to its end, and `done` is set with nobody
  // waiting for it.
  if (!sign_in_) return;
  tasks_.start(watch_permission_session(sign_in_, clock_, std::move(controller), request_id, std::move(done)),
               "voice_create.permission_sign_in");
}

boost::asio::awaitable<VoiceCreateReply<VoiceInputAvailabilityView>> read_agent_voice_input_availability_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<VoiceCreateController> controller,
    VoiceInputAvailabilityRequest request) {
  // This request has no id, so it cannot go through `checked` and tests the version itself.
  if (request.supported_schema_version != 1) co_return refused(kVoiceCreateUnsupportedSchema);
  auto entitling = entitle(std::move(session));
  const auto entitled = co_await std::move(entitling);
  if (!entitled) co_return std::unexpected(entitled.error());
  auto reading = controller->input_availability();
  co_return co_await std::move(reading);
}

boost::asio::awaitable<VoiceCreateReply<VoiceInputAvailabilityView>> request_agent_voice_input_permission_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<VoiceCreateController> controller,
    std::shared_ptr<VoiceCreateSignInWatch> watch, VoiceInputPermissionRequest request) {
  auto checking = checked(std::move(session), request.supported_schema_version, request.request_id, kPermissionInvalid);
  const auto entitled = co_await std::move(checking);
  if (!entitled) co_return std::unexpected(entitled.error());
  // Built in place, so just one destructor will set the flag. Being declared before the gate, it
  // is destroyed after it: the gate is released first, then the watch is told to stop.
  const DoneOnExit done{std::make_shared<core::Watch<bool>>(false)};
  // Started before the gate is tried, so the watch covers the whole request from here on. If the
  // gate is busy, the early return sets the flag and the watch ends.
  watch->watch_permission(controller, request.request_id, done.done);
  // A start in progress holds the gate: no waiting for it.
  const auto gate = controller->try_enter_gate();
  if (!gate) co_return refused(VoiceCreateErrorKind::Busy);
  // The same object goes to `begin_permission` and to the probe and is read again after it, so a
  // cancellation raised through the controller in the meantime shows up here.
  auto cancellation = std::make_shared<VoiceRunCancellation>();
  auto beginning = controller->begin_permission(request.request_id, cancellation);
  // The second way to be busy: the gate was free, but the controller did not accept the request.
  // There is no `end_permission` on this path, as nothing was begun.
  if (!co_await std::move(beginning)) co_return refused(VoiceCreateErrorKind::Busy);
  auto probing = controller->probe_permission(cancellation);
  const auto probed = co_await std::move(probing);
  // Comes before the outcomes are examined, so that a cancelled, a failed and a successful probe
  // all end the request. A return placed between the probe and this line would leave it begun.
  auto ending = controller->end_permission(request.request_id);
  co_await std::move(ending);
  // Tested before the probe's result, so a probe that failed because it was cancelled is reported
  // as cancelled and not as an unavailable voice input.
  if (cancellation->is_cancelled()) co_return refused(VoiceCreateErrorKind::Cancelled);
  if (!probed) co_return refused(VoiceCreateErrorKind::VoiceUnavailable);
  // Reads the availability afresh after the probe, so the reply reflects what the permission
  // request has led to.
  auto reading = controller->input_availability();
  co_return co_await std::move(reading);
}

boost::asio::awaitable<VoiceCreateReply<VoiceCreateView>> start_agent_voice_create_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<VoiceCreateController> controller,
    std::shared_ptr<VoiceCreateSignInWatch> watch, AgentVoiceCreateRequest request) {
  // Written out instead of using `checked`, because the engine has to be tested along with the id
  // before the effect begins.
  if (request.supported_schema_version != 1) co_return refused(kVoiceCreateUnsupportedSchema);
  // Refused before any microphone access.
  if (request.request_id.is_nil() || !voice_create_engine(request.desired_engine))
    co_return refused(kVoiceCreateInvalid);
  auto entitling = entitle(std::move(session));
  const auto entitled = co_await std::move(entitling);
  if (!entitled) co_return std::unexpected(entitled.error());
  // Declared outside the block so that the result survives the release of the gate.
  VoiceCreateResult<VoiceCreateView> started;
  {
    // Waits for its turn, where a permission request would give up. The block keeps the gate just
    // for the start; if it were held until the reply, permission requests would be refused as busy
    // for longer than needed.
    auto entering = controller->enter_gate();
    const auto gate = co_await std::move(entering);
    auto starting = controller->start_voice(request.request_id, request.desired_engine);
    started = co_await std::move(starting);
  }
  if (!started) co_return refused(started.error());
  // A start can come back in a phase that is already over, and then there is nothing to watch. The
  // controller handle is copied, since the watch goes on after this frame is gone.
  if (live(*started)) watch->watch_run(controller, request.request_id);
  co_return std::move(*started);
}

boost::asio::awaitable<VoiceCreateReply<VoiceCreateView>> read_agent_voice_create_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<VoiceCreateController> controller,
    VoiceCreateRequest request) {
  auto checking = checked(std::move(session), request.supported_schema_version, request.request_id);
  const auto entitled = co_await std::move(checking);
  if (!entitled) co_return std::unexpected(entitled.error());
  auto reading = controller->snapshot(request.request_id);
  // A run that failed is still a view with its phase; an error here means that the controller has
  // no view to give for this id.
  auto view = co_await std::move(reading);
  if (!view) co_return refused(view.error());
  co_return std::move(*view);
}

boost::asio::awaitable<VoiceCreateReply<void>> stop_agent_voice_create_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<VoiceCreateController> controller,
    VoiceCreateRequest request) {
  // Not a coroutine itself: it only returns the awaitable of `end_request`, which holds its own
  // copies of the arguments, so nothing refers to this call's parameters once it has returned.
  return end_request(std::move(session), std::move(controller), request, &VoiceCreateController::stop);
}

boost::asio::awaitable<VoiceCreateReply<void>> cancel_agent_voice_create_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<VoiceCreateController> controller,
    VoiceCreateRequest request) {
  // Makes the same checks as a stop and differs in the controller method alone. The watch task
  // calls that method directly, because it has no signed-in session left to entitle.
  return end_request(std::move(session), std::move(controller), request, &VoiceCreateController::cancel);
}

}  // namespace vz::voice
