#pragma once

// The window's commands over the chats of one standing Agent, its tab strip:
//
//   create_agent_chat          the Agent's draft, made or refreshed
//   load_agent_chat_thread     one of its chats
//   list_agent_chat_summaries  its history
//   reorder_agent_chat_tabs    the order of its tabs
//   rename_agent_chat_thread   a title the user typed
//   set_agent_chat_model       Claude Code or Codex, and a model
//   set_agent_chat_plan        plan mode on or off
//   archive_agent_chat_thread  onto the archive shelf (a draft is dropped)
//   delete_agent_chat_thread   for good
//
// Every body checks, in this order: the schema version (1, else
// "unsupported_schema"), the identifiers and the revision's form, the
// title; then it runs one chat service operation as one effect of the
// signed-in session and maps a failure with chat_command_error. Archive and
// delete forget the chat among the account's resources once it is gone and
// answer {"deleted": true, "history"}. Load, create, list, rename,
// archive and delete run the bodies of their general twins with the Agent
// as the chat's owner (general_chat_commands.hpp). Bodies run as tasks of
// the shared runtime.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/session/signed_in_session.hpp"
#include "chat/commands/general_chat_commands.hpp"
#include "chat/service/views/chat_provider_view.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat {
class ChatService;
}

namespace vz::chat_commands {

struct LoadAgentChatThreadRequest {
  std::uint16_t supported_schema_version = 1;
  core::Uuid agent_id;
  core::Uuid thread_id;
};

struct CreateAgentChatRequest {
  std::uint16_t supported_schema_version = 1;
  core::Uuid agent_id;
};

struct ListAgentChatSummariesRequest {
  std::uint16_t supported_schema_version = 1;
  core::Uuid agent_id;
};

struct ReorderAgentChatTabsRequest {
  std::uint16_t supported_schema_version = 1;
  core::Uuid agent_id;
  std::vector<core::Uuid> thread_ids;
};

struct RenameAgentChatThreadRequest {
  std::uint16_t supported_schema_version = 1;
  core::Uuid agent_id;
  core::Uuid thread_id;
  std::string expected_revision;
  std::string title;
};

struct SetAgentChatModelRequest {
  std::uint16_t supported_schema_version = 1;
  core::Uuid agent_id;
  core::Uuid thread_id;
  std::string expected_revision;
  chat::ChatProviderView provider = chat::ChatProviderView::Claude;
  std::optional<std::string> model;  // absent or null: none
};

struct SetAgentChatPlanRequest {
  std::uint16_t supported_schema_version = 1;
  core::Uuid agent_id;
  core::Uuid thread_id;
  std::string expected_revision;
  bool plan = false;
};

// Archive and delete.
struct DeleteAgentChatThreadRequest {
  std::uint16_t supported_schema_version = 1;
  core::Uuid agent_id;
  core::Uuid thread_id;
  std::string expected_revision;
};

VZ_DESCRIBED(LoadAgentChatThreadRequest);
VZ_DESCRIBED(CreateAgentChatRequest);
VZ_DESCRIBED(ListAgentChatSummariesRequest);
VZ_DESCRIBED(ReorderAgentChatTabsRequest);
VZ_DESCRIBED(RenameAgentChatThreadRequest);
VZ_DESCRIBED(SetAgentChatModelRequest);
VZ_DESCRIBED(SetAgentChatPlanRequest);
VZ_DESCRIBED(DeleteAgentChatThreadRequest);

// A chat's view and an Agent's history, as for a general chat.
using AgentChatThreadReply = ChatThreadReply;
using AgentChatHistoryReply = ChatHistoryReply;
using AgentChatRemovalReply = ChatRemovalReply;

boost::asio::awaitable<AgentChatThreadReply> create_agent_chat_body(std::shared_ptr<account::SignedInSession> session,
                                                                    std::shared_ptr<chat::ChatService> chat,
                                                                    CreateAgentChatRequest request);
boost::asio::awaitable<AgentChatThreadReply> load_agent_chat_thread_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    LoadAgentChatThreadRequest request);
boost::asio::awaitable<AgentChatHistoryReply> list_agent_chat_summaries_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    ListAgentChatSummariesRequest request);
boost::asio::awaitable<std::expected<void, domain::CommandFailure>> reorder_agent_chat_tabs_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    ReorderAgentChatTabsRequest request);
boost::asio::awaitable<AgentChatThreadReply> rename_agent_chat_thread_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    RenameAgentChatThreadRequest request);
boost::asio::awaitable<AgentChatThreadReply> set_agent_chat_model_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    SetAgentChatModelRequest request);
boost::asio::awaitable<AgentChatThreadReply> set_agent_chat_plan_body(std::shared_ptr<account::SignedInSession> session,
                                                                      std::shared_ptr<chat::ChatService> chat,
                                                                      SetAgentChatPlanRequest request);
boost::asio::awaitable<AgentChatRemovalReply> archive_agent_chat_thread_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    DeleteAgentChatThreadRequest request);
boost::asio::awaitable<AgentChatRemovalReply> delete_agent_chat_thread_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    DeleteAgentChatThreadRequest request);

}  // namespace vz::chat_commands
