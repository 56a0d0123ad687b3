#include "chat/runs/remote_authority.hpp"

#include <utility>

#include "agents/process/provider_process.hpp"
#include "chat/runs/failed_runs.hpp"
#include "chat/runs/provider_failures.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/agent_sessions.hpp"
#include "chat/service/chat_service.hpp"

namespace vz::chat {

boost::asio::awaitable<void> RemoteAuthority::cancelled() {
  auto seen = revoked_.snapshot();
  while (!seen.value) seen = co_await revoked_.changed(seen.version);
}

boost::asio::awaitable<void> revoke_remote_run(ChatService& service, std::shared_ptr<ActiveChatRun> run) {
  {
    auto state = co_await run->state.lock();
    if (state->finished) co_return;
  }
  // Not marked as stopped: a stopped turn would end quietly, and the chat
  // must say why its turn ended.
  service.cancel_title(run->thread_id);
  // A protocol turn's agent ends with it; the thread's next turn starts a
  // new program.
  std::shared_ptr<HeldAgentSession> session;
  {
    auto slot = co_await run->acp_session.lock();
    session = std::exchange(*slot, nullptr);
    if (session) co_await session->end_program();
  }
  std::shared_ptr<AgentSessionRegistry> sessions = service.installed_agent_sessions();
  if (session && sessions) co_await sessions->forget_held(run->thread_id, std::move(session));
  co_await fail_run_with_diagnostic(service, std::move(run), kUnclassifiedFailure);
}

}  // namespace vz::chat
