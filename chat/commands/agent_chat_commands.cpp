/*
 * Describes the JSON form of the Agent chat requests and runs the command behind each one. Most
 * bodies only rewrite the request into its general form and hand it to a shared helper, with the
 * Agent id as the chat's owner. The model and plan setters check the request themselves, then let
 * answer_thread_view run the service call and build the reply. Reordering tabs begins and ends its
 * session effect itself, since it answers with no view. Session and service come as shared
 * pointers held by value, so they outlive the suspensions.
 */
#include "chat/commands/agent_chat_commands.hpp"

#include <optional>
#include <utility>

#include "account/session/authenticated_resources.hpp"
#include "account/session/entitled_command.hpp"
#include "chat/commands/chat_command_support.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/command_error_mapping.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::chat_commands {
namespace {

namespace codec = core::codec;

// Reads the provider through read_chat_provider_view; the model request below uses it for its
// provider field.
constexpr auto kAgentProviderCodec = codec::via<chat::ChatProviderView>(chat::read_chat_provider_view);

// Each request also reads as an array of its values in this order.
constexpr auto kLoadAgentRequest = codec::record<LoadAgentChatThreadRequest>(
    "LoadAgentChatThreadRequest", {.positional = codec::Positional::Allowed},
    codec::field("supportedSchemaVersion", &LoadAgentChatThreadRequest::supported_schema_version),
    codec::field("agentId", &LoadAgentChatThreadRequest::agent_id),
    codec::field("threadId", &LoadAgentChatThreadRequest::thread_id));

// An array request is read by position, here version and then Agent id. Swapping the fields, or
// putting a new one in front, would change the meaning of requests sent that way.
constexpr auto kCreateAgentRequest = codec::record<CreateAgentChatRequest>(
    "CreateAgentChatRequest", {.positional = codec::Positional::Allowed},
    codec::field("supportedSchemaVersion", &CreateAgentChatRequest::supported_schema_version),
    codec::field("agentId", &CreateAgentChatRequest::agent_id));

constexpr auto kListAgentRequest = codec::record<ListAgentChatSummariesRequest>(
    "ListAgentChatSummariesRequest", {.positional = codec::Positional::Allowed},
    codec::field("supportedSchemaVersion", &ListAgentChatSummariesRequest::supported_schema_version),
    codec::field("agentId", &ListAgentChatSummariesRequest::agent_id));

// The number of ids is not limited while reading; reorder_agent_chat_tabs_body checks it against
// kAgentTabLimit.
constexpr auto kReorderAgentRequest = codec::record<ReorderAgentChatTabsRequest>(
    "ReorderAgentChatTabsRequest", {.positional = codec::Positional::Allowed},
    codec::field("supportedSchemaVersion", &ReorderAgentChatTabsRequest::supported_schema_version),
    codec::field("agentId", &ReorderAgentChatTabsRequest::agent_id),
    codec::field("threadIds", &ReorderAgentChatTabsRequest::thread_ids));

constexpr auto kRenameAgentRequest = codec::record<RenameAgentChatThreadRequest>(
    "RenameAgentChatThreadRequest", {.positional = codec::Positional::Allowed},
    codec::field("supportedSchemaVersion", &RenameAgentChatThreadRequest::supported_schema_version),
    codec::field("agentId", &RenameAgentChatThreadRequest::agent_id),
    codec::field("threadId", &RenameAgentChatThreadRequest::thread_id),
    codec::field("expectedRevision", &RenameAgentChatThreadRequest::expected_revision),
    codec::field("title", &RenameAgentChatThreadRequest::title));

// Five of the six values are enough in array form, so an array may end after the provider. The
// model then keeps its default, which is none.
constexpr auto kModelAgentRequest = codec::record<SetAgentChatModelRequest>(
    "SetAgentChatModelRequest", {.positional = codec::Positional::Allowed, .positional_minimum = 5},
    codec::field("supportedSchemaVersion", &SetAgentChatModelRequest::supported_schema_version),
    codec::field("agentId", &SetAgentChatModelRequest::agent_id),
    codec::field("threadId", &SetAgentChatModelRequest::thread_id),
    codec::field("expectedRevision", &SetAgentChatModelRequest::expected_revision),
    codec::field("provider", &SetAgentChatModelRequest::provider, kAgentProviderCodec),
    codec::field("model", &SetAgentChatModelRequest::model));

// The plan value is the wanted state, not a flip of the current one.
constexpr auto kPlanAgentRequest = codec::record<SetAgentChatPlanRequest>(
    "SetAgentChatPlanRequest", {.positional = codec::Positional::Allowed},
    codec::field("supportedSchemaVersion", &SetAgentChatPlanRequest::supported_schema_version),
    codec::field("agentId", &SetAgentChatPlanRequest::agent_id),
    codec::field("threadId", &SetAgentChatPlanRequest::thread_id),
    codec::field("expectedRevision", &SetAgentChatPlanRequest::expected_revision),
    codec::field("plan", &SetAgentChatPlanRequest::plan));

// Archive and delete both read this form; the body that runs decides which of the two happens.
constexpr auto kDeleteAgentRequest = codec::record<DeleteAgentChatThreadRequest>(
    "DeleteAgentChatThreadRequest", {.positional = codec::Positional::Allowed},
    codec::field("supportedSchemaVersion", &DeleteAgentChatThreadRequest::supported_schema_version),
    codec::field("agentId", &DeleteAgentChatThreadRequest::agent_id),
    codec::field("threadId", &DeleteAgentChatThreadRequest::thread_id),
    codec::field("expectedRevision", &DeleteAgentChatThreadRequest::expected_revision));

constexpr domain::CommandError kAgentTabsTooMany{"invalid_request", "That is more chats than one agent can have open."};
constexpr std::size_t kAgentTabLimit = 512;

// The general request has no field for the Agent, so the id is lost here and callers must take it
// from the request themselves. Only the revision string is moved; the other values are plain
// copies.
DeleteChatThreadRequest general_removal(DeleteAgentChatThreadRequest&& request) {
  return {.supported_schema_version = request.supported_schema_version,
          .thread_id = request.thread_id,
          .expected_revision = std::move(request.expected_revision)};
}

}  // namespace

// Each type marked VZ_DESCRIBED in the header has its codec named here. A new request type needs
// both lines.
VZ_DESCRIBE(kLoadAgentRequest)
VZ_DESCRIBE(kCreateAgentRequest)
VZ_DESCRIBE(kListAgentRequest)
VZ_DESCRIBE(kReorderAgentRequest)
VZ_DESCRIBE(kRenameAgentRequest)
VZ_DESCRIBE(kModelAgentRequest)
VZ_DESCRIBE(kPlanAgentRequest)
VZ_DESCRIBE(kDeleteAgentRequest)

// Load, create, list, rename, archive and delete are the general chat's
// bodies, run for the Agent.

boost::asio::awaitable<AgentChatThreadReply> create_agent_chat_body(std::shared_ptr<account::SignedInSession> session,
                                                                    std::shared_ptr<chat::ChatService> chat,
                                                                    CreateAgentChatRequest request) {
  // A plain return, not co_return: this function is no coroutine and passes on the helper's
  // awaitable. Such an awaitable does nothing until it is awaited.
  return create_owned_chat(std::move(session), std::move(chat), request.agent_id,
                           {.supported_schema_version = request.supported_schema_version});
}

boost::asio::awaitable<AgentChatThreadReply> load_agent_chat_thread_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    LoadAgentChatThreadRequest request) {
  // Nothing is checked here. Version and ids go on as they came, so a refusal comes from the
  // helper.
  return load_owned_chat_thread(
      std::move(session), std::move(chat), request.agent_id,
      {.supported_schema_version = request.supported_schema_version, .thread_id = request.thread_id});
}

boost::asio::awaitable<AgentChatHistoryReply> list_agent_chat_summaries_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    ListAgentChatSummariesRequest request) {
  // The general list request needs only the version; the Agent travels as the separate owner
  // argument.
  return list_owned_chat_summaries(std::move(session), std::move(chat), request.agent_id,
                                   {.supported_schema_version = request.supported_schema_version});
}

boost::asio::awaitable<std::expected<void, domain::CommandFailure>> reorder_agent_chat_tabs_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    ReorderAgentChatTabsRequest request) {
  // The three refusals come before the session is touched, so a malformed request begins no
  // effect. Their order decides which error wins: version 2 with a nil Agent id answers
  // kChatNewerSchema.
  if (request.supported_schema_version != 1) co_return refused(kChatNewerSchema);
  if (request.agent_id.is_nil()) co_return refused(kAgentChatIdInvalid);
  // 512 ids pass and 513 are refused. An empty list goes on to the service.
  if (request.thread_ids.size() > kAgentTabLimit) co_return refused(kAgentTabsTooMany);
  // Kept as a named local so that it lives in the coroutine's frame while the effect begun from it
  // is awaited.
  auto entitled = session->entitle();
  auto beginning = entitled.begin_effect(*session->resources);
  // Two layers: the optional is filled here and exists so that the effect can be ended early with
  // reset, while the value inside tells whether the effect began. Hence the test of *effect and
  // not of effect.
  std::optional<ChatEffect> effect = co_await std::move(beginning);
  if (!*effect) co_return std::unexpected(domain::auth_command_error(effect->error()));
  // Called only after the effect has begun. The id list is moved out, so the request must not be
  // read for it afterwards.
  auto reordering = chat->reorder_agent_chat_tabs(request.agent_id, std::move(request.thread_ids));
  auto reordered = co_await std::move(reordering);
  // Ends the effect as soon as the service has answered, on success and failure alike and before
  // the error is mapped.
  effect.reset();
  if (!reordered) co_return std::unexpected(domain::chat_command_error(reordered.error()));
  co_return std::expected<void, domain::CommandFailure>{};
}

boost::asio::awaitable<AgentChatThreadReply> rename_agent_chat_thread_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    RenameAgentChatThreadRequest request) {
  // Revision and title are moved into the general request; the title is not looked at here.
  return rename_owned_chat_thread(std::move(session), std::move(chat), request.agent_id,
                                  {.supported_schema_version = request.supported_schema_version,
                                   .thread_id = request.thread_id,
                                   .expected_revision = std::move(request.expected_revision),
                                   .title = std::move(request.title)});
}

boost::asio::awaitable<AgentChatThreadReply> set_agent_chat_model_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    SetAgentChatModelRequest request) {
  // The Agent id is not among the checked values, and a refusal here returns before the service is
  // called at all.
  if (auto refusal = mutation_refusal(request.supported_schema_version, request.thread_id, request.expected_revision)) {
    co_return refused(*refusal);
  }
  // A nil Agent id is the service's refusal, once the effect began.
  auto answering = answer_thread_view(
      session, chat->configure_agent_model(request.agent_id, request.thread_id, std::move(request.expected_revision),
                                           request.provider, std::move(request.model)));
  // An awaitable can only be moved and is awaited once, hence the std::move from the local.
  co_return co_await std::move(answering);
}

boost::asio::awaitable<AgentChatThreadReply> set_agent_chat_plan_body(std::shared_ptr<account::SignedInSession> session,
                                                                      std::shared_ptr<chat::ChatService> chat,
                                                                      SetAgentChatPlanRequest request) {
  // The same check as for the model, so both setters refuse the same malformed requests with the
  // same errors. The plan value itself needs none, as both of its states are valid.
  if (auto refusal = mutation_refusal(request.supported_schema_version, request.thread_id, request.expected_revision)) {
    co_return refused(*refusal);
  }
  auto answering =
      answer_thread_view(session, chat->configure_agent_plan(request.agent_id, request.thread_id,
                                                             std::move(request.expected_revision), request.plan));
  co_return co_await std::move(answering);
}

boost::asio::awaitable<AgentChatRemovalReply> archive_agent_chat_thread_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    DeleteAgentChatThreadRequest request) {
  // Copied out before the request is moved. The arguments of the call below have no fixed order of
  // evaluation, so reading the id there would depend on what the move leaves behind.
  const core::Uuid agent_id = request.agent_id;
  // ChatRemoval is all that separates this body from delete_agent_chat_thread_body; request and
  // reply types are the same, so the compiler would not notice a swapped value.
  return remove_owned_chat_thread(std::move(session), std::move(chat), agent_id, general_removal(std::move(request)),
                                  ChatRemoval::Archive);
}

boost::asio::awaitable<AgentChatRemovalReply> delete_agent_chat_thread_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    DeleteAgentChatThreadRequest request) {
  // Taken first for the same reason as in the archive body: general_removal gets the request by
  // rvalue and does not carry the Agent id over.
  const core::Uuid agent_id = request.agent_id;
  return remove_owned_chat_thread(std::move(session), std::move(chat), agent_id, general_removal(std::move(request)),
                                  ChatRemoval::Delete);
}

}  // namespace vz::chat_commands
