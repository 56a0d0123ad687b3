#pragma once

// One turn of a general chat (a chat of no Agent): the request checked, the
// thread found under the service's thread lock, the folder and briefing
// decided, and the turn handed to its launcher: the command-line one for
// Claude Code and Codex, the agent protocol one for Cursor, Grok and
// OpenCode. A turn a paired phone asked for carries the phone's authority:
// the run ends when it is revoked, and runs read-only under a read-only one.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "chat/acp/acp_turn_feed.hpp"
#include "chat/attachments/chat_attachment_store.hpp"
#include "chat/runs/launch/turn_launch.hpp"
#include "chat/runs/launch/turn_start_steps.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/chat/chat_application_error.hpp"
#include "domain/chat/chat_plan.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat {

boost::asio::awaitable<std::expected<ChatTurnStart, domain::ChatApplicationError>> start_turn_with_attachments(
    std::shared_ptr<ChatService> service, core::Uuid thread_id, std::string expected_revision, std::string prompt,
    std::optional<domain::ChatPlanAction> plan_action, std::optional<AttachmentClaim> claim,
    TurnDeadlines deadlines = {}, std::shared_ptr<RemoteAuthority> authority = {});

}  // namespace vz::chat
