#pragma once

// One turn in the chat of a standing Agent. Besides what a general turn
// checks, the start refuses a second live run of the same Agent in any of
// its chats, loads the Agent's profile, resolves its home and granted
// places, refreshes its home into a snapshot and gives the engine the
// Agent's composed briefing. The home is the working folder; the places
// are handed to the engine as further folders it may read. Agent chats run
// on the command-line engines only. A paired phone's authority, when it
// asked for the turn, goes with the run as in a general chat's, and a
// read-only one also keeps the Agent tools out of the briefing.
//
// Locks, in this order: the worktree grant fence (shared), then the
// service's thread lock; both are held until the run has begun.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/mind/agent_briefing.hpp"
#include "chat/attachments/chat_attachment_store.hpp"
#include "chat/runs/launch/turn_launch.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/chat/chat_application_error.hpp"
#include "domain/chat/chat_plan.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat {

// What the briefing of a turn in `thread` (its plan action prepared) may
// advertise: the Agent tools only while the plugin service that serves
// them is alive, the turn does not plan and it does not run read-only (a
// read-only remote authority counts). The lists stay empty.
agents::AgentBriefingCapabilities agent_tool_briefing_capabilities(const ChatService& service,
                                                                   const domain::ChatThread& thread,
                                                                   bool read_only_authority = false);

boost::asio::awaitable<std::expected<ChatTurnStart, domain::ChatApplicationError>> start_agent_turn_with_attachments(
    std::shared_ptr<ChatService> service, core::Uuid agent_id, core::Uuid thread_id, std::string expected_revision,
    std::string prompt, std::optional<domain::ChatPlanAction> plan_action, std::optional<AttachmentClaim> claim,
    TurnDeadlines deadlines = {}, std::shared_ptr<RemoteAuthority> authority = {});

}  // namespace vz::chat
