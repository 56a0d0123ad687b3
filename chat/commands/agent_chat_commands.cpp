#include "chat/commands/agent_chat_commands.hpp"

#include <optional>
#include <utility>

#include "account/session/authenticated_resources.hpp"
#include "account/session/entitled_command.hpp"
#include "chat/commands/chat_command_support.hpp"
#include "chat/service/chat_request_checks.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "chat/service/views/chat_history_view.hpp"
#include "chat/service/views/chat_thread_view.hpp"
#include "domain/command_error_mapping.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/json/written_json.hpp"

namespace vz::chat_commands {
namespace {

namespace codec = core::codec;

constexpr auto kAgentProviderCodec = codec::via<chat::ChatProviderView>(chat::read_chat_provider_view);

// Each request also reads as an array of its values in this order.
constexpr auto kLoadAgentRequest = codec::record<LoadAgentChatThreadRequest>(
    "LoadAgentChatThreadRequest", {.positional = codec::Positional::Allowed},
    codec::field("supportedSchemaVersion", &LoadAgentChatThreadRequest::supported_schema_version),
    codec::field("agentId", &LoadAgentChatThreadRequest::agent_id),
    codec::field("threadId", &LoadAgentChatThreadRequest::thread_id));

constexpr auto kCreateAgentRequest = codec::record<CreateAgentChatRequest>(
    "CreateAgentChatRequest", {.positional = codec::Positional::Allowed},
    codec::field("supportedSchemaVersion", &CreateAgentChatRequest::supported_schema_version),
    codec::field("agentId", &CreateAgentChatRequest::agent_id));

constexpr auto kListAgentRequest = codec::record<ListAgentChatSummariesRequest>(
    "ListAgentChatSummariesRequest", {.positional = codec::Positional::Allowed},
    codec::field("supportedSchemaVersion", &ListAgentChatSummariesRequest::supported_schema_version),
    codec::field("agentId", &ListAgentChatSummariesRequest::agent_id));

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

constexpr auto kModelAgentRequest = codec::record<SetAgentChatModelRequest>(
    "SetAgentChatModelRequest", {.positional = codec::Positional::Allowed, .positional_minimum = 5},
    codec::field("supportedSchemaVersion", &SetAgentChatModelRequest::supported_schema_version),
    codec::field("agentId", &SetAgentChatModelRequest::agent_id),
    codec::field("threadId", &SetAgentChatModelRequest::thread_id),
    codec::field("expectedRevision", &SetAgentChatModelRequest::expected_revision),
    codec::field("provider", &SetAgentChatModelRequest::provider, kAgentProviderCodec),
    codec::field("model", &SetAgentChatModelRequest::model));

constexpr auto kPlanAgentRequest = codec::record<SetAgentChatPlanRequest>(
    "SetAgentChatPlanRequest", {.positional = codec::Positional::Allowed},
    codec::field("supportedSchemaVersion", &SetAgentChatPlanRequest::supported_schema_version),
    codec::field("agentId", &SetAgentChatPlanRequest::agent_id),
    codec::field("threadId", &SetAgentChatPlanRequest::thread_id),
    codec::field("expectedRevision", &SetAgentChatPlanRequest::expected_revision),
    codec::field("plan", &SetAgentChatPlanRequest::plan));

constexpr auto kDeleteAgentRequest = codec::record<DeleteAgentChatThreadRequest>(
    "DeleteAgentChatThreadRequest", {.positional = codec::Positional::Allowed},
    codec::field("supportedSchemaVersion", &DeleteAgentChatThreadRequest::supported_schema_version),
    codec::field("agentId", &DeleteAgentChatThreadRequest::agent_id),
    codec::field("threadId", &DeleteAgentChatThreadRequest::thread_id),
    codec::field("expectedRevision", &DeleteAgentChatThreadRequest::expected_revision));

constexpr domain::CommandError kAgentChatIdInvalid{"invalid_request", "The Agent chat identifier is invalid."};
constexpr domain::CommandError kAgentIdInvalid{"invalid_request", "The Agent identifier is invalid."};
constexpr domain::CommandError kAgentTabsTooMany{"invalid_request", "That is more chats than one agent can have open."};
constexpr std::size_t kAgentTabLimit = 512;

boost::asio::awaitable<AgentChatThreadReply> answer_agent_thread(
    const account::SignedInSession& session, chat::ChatService::Async<chat::ChatThreadView> operation) {
  auto running = run_chat_effect<chat::ChatThreadView>(session, std::move(operation));
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return thread_view_json(*done);
}

}  // namespace

VZ_DESCRIBE(kLoadAgentRequest)
VZ_DESCRIBE(kCreateAgentRequest)
VZ_DESCRIBE(kListAgentRequest)
VZ_DESCRIBE(kReorderAgentRequest)
VZ_DESCRIBE(kRenameAgentRequest)
VZ_DESCRIBE(kModelAgentRequest)
VZ_DESCRIBE(kPlanAgentRequest)
VZ_DESCRIBE(kDeleteAgentRequest)

boost::asio::awaitable<AgentChatThreadReply> create_agent_chat_body(std::shared_ptr<account::SignedInSession> session,
                                                                    std::shared_ptr<chat::ChatService> chat,
                                                                    CreateAgentChatRequest request) {
  if (request.supported_schema_version != 1) co_return refused(kChatNewerSchema);
  if (request.agent_id.is_nil()) co_return refused(kAgentIdInvalid);
  auto answering = answer_agent_thread(*session, chat->create_agent_chat(request.agent_id));
  co_return co_await std::move(answering);
}

boost::asio::awaitable<AgentChatThreadReply> load_agent_chat_thread_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    LoadAgentChatThreadRequest request) {
  if (request.supported_schema_version != 1) co_return refused(kChatNewerSchema);
  if (request.agent_id.is_nil() || request.thread_id.is_nil()) co_return refused(kAgentChatIdInvalid);
  auto answering = answer_agent_thread(*session, chat->load_agent_thread(request.agent_id, request.thread_id));
  co_return co_await std::move(answering);
}

boost::asio::awaitable<AgentChatHistoryReply> list_agent_chat_summaries_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    ListAgentChatSummariesRequest request) {
  if (request.supported_schema_version != 1) co_return refused(kChatNewerSchema);
  if (request.agent_id.is_nil()) co_return refused(kAgentIdInvalid);
  auto listing = run_chat_effect<chat::ChatHistoryView>(*session, chat->list_agent_history(request.agent_id));
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  // Hundreds of summaries: answered as the writer's text, not as values.
  co_return core::written_json(chat::chat_history_view_json(*listed));
}

boost::asio::awaitable<std::expected<void, domain::CommandFailure>> reorder_agent_chat_tabs_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    ReorderAgentChatTabsRequest request) {
  if (request.supported_schema_version != 1) co_return refused(kChatNewerSchema);
  if (request.agent_id.is_nil()) co_return refused(kAgentChatIdInvalid);
  if (request.thread_ids.size() > kAgentTabLimit) co_return refused(kAgentTabsTooMany);
  auto entitled = session->entitle();
  auto beginning = entitled.begin_effect(*session->resources);
  std::optional<ChatEffect> effect = co_await std::move(beginning);
  if (!*effect) co_return std::unexpected(domain::auth_command_error(effect->error()));
  auto reordering = chat->reorder_agent_chat_tabs(request.agent_id, std::move(request.thread_ids));
  auto reordered = co_await std::move(reordering);
  effect.reset();
  if (!reordered) co_return std::unexpected(domain::chat_command_error(reordered.error()));
  co_return std::expected<void, domain::CommandFailure>{};
}

boost::asio::awaitable<AgentChatThreadReply> rename_agent_chat_thread_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    RenameAgentChatThreadRequest request) {
  if (auto refusal = mutation_refusal(request.supported_schema_version, request.thread_id, request.expected_revision)) {
    co_return refused(*refusal);
  }
  if (request.agent_id.is_nil()) co_return refused(kAgentChatIdInvalid);
  if (auto checked = chat::validate_chat_title(request.title); !checked) co_return refused(checked.error());
  // The title goes on as it was sent; the check only accepts or refuses.
  auto answering = answer_agent_thread(
      *session, chat->rename_agent_thread(request.agent_id, request.thread_id, std::move(request.expected_revision),
                                          std::move(request.title)));
  co_return co_await std::move(answering);
}

boost::asio::awaitable<AgentChatThreadReply> set_agent_chat_model_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    SetAgentChatModelRequest request) {
  if (auto refusal = mutation_refusal(request.supported_schema_version, request.thread_id, request.expected_revision)) {
    co_return refused(*refusal);
  }
  // A nil Agent id is the service's refusal, once the effect began.
  auto answering = answer_agent_thread(
      *session, chat->configure_agent_model(request.agent_id, request.thread_id, std::move(request.expected_revision),
                                            request.provider, std::move(request.model)));
  co_return co_await std::move(answering);
}

boost::asio::awaitable<AgentChatThreadReply> set_agent_chat_plan_body(std::shared_ptr<account::SignedInSession> session,
                                                                      std::shared_ptr<chat::ChatService> chat,
                                                                      SetAgentChatPlanRequest request) {
  if (auto refusal = mutation_refusal(request.supported_schema_version, request.thread_id, request.expected_revision)) {
    co_return refused(*refusal);
  }
  auto answering =
      answer_agent_thread(*session, chat->configure_agent_plan(request.agent_id, request.thread_id,
                                                               std::move(request.expected_revision), request.plan));
  co_return co_await std::move(answering);
}

namespace {

enum class AgentChatRemoval : std::uint8_t { Archive, Delete };

chat::ChatService::Async<chat::ChatHistoryView> agent_chat_removal(chat::ChatService& chat, AgentChatRemoval removal,
                                                                   const DeleteAgentChatThreadRequest& request) {
  if (removal == AgentChatRemoval::Archive) {
    return chat.archive_agent_thread(request.agent_id, request.thread_id, request.expected_revision);
  }
  return chat.delete_agent_thread(request.agent_id, request.thread_id, request.expected_revision);
}

boost::asio::awaitable<AgentChatRemovalReply> remove_agent_chat_thread(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    DeleteAgentChatThreadRequest request, AgentChatRemoval removal) {
  if (auto refusal = mutation_refusal(request.supported_schema_version, request.thread_id, request.expected_revision)) {
    co_return refused(*refusal);
  }
  if (request.agent_id.is_nil()) co_return refused(kAgentChatIdInvalid);
  // Once the chat is off the live list the account no longer holds it.
  account::AuthenticatedResources& resources = *session->resources;
  const core::Uuid thread_id = request.thread_id;
  auto removing = run_chat_effect<chat::ChatHistoryView>(
      *session, agent_chat_removal(*chat, removal, request),
      [&resources, thread_id] { return resources.forget_chat_thread(thread_id); });
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  core::Json out = core::Json::object();
  out["deleted"] = true;
  out["history"] = chat::chat_history_view_value(std::move(*removed));
  co_return out;
}

}  // namespace

boost::asio::awaitable<AgentChatRemovalReply> archive_agent_chat_thread_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    DeleteAgentChatThreadRequest request) {
  return remove_agent_chat_thread(std::move(session), std::move(chat), std::move(request), AgentChatRemoval::Archive);
}

boost::asio::awaitable<AgentChatRemovalReply> delete_agent_chat_thread_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    DeleteAgentChatThreadRequest request) {
  return remove_agent_chat_thread(std::move(session), std::move(chat), std::move(request), AgentChatRemoval::Delete);
}

}  // namespace vz::chat_commands
