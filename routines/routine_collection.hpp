#pragma once

// The routine books of every Agent as one operation sees them: a
// `LoadedRoutineCollection` made for that operation and dropped at its end
// (never cached), each book's revision, and the `RoutineCollectionView`
// that the window's routine commands answer with.
//
// A book's revision is the SHA-256, in lower-case hex, of the book's compact
// JSON form (`domain::write_routine_book`); it is never stored, only
// recomputed from the stored book, so a window that names the revision it
// last saw names exactly the book it saw.
//
// Plain values and pure functions: any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/routine/routine_application_error.hpp"
#include "domain/routine/routine_book.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::routines {

template <typename T>
using RoutineResult = std::expected<T, domain::RoutineApplicationError>;

// Bounds of one load: Agents, routines over all books, and bytes of the
// books' compact JSON forms together.
inline constexpr std::size_t kMaxCollectionAgents = 4'096;
inline constexpr std::size_t kMaxCollectionRoutines = 4'096;
inline constexpr std::size_t kMaxCollectionBookBytes = 33'554'432;

inline constexpr std::string_view kRunsUnavailableReason = "Routine runs become available with the chat runtime.";

struct AgentRoutineRevision {
  core::Uuid agent_id;
  std::string revision;
  friend bool operator==(const AgentRoutineRevision&, const AgentRoutineRevision&) = default;
};

struct RunNowAvailability {
  bool available = false;
  std::string reason;  // empty when available
  friend bool operator==(const RunNowAvailability&, const RunNowAvailability&) = default;
};

struct RoutineCollectionView {
  std::uint16_t schema_version = 1;
  // Enabled before paused; then by next run, creation time and id.
  std::vector<domain::Routine> routines;
  // By Agent id; one per Agent of the collection, empty books included.
  std::vector<AgentRoutineRevision> agent_revisions;
  RunNowAvailability run_now_availability;
  friend bool operator==(const RoutineCollectionView&, const RoutineCollectionView&) = default;
};

// {"schemaVersion","routines","agentRevisions":[{"agentId","revision"}],
//  "runNowAvailability":{"available","reason"}}, routines in their own JSON form.
VZ_DESCRIBED(AgentRoutineRevision);
VZ_DESCRIBED(RunNowAvailability);
VZ_DESCRIBED(RoutineCollectionView);
core::Json to_json(const RoutineCollectionView& view);
// The same as compact JSON text, written member by member: exactly
// core::write_json(to_json(view)) without building a tree of thousands of
// routines first.
std::string write_routine_collection_view(const RoutineCollectionView& view);
// The same appended to `out`, for a reply that holds the view.
void append_routine_collection_view(const RoutineCollectionView& view, std::string& out);

// The book's revision: 64 lower-case hex characters.
RoutineResult<std::string> book_revision(const domain::RoutineBook& book);
// Exactly 64 characters of 0-9 and a-f.
bool is_revision_text(std::string_view text);
// Conflict when `expected` is malformed or is not the book's revision; the
// routine model's error when the book does not validate.
RoutineResult<void> require_revision(const domain::RoutineBook& book, std::string_view expected);

class LoadedRoutineCollection {
 public:
  using Entry = std::pair<core::Uuid, domain::RoutineBook>;

  // No Agents.
  LoadedRoutineCollection() = default;

  // The books in the Agent store's order, checked against the bounds above:
  // more is persisted_data_invalid and nothing of it is kept.
  static RoutineResult<LoadedRoutineCollection> from_books(std::vector<Entry> books);

  const std::vector<Entry>& books() const { return books_; }
  // Each book's compact form, in the order of `books()`, as the load (or the
  // last replacement) wrote it: the view hashes these rather than writing
  // every book again.
  const std::vector<std::string>& written_books() const { return written_; }
  // The Agent's book; none when the Agent is not in the collection.
  const domain::RoutineBook* find(const core::Uuid& agent) const;
  // "The agent no longer exists." when the Agent is not in the collection.
  RoutineResult<void> replace_book(const core::Uuid& agent, domain::RoutineBook book);
  // The books' routines in view order and their revisions; the collection
  // is left as it is.
  RoutineResult<RoutineCollectionView> view(bool runs_available) const;

 private:
  LoadedRoutineCollection(std::vector<Entry> books, std::vector<std::string> written)
      : books_(std::move(books)), written_(std::move(written)) {}
  std::vector<Entry> books_;
  std::vector<std::string> written_;
};

}  // namespace vz::routines
