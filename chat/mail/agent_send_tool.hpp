#pragma once

// The `agent_send` tool: an Agent mails another Agent, by name, from inside
// one of its own live chat turns. The tool channel has parsed, trimmed,
// bounded and guarded the call already; this is its execution.
//
// `execute_agent_send` proves the call comes from a live, unsettled run of
// the calling Agent in its own chat, resolves the recipient among every
// Agent by normalised name (exactly one match), notes whether the recipient
// is busy, the hop of the sending turn and the messaging switch, and hands
// that to `send_from_tool`. Nothing is written before the send path's
// commit; every refusal leaves the database as it was.
//
// `send_from_tool`, under MESSAGE_LEDGER_LOCK from its fourth step to its
// return, re-checks every permission, answers a repeated idempotency key
// from its receipt ("replayed", nothing written; another send under the
// same key is a conflict), then appends the message to a freshly loaded
// ledger and commits snapshot, receipt and wake intent in one transaction,
// by revision, at most three attempts (then Busy).
//
// The result is {"disposition":"wake_pending"|"queued"|"replayed",
// "schemaVersion":1,"tool":"agent_send"}, compact with sorted keys.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "agents/tools/agent_tool_call.hpp"
#include "agents/tools/agent_tool_error.hpp"
#include "agents/tools/agent_tool_executor.hpp"
#include "chat/mail/agent_messaging_service.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat {

class AgentMail;

// What the execution learned from live state, for the send path.
struct AgentSendContext {
  bool recipient_busy = false;
  bool messaging_enabled = false;
  core::Uuid run_id;
  core::Uuid sender_profile_id;
  core::Uuid sender_thread_id;
  std::uint8_t hop = 0;
  core::Uuid recipient_profile_id;
};

boost::asio::awaitable<agents::MessagingResult<agents::AgentSendOutcome>> send_from_tool(
    const AgentMail& mail, const agents::AgentToolIntent& intent, const agents::AgentToolCapability& capability,
    const AgentSendContext& context);

boost::asio::awaitable<agents::AgentToolResult<agents::AgentToolExecution>> execute_agent_send(
    AgentMail& mail, agents::AgentToolIntent intent, agents::AgentToolCapability capability);

}  // namespace vz::chat
