#pragma once

// The two reads that frame a legacy import: the identities an import must
// not reuse and the fingerprints of imports already applied (taken before a
// plan is made), and the place labels recorded under one receipt (read back
// by the profile folder import).
//
// Both read on the writer, under its guard: they wait for any write in
// progress (an import holds the same guard for its whole transaction) and no
// write starts while they read.

#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/uuid.hpp"
#include "persistence/database.hpp"
#include "persistence/import/legacy_import.hpp"

namespace vz::persistence {

class PersistenceService;

// Most labels read back for one receipt.
inline constexpr std::size_t kMaxPlaceLabelsRead = 100;

struct LegacyImportTargetSnapshot {
  std::set<core::Uuid> chat_ids;   // chat threads and chat metadata
  std::set<core::Uuid> place_ids;  // workspaces and place labels
  std::set<core::Uuid> agent_ids;
  std::set<core::Uuid> routine_ids;
  std::set<std::string> receipt_fingerprints;

  friend bool operator==(const LegacyImportTargetSnapshot&, const LegacyImportTargetSnapshot&) = default;
};

// A stored id that does not parse, or a table of more than 65,536 ids, is
// AppError::PersistedDataInvalid.
DbResult<LegacyImportTargetSnapshot> legacy_import_target_snapshot(const Database& database);

// The first 100 labels of a receipt by `import_id` text. A fingerprint that
// is not 64 lower-case hex digits is "The import receipt is invalid." (before
// any lock); an unknown receipt gives an empty list.
DbResult<std::vector<LegacyImportPlaceLabel>> legacy_import_place_labels(const Database& database,
                                                                         std::string_view fingerprint);

// Facade methods: one blocking-pool body each.
boost::asio::awaitable<DbResult<LegacyImportTargetSnapshot>> legacy_import_target_snapshot(PersistenceService service);
boost::asio::awaitable<DbResult<std::vector<LegacyImportPlaceLabel>>> legacy_import_place_labels(
    PersistenceService service, std::string fingerprint);

}  // namespace vz::persistence
