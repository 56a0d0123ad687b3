// The table of the title jobs of new general chats: their cancellation,
// the wait for a chat's title and the jobs' ends. The jobs themselves run
// in runs/titles/title_jobs.cpp.

#include <optional>
#include <utility>
#include <vector>

#include "chat/service/chat_service.hpp"
#include "chat/service/chat_service_state.hpp"
#include "chat/service/title_wait.hpp"
#include "libs/core/async/deadline.hpp"

namespace vz::chat {

bool ChatService::admit_title_job(core::Uuid thread_id, core::Uuid job_id, std::shared_ptr<std::atomic<bool>> applying,
                                  const std::function<core::TaskHandle()>& start) {
  std::lock_guard lock(state_->titles_mutex);
  if (state_->titles_stopped || state_->title_jobs.contains(thread_id)) return false;
  TitleJob job{.task = start(), .applying = std::move(applying), .job_id = job_id};
  state_->title_jobs.insert_or_assign(thread_id, std::move(job));
  return true;
}

bool ChatService::title_job_current(core::Uuid thread_id, core::Uuid job_id) const {
  std::lock_guard lock(state_->titles_mutex);
  auto found = state_->title_jobs.find(thread_id);
  return found != state_->title_jobs.end() && found->second.job_id == job_id;
}

void ChatService::cancel_title(core::Uuid thread_id) {
  std::optional<TitleJob> removed;
  std::lock_guard lock(state_->titles_mutex);
  auto found = state_->title_jobs.find(thread_id);
  if (found == state_->title_jobs.end()) return;
  removed.emplace(std::move(found->second));
  state_->title_jobs.erase(found);
  removed->ended->set(true);
  // An applying job is left to finish: it finds no entry, or the caller
  // waits on the thread lock for its apply. Either way the quit joins it.
  if (!removed->applying->load()) removed->task.cancel();
  keep_finishing_title(std::move(removed->task));
}

void ChatService::keep_finishing_title(core::TaskHandle task) {
  std::erase_if(state_->finishing_titles, [](const core::TaskHandle& kept) { return kept.finished(); });
  state_->finishing_titles.push_back(std::move(task));
}

boost::asio::awaitable<void> ChatService::cancel_titles() {
  std::vector<core::TaskHandle> ending;
  {
    std::lock_guard lock(state_->titles_mutex);
    state_->titles_stopped = true;
    for (auto& [id, job] : state_->title_jobs) {
      if (!job.applying->load()) job.task.cancel();
      ending.push_back(std::move(job.task));
      job.ended->set(true);
    }
    state_->title_jobs.clear();
    for (core::TaskHandle& task : state_->finishing_titles) ending.push_back(std::move(task));
    state_->finishing_titles.clear();
  }
  for (core::TaskHandle& task : ending) (void)co_await task.join();
}

std::size_t ChatService::running_title_jobs() const {
  std::lock_guard lock(state_->titles_mutex);
  return state_->title_jobs.size();
}

boost::asio::awaitable<void> ChatService::wait_for_title(core::Uuid thread_id) {
  std::shared_ptr<core::SetOnce<bool>> ended;
  {
    std::lock_guard lock(state_->titles_mutex);
    auto found = state_->title_jobs.find(thread_id);
    if (found == state_->title_jobs.end()) co_return;
    ended = found->second.ended;
  }
  // The cell is set before its entry leaves the registry, so a job that
  // ends between the look above and the wait below still ends the wait.
  auto waiting = ended->wait();
  std::optional<bool> finished = co_await core::with_timeout<bool>(clock(), kTitleWait, std::move(waiting));
  (void)finished;
}

void ChatService::forget_title_job(core::Uuid thread_id, core::Uuid job_id) {
  std::lock_guard lock(state_->titles_mutex);
  auto found = state_->title_jobs.find(thread_id);
  if (found == state_->title_jobs.end() || found->second.job_id != job_id) return;
  // The job is this very task, ending: its handle is kept until it has
  // ended, where the quit joins it.
  core::TaskHandle task = std::move(found->second.task);
  found->second.ended->set(true);
  state_->title_jobs.erase(found);
  keep_finishing_title(std::move(task));
}

}  // namespace vz::chat
