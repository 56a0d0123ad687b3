#pragma once

// Agent mail as the chat service runs it: the `agent_send` tool, the change
// of the messaging preference, the wake of one recipient and the wake loop.
// One `AgentMail` per process, built with the chat service and shared by
// handle with the commands and the loop task.
//
// What it keeps in memory:
//   - the wake hops: for each chat whose live turn a mail wake started, the
//     run that wake launched and the largest hop of the mail it carried
//     (a woken turn's own mail leaves with that hop); an entry counts only
//     while its run is the chat's live run, and entries of ended runs are
//     dropped as new ones come;
//   - the owner instance id, a random UUID drawn once, that marks the wake
//     claims this process makes;
//   - the wake loop's task and its per-recipient back-off
//     (message_wake_loop.hpp).
//
// Locks, in this order and never the other way round: the worktree grant
// fence (shared), the chat service's turn-start lock, MESSAGE_LEDGER_LOCK,
// the database writer. The hops and the loop's own mutexes are short
// synchronous locks, never held across a wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "chat/mail/agent_messaging_service.hpp"
#include "domain/chat/chat_application_error.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat {

class ChatService;

struct MessageWakeHop {
  core::Uuid run_id;
  std::uint8_t hop = 0;
};

// Chat thread id -> the run a mail wake launched in it and its hop.
class MessageWakeHops {
 public:
  void record(core::Uuid thread_id, MessageWakeHop hop);
  // The hop of the thread when `run_id` is the run a wake launched there;
  // 0 otherwise.
  std::uint8_t hop_of(const core::Uuid& thread_id, const core::Uuid& run_id) const;
  // Every (thread, run) a wake launched.
  std::vector<std::pair<core::Uuid, MessageWakeHop>> entries() const;
  // Drops the entries whose run is not among `live_runs`.
  void keep_only(const std::vector<core::Uuid>& live_runs);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<core::Uuid, MessageWakeHop> hops_;
};

// Back-off after the n-th consecutive failure: 1, 2, 4 ... 64 s, then 120 s.
std::chrono::seconds message_wake_backoff(std::uint32_t consecutive_failures);

// Per-recipient back-off of the wake loop.
class MessageWakeRetries {
 public:
  // Counts one failure, moves the recipient's retry instant and answers the
  // new count of consecutive failures (saturating).
  std::uint32_t record_failure(const core::Uuid& recipient, core::SteadyTime now);
  // Whether the recipient waits for its retry instant at `now`.
  bool waiting(const core::Uuid& recipient, core::SteadyTime now) const;
  void forget(const core::Uuid& recipient);
  // Drops the entries of recipients not in `listed`.
  void keep_only(const std::vector<core::Uuid>& listed);
  std::size_t size() const;

 private:
  struct Entry {
    core::SteadyTime retry_at;
    std::uint32_t consecutive_failures = 0;
  };
  mutable std::mutex mutex_;
  std::unordered_map<core::Uuid, Entry> entries_;
};

struct AgentMailOptions {
  // How long one wake waits for its turn's launch.
  std::chrono::steady_clock::duration launch_deadline = std::chrono::seconds(30);
  // How long a stop waits for the loop before it aborts it.
  std::chrono::steady_clock::duration stop_deadline = std::chrono::seconds(2);
  // Test seams: called by the send path between its ledger load and its
  // save, and by a wake before it reads the unread mail.
  std::function<void()> before_send_save = {};
  std::function<void()> before_wake_mail_load = {};
};

class AgentMail : public std::enable_shared_from_this<AgentMail> {
 public:
  AgentMail(std::shared_ptr<ChatService> chat, AgentMailOptions options = {});
  ~AgentMail();
  AgentMail(const AgentMail&) = delete;
  AgentMail& operator=(const AgentMail&) = delete;

  const std::shared_ptr<ChatService>& chat() const { return chat_; }
  const agents::AgentMessagingService& messaging() const { return messaging_; }
  MessageWakeHops& hops() { return hops_; }
  MessageWakeRetries& retries() { return retries_; }
  const core::Uuid& owner_instance_id() const { return owner_instance_id_; }
  const AgentMailOptions& options() const { return options_; }

  // The wake loop (message_wake_loop.cpp). Start spawns the loop task on
  // `executor` unless one runs or a stop is in progress; stop ends it
  // (waiting at most the stop deadline, then aborting it) and then cancels
  // every live Agent turn.
  void start_message_wakes(const boost::asio::any_io_executor& executor);
  boost::asio::awaitable<void> stop_message_wakes();
  bool message_wakes_running() const { return running_.load(); }

 private:
  friend struct MessageWakeLoopAccess;

  std::shared_ptr<ChatService> chat_;
  agents::AgentMessagingService messaging_;
  AgentMailOptions options_;
  MessageWakeHops hops_;
  MessageWakeRetries retries_;
  const core::Uuid owner_instance_id_ = core::Uuid::v4();
  std::mutex task_mutex_;  // over `task_`
  core::TaskHandle task_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  // Set while the loop waits between passes, where a stop ends it at once.
  std::atomic<bool> between_passes_{false};
};

// One pass of the wake loop (the loop runs one a second): reconciles the
// durable wake runs and wakes at most one recipient. For the loop, and for
// tests that drive passes one by one.
boost::asio::awaitable<std::expected<void, domain::ChatApplicationError>> process_message_wake_pass(AgentMail& mail);

}  // namespace vz::chat
