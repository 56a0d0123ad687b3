#pragma once

// The migration's status view, built afresh on every call from the journal
// and the service's flags, and the start-up notice.
//
// State: `disabled` while the service is; else `running` while a run holds
// the run lock, else the journal's stored state (`notStarted` without
// one). Items: the 23 records in display order (`signIn` first, then the
// run order) when a journal was read. The summary stays empty ("none")
// without a journal and in the states `disabled`, `notPresent` and
// `notStarted`; otherwise it lists the items that carried something, the
// items the user should look at with the reasons that count as gaps (the
// 24 quiet reasons never do), and whether the report notice is due (not
// when `notice-dismissed.json` is a regular file of the journal folder).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "import/legacy_swift_migration/migration_journal.hpp"
#include "libs/core/json/json.hpp"

namespace vz::import::legacy_swift_migration {

inline constexpr std::string_view kNoticeMarkerName = "notice-dismissed.json";
inline constexpr std::string_view kNoticeMarkerBytes = R"({"schemaVersion":1,"dismissed":true})";

// Reasons that never count as a gap: the benign ones and six more.
bool is_quiet(MigrationReason reason);

enum class SummaryOutcome : std::uint8_t { None, InProgress, Complete, CompleteWithGaps, NeedsAttention };
std::string_view name(SummaryOutcome outcome);

struct StatusRow {
  MigrationItem item{};
  ItemRecord record;
};

struct MigrationSummary {
  SummaryOutcome outcome = SummaryOutcome::None;
  std::vector<MigrationItem> carried_items;
  std::vector<MigrationItem> attention_items;
  std::uint32_t carried = 0;
  std::vector<ReasonCount> gaps;
  ImportedAccounts imported_accounts;
  bool notice = false;
};

struct LegacySwiftMigrationStatus {
  std::uint16_t schema_version = 1;
  RunState state = RunState::Disabled;
  std::vector<StatusRow> items;
  bool can_retry = false;
  CarriedPreferences carried_preferences;
  MigrationSummary summary;
};

// What the view is made of, gathered by LegacySwiftMigration::status.
struct StatusInputs {
  bool enabled = false;
  bool run_in_progress = false;
  std::optional<Journal> journal;
  bool dismissed = false;
};
LegacySwiftMigrationStatus build_status(const StatusInputs& inputs);

// {"schemaVersion", "state", "items", "canRetry", "carriedPreferences",
// "summary"}; rows without attempts and update time.
core::Json to_json(const LegacySwiftMigrationStatus& status);

// A start-up notice for the window's first state.
struct StartupNotice {
  std::string_view code;
  std::string_view message;
  friend bool operator==(const StartupNotice&, const StartupNotice&) = default;
};
inline constexpr StartupNotice kRunningNotice{
    "mac_migration_running",
    "Still copying chats, Agent memory and accounts from the Mac app. Settings \u2192 Import shows progress."};
inline constexpr StartupNotice kWaitingNotice{"mac_migration_waiting",
                                              "Quit the earlier Velmora Zenth Mac app to finish copying its data."};
inline constexpr StartupNotice kAttentionNotice{
    "mac_migration_attention", "Some Mac app data didn\u2019t carry over. Settings \u2192 Import has details and Retry."};

// None while the report notice is due (the window shows the report);
// otherwise by state, the attention notice only after a run of this process
// began work on items.
std::optional<StartupNotice> startup_notice(const LegacySwiftMigrationStatus& status, bool items_started);

}  // namespace vz::import::legacy_swift_migration
