#include "chat/runs/approval_wait.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "chat/runs/engine_event_reduction.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_service.hpp"
#include "libs/core/log.hpp"

namespace vz::chat {
namespace {

namespace asio = boost::asio;

void note_unshown_wait(const std::expected<void, domain::AppError>& pushed) {
  if (!pushed) core::log_warn("chat.approval_wait_unshown", {{"error", pushed.error().to_string()}});
}

// Opens the wait and shows the call it ties to at once, if one is there.
std::uint64_t open_approval_wait(ActiveChatRunState& state, std::string label) {
  const std::uint64_t id = state.next_approval_wait++;
  state.approval_waits.push_back({.id = id, .label = std::move(label), .item_id = std::nullopt});
  for (std::size_t i = 0; i < state.thread.items.size(); ++i) {
    if (!state.tie_approval_wait(i)) continue;
    note_unshown_wait(push_projected_upsert(state, std::nullopt, state.thread.items[i].id));
    break;
  }
  return id;
}

asio::awaitable<void> close_approval_wait(std::weak_ptr<ActiveChatRun> held, std::uint64_t id) {
  const std::shared_ptr<ActiveChatRun> run = held.lock();
  if (!run) co_return;
  auto state = co_await run->state.lock();
  const auto found = std::ranges::find(state->approval_waits, id, &ActiveChatRunState::ApprovalWait::id);
  if (found == state->approval_waits.end()) co_return;
  const std::optional<std::string> item = found->item_id;
  state->approval_waits.erase(found);
  if (item && !state->finished) note_unshown_wait(push_projected_upsert(*state, std::nullopt, *item));
}

}  // namespace

ApprovalWaitMark::ApprovalWaitMark(ApprovalWaitMark&& other) noexcept
    : chat_(std::move(other.chat_)),
      run_(std::move(other.run_)),
      id_(std::exchange(other.id_, 0)),
      executor_(std::move(other.executor_)) {}

ApprovalWaitMark& ApprovalWaitMark::operator=(ApprovalWaitMark&& other) noexcept {
  if (this == &other) return *this;
  release();
  chat_ = std::move(other.chat_);
  run_ = std::move(other.run_);
  id_ = std::exchange(other.id_, 0);
  executor_ = std::move(other.executor_);
  return *this;
}

ApprovalWaitMark::~ApprovalWaitMark() { release(); }

void ApprovalWaitMark::release() {
  const std::uint64_t id = std::exchange(id_, 0);
  const std::shared_ptr<ChatService> chat = chat_.lock();
  if (id == 0 || !chat || !executor_) return;
  chat->start_task(*executor_, close_approval_wait(run_, id), "chat.approval_wait_end");
}

asio::awaitable<void> ApprovalWaitMark::end() {
  const std::uint64_t id = std::exchange(id_, 0);
  if (id == 0) co_return;
  co_await close_approval_wait(run_, id);
}

asio::awaitable<ApprovalWaitMark> mark_approval_wait(std::shared_ptr<ChatService> chat, core::Uuid thread_id,
                                                     std::string label) {
  ApprovalWaitMark mark;
  auto finding = chat->active_run_for_thread(thread_id);
  const std::shared_ptr<ActiveChatRun> run = co_await std::move(finding);
  if (!run || run->thread_id != thread_id) co_return mark;
  {
    auto state = co_await run->state.lock();
    if (state->finished) co_return mark;
    mark.id_ = open_approval_wait(*state, std::move(label));
  }
  mark.chat_ = chat;
  mark.run_ = run;
  mark.executor_ = co_await asio::this_coro::executor;
  co_return mark;
}

}  // namespace vz::chat
