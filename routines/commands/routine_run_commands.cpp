/*
 * Turns the run and delete requests into routine service calls and the results into JSON text.
 * Both bodies take the same path: check the request's form, begin an effect from the session's
 * entitlement, call the service, map a failure to a command error, then write the view with the
 * collection snapshot appended. Deletion takes the effect part twice, once to read the routine
 * that the dialog names and once after the answer, and holds the confirmation gate across both.
 * Its two effects begin from one entitlement.
 */
#include "routines/commands/routine_run_commands.hpp"

#include <optional>
#include <utility>

#include "account/session/authenticated_resources.hpp"
#include "account/session/signed_in_session.hpp"
#include "agents/commands/agent_home_deletion.hpp"
#include "domain/command_error_mapping.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/json/written_json.hpp"
#include "libs/core/log.hpp"
#include "platform/desktop/dialog_answer.hpp"
#include "platform/desktop/dialogs.hpp"
#include "routines/routine_failures.hpp"
#include "routines/routine_service.hpp"

namespace vz::routines {
namespace {

namespace codec = core::codec;

constexpr auto kRunNowRequest = codec::record<RunRoutineNowRequest>(
    "RunRoutineNowRequest", codec::field("supportedSchemaVersion", &RunRoutineNowRequest::supported_schema_version),
    codec::field("agentId", &RunRoutineNowRequest::agent_id),
    codec::field("routineId", &RunRoutineNowRequest::routine_id),
    codec::field("expectedRevision", &RunRoutineNowRequest::expected_revision),
    codec::field("requestId", &RunRoutineNowRequest::request_id));
constexpr auto kDeleteRequest = codec::record<DeleteRoutineRequest>(
    "DeleteRoutineRequest", codec::field("supportedSchemaVersion", &DeleteRoutineRequest::supported_schema_version),
    codec::field("agentId", &DeleteRoutineRequest::agent_id),
    codec::field("routineId", &DeleteRoutineRequest::routine_id),
    codec::field("expectedRevision", &DeleteRoutineRequest::expected_revision));

constexpr domain::CommandError kRunRequestInvalid{"invalid_request", "The routine run request is invalid."};
constexpr domain::CommandError kConfirmationBusy{"confirmation_busy",
                                                 "Finish the open deletion confirmation before trying again."};
constexpr domain::CommandError kConfirmationFailed{"confirmation_failed",
                                                   "Velmora could not complete the deletion confirmation."};
constexpr std::string_view kDeleteText = "The job stops firing. Transcripts it already wrote stay on the agent's page.";

std::unexpected<domain::CommandFailure> failed(const domain::RoutineApplicationError& error) {
  return std::unexpected(domain::routine_command_error(error));
}

// The nested collection is read by the description of its own type, looked up inside the lambda at
// each read and not while this constant is built.
constexpr auto kSnapshot = codec::via<RoutineCollectionView>([](const core::Json& value, const std::string& path) {
  return describe(std::type_identity<RoutineCollectionView>{}).read(value, path);
});
// The replies are not written through this record but by `written` below, which sets the keys by
// hand. A member renamed or added here must be changed there too.
constexpr auto kRunNowView = codec::record<RunRoutineNowView>(
    "RunRoutineNowView", codec::field("started", &RunRoutineNowView::started),
    codec::field("replayed", &RunRoutineNowView::replayed), codec::field("threadId", &RunRoutineNowView::thread_id),
    codec::field("runId", &RunRoutineNowView::run_id),
    codec::field("snapshot", &RunRoutineNowView::snapshot, kSnapshot));
constexpr auto kDeleteView =
    codec::record<DeleteRoutineView>("DeleteRoutineView", codec::field("deleted", &DeleteRoutineView::deleted),
                                     codec::field("snapshot", &DeleteRoutineView::snapshot, kSnapshot));

// The small members through their descriptions, then the snapshot by its
// own writer.
core::Json written_reply(core::Json head, const RoutineCollectionView& snapshot) {
  // Splices the snapshot's text into the head without parsing it. A head of {"deleted":true} loses
  // its last brace, gains the snapshot key and value, and is closed again, giving
  // {"deleted":true,"snapshot":...}. The head must be an object with at least one member, or the
  // added comma would directly follow the opening brace and the text would not be JSON.
  std::string out = core::write_json(head);
  out.pop_back();
  out += ",\"snapshot\":";
  append_routine_collection_view(snapshot, out);
  out += '}';
  return core::written_json(out);
}

core::Json written(const RunRoutineNowView& view) {
  core::Json head = core::Json::object();
  head["started"] = view.started;
  head["replayed"] = view.replayed;
  // An absent id is written as null, so both id keys are present in the reply whether or not there
  // is a chat or run to name.
  head["threadId"] = view.thread_id ? core::Json(view.thread_id->to_string()) : core::Json(nullptr);
  head["runId"] = view.run_id ? core::Json(view.run_id->to_string()) : core::Json(nullptr);
  return written_reply(std::move(head), view.snapshot);
}

core::Json written(const DeleteRoutineView& view) {
  return written_reply(core::Json{{"deleted", view.deleted}}, view.snapshot);
}

using Effect = std::expected<account::AuthenticatedEffect, domain::AuthServiceError>;

// Both parameters are references held across a suspension, so the caller must keep the session and
// the entitlement alive until the await ends; the bodies below hold them in their own frames. The
// outcome is either the effect, which lasts as long as the returned object, or the reason it was
// refused.
boost::asio::awaitable<Effect> begin_effect(const account::SignedInSession& session,
                                            account::EntitledCommand& entitled) {
  auto beginning = entitled.begin_effect(*session.resources);
  co_return co_await std::move(beginning);
}

// The builder's choice in the dialog; none when the dialog could not answer.
boost::asio::awaitable<std::optional<bool>> confirm_deletion(const agent_commands::AgentDeletionConfirmation& gate,
                                                             const domain::Routine& routine) {
  platform::DialogAnswer<bool> answer;
  // An empty provider and a provider that returns null are treated alike: no question is shown,
  // and the code goes straight to the wait on `answer`.
  platform::Dialogs* dialogs = gate.dialogs ? gate.dialogs() : nullptr;
  if (dialogs != nullptr) {
    dialogs->confirm_action(platform::ConfirmRequest{.kind = platform::MessageKind::Warning,
                                                     .title = "Delete \"" + routine.name + "\"?",
                                                     .text = std::string(kDeleteText),
                                                     .confirm_label = "Delete",
                                                     .cancel_label = "Cancel"},
                            answer.sender());
  }
  // `answer` lives in this coroutine's frame, so it is still there when the builder replies,
  // however long the dialog stays open.
  auto receiving = answer.received();
  co_return co_await std::move(receiving);
}

}  // namespace

VZ_DESCRIBE(kRunNowRequest)
VZ_DESCRIBE(kDeleteRequest)
VZ_DESCRIBE(kRunNowView)
VZ_DESCRIBE(kDeleteView)

boost::asio::awaitable<RunRoutineNowReply> run_routine_now_body(std::shared_ptr<account::SignedInSession> session,
                                                                std::shared_ptr<RoutineService> routines,
                                                                RunRoutineNowRequest request) {
  // Runs before the entitlement is taken, so a malformed request never begins an effect.
  if (auto refusal = edit_refusal(request.supported_schema_version, request.agent_id, request.expected_revision,
                                  &request.routine_id)) {
    co_return refused(*refusal);
  }
  // The request id is what ties a repeated request to its receipt. A nil id would be shared by
  // every caller that left it unset, and one caller's receipt could then answer another's request.
  if (request.request_id.is_nil()) co_return refused(kRunRequestInvalid);
  auto entitled = session->entitle();
  auto beginning = begin_effect(*session, entitled);
  // The optional is always filled at this point, so `!*effect` below asks the result inside it
  // whether the effect was refused. The wrapper is there so that the effect can be ended by
  // `reset` before the body returns.
  std::optional<Effect> effect = co_await std::move(beginning);
  if (!*effect) co_return std::unexpected(domain::auth_command_error(effect->error()));
  auto running =
      routines->run_now(request.agent_id, request.routine_id, std::move(request.expected_revision), request.request_id);
  auto ran = co_await std::move(running);
  if (!ran) co_return failed(ran.error());
  core::Json answer = written(*ran);
  core::log_info("routine.run_now", {{"agent_id", request.agent_id.to_string()},
                                     {"routine_id", request.routine_id.to_string()},
                                     {"started", ran->started},
                                     {"replayed", ran->replayed}});
  // The effect ends only after the reply text is complete and the run is logged. The early returns
  // above end it through the optional's destructor instead.
  effect.reset();
  co_return answer;
}

boost::asio::awaitable<DeleteRoutineReply> delete_routine_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<RoutineService> routines,
    std::shared_ptr<agent_commands::AgentDeletionConfirmation> confirmation, DeleteRoutineRequest request) {
  if (auto refusal = edit_refusal(request.supported_schema_version, request.agent_id, request.expected_revision,
                                  &request.routine_id)) {
    co_return refused(*refusal);
  }
  // Held until the command ends, whatever the outcome.
  std::optional<core::AsyncMutex::Guard> gate = confirmation->gate->try_lock();
  // The guard is declared before the entitlement and the effects, so it is destroyed after them,
  // and the next deletion can enter only once this one's effects are over.
  if (!gate) co_return refused(kConfirmationBusy);
  auto entitled = session->entitle();
  // Declared outside the block because the dialog needs the routine's name after the first effect
  // has ended.
  domain::Routine reviewed;
  {
    auto beginning = begin_effect(*session, entitled);
    Effect effect = co_await std::move(beginning);
    if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
    // The revision is passed without a move because `remove` needs it again after the dialog.
    // Moved from here, the second check could compare against an emptied string.
    auto reviewing =
        routines->routine_for_delete_review(request.agent_id, request.routine_id, request.expected_revision);
    auto review = co_await std::move(reviewing);
    if (!review) co_return failed(review.error());
    reviewed = std::move(*review);
  }  // No effect and no lock while the dialog is open.

  auto asking = confirm_deletion(*confirmation, reviewed);
  // Three outcomes are kept apart: none means the question could not be answered and is a failure,
  // false means the builder cancelled, and true goes on to the removal.
  const std::optional<bool> chosen = co_await std::move(asking);
  if (!chosen) co_return refused(kConfirmationFailed);

  // A sign-out may have gone through while the dialog was open, since no effect held it back.
  // Beginning a new effect finds that out, and a refusal ends the command with nothing deleted.
  // Cancelling needs the effect as well, because it still reads the collection.
  auto beginning = begin_effect(*session, entitled);
  Effect effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  // Cancelling is a successful reply with `deleted` false. Its snapshot is read now and without a
  // revision check, so it also shows edits made while the dialog was open.
  if (!*chosen) {
    auto viewing = routines->current_view();
    auto view = co_await std::move(viewing);
    if (!view) co_return failed(view.error());
    co_return written(DeleteRoutineView{.deleted = false, .snapshot = std::move(*view)});
  }
  // The revision is checked again: an edit made while the dialog was open
  // is a conflict.
  auto removing = routines->remove(request.agent_id, request.routine_id, std::move(request.expected_revision));
  auto removed = co_await std::move(removing);
  if (!removed) co_return failed(removed.error());
  core::log_info("routine.deleted",
                 {{"agent_id", request.agent_id.to_string()}, {"routine_id", request.routine_id.to_string()}});
  // The effect is a plain local here, so it lasts until the reply has been built and the body's
  // frame unwinds.
  co_return written(*removed);
}

}  // namespace vz::routines
