#pragma once

// How a Cursor, Grok or OpenCode chat turn obtains its protocol session:
// the thread's registered session when it still fits, otherwise a new agent
// program that is started, initialized, given a session ("session/load" of
// the thread's earlier conversation, else "session/new"), configured and
// registered. Failures become the chat error the start command reports.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/process/provider_directory.hpp"
#include "chat/acp/acp_session.hpp"
#include "chat/acp/chat_acp_runtime.hpp"
#include "domain/chat/chat_application_error.hpp"
#include "domain/chat/chat_run_mode.hpp"
#include "libs/core/uuid.hpp"

namespace vz::persistence {
class PersistenceService;
}

namespace vz::chat {

struct AcpSessionRequest {
  core::Uuid thread_id;
  AcpSessionKey key;  // its working directory is the working directory's path
  agents::ProviderWorkingDirectory working_directory;
  std::shared_ptr<agents::ProviderProcessBackend> backend;
  std::optional<std::string> model;
  std::vector<domain::ChatProviderOptionSelection> selections;
  std::optional<std::string> stored_session_id;
};

// What acquisition needs of the chat service.
struct AcpAcquisitionContext {
  std::shared_ptr<ChatAcpRuntime> runtime;
  std::shared_ptr<persistence::PersistenceService> persistence;
  acp::AcpSessionContext session_context;
};

// The chat error of a session failure; a launch failure is also logged.
domain::ChatApplicationError acp_start_error(acp::AcpAgentKind kind, const acp::AcpSessionError& error);

boost::asio::awaitable<std::expected<SharedAcpSession, domain::ChatApplicationError>> acquire_acp_session(
    AcpAcquisitionContext context, AcpSessionRequest request);

}  // namespace vz::chat
