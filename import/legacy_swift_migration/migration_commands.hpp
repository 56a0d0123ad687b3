#pragma once

// The window's commands of the Mac app migration:
//
//   legacy_swift_migration_status          the status view;
//   legacy_swift_migration_retry           a run started when the view says
//                                          a retry would do something, then
//                                          the view with "canRetry" false;
//   legacy_swift_migration_dismiss_notice  the report notice's marker
//                                          written (only while the service
//                                          is enabled), then the view;
//   legacy_swift_migration_scratchpad      {"schemaVersion": 1, "note"}, the
//                                          staged note or null.
//
// Each takes {"schemaVersion": 1} (or [1]) and nothing else. The dispatcher
// refuses any window but the main one before a body runs; another version
// is "unsupported_schema".

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "import/legacy_swift_migration/migration_scratchpad.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/json/written_as.hpp"
#include "libs/core/uuid.hpp"

namespace vz::import::legacy_swift_migration {

class LegacySwiftMigration;

inline constexpr domain::CommandError kMigrationUnsupportedSchema{"unsupported_schema",
                                                                  "This state was written by a newer Velmora build."};
inline constexpr domain::CommandError kNoticeNotClosed{"invalid_request", "The notice couldn\u2019t be closed. Try again."};

struct MigrationRequest {
  std::uint16_t schema_version = 0;
};
VZ_DESCRIBED(MigrationRequest);

// The shapes of the replies, for the window's check of them: the status view
// and the note go out as their writers make them (migration_status.hpp,
// migration_scratchpad.hpp). Items, statuses, states and reasons are their
// names.
struct MigrationReasonShape {
  std::string reason;
  std::uint32_t count = 0;
  friend bool operator==(const MigrationReasonShape&, const MigrationReasonShape&) = default;
};
struct MigrationItemShape {
  std::string item;
  std::string status;
  std::uint32_t migrated = 0;
  std::uint32_t skipped = 0;
  std::vector<MigrationReasonShape> reasons;
  friend bool operator==(const MigrationItemShape&, const MigrationItemShape&) = default;
};
struct CarriedPreferencesShape {
  std::optional<bool> remote_keep_alive;
  std::optional<std::uint8_t> terminal_font_size;
  std::optional<bool> files_auto_save;
  std::optional<bool> side_browser_open;
  std::optional<bool> chat_changes_panel;
  std::optional<std::string> dashboard_grouping;
  std::optional<std::string> side_files_mode;
  std::optional<bool> side_files_tree_shown;
  bool scratchpad = false;
  friend bool operator==(const CarriedPreferencesShape&, const CarriedPreferencesShape&) = default;
};
struct ImportedAccountsShape {
  std::vector<core::Uuid> claude;
  std::vector<core::Uuid> codex;
  friend bool operator==(const ImportedAccountsShape&, const ImportedAccountsShape&) = default;
};
struct MigrationSummaryShape {
  std::string outcome;
  std::vector<std::string> carried_items;
  std::vector<std::string> attention_items;
  std::uint32_t carried = 0;
  std::vector<MigrationReasonShape> gaps;
  ImportedAccountsShape imported_accounts;
  bool notice = false;
  friend bool operator==(const MigrationSummaryShape&, const MigrationSummaryShape&) = default;
};
struct MigrationStatusShape {
  std::uint16_t schema_version = 1;
  std::string state;
  std::vector<MigrationItemShape> items;
  bool can_retry = false;
  CarriedPreferencesShape carried_preferences;
  MigrationSummaryShape summary;
  friend bool operator==(const MigrationStatusShape&, const MigrationStatusShape&) = default;
};
VZ_DESCRIBED(MigrationStatusShape);

struct ScratchpadReplyShape {
  std::uint16_t schema_version = 1;
  std::optional<StagedNote> note;
  friend bool operator==(const ScratchpadReplyShape&, const ScratchpadReplyShape&) = default;
};
VZ_DESCRIBED(ScratchpadReplyShape);

using MigrationReply = std::expected<core::codec::WrittenAs<MigrationStatusShape>, domain::CommandFailure>;
using ScratchpadReply = std::expected<core::codec::WrittenAs<ScratchpadReplyShape>, domain::CommandFailure>;

boost::asio::awaitable<MigrationReply> legacy_swift_migration_status_body(
    std::shared_ptr<LegacySwiftMigration> migration, MigrationRequest request);
boost::asio::awaitable<MigrationReply> legacy_swift_migration_retry_body(
    std::shared_ptr<LegacySwiftMigration> migration, MigrationRequest request);
boost::asio::awaitable<MigrationReply> legacy_swift_migration_dismiss_notice_body(
    std::shared_ptr<LegacySwiftMigration> migration, MigrationRequest request);
boost::asio::awaitable<ScratchpadReply> legacy_swift_migration_scratchpad_body(
    std::shared_ptr<LegacySwiftMigration> migration, MigrationRequest request);

}  // namespace vz::import::legacy_swift_migration
