#pragma once

// The hosted draft rows that wait for deletion, kept across restarts as one
// small document of the documents store, "agent-draft-orphans":
//
//   {"schemaVersion":1,"rowIds":["row-1","row-2"]}
//
// at most 64 row ids, each by the opaque-id rule, none twice. It is read
// once when the drafting service is built and written whenever the waiting
// rows change; the first cleanup after the next start retries them. A
// damaged document is set aside into `quarantined_documents` and reads as
// none; a newer build's is never read or written over.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "persistence/persistence_service.hpp"

namespace vz::agent_commands {

inline constexpr std::string_view kDraftOrphansKey = "agent-draft-orphans";
inline constexpr std::size_t kMaxStoredDraftOrphans = 64;

class DraftOrphanStore {
 public:
  virtual ~DraftOrphanStore() = default;
  // The rows an earlier run left (none when nothing usable is stored).
  // Blocks; called once, as the service is built.
  virtual std::vector<std::string> load() = 0;
  // Keeps `rows` (their first 64) in place of what was kept; false when the
  // write failed (the rows stay in memory).
  virtual boost::asio::awaitable<bool> save(std::vector<std::string> rows) = 0;
};

class DocumentDraftOrphanStore final : public DraftOrphanStore {
 public:
  explicit DocumentDraftOrphanStore(persistence::PersistenceService persistence)
      : persistence_(std::move(persistence)) {}

  std::vector<std::string> load() override;
  boost::asio::awaitable<bool> save(std::vector<std::string> rows) override;

 private:
  persistence::PersistenceService persistence_;
  // A newer build's document stands: it is left as it is.
  std::atomic<bool> newer_{false};
};

// The stored form, for the store and its tests: the document's text, and
// the rows of a text (none when it is not a usable document).
std::string draft_orphans_text(const std::vector<std::string>& rows);
std::optional<std::vector<std::string>> read_draft_orphans_text(std::string_view text);

}  // namespace vz::agent_commands
