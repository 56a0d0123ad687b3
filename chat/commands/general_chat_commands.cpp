/*
 * Answers the chat commands for general chats, and for an Agent's chats through the functions that
 * take a ChatOwner: an empty owner selects the general service call, a set one the Agent's. A
 * request is first refused for a wrong version, id or value; then the service call is handed, not
 * yet awaited, with the session to run_chat_effect or answer_thread_view. The bodies without an
 * owner parameter either pass an empty one on or, where there is no Agent form here, call the
 * service themselves. A loaded chat and the history list are answered as written text, a removal
 * as JSON values.
 */
#include "chat/commands/general_chat_commands.hpp"

#include <algorithm>
#include <utility>

#include "account/session/authenticated_resources.hpp"
#include "account/session/entitled_command.hpp"
#include "chat/commands/chat_command_support.hpp"
#include "chat/service/chat_request_checks.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "chat/service/views/chat_history_view.hpp"
#include "chat/service/views/chat_payload_json.hpp"
#include "chat/service/views/chat_thread_view.hpp"
#include "domain/command_error_mapping.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/json/written_json.hpp"

namespace vz::chat_commands {
namespace {

namespace codec = core::codec;

// These types have reader functions of their own, and `via` makes a field codec of each.
// kOptionsCodec uses its reader on each element of an array.
constexpr auto kProviderCodec = codec::via<chat::ChatProviderView>(chat::read_chat_provider_view);
constexpr auto kRunModeCodec = codec::via<domain::ChatRunMode>(domain::read_chat_run_mode);
constexpr auto kOptionsCodec =
    codec::array_of(codec::via<domain::ChatProviderOptionSelection>(domain::read_chat_provider_option_selection));

// Each request also reads as an array of its values in this order.
constexpr auto kLoadRequest = codec::record<LoadChatThreadRequest>(
    "LoadChatThreadRequest", {.positional = codec::Positional::Allowed, .positional_minimum = 2},
    codec::field("supportedSchemaVersion", &LoadChatThreadRequest::supported_schema_version),
    codec::field("threadId", &LoadChatThreadRequest::thread_id),
    codec::field("waitForTitle", &LoadChatThreadRequest::wait_for_title).defaulted());

// Also the request of list_agent_rail_activity_body. It reads from {"supportedSchemaVersion": 1}
// as well as from [1].
constexpr auto kListRequest = codec::record<ListChatSummariesRequest>(
    "ListChatSummariesRequest", {.positional = codec::Positional::Allowed},
    codec::field("supportedSchemaVersion", &ListChatSummariesRequest::supported_schema_version));

// `fresh` comes first although it has a default, so an array has to give it. The minimum of three
// lets an array leave off only the last value, the workspace: [true, 1, provider] asks for a fresh
// chat with no workspace, while an object may omit `fresh`.
constexpr auto kCreateRequest = codec::record<CreateGeneralChatRequest>(
    "CreateGeneralChatRequest", {.positional = codec::Positional::Allowed, .positional_minimum = 3},
    codec::field("fresh", &CreateGeneralChatRequest::fresh).defaulted(),
    codec::field("supportedSchemaVersion", &CreateGeneralChatRequest::supported_schema_version),
    codec::field("provider", &CreateGeneralChatRequest::provider, kProviderCodec),
    codec::field("workspaceId", &CreateGeneralChatRequest::workspace_id));

// Carries the whole configuration, not a change to one part of it: provider, mode, plan, model and
// options go to configure_thread together.
constexpr auto kUpdateRequest = codec::record<UpdateChatConfigurationRequest>(
    "UpdateChatConfigurationRequest", {.positional = codec::Positional::Allowed},
    codec::field("supportedSchemaVersion", &UpdateChatConfigurationRequest::supported_schema_version),
    codec::field("threadId", &UpdateChatConfigurationRequest::thread_id),
    codec::field("expectedRevision", &UpdateChatConfigurationRequest::expected_revision),
    codec::field("provider", &UpdateChatConfigurationRequest::provider, kProviderCodec),
    codec::field("mode", &UpdateChatConfigurationRequest::mode, kRunModeCodec),
    codec::field("plan", &UpdateChatConfigurationRequest::plan),
    codec::field("model", &UpdateChatConfigurationRequest::model),
    codec::field("providerOptions", &UpdateChatConfigurationRequest::provider_options, kOptionsCodec));

constexpr auto kRenameRequest = codec::record<RenameChatThreadRequest>(
    "RenameChatThreadRequest", {.positional = codec::Positional::Allowed},
    codec::field("supportedSchemaVersion", &RenameChatThreadRequest::supported_schema_version),
    codec::field("threadId", &RenameChatThreadRequest::thread_id),
    codec::field("expectedRevision", &RenameChatThreadRequest::expected_revision),
    codec::field("title", &RenameChatThreadRequest::title));

// The revision is called `revision` here, where the other changes call it `expectedRevision`; both
// are passed to mutation_refusal in the same way.
constexpr auto kPinRequest = codec::record<SetChatThreadPinnedRequest>(
    "SetChatThreadPinnedRequest", {.positional = codec::Positional::Allowed},
    codec::field("supportedSchemaVersion", &SetChatThreadPinnedRequest::supported_schema_version),
    codec::field("threadId", &SetChatThreadPinnedRequest::thread_id),
    codec::field("revision", &SetChatThreadPinnedRequest::revision),
    codec::field("pinned", &SetChatThreadPinnedRequest::pinned));

// Serves archive and delete alike. Nothing in the request tells them apart; the body that receives
// it passes on the ChatRemoval.
constexpr auto kDeleteRequest = codec::record<DeleteChatThreadRequest>(
    "DeleteChatThreadRequest", {.positional = codec::Positional::Allowed},
    codec::field("supportedSchemaVersion", &DeleteChatThreadRequest::supported_schema_version),
    codec::field("threadId", &DeleteChatThreadRequest::thread_id),
    codec::field("expectedRevision", &DeleteChatThreadRequest::expected_revision));

// For a general chat; a chat with an owner is refused with kAgentChatIdInvalid instead.
constexpr domain::CommandError kChatThreadIdInvalid{"invalid_request", "The chat thread identifier is invalid."};
constexpr domain::CommandError kChatWorkspaceIdInvalid{"invalid_request", "The workspace identifier is invalid."};

// The chat's view as the text its writer made: a general chat's straight
// from the stored thread, an Agent's from its view.
chat::ChatService::Async<std::string> owned_thread_text(std::shared_ptr<chat::ChatService> chat, ChatOwner owner,
                                                        core::Uuid thread_id) {
  // The service is a shared_ptr taken by value, so this coroutine's frame keeps it alive after it
  // has been handed on to run_chat_effect.
  if (!owner) {
    auto loading = chat->load_thread_json(thread_id);
    co_return co_await std::move(loading);
  }
  auto loading = chat->load_agent_thread(*owner, thread_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return chat::chat_thread_view_json(*loaded);
}

// The session is checked once before the wait, and no effect is held
// across it: the chat's title job may take up to half a minute.
boost::asio::awaitable<std::expected<void, domain::CommandFailure>> await_chat_title(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat, core::Uuid thread_id) {
  {
    // The inner block ends the effect: `effect` is destroyed at its closing brace, before the wait
    // starts. Without the braces it would last until the function returned, and a sign-out would
    // wait that long too.
    auto entitled = session->entitle();
    auto beginning = entitled.begin_effect(*session->resources);
    auto effect = co_await std::move(beginning);
    if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  }
  auto waiting = chat->wait_for_title(thread_id);
  // The wait gives no result that is used. The caller loads the chat afterwards and answers with
  // whatever title it then has.
  co_await std::move(waiting);
  co_return std::expected<void, domain::CommandFailure>{};
}

// Not a coroutine: it picks one of four service calls and returns that call's awaitable. A
// reference to the service is enough because remove_owned_chat_thread holds the shared_ptr while
// it awaits.
chat::ChatService::Async<chat::ChatHistoryView> owned_removal(chat::ChatService& chat, ChatOwner owner,
                                                              ChatRemoval removal, core::Uuid thread_id,
                                                              std::string expected_revision) {
  // Whatever is not Archive counts as a delete, so a new ChatRemoval value would go to the delete
  // calls unless this is extended.
  const bool archive = removal == ChatRemoval::Archive;
  if (owner) {
    return archive ? chat.archive_agent_thread(*owner, thread_id, std::move(expected_revision))
                   : chat.delete_agent_thread(*owner, thread_id, std::move(expected_revision));
  }
  return archive ? chat.archive_thread(thread_id, std::move(expected_revision))
                 : chat.delete_thread(thread_id, std::move(expected_revision));
}

// {"deleted": true, "history"}.
core::Json removal_json(chat::ChatHistoryView&& history) {
  // An archive gives "deleted": true as well, since both removals answer through this function.
  // The history is moved in, so the caller's copy is spent.
  core::Json out = core::Json::object();
  out["deleted"] = true;
  out["history"] = chat::chat_history_view_value(std::move(history));
  return out;
}

}  // namespace

VZ_DESCRIBE(kLoadRequest)
VZ_DESCRIBE(kListRequest)
VZ_DESCRIBE(kCreateRequest)
VZ_DESCRIBE(kUpdateRequest)
VZ_DESCRIBE(kRenameRequest)
VZ_DESCRIBE(kPinRequest)
VZ_DESCRIBE(kDeleteRequest)

boost::asio::awaitable<ChatThreadReply> load_owned_chat_thread(std::shared_ptr<account::SignedInSession> session,
                                                               std::shared_ptr<chat::ChatService> chat, ChatOwner owner,
                                                               LoadChatThreadRequest request) {
  // Any version but 1 is refused, a lower one such as 0 too, and with the same error.
  if (request.supported_schema_version != 1) co_return refused(kChatNewerSchema);
  // With an owner, a nil Agent id and a nil thread id give the same error, so the caller cannot
  // tell which of the two was wrong.
  if (names_nil_agent(owner) || request.thread_id.is_nil()) {
    co_return refused(owner ? kAgentChatIdInvalid : kChatThreadIdInvalid);
  }
  // The title wait comes before the load, so a title finished meanwhile can be in the reply.
  // `session` and `chat` are copied, not moved, because the load below needs them again.
  if (request.wait_for_title) {
    auto waiting = await_chat_title(session, chat, request.thread_id);
    auto waited = co_await std::move(waiting);
    if (!waited) co_return std::unexpected(std::move(waited.error()));
  }
  // A long chat's reply is written once.
  auto loading = run_chat_effect<std::string>(*session, owned_thread_text(chat, owner, request.thread_id));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return core::written_json(*loaded);
}

boost::asio::awaitable<ChatHistoryReply> list_owned_chat_summaries(std::shared_ptr<account::SignedInSession> session,
                                                                   std::shared_ptr<chat::ChatService> chat,
                                                                   ChatOwner owner, ListChatSummariesRequest request) {
  if (request.supported_schema_version != 1) co_return refused(kChatNewerSchema);
  if (names_nil_agent(owner)) co_return refused(kAgentIdInvalid);
  // Both service calls give the same awaitable type, so the owner can decide between them inside
  // the argument and run_chat_effect gets one awaitable either way.
  auto listing =
      run_chat_effect<chat::ChatHistoryView>(*session, owner ? chat->list_agent_history(*owner) : chat->list_history());
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  // Thousands of summaries: answered as the writer's text, not as values.
  co_return core::written_json(chat::chat_history_view_json(*listed));
}

boost::asio::awaitable<ChatThreadReply> create_owned_chat(std::shared_ptr<account::SignedInSession> session,
                                                          std::shared_ptr<chat::ChatService> chat, ChatOwner owner,
                                                          CreateGeneralChatRequest request) {
  if (request.supported_schema_version != 1) co_return refused(kChatNewerSchema);
  if (names_nil_agent(owner)) co_return refused(kAgentIdInvalid);
  // A missing workspace is accepted, a nil one is not. The test runs for an Agent's chat too,
  // though the id is not passed on there.
  if (request.workspace_id && request.workspace_id->is_nil()) co_return refused(kChatWorkspaceIdInvalid);
  const chat::DraftPolicy policy = request.fresh ? chat::DraftPolicy::Fresh : chat::DraftPolicy::Reuse;
  // create_agent_chat gets the owner alone: the request's provider, workspace and draft policy
  // count only for a general chat.
  auto answering = answer_thread_view(
      session, owner ? chat->create_agent_chat(*owner)
                     : chat->create_general_chat_with_policy(request.provider, request.workspace_id, policy));
  co_return co_await std::move(answering);
}

boost::asio::awaitable<ChatThreadReply> rename_owned_chat_thread(std::shared_ptr<account::SignedInSession> session,
                                                                 std::shared_ptr<chat::ChatService> chat,
                                                                 ChatOwner owner, RenameChatThreadRequest request) {
  // mutation_refusal takes version, thread id and expected revision in one step; the Agent id and
  // the title are tested after it, so a request with several faults reports the earliest.
  if (auto refusal = mutation_refusal(request.supported_schema_version, request.thread_id, request.expected_revision)) {
    co_return refused(*refusal);
  }
  if (names_nil_agent(owner)) co_return refused(kAgentChatIdInvalid);
  if (auto checked = chat::validate_chat_title(request.title); !checked) co_return refused(checked.error());
  // The title goes on as it was sent; the check only accepts or refuses.
  auto answering = answer_thread_view(
      session,
      owner ? chat->rename_agent_thread(*owner, request.thread_id, std::move(request.expected_revision),
                                        std::move(request.title))
            : chat->rename_thread(request.thread_id, std::move(request.expected_revision), std::move(request.title)));
  co_return co_await std::move(answering);
}

boost::asio::awaitable<ChatRemovalReply> remove_owned_chat_thread(std::shared_ptr<account::SignedInSession> session,
                                                                  std::shared_ptr<chat::ChatService> chat,
                                                                  ChatOwner owner, DeleteChatThreadRequest request,
                                                                  ChatRemoval removal) {
  if (auto refusal = mutation_refusal(request.supported_schema_version, request.thread_id, request.expected_revision)) {
    co_return refused(*refusal);
  }
  if (names_nil_agent(owner)) co_return refused(kAgentChatIdInvalid);
  // Once the chat is off the live list the account no longer holds it.
  account::AuthenticatedResources& resources = *session->resources;
  // Copied out because the service call and the callback both need it. The callback refers to
  // `resources`, which is reached through `session`; this frame holds the session until the
  // removal has been awaited.
  const core::Uuid thread_id = request.thread_id;
  auto removing = run_chat_effect<chat::ChatHistoryView>(
      *session, owned_removal(*chat, owner, removal, thread_id, std::move(request.expected_revision)),
      [&resources, thread_id] { return resources.forget_chat_thread(thread_id); });
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  // The answer carries the history the service returned with the removal, so no second listing is
  // made.
  co_return removal_json(std::move(*removed));
}

// A plain function that returns the inner awaitable. The arguments are moved into
// load_owned_chat_thread's parameters, so that coroutine's frame owns them and nothing here has to
// live until it is awaited. std::nullopt marks a general chat.
boost::asio::awaitable<ChatThreadReply> load_chat_thread_body(std::shared_ptr<account::SignedInSession> session,
                                                              std::shared_ptr<chat::ChatService> chat,
                                                              LoadChatThreadRequest request) {
  return load_owned_chat_thread(std::move(session), std::move(chat), std::nullopt, std::move(request));
}

boost::asio::awaitable<ChatHistoryReply> list_chat_summaries_body(std::shared_ptr<account::SignedInSession> session,
                                                                  std::shared_ptr<chat::ChatService> chat,
                                                                  ListChatSummariesRequest request) {
  return list_owned_chat_summaries(std::move(session), std::move(chat), std::nullopt, request);
}

boost::asio::awaitable<ChatThreadReply> create_general_chat_body(std::shared_ptr<account::SignedInSession> session,
                                                                 std::shared_ptr<chat::ChatService> chat,
                                                                 CreateGeneralChatRequest request) {
  return create_owned_chat(std::move(session), std::move(chat), std::nullopt, std::move(request));
}

boost::asio::awaitable<ChatThreadReply> update_chat_configuration_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    UpdateChatConfigurationRequest request) {
  if (auto refusal = mutation_refusal(request.supported_schema_version, request.thread_id, request.expected_revision)) {
    co_return refused(*refusal);
  }
  // The model and the options are checked against the engine that chat_engine_of gives for the
  // requested provider, not against the chat's stored one. Nothing reaches the service before this
  // passes.
  if (auto checked = chat::validate_chat_configuration_request(chat::chat_engine_of(request.provider), request.model,
                                                               request.provider_options);
      !checked) {
    co_return refused(checked.error());
  }
  // There is no owner choice here: a configuration change goes to the one service call. The
  // revision, model and options are moved out of the request, so they must not be read afterwards.
  auto answering =
      answer_thread_view(session, chat->configure_thread(request.thread_id, std::move(request.expected_revision),
                                                         request.provider, std::move(request.model), request.mode,
                                                         request.plan, std::move(request.provider_options)));
  co_return co_await std::move(answering);
}

boost::asio::awaitable<ChatThreadReply> rename_chat_thread_body(std::shared_ptr<account::SignedInSession> session,
                                                                std::shared_ptr<chat::ChatService> chat,
                                                                RenameChatThreadRequest request) {
  return rename_owned_chat_thread(std::move(session), std::move(chat), std::nullopt, std::move(request));
}

boost::asio::awaitable<ChatThreadReply> set_chat_thread_pinned_body(std::shared_ptr<account::SignedInSession> session,
                                                                    std::shared_ptr<chat::ChatService> chat,
                                                                    SetChatThreadPinnedRequest request) {
  if (auto refusal = mutation_refusal(request.supported_schema_version, request.thread_id, request.revision)) {
    co_return refused(*refusal);
  }
  // `pinned` is the state wanted, not a toggle, so the same value twice asks for the same state.
  auto answering =
      answer_thread_view(session, chat->set_pinned(request.thread_id, std::move(request.revision), request.pinned));
  co_return co_await std::move(answering);
}

// Differs from delete_chat_thread_body only in the ChatRemoval it passes; the checks, the
// account's forgetting of the chat and the form of the reply are shared.
boost::asio::awaitable<ChatRemovalReply> archive_chat_thread_body(std::shared_ptr<account::SignedInSession> session,
                                                                  std::shared_ptr<chat::ChatService> chat,
                                                                  DeleteChatThreadRequest request) {
  return remove_owned_chat_thread(std::move(session), std::move(chat), std::nullopt, std::move(request),
                                  ChatRemoval::Archive);
}

boost::asio::awaitable<ChatRemovalReply> delete_chat_thread_body(std::shared_ptr<account::SignedInSession> session,
                                                                 std::shared_ptr<chat::ChatService> chat,
                                                                 DeleteChatThreadRequest request) {
  return remove_owned_chat_thread(std::move(session), std::move(chat), std::nullopt, std::move(request),
                                  ChatRemoval::Delete);
}

// Borrows the list request, as it needs nothing but the version. Unlike the history list it
// answers with the values themselves, moved out, not with written text, and it takes no owner.
boost::asio::awaitable<AgentRailReply> list_agent_rail_activity_body(std::shared_ptr<account::SignedInSession> session,
                                                                     std::shared_ptr<chat::ChatService> chat,
                                                                     ListChatSummariesRequest request) {
  if (request.supported_schema_version != 1) co_return refused(kChatNewerSchema);
  auto listing = run_chat_effect<std::vector<domain::AgentRailActivity>>(*session, chat->agent_rail_activity());
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return std::move(*listed);
}

}  // namespace vz::chat_commands
