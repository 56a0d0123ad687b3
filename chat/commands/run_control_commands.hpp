#pragma once

// The window's commands that see and stop running general chat turns:
//
//   cancel_chat_turn     asks the chat service to stop the turn; answers
//                        null once the stop was asked for (the turn reports
//                        its end through its updates)
//   cancel_agent_chat_turn the same for a run of a standing Agent's chat
//   list_live_chat_runs  the running turns, one per chat, the 256 started
//                        last, oldest start first
//   respond_chat_approval answers the approval a run waits for; the
//                        chat's view after it
//
// Bodies run as tasks of the shared runtime.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "domain/chat/runs/chat_live_run.hpp"
#include "domain/chat/runs/tool_approval.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/json/written_as.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat {
class ChatService;
}

namespace vz::chat_commands {

struct CancelChatTurnRequest {
  std::uint16_t supported_schema_version = 1;
  core::Uuid thread_id;
  core::Uuid run_id;
};

struct CancelAgentChatTurnRequest {
  std::uint16_t supported_schema_version = 1;
  core::Uuid agent_id;
  core::Uuid thread_id;
  core::Uuid run_id;
};

struct ListLiveChatRunsRequest {
  std::uint16_t supported_schema_version = 1;
};

struct RespondChatApprovalRequest {
  std::uint16_t supported_schema_version = 1;
  core::Uuid thread_id;
  core::Uuid run_id;
  std::string request_id;
  domain::ToolApprovalDecision decision = domain::ToolApprovalDecision::Deny;
};

VZ_DESCRIBED(RespondChatApprovalRequest);
VZ_DESCRIBED(CancelChatTurnRequest);
VZ_DESCRIBED(CancelAgentChatTurnRequest);
VZ_DESCRIBED(ListLiveChatRunsRequest);

boost::asio::awaitable<std::expected<void, domain::CommandFailure>> cancel_chat_turn_body(
    std::shared_ptr<chat::ChatService> chat, CancelChatTurnRequest request);
boost::asio::awaitable<std::expected<void, domain::CommandFailure>> cancel_agent_chat_turn_body(
    std::shared_ptr<chat::ChatService> chat, CancelAgentChatTurnRequest request);
// The list goes out as the text its writer made, the JSON the runs'
// description writes (live_chat_runs_json).
using LiveChatRunsReply =
    std::expected<core::codec::WrittenAs<std::vector<domain::LiveChatRun>>, domain::CommandFailure>;
boost::asio::awaitable<LiveChatRunsReply> list_live_chat_runs_body(std::shared_ptr<chat::ChatService> chat,
                                                                   ListLiveChatRunsRequest request);
// The array of runs, member for member as their description writes them.
std::string live_chat_runs_json(const std::vector<domain::LiveChatRun>& runs);
// The view is written by the chat's bounded view writer, so the reply stays
// plain JSON.
boost::asio::awaitable<std::expected<core::Json, domain::CommandFailure>> respond_chat_approval_body(
    std::shared_ptr<chat::ChatService> chat, RespondChatApprovalRequest request);

}  // namespace vz::chat_commands
