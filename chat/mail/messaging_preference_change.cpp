#include "chat/mail/messaging_preference_change.hpp"

#include <utility>

#include "chat/mail/agent_mail.hpp"
#include "chat/runs/run_control.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "libs/core/async/async_mutex.hpp"

namespace vz::chat {

namespace {
constexpr std::size_t kMaxPreferenceRevisionBytes = 64;
}  // namespace

boost::asio::awaitable<void> cancel_mail_started_turns(AgentMail& mail) {
  const auto woken = mail.hops().entries();
  for (const auto& [thread_id, hop] : woken) {
    auto found_call = mail.chat()->run_for_pair(thread_id, hop.run_id);
    auto found = co_await std::move(found_call);
    if (!found) continue;
    std::optional<core::Uuid> owner;
    {
      auto state = co_await (*found)->state.lock();
      if (state->finished) continue;
      owner = state->thread.profile_id;
    }
    if (!owner || owner->is_nil()) continue;
    auto cancelling = cancel_turn_for_owner(mail.chat(), owner, thread_id, hop.run_id);
    (void)co_await std::move(cancelling);
  }
}

boost::asio::awaitable<std::expected<persistence::AgentMessagingPreference, domain::ChatApplicationError>>
set_agent_messaging_preference(AgentMail& mail, bool enabled, std::string expected_revision) {
  core::AsyncMutex::Guard turn_start = co_await mail.chat()->turn_start_lock().lock();
  if (expected_revision.empty() || expected_revision.size() > kMaxPreferenceRevisionBytes) {
    co_return std::unexpected(domain::ChatApplicationError::invalid_request("The preference revision is invalid."));
  }
  auto writing =
      persistence::set_agent_messaging_preference(mail.chat()->persistence(), std::move(expected_revision), enabled);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(chat_error(std::move(written.error())));
  if (!enabled) {
    auto cancelling = cancel_mail_started_turns(mail);
    co_await std::move(cancelling);
  }
  co_return std::move(*written);
}

}  // namespace vz::chat
