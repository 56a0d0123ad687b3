/*
 * Keeps the in-memory state of mail wakes: which run a wake launched in a thread and with what
 * hop, and how long a recipient whose wakes fail is left alone. The two maps have a mutex each,
 * taken by every method that touches them. A failure moves the retry instant out through
 * message_wake_backoff, and forget or keep_only ends the count. The destructor flags the stop and
 * cancels the loop's task without waiting for it.
 */
#include "chat/mail/agent_mail.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "chat/service/chat_service.hpp"

namespace vz::chat {

void MessageWakeHops::record(core::Uuid thread_id, MessageWakeHop hop) {
  std::lock_guard lock(mutex_);
  hops_[thread_id] = hop;
}

std::uint8_t MessageWakeHops::hop_of(const core::Uuid& thread_id, const core::Uuid& run_id) const {
  std::lock_guard lock(mutex_);
  const auto found = hops_.find(thread_id);
  // An entry left by an earlier run must not lend its hop to a later run of the same thread.
  if (found == hops_.end() || found->second.run_id != run_id) return 0;
  return found->second.hop;
}

std::vector<std::pair<core::Uuid, MessageWakeHop>> MessageWakeHops::entries() const {
  std::lock_guard lock(mutex_);
  return {hops_.begin(), hops_.end()};
}

void MessageWakeHops::keep_only(const std::vector<core::Uuid>& live_runs) {
  std::lock_guard lock(mutex_);
  std::erase_if(hops_, [&live_runs](const auto& entry) {
    return std::find(live_runs.begin(), live_runs.end(), entry.second.run_id) == live_runs.end();
  });
}

std::chrono::seconds message_wake_backoff(std::uint32_t consecutive_failures) {
  if (consecutive_failures == 0) return std::chrono::seconds(0);
  const std::uint32_t exponent = consecutive_failures - 1;
  // The test bounds the shift: failure 7 gives 1 << 6 = 64 s, and from failure 8 on the cap
  // applies.
  if (exponent < 7) return std::chrono::seconds(std::int64_t{1} << exponent);
  return std::chrono::seconds(120);
}

std::uint32_t MessageWakeRetries::record_failure(const core::Uuid& recipient, core::SteadyTime now) {
  std::lock_guard lock(mutex_);
  Entry& entry = entries_.try_emplace(recipient, Entry{now, 0}).first->second;
  // Wrapping round to 0 would mean no back-off at all.
  if (entry.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) ++entry.consecutive_failures;
  entry.retry_at = now + message_wake_backoff(entry.consecutive_failures);
  return entry.consecutive_failures;
}

bool MessageWakeRetries::waiting(const core::Uuid& recipient, core::SteadyTime now) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(recipient);
  return found != entries_.end() && now < found->second.retry_at;
}

void MessageWakeRetries::forget(const core::Uuid& recipient) {
  std::lock_guard lock(mutex_);
  entries_.erase(recipient);
}

void MessageWakeRetries::keep_only(const std::vector<core::Uuid>& listed) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&listed](const auto& entry) {
    return std::find(listed.begin(), listed.end(), entry.first) == listed.end();
  });
}

std::size_t MessageWakeRetries::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// `messaging_` reads the member `chat_`, since the parameter is already moved from; this relies on
// `chat_` being declared first.
AgentMail::AgentMail(std::shared_ptr<ChatService> chat, AgentMailOptions options)
    : chat_(std::move(chat)), messaging_(chat_->persistence()), options_(std::move(options)) {}

AgentMail::~AgentMail() {
  running_ = false;
  stopping_ = true;
  std::lock_guard lock(task_mutex_);
  task_.cancel();
}

}  // namespace vz::chat
