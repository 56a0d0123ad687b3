#pragma once

// The window's commands over general chats (the chats of no Agent and no
// routine) and the Agent rail, over the application's ChatService:
//
//   load_chat_thread           one chat's view
//   list_chat_summaries        the general history
//   create_general_chat        a draft for a provider, reused or fresh
//   update_chat_configuration  provider, model, run mode, plan mode, options
//   rename_chat_thread         a title the user typed
//   set_chat_thread_pinned     pins or unpins
//   archive_chat_thread        onto the archive shelf (a draft is dropped)
//   delete_chat_thread         for good
//   list_agent_rail_activity   each Agent's newest chat activity
//
// Every body checks, in this order: the schema version (1, else
// "unsupported_schema"), the identifiers and the revision's form, the
// content (title, configuration); then it runs one chat service operation
// as one effect of the signed-in session and maps a failure with
// chat_command_error. Archive and delete forget the chat among the
// account's resources once it is gone and answer {"deleted": true,
// "history"}. Bodies run as tasks of the shared runtime.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/session/signed_in_session.hpp"
#include "chat/commands/chat_view_shapes.hpp"
#include "chat/service/views/chat_provider_view.hpp"
#include "domain/app_error.hpp"
#include "domain/chat/chat_run_mode.hpp"
#include "domain/chat/runs/chat_live_run.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/json/written_as.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat {
class ChatService;
}

namespace vz::chat_commands {

struct LoadChatThreadRequest {
  std::uint16_t supported_schema_version = 1;
  core::Uuid thread_id;
  bool wait_for_title = false;
};

// Also the request of list_agent_rail_activity.
struct ListChatSummariesRequest {
  std::uint16_t supported_schema_version = 1;
};

struct CreateGeneralChatRequest {
  bool fresh = false;
  std::uint16_t supported_schema_version = 1;
  chat::ChatProviderView provider = chat::ChatProviderView::Claude;
  std::optional<core::Uuid> workspace_id;
};

struct UpdateChatConfigurationRequest {
  std::uint16_t supported_schema_version = 1;
  core::Uuid thread_id;
  std::string expected_revision;
  chat::ChatProviderView provider = chat::ChatProviderView::Claude;
  domain::ChatRunMode mode = domain::ChatRunMode::AcceptEdits;
  bool plan = false;
  std::optional<std::string> model;
  std::vector<domain::ChatProviderOptionSelection> provider_options;
};

struct RenameChatThreadRequest {
  std::uint16_t supported_schema_version = 1;
  core::Uuid thread_id;
  std::string expected_revision;
  std::string title;
};

// The revision is named `revision` here, not `expectedRevision`.
struct SetChatThreadPinnedRequest {
  std::uint16_t supported_schema_version = 1;
  core::Uuid thread_id;
  std::string revision;
  bool pinned = false;
};

// Archive and delete.
struct DeleteChatThreadRequest {
  std::uint16_t supported_schema_version = 1;
  core::Uuid thread_id;
  std::string expected_revision;
};

VZ_DESCRIBED(LoadChatThreadRequest);
VZ_DESCRIBED(ListChatSummariesRequest);
VZ_DESCRIBED(CreateGeneralChatRequest);
VZ_DESCRIBED(UpdateChatConfigurationRequest);
VZ_DESCRIBED(RenameChatThreadRequest);
VZ_DESCRIBED(SetChatThreadPinnedRequest);
VZ_DESCRIBED(DeleteChatThreadRequest);

// A chat's view and the general history, as their bounded writers make them
// (chat_view_shapes.hpp gives their shapes).
using ChatThreadReply = std::expected<core::codec::WrittenAs<ChatThreadShape>, domain::CommandFailure>;
using ChatHistoryReply = std::expected<core::codec::WrittenAs<ChatHistoryShape>, domain::CommandFailure>;
using ChatRemovalReply = std::expected<core::codec::WrittenAs<ChatRemovalShape>, domain::CommandFailure>;
using AgentRailReply = std::expected<std::vector<domain::AgentRailActivity>, domain::CommandFailure>;

boost::asio::awaitable<ChatThreadReply> load_chat_thread_body(std::shared_ptr<account::SignedInSession> session,
                                                              std::shared_ptr<chat::ChatService> chat,
                                                              LoadChatThreadRequest request);
boost::asio::awaitable<ChatHistoryReply> list_chat_summaries_body(std::shared_ptr<account::SignedInSession> session,
                                                                  std::shared_ptr<chat::ChatService> chat,
                                                                  ListChatSummariesRequest request);
boost::asio::awaitable<ChatThreadReply> create_general_chat_body(std::shared_ptr<account::SignedInSession> session,
                                                                 std::shared_ptr<chat::ChatService> chat,
                                                                 CreateGeneralChatRequest request);
boost::asio::awaitable<ChatThreadReply> update_chat_configuration_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    UpdateChatConfigurationRequest request);
boost::asio::awaitable<ChatThreadReply> rename_chat_thread_body(std::shared_ptr<account::SignedInSession> session,
                                                                std::shared_ptr<chat::ChatService> chat,
                                                                RenameChatThreadRequest request);
boost::asio::awaitable<ChatThreadReply> set_chat_thread_pinned_body(std::shared_ptr<account::SignedInSession> session,
                                                                    std::shared_ptr<chat::ChatService> chat,
                                                                    SetChatThreadPinnedRequest request);
boost::asio::awaitable<ChatRemovalReply> archive_chat_thread_body(std::shared_ptr<account::SignedInSession> session,
                                                                  std::shared_ptr<chat::ChatService> chat,
                                                                  DeleteChatThreadRequest request);
boost::asio::awaitable<ChatRemovalReply> delete_chat_thread_body(std::shared_ptr<account::SignedInSession> session,
                                                                 std::shared_ptr<chat::ChatService> chat,
                                                                 DeleteChatThreadRequest request);
boost::asio::awaitable<AgentRailReply> list_agent_rail_activity_body(std::shared_ptr<account::SignedInSession> session,
                                                                     std::shared_ptr<chat::ChatService> chat,
                                                                     ListChatSummariesRequest request);

// The bodies a general command shares with its twin among an Agent's chat
// commands. `owner` is the Agent whose chat the command names, its id as
// sent (nil is refused with the Agent command's sentence); none: a general
// chat. Each runs the owner's service operation, which refuses a chat of
// another owner as "chat_not_found"; a request member the Agent's command
// does not have keeps its default.
using ChatOwner = std::optional<core::Uuid>;
enum class ChatRemoval : std::uint8_t { Archive, Delete };

boost::asio::awaitable<ChatThreadReply> load_owned_chat_thread(std::shared_ptr<account::SignedInSession> session,
                                                               std::shared_ptr<chat::ChatService> chat, ChatOwner owner,
                                                               LoadChatThreadRequest request);
boost::asio::awaitable<ChatHistoryReply> list_owned_chat_summaries(std::shared_ptr<account::SignedInSession> session,
                                                                   std::shared_ptr<chat::ChatService> chat,
                                                                   ChatOwner owner, ListChatSummariesRequest request);
boost::asio::awaitable<ChatThreadReply> create_owned_chat(std::shared_ptr<account::SignedInSession> session,
                                                          std::shared_ptr<chat::ChatService> chat, ChatOwner owner,
                                                          CreateGeneralChatRequest request);
boost::asio::awaitable<ChatThreadReply> rename_owned_chat_thread(std::shared_ptr<account::SignedInSession> session,
                                                                 std::shared_ptr<chat::ChatService> chat,
                                                                 ChatOwner owner, RenameChatThreadRequest request);
boost::asio::awaitable<ChatRemovalReply> remove_owned_chat_thread(std::shared_ptr<account::SignedInSession> session,
                                                                  std::shared_ptr<chat::ChatService> chat,
                                                                  ChatOwner owner, DeleteChatThreadRequest request,
                                                                  ChatRemoval removal);

}  // namespace vz::chat_commands
