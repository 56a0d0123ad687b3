/*
 * Answers four commands about the migration: its status, a retry, closing the notice and fetching
 * the staged note. Each body refuses a request whose schema version is not 1 before it touches the
 * service, then returns JSON. The codec tables describe the shapes of the request and the replies,
 * but the bodies do not encode through them: they return what `to_json` or a literal builds, so a
 * field added or renamed on one side has to follow on the other.
 */
#include "import/legacy_swift_migration/migration_commands.hpp"

#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "import/legacy_swift_migration/migration_scratchpad.hpp"
#include "import/legacy_swift_migration/migration_status.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::import::legacy_swift_migration {
namespace {

namespace codec = core::codec;

// Carries nothing but the version and sets no limit on it here; checking the value is left to the
// bodies.
constexpr auto kMigrationRequest = codec::record<MigrationRequest>(
    "LegacySwiftMigrationRequest", {.positional = codec::Positional::Allowed},
    codec::field("schemaVersion", &MigrationRequest::schema_version));

constexpr auto kMigrationReasonShape = codec::record<MigrationReasonShape>(
    "LegacySwiftMigrationReason", codec::field("reason", &MigrationReasonShape::reason),
    codec::field("count", &MigrationReasonShape::count));
// Shared by an item's `reasons` and the summary's `gaps`, so a change to the reason's shape
// reaches both.
constexpr auto kMigrationReasons = codec::array_of(codec::nested(kMigrationReasonShape));

constexpr auto kMigrationItemShape = codec::record<MigrationItemShape>(
    "LegacySwiftMigrationItem", codec::field("item", &MigrationItemShape::item),
    codec::field("status", &MigrationItemShape::status), codec::field("migrated", &MigrationItemShape::migrated),
    codec::field("skipped", &MigrationItemShape::skipped),
    codec::field("reasons", &MigrationItemShape::reasons, kMigrationReasons));

using Carried = CarriedPreferencesShape;
// In the view of a migration without a journal every member but `scratchpad` is null, meaning that
// no value was carried; `scratchpad` is a plain yes or no and reads false there.
constexpr auto kCarriedPreferencesShape = codec::record<Carried>(
    "LegacySwiftCarriedPreferences", codec::field("remoteKeepAlive", &Carried::remote_keep_alive),
    codec::field("terminalFontSize", &Carried::terminal_font_size),
    codec::field("filesAutoSave", &Carried::files_auto_save),
    codec::field("sideBrowserOpen", &Carried::side_browser_open),
    codec::field("chatChangesPanel", &Carried::chat_changes_panel),
    codec::field("dashboardGrouping", &Carried::dashboard_grouping),
    codec::field("sideFilesMode", &Carried::side_files_mode),
    codec::field("sideFilesTreeShown", &Carried::side_files_tree_shown),
    codec::field("scratchpad", &Carried::scratchpad));

constexpr auto kImportedAccountsShape = codec::record<ImportedAccountsShape>(
    "LegacySwiftImportedAccounts", codec::field("claude", &ImportedAccountsShape::claude),
    codec::field("codex", &ImportedAccountsShape::codex));

using Summary = MigrationSummaryShape;
constexpr auto kMigrationSummaryShape = codec::record<Summary>(
    "LegacySwiftMigrationSummary", codec::field("outcome", &Summary::outcome),
    codec::field("carriedItems", &Summary::carried_items),
    codec::field("attentionItems", &Summary::attention_items), codec::field("carried", &Summary::carried),
    codec::field("gaps", &Summary::gaps, kMigrationReasons),
    codec::field("importedAccounts", &Summary::imported_accounts, codec::nested(kImportedAccountsShape)),
    codec::field("notice", &Summary::notice));

// Nests the item, preference and summary tables, which therefore have to be defined above it.
constexpr auto kMigrationStatusShape = codec::record<MigrationStatusShape>(
    "LegacySwiftMigrationStatus", codec::field("schemaVersion", &MigrationStatusShape::schema_version),
    codec::field("state", &MigrationStatusShape::state),
    codec::field("items", &MigrationStatusShape::items, codec::array_of(codec::nested(kMigrationItemShape))),
    codec::field("canRetry", &MigrationStatusShape::can_retry),
    codec::field("carriedPreferences", &MigrationStatusShape::carried_preferences,
                 codec::nested(kCarriedPreferencesShape)),
    codec::field("summary", &MigrationStatusShape::summary, codec::nested(kMigrationSummaryShape)));

constexpr auto kFormattedRun = codec::record<FormattedRun>(
    "LegacySwiftScratchpadRun", codec::field("location", &FormattedRun::location),
    codec::field("length", &FormattedRun::length), codec::field("bold", &FormattedRun::bold),
    codec::field("italic", &FormattedRun::italic), codec::field("underline", &FormattedRun::underline));

constexpr auto kStagedNote = codec::record<StagedNote>(
    "LegacySwiftStagedNote", codec::field("schemaVersion", &StagedNote::schema_version),
    codec::field("text", &StagedNote::text),
    codec::field("runs", &StagedNote::runs, codec::array_of(codec::nested(kFormattedRun))));

// The only reply shape besides the status; its `note` is null when there is nothing to offer.
constexpr auto kScratchpadReplyShape = codec::record<ScratchpadReplyShape>(
    "LegacySwiftScratchpad", codec::field("schemaVersion", &ScratchpadReplyShape::schema_version),
    codec::field("note", &ScratchpadReplyShape::note, codec::nested(kStagedNote)));

// Returns the bare `std::unexpected`, which converts to either reply type, so the scratchpad body
// can use it as well as the three that answer with a status.
std::unexpected<domain::CommandFailure> unsupported() {
  return std::unexpected(domain::CommandFailure(kMigrationUnsupportedSchema));
}

}  // namespace

// Just the request and the two top-level replies are named; the other tables are reached through
// the ones that nest them.
VZ_DESCRIBE(kMigrationRequest)
VZ_DESCRIBE(kMigrationStatusShape)
VZ_DESCRIBE(kScratchpadReplyShape)

boost::asio::awaitable<MigrationReply> legacy_swift_migration_status_body(
    std::shared_ptr<LegacySwiftMigration> migration, MigrationRequest request) {
  // Any other number is refused, 0 and 2 alike, with no attempt to read an older or newer form.
  if (request.schema_version != 1) co_return unsupported();
  co_return to_json(migration->status());
}

boost::asio::awaitable<MigrationReply> legacy_swift_migration_retry_body(
    std::shared_ptr<LegacySwiftMigration> migration, MigrationRequest request) {
  if (request.schema_version != 1) co_return unsupported();
  // The service's `retry` spawns a run whenever the migration is enabled, even behind one in
  // progress, where it would wait for the run lock. Asking `can_retry` first keeps repeated
  // commands from queueing runs, as it is false while a run holds the lock and while the migration
  // is disabled.
  if (migration->status().can_retry) migration->retry();
  LegacySwiftMigrationStatus answer = migration->status();
  // The spawned run may not hold the lock yet, so the status just read could still offer a retry.
  // Clearing the flag on this copy alone keeps the caller from asking twice; the next status
  // command reports the real value.
  answer.can_retry = false;
  co_return to_json(answer);
}

boost::asio::awaitable<MigrationReply> legacy_swift_migration_dismiss_notice_body(
    std::shared_ptr<LegacySwiftMigration> migration, MigrationRequest request) {
  if (request.schema_version != 1) co_return unsupported();
  // Disabled, the command still succeeds and answers with the status, but leaves no file behind.
  if (migration->enabled()) {
    // The marker lies beside the journal and its bytes are fixed, so closing the notice a second
    // time just writes the same content again.
    auto written =
        write_private_atomically(migration->journal_directory() / kNoticeMarkerName, kNoticeMarkerBytes);
    // A failed write is reported instead of a status, so the caller does not take the notice for
    // closed when no marker was stored.
    if (!written) co_return std::unexpected(domain::CommandFailure(kNoticeNotClosed));
  }
  // Read after the marker is written, so the answer describes the state the command leaves behind.
  co_return to_json(migration->status());
}

boost::asio::awaitable<ScratchpadReply> legacy_swift_migration_scratchpad_body(
    std::shared_ptr<LegacySwiftMigration> migration, MigrationRequest request) {
  if (request.schema_version != 1) co_return unsupported();
  auto note = migration->staged_scratchpad();
  // Both keys are present either way: without a staged note the reply is still a success, with an
  // empty Json as `note`, and the caller tells the two cases apart by that value and not by an
  // error.
  co_return core::Json{{"schemaVersion", 1}, {"note", note ? to_json(*note) : core::Json()}};
}

}  // namespace vz::import::legacy_swift_migration
