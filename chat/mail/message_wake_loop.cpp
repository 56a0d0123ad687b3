// The mail wake loop: one task per process that turns wake intents into
// Agent turns, a pass a second (after a failed pass, the back-off), at most
// one launched wake per pass, and keeps the durable wake runs tidy: expired
// claims released, expired hand-offs set aside as ambiguous with their
// chats settled, started runs finished.

#include <algorithm>
#include <limits>
#include <utility>

#include "agents/process/provider_process.hpp"
#include "chat/mail/agent_mail.hpp"
#include "chat/mail/message_wake.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/log.hpp"
#include "persistence/agents/agent_message_wake_runs.hpp"
#include "persistence/agents/agent_messaging_preference.hpp"
#include "terminals/worktrees/worktree_grant_fence.hpp"

namespace vz::chat {

namespace asio = boost::asio;
using domain::ChatApplicationError;
using PassResult = std::expected<void, ChatApplicationError>;

struct MessageWakeLoopAccess {
  static std::int64_t wall_now(const core::Clock& clock) { return std::max<std::int64_t>(clock.now_unix_ms(), 0); }

  static ChatApplicationError internal_failure() { return ChatApplicationError::app(domain::AppError::internal()); }

  // Launching runs past their lease become ambiguous; each ambiguous run's
  // chat is settled, its mail (never to be delivered) marked read and the
  // run removed.
  static asio::awaitable<PassResult> reconcile_expired_handoffs(AgentMail& mail, std::int64_t now) {
    ChatService& service = *mail.chat();
    auto quarantining = persistence::quarantine_expired_agent_message_wake_handoffs(service.persistence(), now);
    auto ambiguous = co_await std::move(quarantining);
    if (!ambiguous) co_return std::unexpected(chat_error(std::move(ambiguous.error())));
    for (const persistence::AgentMessageWakeRun& run : *ambiguous) {
      auto settling = settle_abandoned_message_wake_thread(service, run.recipient_profile_id, run.thread_id);
      auto settled = co_await std::move(settling);
      if (!settled) co_return std::unexpected(settled.error());
      auto marking = mail.messaging().mark_undeliverable_messages_read(run.recipient_profile_id, run.message_ids);
      auto marked = co_await std::move(marking);
      if (!marked) co_return std::unexpected(internal_failure());
      persistence::AgentMessageWakeAuthority authority{run.claim_id, run.owner_instance_id, run.recipient_profile_id,
                                                       run.thread_id, run.message_ids};
      auto completing = persistence::complete_agent_message_wake_run(service.persistence(), std::move(authority));
      auto completed = co_await std::move(completing);
      if (!completed) co_return std::unexpected(chat_error(std::move(completed.error())));
      if (!*completed)
        co_return std::unexpected(ChatApplicationError::plain(domain::ChatApplicationErrorKind::Conflict));
      core::log_warn("agent_message.wake_handoff_ambiguous", {{"message_count", run.message_ids.size()}});
    }
    co_return PassResult{};
  }

  // Started runs whose read marking was deferred, or whose launcher ended.
  static asio::awaitable<PassResult> settle_started_runs(AgentMail& mail) {
    ChatService& service = *mail.chat();
    auto listing = persistence::list_started_agent_message_wake_runs(service.persistence());
    auto started = co_await std::move(listing);
    if (!started) co_return std::unexpected(chat_error(std::move(started.error())));
    for (const persistence::AgentMessageWakeRun& run : *started) {
      auto reading = mail.messaging().mark_wake_messages_read(run.recipient_profile_id, run.thread_id, run.message_ids);
      auto read = co_await std::move(reading);
      if (!read) continue;
      persistence::AgentMessageWakeAuthority authority{run.claim_id, run.owner_instance_id, run.recipient_profile_id,
                                                       run.thread_id, run.message_ids};
      auto completing = persistence::complete_agent_message_wake_run(service.persistence(), std::move(authority));
      auto completed = co_await std::move(completing);
      if (!completed) co_return std::unexpected(chat_error(std::move(completed.error())));
    }
    co_return PassResult{};
  }

  // Forgets the hops of wake runs that have ended.
  static asio::awaitable<void> prune_hops(AgentMail& mail) {
    std::vector<core::Uuid> live;
    for (const auto& [thread_id, hop] : mail.hops().entries()) {
      auto found_call = mail.chat()->run_for_pair(thread_id, hop.run_id);
      auto found = co_await std::move(found_call);
      if (!found) continue;
      auto state = co_await (*found)->state.lock();
      if (!state->finished) live.push_back(hop.run_id);
    }
    mail.hops().keep_only(live);
  }

  static asio::awaitable<PassResult> process_message_wake_pass(AgentMail& mail) {
    ChatService& service = *mail.chat();
    auto asking = persistence::agent_message_wake_work_pending(service.persistence());
    auto pending = co_await std::move(asking);
    if (!pending) co_return std::unexpected(chat_error(std::move(pending.error())));
    if (!*pending) co_return PassResult{};

    terminals::WorktreeGrantFence::SharedHold grant_hold =
        co_await terminals::admit_grant_mutation(service.grant_fence());
    core::AsyncMutex::Guard turn_start = co_await service.turn_start_lock().lock();
    auto reading = persistence::agent_messaging_preference(service.persistence());
    auto preference = co_await std::move(reading);
    if (!preference) co_return std::unexpected(chat_error(std::move(preference.error())));
    if (!preference->enabled) co_return PassResult{};

    auto reconciling = reconcile_expired_handoffs(mail, wall_now(service.clock()));
    if (auto reconciled = co_await std::move(reconciling); !reconciled) co_return reconciled;
    auto settling = settle_started_runs(mail);
    if (auto settled = co_await std::move(settling); !settled) co_return settled;
    auto releasing =
        persistence::release_expired_agent_message_wake_runs(service.persistence(), wall_now(service.clock()));
    if (auto released = co_await std::move(releasing); !released) {
      co_return std::unexpected(chat_error(std::move(released.error())));
    }
    auto listing = persistence::agent_message_wake_recipients(service.persistence());
    auto recipients = co_await std::move(listing);
    if (!recipients) co_return std::unexpected(chat_error(std::move(recipients.error())));
    mail.retries().keep_only(*recipients);
    co_await prune_hops(mail);

    for (const core::Uuid& recipient : *recipients) {
      if (mail.retries().waiting(recipient, service.clock().now_monotonic())) continue;
      auto waking = process_message_wake_recipient(mail, recipient, grant_hold);
      auto woken = co_await std::move(waking);
      if (woken) {
        mail.retries().forget(recipient);
        if (*woken) break;
        continue;
      }
      const std::uint32_t failures = mail.retries().record_failure(recipient, service.clock().now_monotonic());
      core::log_warn("agent_message.wake_recipient_skipped",
                     {{"error", wake_error_code(woken.error())}, {"consecutive_failures", failures}});
    }
    co_return PassResult{};
  }

  static asio::awaitable<void> run_loop(std::weak_ptr<AgentMail> weak) {
    std::uint32_t failures = 0;
    for (;;) {
      std::shared_ptr<AgentMail> mail = weak.lock();
      if (!mail || !mail->running_.load()) co_return;
      const std::shared_ptr<ChatService> service = mail->chat();
      auto passing = process_message_wake_pass(*mail);
      auto passed = co_await std::move(passing);
      mail.reset();
      std::chrono::steady_clock::duration wait = std::chrono::seconds(1);
      if (!passed) {
        if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
        core::log_warn("agent_message.wake_pass_failed",
                       {{"error", wake_error_code(passed.error())}, {"consecutive_failures", failures}});
        wait = message_wake_backoff(failures);
      } else {
        failures = 0;
      }
      if (auto held = weak.lock()) held->between_passes_ = true;
      co_await service->clock().sleep_for(wait);
      if (auto held = weak.lock()) held->between_passes_ = false;
    }
  }

  // Marks every live Agent turn stopped and ends its engine program.
  static asio::awaitable<void> cancel_active_agent_turns(ChatService& service) {
    const auto live = co_await service.live_chat_runs();
    for (const domain::LiveChatRun& row : live) {
      if (!row.profile_id) continue;
      std::shared_ptr<ActiveChatRun> run = co_await service.active_run_for_thread(row.thread_id);
      if (!run) continue;
      {
        auto state = co_await run->state.lock();
        if (state->finished || !state->thread.profile_id) continue;
        state->stop_requested = true;
      }
      auto slot = co_await run->process.lock();
      if (std::shared_ptr<agents::ProviderProcess> process = *slot) {
        (void)co_await process->interrupt();
        (void)co_await process->terminate_process_tree();
      }
    }
  }
};

asio::awaitable<PassResult> process_message_wake_pass(AgentMail& mail) {
  auto passing = MessageWakeLoopAccess::process_message_wake_pass(mail);
  co_return co_await std::move(passing);
}

void AgentMail::start_message_wakes(const asio::any_io_executor& executor) {
  if (stopping_.load()) return;
  std::lock_guard lock(task_mutex_);
  if (task_.valid() && !task_.finished()) return;
  running_ = true;
  core::SpawnOptions options;
  options.name = "agent_message.wake_loop";
  task_ = core::spawn(executor, MessageWakeLoopAccess::run_loop(weak_from_this()), std::move(options));
}

asio::awaitable<void> AgentMail::stop_message_wakes() {
  stopping_ = true;
  running_ = false;
  core::TaskHandle task;
  {
    std::lock_guard lock(task_mutex_);
    task = std::move(task_);
  }
  if (task.valid()) {
    // Waiting for its next pass, the loop holds nothing: end it now.
    if (between_passes_.load()) task.cancel();
    const core::Clock& clock = chat_->clock();
    auto ended = co_await core::with_timeout(clock, options_.stop_deadline, task.join());
    if (!ended) {
      // Aborted at its next wait: dropping the pass releases its locks.
      task.cancel();
      (void)co_await core::with_timeout(clock, options_.stop_deadline, task.join());
    }
  }
  co_await MessageWakeLoopAccess::cancel_active_agent_turns(*chat_);
  stopping_ = false;
}

}  // namespace vz::chat
