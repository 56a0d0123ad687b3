#pragma once

// A Cursor, Grok or OpenCode chat turn: the run begins, the thread's
// protocol session is obtained (the registered one when it still fits, else
// a new agent program), the prompt is sent on it and one driver task per
// turn folds the agent's events into the run until the turn ends.
//
// Between the run's begin and the prompt, a stop of the run settles the
// start instead of prompting; after it, the stop reaches the session through
// the run's session slot. At the turn's end the session stays registered
// for the thread's next turn unless its agent exited or stalled; then the
// registry forgets it and the next turn starts a new program.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/process/provider_directory.hpp"
#include "chat/acp/acp_turn_feed.hpp"
#include "chat/runs/remote_authority.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/chat/chat_application_error.hpp"
#include "domain/chat/chat_thread.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat {

// A protocol turn whose thread, folder and briefing are decided.
struct AcpResolvedTurn {
  domain::ChatThread thread;  // as loaded (with its pending plan action)
  bool from_general_draft = false;
  std::string prompt_text;  // the prepared prompt, as the transcript shows it
  agents::ProviderWorkingDirectory working_directory;
  std::string briefing;  // the workspace briefing; empty: the general one
  std::shared_ptr<agents::ProviderProcessBackend> backend;
  core::Uuid run_id;
  // The caller's hold on the service's thread lock, released once the run
  // has begun.
  core::AsyncMutex::Guard thread_lock;
  std::shared_ptr<RemoteAuthority> authority = {};
  TurnDeadlines limits = {};
};

// Whether the engine runs over the agent protocol (Cursor, Grok, OpenCode).
bool is_acp_engine(domain::AgentEngine engine);

boost::asio::awaitable<std::expected<ChatTurnStart, domain::ChatApplicationError>> launch_acp_turn(
    std::shared_ptr<ChatService> service, AcpResolvedTurn turn);

}  // namespace vz::chat
