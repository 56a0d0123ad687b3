#include "account/authenticated_resources.hpp"

namespace vz::account {

boost::asio::awaitable<void> AuthenticatedResources::track_terminal(core::Uuid session_id) {
  auto lock = co_await terminals_mutex_.lock();
  terminals_.insert(session_id);
}

boost::asio::awaitable<void> AuthenticatedResources::forget_terminal(core::Uuid session_id) {
  auto lock = co_await terminals_mutex_.lock();
  terminals_.erase(session_id);
}

boost::asio::awaitable<void> AuthenticatedResources::track_chat_run(core::Uuid thread_id, core::Uuid run_id) {
  auto lock = co_await chat_runs_mutex_.lock();
  chat_runs_.insert_or_assign(thread_id, run_id);
}

boost::asio::awaitable<void> AuthenticatedResources::forget_chat_run(core::Uuid thread_id, core::Uuid run_id) {
  auto lock = co_await chat_runs_mutex_.lock();
  if (auto it = chat_runs_.find(thread_id); it != chat_runs_.end() && it->second == run_id) chat_runs_.erase(it);
}

boost::asio::awaitable<void> AuthenticatedResources::forget_chat_thread(core::Uuid thread_id) {
  auto lock = co_await chat_runs_mutex_.lock();
  chat_runs_.erase(thread_id);
}

boost::asio::awaitable<std::vector<core::Uuid>> AuthenticatedResources::terminals() {
  auto lock = co_await terminals_mutex_.lock();
  co_return std::vector<core::Uuid>(terminals_.begin(), terminals_.end());
}

boost::asio::awaitable<std::vector<std::pair<core::Uuid, core::Uuid>>> AuthenticatedResources::chat_runs() {
  auto lock = co_await chat_runs_mutex_.lock();
  co_return std::vector<std::pair<core::Uuid, core::Uuid>>(chat_runs_.begin(), chat_runs_.end());
}

}  // namespace vz::account
