#include "chat/runs/remote_authority.hpp"

#include <utility>

#include "chat/active_chat_run.hpp"
#include "chat/chat_service.hpp"
#include "chat/provider_failures.hpp"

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
  co_await service.fail_run_with_diagnostic(std::move(run), kUnclassifiedFailure);
}

}  // namespace vz::chat
