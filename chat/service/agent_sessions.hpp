#pragma once

// The agent programs of Cursor, Grok and OpenCode chats as the service and
// the runs reach them; the protocol engine (chat/acp/) implements both.
// The service keeps each thread's session between turns in a registry that
// the protocol engine installs at its first use; a run holds its turn's
// session (ActiveChatRun::acp_session) once its prompt was sent, so that a
// stop, an approval's answer or a failure reaches the agent.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/chat/chat_application_error.hpp"
#include "domain/chat/runs/tool_approval.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat {

// One turn's session, shared by the registry and the run that holds it.
// Each call takes the session's own lock.
class HeldAgentSession {
 public:
  virtual ~HeldAgentSession() = default;
  // Asks the agent to cancel its turn: run not found once the session was
  // taken out to be disposed or has closed.
  virtual boost::asio::awaitable<std::expected<void, domain::ChatApplicationError>> cancel() = 0;
  // Gives the agent's parked request its answer; run not found as above.
  virtual boost::asio::awaitable<std::expected<void, domain::ChatApplicationError>> respond(
      std::string request_id, domain::ToolApprovalDecision decision) = 0;
  // Ends the agent's program tree and its client; the other holders find
  // the session closed.
  virtual boost::asio::awaitable<void> end_program() = 0;

 protected:
  HeldAgentSession() = default;
  HeldAgentSession(const HeldAgentSession&) = default;
  HeldAgentSession& operator=(const HeldAgentSession&) = default;
};

// The sessions kept between turns, one per thread.
class AgentSessionRegistry {
 public:
  virtual ~AgentSessionRegistry() = default;
  // Ends the thread's kept session, if there is one.
  virtual boost::asio::awaitable<void> dispose_thread(core::Uuid thread_id) = 0;
  // Takes every entry and ends them one after another.
  virtual boost::asio::awaitable<void> dispose_all() = 0;
  // Removes the thread's entry only when it holds that very session;
  // nothing is disposed (the session ends with its last holder).
  virtual boost::asio::awaitable<void> forget_held(core::Uuid thread_id, std::shared_ptr<HeldAgentSession> session) = 0;
  // Lets go of a held session: the last holder disposes it; otherwise its
  // program ends and the other holders find it closed.
  virtual boost::asio::awaitable<void> dispose_held(std::shared_ptr<HeldAgentSession> session) = 0;

 protected:
  AgentSessionRegistry() = default;
  AgentSessionRegistry(const AgentSessionRegistry&) = default;
  AgentSessionRegistry& operator=(const AgentSessionRegistry&) = default;
};

using MakeAgentSessionRegistry = std::function<std::shared_ptr<AgentSessionRegistry>()>;

}  // namespace vz::chat
