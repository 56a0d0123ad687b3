#pragma once

// The window's transcript searches (transcript_search.hpp), each registered
// under the request id the window gave it so that the window can cancel it.
// At most 16 searches run at once, and one request id runs one search at a
// time; a search past either bound is refused ("A transcript search is
// already running.") and never runs.
//
// A run is registered from just before its scan until its answer: a
// cancelled search keeps its request id busy until its (cancelled) page is
// produced. When the task awaiting a search goes away, the run's flag is set
// so that the scan still on the blocking pool stops at its next check.
//
// Built once at start-up and kept for the life of the application; nothing
// of it is stored. Every method may be called from any thread or task; the
// registry's lock is held only around its map, never across a search. A
// search in flight refers to the service, so the service must outlive every
// awaited search (the application keeps it until exit).

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "libs/core/uuid.hpp"
#include "persistence/history/transcript_search.hpp"

namespace vz::persistence {

class PersistenceService;

class TranscriptSearchService {
 public:
  static constexpr std::size_t kMaxRuns = 16;

  // The scan of one registered run: the validated request and the run's
  // cancel flag.
  using Scan =
      std::function<boost::asio::awaitable<DbResult<TranscriptSearchPage>>(TranscriptSearchRequest, SearchCancelFlag)>;

  // Validates the request (its failure registers nothing), registers the
  // run, scans with `scan` and answers the page or the scan's failure; the
  // run is unregistered whatever the outcome.
  boost::asio::awaitable<DbResult<TranscriptSearchPage>> search(TranscriptSearchRequest request, Scan scan);
  // The same over the main database (search_transcripts).
  boost::asio::awaitable<DbResult<TranscriptSearchPage>> search(const PersistenceService& persistence,
                                                                TranscriptSearchRequest request);

  // Sets the cancel flag of the run with this request id and exactly this
  // scope (both none, or equal): true. False when no such run is
  // registered, a run of another scope included; nothing changes then.
  DbResult<bool> cancel(const core::Uuid& request_id, const std::optional<core::Uuid>& profile_id);

  // Runs registered now (tests, diagnostics).
  std::size_t running() const;

 private:
  struct Run {
    std::optional<core::Uuid> profile_id;
    SearchCancelFlag cancel;
  };
  class Registration;

  DbResult<SearchCancelFlag> enter(const TranscriptSearchRequest& request);
  void leave(const core::Uuid& request_id, const SearchCancelFlag& cancel);

  mutable std::mutex mutex_;
  std::map<core::Uuid, Run> runs_;
};

}  // namespace vz::persistence
