/*
 * Turns four kinds of routine request into calls on the routine service and answers with JSON.
 * Each body first refuses a request whose own fields fail a check, then hands the service's
 * operation to in_effect, which runs it inside an effect of the signed-in session and maps errors
 * to command errors. Listing and the three edits all answer with a collection view, and the edits
 * log an event once they succeed. The codec constants define how requests are read, and describe
 * hands them out by type.
 */
#include "routines/commands/routine_commands.hpp"

#include <optional>
#include <utility>

#include "account/session/authenticated_resources.hpp"
#include "account/session/signed_in_session.hpp"
#include "domain/command_error_mapping.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/json/written_json.hpp"
#include "libs/core/log.hpp"
#include "routines/routine_failures.hpp"
#include "routines/routine_service.hpp"

namespace vz::routines {
namespace {

namespace codec = core::codec;

// Reading is left to the domain's wire reader, with the path passed along. This must stay above
// kCreateRequest, whose draft field uses it.
constexpr auto kDraft = codec::via<domain::RoutineDraft>(
    [](const core::Json& value, const std::string& path) { return domain::read_routine_draft_wire(value, path); });
constexpr auto kUpdate = codec::via<domain::RoutineUpdate>(
    [](const core::Json& value, const std::string& path) { return domain::read_routine_update_wire(value, path); });

// The quoted field names are the keys on the wire, tied to members by pointer. Renaming a member
// leaves the wire format alone, while changing a string breaks callers.
constexpr auto kListRequest = codec::record<ListRoutinesRequest>(
    "ListRoutinesRequest", codec::field("supportedSchemaVersion", &ListRoutinesRequest::supported_schema_version));
constexpr auto kCreateRequest = codec::record<CreateRoutineRequest>(
    "CreateRoutineRequest", codec::field("supportedSchemaVersion", &CreateRoutineRequest::supported_schema_version),
    codec::field("agentId", &CreateRoutineRequest::agent_id),
    codec::field("expectedRevision", &CreateRoutineRequest::expected_revision),
    codec::field("draft", &CreateRoutineRequest::draft, kDraft));
constexpr auto kUpdateRequest = codec::record<UpdateRoutineRequest>(
    "UpdateRoutineRequest", codec::field("supportedSchemaVersion", &UpdateRoutineRequest::supported_schema_version),
    codec::field("agentId", &UpdateRoutineRequest::agent_id),
    codec::field("routineId", &UpdateRoutineRequest::routine_id),
    codec::field("expectedRevision", &UpdateRoutineRequest::expected_revision),
    codec::field("update", &UpdateRoutineRequest::update, kUpdate));
constexpr auto kSetEnabledRequest = codec::record<SetRoutineEnabledRequest>(
    "SetRoutineEnabledRequest",
    codec::field("supportedSchemaVersion", &SetRoutineEnabledRequest::supported_schema_version),
    codec::field("agentId", &SetRoutineEnabledRequest::agent_id),
    codec::field("routineId", &SetRoutineEnabledRequest::routine_id),
    codec::field("enabled", &SetRoutineEnabledRequest::enabled),
    codec::field("expectedRevision", &SetRoutineEnabledRequest::expected_revision));

using Effect = std::expected<account::AuthenticatedEffect, domain::AuthServiceError>;

// The operation runs inside one effect of the signed-in session, begun
// before it starts and ended once its answer is built.
boost::asio::awaitable<RoutineReply> in_effect(const account::SignedInSession& session,
                                               boost::asio::awaitable<RoutineResult<RoutineCollectionView>> operation) {
  // The session is borrowed across the awaits below, so the calling body has to keep its shared
  // pointer in its own coroutine frame until this finishes.
  auto entitled = session.entitle();
  auto beginning = entitled.begin_effect(*session.resources);
  std::optional<Effect> effect = co_await std::move(beginning);
  // The operation has not started yet, because an Asio coroutine begins only when awaited.
  // Returning here drops it unrun, so a refused effect changes nothing in the service.
  if (!*effect) co_return std::unexpected(domain::auth_command_error(effect->error()));
  auto done = co_await std::move(operation);
  if (!done) co_return std::unexpected(domain::routine_command_error(done.error()));
  // Built while the effect is still held; the reset that follows ends the effect before the answer
  // is handed back. On the error paths the effect ends when the local is destroyed.
  core::Json answer = core::written_json(write_routine_collection_view(*done));
  effect.reset();
  co_return answer;
}

// Gives loading the same result type as the edits, so in_effect can run it too. The shared pointer
// is taken by value and keeps the service alive while the load is awaited.
boost::asio::awaitable<RoutineResult<RoutineCollectionView>> listed(std::shared_ptr<RoutineService> routines) {
  auto loading = routines->load_collection();
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return loaded->view(routines->runs_available());
}

}  // namespace

// The type_identity argument carries no data and only selects the overload for a request type. The
// codec is passed as a template argument, so it has to be a compile-time constant.
const core::codec::Described<ListRoutinesRequest>& describe(std::type_identity<ListRoutinesRequest>) {
  return codec::described<kListRequest>();
}
const core::codec::Described<CreateRoutineRequest>& describe(std::type_identity<CreateRoutineRequest>) {
  return codec::described<kCreateRequest>();
}
const core::codec::Described<UpdateRoutineRequest>& describe(std::type_identity<UpdateRoutineRequest>) {
  return codec::described<kUpdateRequest>();
}
const core::codec::Described<SetRoutineEnabledRequest>& describe(std::type_identity<SetRoutineEnabledRequest>) {
  return codec::described<kSetEnabledRequest>();
}

boost::asio::awaitable<RoutineReply> list_routines_body(std::shared_ptr<account::SignedInSession> session,
                                                        std::shared_ptr<RoutineService> routines,
                                                        ListRoutinesRequest request) {
  // Accepts exactly version 1; a request with 2, for instance, is refused before an effect begins.
  // The request has no agent or revision, so edit_refusal is not used.
  if (request.supported_schema_version != 1) co_return refused(kNewerSchema);
  auto running = in_effect(*session, listed(routines));
  co_return co_await std::move(running);
}

boost::asio::awaitable<RoutineReply> create_routine_body(std::shared_ptr<account::SignedInSession> session,
                                                         std::shared_ptr<RoutineService> routines,
                                                         CreateRoutineRequest request) {
  // The null takes the place of the routine id, which a create request does not have. The check
  // reads expected_revision, so it must come before that value is moved into the operation.
  if (auto refusal =
          edit_refusal(request.supported_schema_version, request.agent_id, request.expected_revision, nullptr)) {
    co_return refused(*refusal);
  }
  // agent_id is passed without a move because the log line still needs it after the await.
  auto running = in_effect(
      *session, routines->create(request.agent_id, std::move(request.expected_revision), std::move(request.draft)));
  auto answer = co_await std::move(running);
  if (answer) core::log_info("routine.created", {{"agent_id", request.agent_id.to_string()}});
  co_return answer;
}

boost::asio::awaitable<RoutineReply> update_routine_body(std::shared_ptr<account::SignedInSession> session,
                                                         std::shared_ptr<RoutineService> routines,
                                                         UpdateRoutineRequest request) {
  if (auto refusal = edit_refusal(request.supported_schema_version, request.agent_id, request.expected_revision,
                                  &request.routine_id)) {
    co_return refused(*refusal);
  }
  // Both ids are left intact for the log, while the revision and the update are moved, since
  // nothing here reads them again.
  auto running = in_effect(*session, routines->update(request.agent_id, request.routine_id,
                                                      std::move(request.expected_revision), std::move(request.update)));
  auto answer = co_await std::move(running);
  if (answer) {
    core::log_info("routine.updated",
                   {{"agent_id", request.agent_id.to_string()}, {"routine_id", request.routine_id.to_string()}});
  }
  co_return answer;
}

boost::asio::awaitable<RoutineReply> set_routine_enabled_body(std::shared_ptr<account::SignedInSession> session,
                                                              std::shared_ptr<RoutineService> routines,
                                                              SetRoutineEnabledRequest request) {
  if (auto refusal = edit_refusal(request.supported_schema_version, request.agent_id, request.expected_revision,
                                  &request.routine_id)) {
    co_return refused(*refusal);
  }
  auto running = in_effect(*session, routines->set_enabled(request.agent_id, request.routine_id, request.enabled,
                                                           std::move(request.expected_revision)));
  auto answer = co_await std::move(running);
  // The logged flag is the value the request asked for, not one read back from the answer. A
  // failure is returned without a log line here.
  if (answer) {
    core::log_info("routine.enabled_changed", {{"agent_id", request.agent_id.to_string()},
                                               {"routine_id", request.routine_id.to_string()},
                                               {"enabled", request.enabled}});
  }
  co_return answer;
}

}  // namespace vz::routines
