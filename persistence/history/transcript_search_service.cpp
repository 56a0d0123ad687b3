/*
 * Runs each search as one coroutine: it validates the request, claims an entry in the shared run
 * map, awaits the scan and gives the entry back when its frame is destroyed. The mutex guards the
 * map alone, while a run and its scan share one atomic flag, which is the only way a cancel
 * reaches the scan.
 */
#include "persistence/history/transcript_search_service.hpp"

#include <utility>

#include "persistence/persistence_service.hpp"

namespace vz::persistence {

// One registered run: leaving it, by any path (an answer, a failure, or the
// awaiting task going away), sets the run's flag so a scan still on the
// blocking pool stops, and unregisters the run.
class TranscriptSearchService::Registration {
 public:
  Registration(TranscriptSearchService& service, core::Uuid request_id, SearchCancelFlag cancel)
      : service_(service), request_id_(request_id), cancel_(std::move(cancel)) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    // The flag is set before the entry goes, so by the time the id can be claimed again the old
    // scan has already been told to stop.
    cancel_->store(true);
    service_.leave(request_id_, cancel_);
  }

 private:
  TranscriptSearchService& service_;
  core::Uuid request_id_;
  SearchCancelFlag cancel_;
};

DbResult<SearchCancelFlag> TranscriptSearchService::enter(const TranscriptSearchRequest& request) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  // Checked under the same lock as the insertion, so two tasks cannot both take the last place:
  // with 15 runs, the first makes it 16 and the second is refused.
  if (runs_.size() >= kMaxRuns || runs_.contains(request.request_id)) {
    return std::unexpected(AppError::invalid_request("A transcript search is already running."));
  }
  runs_.emplace(request.request_id, Run{request.profile_id, cancel});
  return cancel;
}

void TranscriptSearchService::leave(const core::Uuid& request_id, const SearchCancelFlag& cancel) {
  std::lock_guard lock(mutex_);
  // Only this run's own entry: a later run of the same id stays.
  if (auto run = runs_.find(request_id); run != runs_.end() && run->second.cancel == cancel) runs_.erase(run);
}

boost::asio::awaitable<DbResult<TranscriptSearchPage>> TranscriptSearchService::search(TranscriptSearchRequest request,
                                                                                       Scan scan) {
  if (auto valid = validate(request); !valid) co_return std::unexpected(std::move(valid.error()));
  auto entered = enter(request);
  if (!entered) co_return std::unexpected(std::move(entered.error()));
  // Lives in the coroutine frame, so destroying the suspended coroutine runs its destructor just
  // as a return does. It copies the id here, before the next line moves the request away.
  const Registration registration(*this, request.request_id, *entered);
  auto scanning = scan(std::move(request), *entered);
  co_return co_await std::move(scanning);
}

boost::asio::awaitable<DbResult<TranscriptSearchPage>> TranscriptSearchService::search(
    const PersistenceService& persistence, TranscriptSearchRequest request) {
  // Captures the service by value, so the scan holds no reference to the caller's object.
  auto scan = [persistence](TranscriptSearchRequest scanned, SearchCancelFlag cancel) {
    return search_transcripts(persistence, std::move(scanned), std::move(cancel));
  };
  auto searching = search(std::move(request), std::move(scan));
  co_return co_await std::move(searching);
}

DbResult<bool> TranscriptSearchService::cancel(const core::Uuid& request_id,
                                               const std::optional<core::Uuid>& profile_id) {
  std::lock_guard lock(mutex_);
  auto run = runs_.find(request_id);
  if (run == runs_.end() || run->second.profile_id != profile_id) return false;
  run->second.cancel->store(true);
  return true;
}

std::size_t TranscriptSearchService::running() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

}  // namespace vz::persistence
