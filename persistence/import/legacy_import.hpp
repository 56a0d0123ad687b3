#pragma once

// The one-time carry-over of the older Mac application's profile data. The
// profile folder import and the Mac app migration plan the import against a
// target snapshot (legacy_snapshot.hpp) and hand it over here as a
// `LegacyImportApplication`, which is checked again in full (the database may
// have changed since planning) and written in one "BEGIN IMMEDIATE"
// transaction:
//
//   agents, routines, inert place labels (old folder paths; never
//   workspaces, a folder gains authority only when the user enrols it),
//   bounded chat metadata, whole chats without places, workspace, resume
//   cursor or attachments, and a receipt keyed by the source fingerprint.
//
// The receipt is written with every accepted row, so applying the same
// source again (after a restart, or twice) answers "already applied" and
// writes nothing. A failed apply leaves nothing, the receipt included.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/agent/agent_profile.hpp"
#include "domain/chat/chat_thread.hpp"
#include "domain/routine/routine.hpp"
#include "domain/routine/routine_book.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/connection.hpp"
#include "persistence/database.hpp"
#include "persistence/routines/agent_routine_store.hpp"

namespace vz::persistence {

class PersistenceService;

inline constexpr std::size_t kMaxLegacyImportAgents = 65'536;
inline constexpr std::size_t kMaxLegacyImportRoutines = 4'096;
inline constexpr std::size_t kMaxLegacyImportPlaceLabels = 65'536;
inline constexpr std::size_t kMaxLegacyImportChatMetadata = 65'536;
inline constexpr std::size_t kMaxLegacyImportReportBytes = 1'048'576;
inline constexpr std::int64_t kMaxImportedChatPayloadBytes = 268'435'456;
inline constexpr std::int64_t kMaxChatPayloadTotalBytes = 536'870'912;

// An old folder path kept as a label under which the user may re-enrol it.
struct LegacyImportPlaceLabel {
  core::Uuid import_id;      // not nil
  std::string display_name;  // visible text, at most 1,024 bytes, no control characters; stored untrimmed

  friend bool operator==(const LegacyImportPlaceLabel&, const LegacyImportPlaceLabel&) = default;
};

// A bounded, non-executable description of one old chat.
struct LegacyImportChatMetadata {
  core::Uuid id;                         // not nil; the chat it describes
  std::optional<core::Uuid> profile_id;  // an agent of the same application
  std::optional<core::Uuid> routine_id;  // a routine of the same application
  std::string title;                     // visible text, at most 4,096 bytes, no control characters
  std::string provider;                  // 1-32 bytes of a-z and "_"
  std::string mode;                      // "read_only", "full_access", "accept_edits"
  std::string source_status;             // "idle", "running", "waiting", "error"
  bool planned = false;
  std::uint64_t source_item_count = 0;  // at most 10,000
  std::int64_t created_at_unix_ms = 0;  // not negative
  std::int64_t updated_at_unix_ms = 0;  // not before created
};

struct LegacyImportApplication {
  std::string fingerprint;  // 64 lower-case hex digits
  std::uint16_t report_version = 1;
  std::string report_json;  // 2 to 1,048,576 bytes of JSON
  std::int64_t applied_at_unix_ms = 0;
  std::vector<domain::AgentProfile> agents;
  std::vector<domain::Routine> routines;
  std::vector<LegacyImportPlaceLabel> place_labels;
  std::vector<LegacyImportChatMetadata> chat_metadata;
  std::vector<domain::ChatThread> chats;  // each with a chat metadata entry of its id
};

struct LegacyImportApplied {
  // True when a receipt with this fingerprint already existed: nothing was
  // written, and nothing of the application was compared with it.
  bool already_applied = false;
};

// Checks everything first (no lock, no database), then writes under the
// writer guard in one "BEGIN IMMEDIATE" transaction. Refusals are
// AppError::InvalidRequest with the import's sentences, PersistedDataInvalid
// for a chat that breaks the import's rules, UnsupportedSchema for data of a
// newer build, and the domain checks' own errors unchanged.
DbResult<LegacyImportApplied> apply_legacy_import(const Database& database, LegacyImportApplication application);

// Inside the transaction: refuses with "A legacy import identity changed."
// when an agent, routine, place or chat id of the application is now taken.
DbResult<void> revalidate_legacy_import_collisions(Connection& connection, const LegacyImportApplication& application);

// One prepared insert executed per row, in order.
DbResult<void> insert_legacy_import_routines(Connection& connection, const std::vector<PreparedRoutineRow>& rows);

// Facade: moves the application into one blocking-pool body.
boost::asio::awaitable<DbResult<LegacyImportApplied>> apply_legacy_import(PersistenceService service,
                                                                          LegacyImportApplication application);

}  // namespace vz::persistence
