#pragma once

// The import service of a profile-folder import: what turns a plan into the
// one application the main database writes, and what it keeps beside it.
//
//   import_transcript        one archived chat of the older application's
//                            chat archive becomes a new chat thread of the
//                            plan, or fails the whole import;
//   application_from_plan    the plan (and the chat archive, when the folder
//                            had one) becomes a `LegacyImportApplication`;
//   persist_recovery_sources the sources kept, byte for byte, in a private
//                            folder named by the import's fingerprint under
//                            `legacy-import-recovery`;
//   checked_directory,       the private folders: a real folder, reached
//   create_private_child     without a link, owner-only (created 0700);
//   safe_place_hint          the name a place is shown by;
//   LegacyImportPreview      what the window sees before it confirms.
//
// The free functions block on the file system or compute; the commands run
// them on the blocking pool. They keep no state and take no lock. The
// service itself holds the recovery folder, the main database and the one
// pending preview (legacy_import_preview.cpp has the preview and the apply).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "domain/chat/chat_thread.hpp"
#include "import/profile_folder/legacy_import_core.hpp"
#include "import/profile_folder/legacy_import_planner.hpp"
#include "import/profile_folder/legacy_import_sources.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/import/legacy_import.hpp"
#include "persistence/import/legacy_snapshot.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::account {
class AuthenticatedResources;
class EntitledCommand;
}  // namespace vz::account
namespace vz::core {
class BlockingPool;
class Clock;
}  // namespace vz::core

namespace vz::import {

// -- Transcripts ------------------------------------------------------------------

// The planned chat as a new thread, with the settings and transcript items
// of its archived form. Every refusal is Invalid.
ImportResult<domain::ChatThread> import_transcript(const LegacyPlannedChat& planned, const core::Json& archived);

// -- Private folders --------------------------------------------------------------

// `path` when it is a directory (not a link) in its canonical form, strictly
// inside `parent`'s canonical form when a parent is given, then hardened to
// owner-only; its canonical path, else Unavailable.
ImportResult<std::filesystem::path> checked_directory(const std::filesystem::path& path,
                                                      const std::optional<std::filesystem::path>& parent = {});

// `parent/name` created (0700, not recursively) or accepted when it exists,
// then checked as above. The name is one plain component: not empty, not "."
// or "..", without "/" or "\" and without control characters.
ImportResult<std::filesystem::path> create_private_child(const std::filesystem::path& parent, std::string_view name);

// -- Recovery copies --------------------------------------------------------------

// The sources kept under `recovery/fingerprint`: the four JSON sources by
// their names (chats.json holding the chats read from the archive when there
// was one), and the archive's files in "sqlite-<sha256 of the files>". A
// fingerprint that is not 64 lower-case hex digits is Internal, before
// anything is made; a failed write is RecoveryWrite naming what failed.
// Files already written stay; a later run accepts them when they match.
ImportResult<void> persist_recovery_sources(const std::filesystem::path& recovery, std::string_view fingerprint,
                                            const OwnedSources& sources);

// The lower-case hex SHA-256 of the archive files, each framed as its name,
// its length (8 bytes, little-endian) and its bytes.
std::string legacy_snapshot_digest_hex(const LegacyArchiveSnapshot& snapshot);

// -- The application --------------------------------------------------------------

inline constexpr std::string_view kLegacyPlaceFallbackName = "Legacy Place";

// The last piece of `path` split at "/" and "\" that is not blank, trimmed;
// "Legacy Place" when there is none or it is ".", "~" or "..".
std::string safe_place_hint(std::string_view path);

// The plan as the rows the main database writes. With `chat_archive` (the
// chats text read from the folder's chat archive), every planned chat is
// converted from its archived form; without it no chat thread is built.
// Agents and routines that do not convert are Internal, chats Invalid; the
// first failure fails the whole build.
ImportResult<persistence::LegacyImportApplication> application_from_plan(LegacyImportPlan plan,
                                                                         std::int64_t applied_at_unix_ms,
                                                                         std::optional<std::string_view> chat_archive);

// -- The apply's steps on the blocking pool ---------------------------------------

struct VerifiedLegacyImport {
  persistence::LegacyImportApplication application;
  OwnedSources sources;  // as just read, for the recovery copy
};

// The apply's re-verification: the folder read again must digest to what
// the preview kept (else Changed); the application is then built from the
// preview's plan at the preview's time, with the chats text when the
// sources held a chat archive.
ImportResult<VerifiedLegacyImport> reverify_legacy_import(const std::filesystem::path& canonical_root,
                                                          LegacyImportPlan plan, const core::Sha256Digest& previewed,
                                                          std::int64_t created_at_unix_ms);

// The automatic apply's step: the recovery copy first (its failure builds
// nothing), then the application without transcripts, every routine of it
// switched off.
ImportResult<persistence::LegacyImportApplication> automatic_legacy_application(
    const std::filesystem::path& recovery, LegacyImportPlan plan, std::int64_t now_unix_ms, OwnedSources sources);

// -- Planning --------------------------------------------------------------------

// The target a plan must not collide with, as the database holds it now.
LegacyImportTarget legacy_import_target(persistence::LegacyImportTargetSnapshot snapshot, std::int64_t now_unix_ms);

// The planner over `sources` on the pool; the sources come back with the
// plan. A body that did not complete is the pool's failure.
using PlannedSources = std::pair<OwnedSources, std::expected<LegacyImportPlan, LegacyPlanError>>;
boost::asio::awaitable<core::BlockingResult<PlannedSources>> plan_on_pool(core::BlockingPool& pool,
                                                                          OwnedSources sources,
                                                                          LegacyImportTarget target);

// -- The preview ------------------------------------------------------------------

struct LegacyImportPreviewPlace {
  core::Uuid import_id;
  std::string display_name;
  friend bool operator==(const LegacyImportPreviewPlace&, const LegacyImportPreviewPlace&) = default;
};

// An Agent the import adds, as the preview names it.
struct LegacyImportPreviewAgent {
  core::Uuid import_id;
  std::string name;
  friend bool operator==(const LegacyImportPreviewAgent&, const LegacyImportPreviewAgent&) = default;
};

struct LegacyImportPreview {
  core::Uuid preview_id;
  LegacyImportReport report;
  std::vector<LegacyImportPreviewPlace> places;  // at most 100
  bool applied = false;
  // The plan's Agents, at most 100 in plan order; none for a folder
  // imported before.
  std::vector<LegacyImportPreviewAgent> agents = {};
  friend bool operator==(const LegacyImportPreview&, const LegacyImportPreview&) = default;
};

// {"previewId", "report", "places": [{"importId", "displayName"}], "applied",
//  "agents": [{"importId", "name"}]}.
VZ_DESCRIBED(LegacyImportPreview);
core::Json to_json(const LegacyImportPreview& preview);

// The one preview the service keeps until the next one replaces it.
struct PendingPreview {
  std::string owner;  // the identity of the session that made it
  LegacyImportPreview preview;
  LegacyImportPlan plan;
  std::filesystem::path source_root;  // canonical
  core::Sha256Digest fingerprint{};   // of the sources read for the preview
  std::int64_t created_at_unix_ms = 0;
};

// -- The service ------------------------------------------------------------------

// Every failure of a preview or an apply after its request checks.
inline constexpr domain::CommandError kLegacyImportFailed{
    "legacy_import_failed",
    "Import could not complete. Original source files remain unchanged. Choose the folder again to retry."};

inline constexpr std::size_t kMaxPreviewPlaces = 100;
inline constexpr std::size_t kMaxPreviewAgents = 100;

using PreviewReply = std::expected<LegacyImportPreview, domain::CommandFailure>;

// Where the preview and the apply do their work: the blocking pool, the
// clock of the preview time, and the session's effect gate.
struct LegacyImportContext {
  core::BlockingPool& pool;
  const core::Clock& clock;
  account::AuthenticatedResources& resources;
};

// Why an automatic plan or apply (the Mac app migration's) failed.
enum class AutomaticImportFailure : std::uint8_t {
  ClockOutOfRange,    // the clock stands before 1970, or past what the planner takes
  TargetUnavailable,  // the database could not be read or written
  TargetFull,         // the target holds more than the planner takes
  SourceTooLarge,
  SourceUnreadable,
  SourceInvalid,
  Interrupted,  // the blocking task did not complete
};

// A plan made without a user's pick: the sources it was made from and the
// time it was made at, which the apply uses again.
struct AutomaticPlan {
  OwnedSources sources;
  LegacyImportPlan plan;
  std::int64_t planned_at_unix_ms = 0;
};

class LegacyImportService {
 public:
  // `recovery_folder` is the checked `legacy-import-recovery` folder.
  LegacyImportService(std::filesystem::path recovery_folder, persistence::PersistenceService persistence);

  // Reads, plans and keeps recovery copies of `folder`, and makes the result
  // the one pending preview, owned by `entitled`'s user. The slot is emptied
  // first and stays empty when the preview fails. Effects of `entitled`
  // bracket the database reads and the recovery copies.
  boost::asio::awaitable<PreviewReply> preview_selected_directory(std::filesystem::path folder,
                                                                  account::EntitledCommand& entitled,
                                                                  LegacyImportContext context) const;

  // Applies the pending preview `preview_id` when `identity` made it: the
  // folder read again must be unchanged; the recovery copy and the database
  // write run under one effect of `entitled`. An applied preview answers at
  // once. Holds the slot until it answers.
  boost::asio::awaitable<PreviewReply> apply_preview(core::Uuid preview_id, account::EntitledCommand& entitled,
                                                     std::string identity, LegacyImportContext context) const;

  // The automatic pair: plans `sources` against the database as it is now,
  // at the clock's time (read before the first wait); then keeps the
  // private recovery copy and writes the plan's application, every routine
  // switched off, in one transaction. Neither holds the preview slot.
  boost::asio::awaitable<std::expected<AutomaticPlan, AutomaticImportFailure>> plan_automatic(
      core::BlockingPool& pool, const core::Clock& clock, OwnedSources sources) const;
  boost::asio::awaitable<std::expected<persistence::LegacyImportApplied, AutomaticImportFailure>> apply_automatic(
      core::BlockingPool& pool, AutomaticPlan planned) const;

  const std::filesystem::path& recovery_folder() const { return recovery_folder_; }
  const persistence::PersistenceService& persistence() const { return persistence_; }

  // The pending-preview slot, shared by every copy of the service; lock it
  // before touching `pending`.
  struct PreviewSlot {
    core::AsyncMutex mutex;
    std::optional<PendingPreview> pending;
  };
  PreviewSlot& preview_slot() const { return *slot_; }

 private:
  std::filesystem::path recovery_folder_;
  persistence::PersistenceService persistence_;
  std::shared_ptr<PreviewSlot> slot_ = std::make_shared<PreviewSlot>();
};

}  // namespace vz::import
