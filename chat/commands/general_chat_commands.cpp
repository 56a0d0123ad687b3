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

constexpr auto kListRequest = codec::record<ListChatSummariesRequest>(
    "ListChatSummariesRequest", {.positional = codec::Positional::Allowed},
    codec::field("supportedSchemaVersion", &ListChatSummariesRequest::supported_schema_version));

constexpr auto kCreateRequest = codec::record<CreateGeneralChatRequest>(
    "CreateGeneralChatRequest", {.positional = codec::Positional::Allowed, .positional_minimum = 3},
    codec::field("fresh", &CreateGeneralChatRequest::fresh).defaulted(),
    codec::field("supportedSchemaVersion", &CreateGeneralChatRequest::supported_schema_version),
    codec::field("provider", &CreateGeneralChatRequest::provider, kProviderCodec),
    codec::field("workspaceId", &CreateGeneralChatRequest::workspace_id));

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

constexpr auto kPinRequest = codec::record<SetChatThreadPinnedRequest>(
    "SetChatThreadPinnedRequest", {.positional = codec::Positional::Allowed},
    codec::field("supportedSchemaVersion", &SetChatThreadPinnedRequest::supported_schema_version),
    codec::field("threadId", &SetChatThreadPinnedRequest::thread_id),
    codec::field("revision", &SetChatThreadPinnedRequest::revision),
    codec::field("pinned", &SetChatThreadPinnedRequest::pinned));

constexpr auto kDeleteRequest = codec::record<DeleteChatThreadRequest>(
    "DeleteChatThreadRequest", {.positional = codec::Positional::Allowed},
    codec::field("supportedSchemaVersion", &DeleteChatThreadRequest::supported_schema_version),
    codec::field("threadId", &DeleteChatThreadRequest::thread_id),
    codec::field("expectedRevision", &DeleteChatThreadRequest::expected_revision));

constexpr domain::CommandError kChatThreadIdInvalid{"invalid_request", "The chat thread identifier is invalid."};
constexpr domain::CommandError kChatWorkspaceIdInvalid{"invalid_request", "The workspace identifier is invalid."};

core::Json history_view_json(chat::ChatHistoryView&& view) { return chat::chat_history_view_value(std::move(view)); }

// {"deleted": true, "history"}.
core::Json removal_json(chat::ChatHistoryView&& history) {
  core::Json out = core::Json::object();
  out["deleted"] = true;
  out["history"] = history_view_json(std::move(history));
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

std::expected<LoadChatThreadRequest, core::JsonError> read_load_chat_thread_request(const core::Json& value,
                                                                                    const std::string& path) {
  return kLoadRequest.read(value, path);
}

std::expected<ListChatSummariesRequest, core::JsonError> read_list_chat_summaries_request(const core::Json& value,
                                                                                          const std::string& path) {
  return kListRequest.read(value, path);
}

std::expected<CreateGeneralChatRequest, core::JsonError> read_create_general_chat_request(const core::Json& value,
                                                                                          const std::string& path) {
  return kCreateRequest.read(value, path);
}

std::expected<UpdateChatConfigurationRequest, core::JsonError> read_update_chat_configuration_request(
    const core::Json& value, const std::string& path) {
  return kUpdateRequest.read(value, path);
}

std::expected<RenameChatThreadRequest, core::JsonError> read_rename_chat_thread_request(const core::Json& value,
                                                                                        const std::string& path) {
  return kRenameRequest.read(value, path);
}

std::expected<SetChatThreadPinnedRequest, core::JsonError> read_set_chat_thread_pinned_request(
    const core::Json& value, const std::string& path) {
  return kPinRequest.read(value, path);
}

std::expected<DeleteChatThreadRequest, core::JsonError> read_delete_chat_thread_request(const core::Json& value,
                                                                                        const std::string& path) {
  return kDeleteRequest.read(value, path);
}

boost::asio::awaitable<ChatThreadReply> load_chat_thread_body(std::shared_ptr<account::SignedInSession> session,
                                                              std::shared_ptr<chat::ChatService> chat,
                                                              LoadChatThreadRequest request) {
  if (request.supported_schema_version != 1) co_return refused(kChatNewerSchema);
  if (request.thread_id.is_nil()) co_return refused(kChatThreadIdInvalid);
  if (request.wait_for_title) {
    // The session is checked once before the wait, and no effect is held
    // across it: the chat's title job may take up to half a minute.
    {
      auto entitled = session->entitle();
      auto beginning = entitled.begin_effect(*session->resources);
      auto effect = co_await std::move(beginning);
      if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
    }
    auto waiting = chat->wait_for_title(request.thread_id);
    co_await std::move(waiting);
  }
  // A long chat's reply is written once, straight from the stored thread.
  auto loading = run_chat_effect<std::string>(*session, chat->load_thread_json(request.thread_id));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return core::written_json(*loaded);
}

boost::asio::awaitable<ChatHistoryReply> list_chat_summaries_body(std::shared_ptr<account::SignedInSession> session,
                                                                  std::shared_ptr<chat::ChatService> chat,
                                                                  ListChatSummariesRequest request) {
  if (request.supported_schema_version != 1) co_return refused(kChatNewerSchema);
  auto listing = run_chat_effect<chat::ChatHistoryView>(*session, chat->list_history());
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  // Thousands of summaries: answered as the writer's text, not as values.
  co_return core::written_json(chat::chat_history_view_json(*listed));
}

boost::asio::awaitable<ChatThreadReply> create_general_chat_body(std::shared_ptr<account::SignedInSession> session,
                                                                 std::shared_ptr<chat::ChatService> chat,
                                                                 CreateGeneralChatRequest request) {
  if (request.supported_schema_version != 1) co_return refused(kChatNewerSchema);
  if (request.workspace_id && request.workspace_id->is_nil()) co_return refused(kChatWorkspaceIdInvalid);
  const chat::DraftPolicy policy = request.fresh ? chat::DraftPolicy::Fresh : chat::DraftPolicy::Reuse;
  auto creating = run_chat_effect<chat::ChatThreadView>(
      *session, chat->create_general_chat_with_policy(request.provider, request.workspace_id, policy));
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return thread_view_json(*created);
}

boost::asio::awaitable<ChatThreadReply> update_chat_configuration_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    UpdateChatConfigurationRequest request) {
  if (auto refusal = mutation_refusal(request.supported_schema_version, request.thread_id, request.expected_revision)) {
    co_return refused(*refusal);
  }
  if (auto checked = chat::validate_chat_configuration_request(chat::chat_engine_of(request.provider), request.model,
                                                               request.provider_options);
      !checked) {
    co_return refused(checked.error());
  }
  auto configuring = run_chat_effect<chat::ChatThreadView>(
      *session, chat->configure_thread(request.thread_id, std::move(request.expected_revision), request.provider,
                                       std::move(request.model), request.mode, request.plan,
                                       std::move(request.provider_options)));
  auto configured = co_await std::move(configuring);
  if (!configured) co_return std::unexpected(std::move(configured.error()));
  co_return thread_view_json(*configured);
}

boost::asio::awaitable<ChatThreadReply> rename_chat_thread_body(std::shared_ptr<account::SignedInSession> session,
                                                                std::shared_ptr<chat::ChatService> chat,
                                                                RenameChatThreadRequest request) {
  if (auto refusal = mutation_refusal(request.supported_schema_version, request.thread_id, request.expected_revision)) {
    co_return refused(*refusal);
  }
  if (auto checked = chat::validate_chat_title(request.title); !checked) co_return refused(checked.error());
  // The title goes on as it was sent; the check only accepts or refuses.
  auto renaming = run_chat_effect<chat::ChatThreadView>(
      *session, chat->rename_thread(request.thread_id, std::move(request.expected_revision), std::move(request.title)));
  auto renamed = co_await std::move(renaming);
  if (!renamed) co_return std::unexpected(std::move(renamed.error()));
  co_return thread_view_json(*renamed);
}

boost::asio::awaitable<ChatThreadReply> set_chat_thread_pinned_body(std::shared_ptr<account::SignedInSession> session,
                                                                    std::shared_ptr<chat::ChatService> chat,
                                                                    SetChatThreadPinnedRequest request) {
  if (auto refusal = mutation_refusal(request.supported_schema_version, request.thread_id, request.revision)) {
    co_return refused(*refusal);
  }
  auto pinning = run_chat_effect<chat::ChatThreadView>(
      *session, chat->set_pinned(request.thread_id, std::move(request.revision), request.pinned));
  auto pinned = co_await std::move(pinning);
  if (!pinned) co_return std::unexpected(std::move(pinned.error()));
  co_return thread_view_json(*pinned);
}

// Archiving and deleting differ only in the service operation they run.
enum class ChatRemoval : std::uint8_t { Archive, Delete };

chat::ChatService::Async<chat::ChatHistoryView> chat_removal(chat::ChatService& chat, ChatRemoval removal,
                                                             core::Uuid thread_id, std::string expected_revision) {
  if (removal == ChatRemoval::Archive) return chat.archive_thread(thread_id, std::move(expected_revision));
  return chat.delete_thread(thread_id, std::move(expected_revision));
}

boost::asio::awaitable<ChatRemovalReply> remove_chat_thread(std::shared_ptr<account::SignedInSession> session,
                                                            std::shared_ptr<chat::ChatService> chat,
                                                            DeleteChatThreadRequest request, ChatRemoval removal) {
  if (auto refusal = mutation_refusal(request.supported_schema_version, request.thread_id, request.expected_revision)) {
    co_return refused(*refusal);
  }
  // Once the chat is off the live list the account no longer holds it.
  account::AuthenticatedResources& resources = *session->resources;
  const core::Uuid thread_id = request.thread_id;
  auto removing = run_chat_effect<chat::ChatHistoryView>(
      *session, chat_removal(*chat, removal, thread_id, std::move(request.expected_revision)),
      [&resources, thread_id] { return resources.forget_chat_thread(thread_id); });
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return removal_json(std::move(*removed));
}

boost::asio::awaitable<ChatRemovalReply> archive_chat_thread_body(std::shared_ptr<account::SignedInSession> session,
                                                                  std::shared_ptr<chat::ChatService> chat,
                                                                  DeleteChatThreadRequest request) {
  return remove_chat_thread(std::move(session), std::move(chat), std::move(request), ChatRemoval::Archive);
}

boost::asio::awaitable<ChatRemovalReply> delete_chat_thread_body(std::shared_ptr<account::SignedInSession> session,
                                                                 std::shared_ptr<chat::ChatService> chat,
                                                                 DeleteChatThreadRequest request) {
  return remove_chat_thread(std::move(session), std::move(chat), std::move(request), ChatRemoval::Delete);
}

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
