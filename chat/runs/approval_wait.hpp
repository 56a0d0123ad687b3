#pragma once

// A plugin call of a chat's live run that waits for the user's answer in
// the plugin approval dialog. While the wait is held the call's item shows
// "Waiting for your approval" (the window reads it with the run's updates);
// once it ends the item shows its usual state again. The dialog names its
// call as the item does (domain/chat/runs/gateway_call_label.hpp): a wait ties
// itself to the oldest call of that name in progress that no dialog was
// tied to, or else to the next one the engine announces.
//
// A mark is held by the one approval that made it; it is moved, not shared.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libs/core/uuid.hpp"

namespace vz::chat {

class ActiveChatRun;
class ChatService;

class ApprovalWaitMark {
 public:
  ApprovalWaitMark() = default;  // holds no wait
  ApprovalWaitMark(ApprovalWaitMark&& other) noexcept;
  ApprovalWaitMark& operator=(ApprovalWaitMark&& other) noexcept;
  ApprovalWaitMark(const ApprovalWaitMark&) = delete;
  ApprovalWaitMark& operator=(const ApprovalWaitMark&) = delete;
  // A wait still held (its approval stopped waiting) ends in the chat
  // service's background.
  ~ApprovalWaitMark();

  bool holds() const { return run_.lock() != nullptr && id_ != 0; }
  // Ends the wait; the mark then holds none.
  boost::asio::awaitable<void> end();

 private:
  friend boost::asio::awaitable<ApprovalWaitMark> mark_approval_wait(std::shared_ptr<ChatService> chat,
                                                                     core::Uuid thread_id, std::string label);
  void release();

  std::weak_ptr<ChatService> chat_;
  std::weak_ptr<ActiveChatRun> run_;
  std::uint64_t id_ = 0;
  std::optional<boost::asio::any_io_executor> executor_;
};

// The wait of the call named `label` in the thread's live run; none held
// when the thread has no unfinished run.
boost::asio::awaitable<ApprovalWaitMark> mark_approval_wait(std::shared_ptr<ChatService> chat, core::Uuid thread_id,
                                                            std::string label);

}  // namespace vz::chat
