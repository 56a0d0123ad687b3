/*
 * Turns the journal and a few service flags into the status view, its JSON form and the start-up
 * notice. The service method gathers the inputs, build_status picks the state to show and copies
 * the records in display order, and summarise then condenses those rows into carried items,
 * attention items, gaps and an outcome. The start-up notice is derived from the finished view, so
 * the summary must be settled before it. The helpers work on their arguments alone, apart from the
 * marker check, which looks at the file system.
 */
#include "import/legacy_swift_migration/migration_status.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>

#include "import/legacy_swift_migration/legacy_swift_migration.hpp"

namespace vz::import::legacy_swift_migration {
namespace {

using Reason = MigrationReason;

// These reasons are not benign, so a tally that holds one is `partial`; being quiet, they still
// don't make the item one to look at.
constexpr std::array<Reason, 6> kQuietBeyondBenign{Reason::RustDataExists,   Reason::RustSignInExists,
                                                   Reason::RustIdentityExists, Reason::MemoryKept,
                                                   Reason::SkillExists,      Reason::RustConnectionExists};

// Indexed by the enumerator's value, so the names must stay in the order of SummaryOutcome, one
// for each.
constexpr std::array<std::string_view, 5> kOutcomeNames{"none", "inProgress", "complete", "completeWithGaps",
                                                        "needsAttention"};

std::vector<MigrationItem> display_order() {
  std::vector<MigrationItem> order{MigrationItem::SignIn};
  order.insert(order.end(), kRunOrder.begin(), kRunOrder.end());
  return order;
}

// In these states an item needs a look only if it skipped something or has a reason that is not
// quiet.
bool attention_status(ItemStatus status) {
  return status == ItemStatus::Pending || status == ItemStatus::Running || status == ItemStatus::Migrated ||
         status == ItemStatus::Partial;
}

// Work still open or gone wrong. `waitingForSignIn` is left out, so prompts that wait for a
// sign-in don't keep the outcome from being complete.
bool unsettled_status(ItemStatus status) {
  return status == ItemStatus::Pending || status == ItemStatus::Running || status == ItemStatus::Blocked ||
         status == ItemStatus::Failed;
}

// Blocked and failed items count without regard to their reasons. For the rest, a `partial` item
// with no skips and just `rustDataExists` is passed over, while the same item with one skip is
// listed. `notPresent`, `skipped` and `waitingForSignIn` never are.
bool needs_attention(const StatusRow& row) {
  const ItemRecord& record = row.record;
  if (record.status == ItemStatus::Blocked || record.status == ItemStatus::Failed) return true;
  if (!attention_status(record.status)) return false;
  const bool loud = std::any_of(record.reasons.begin(), record.reasons.end(),
                                [](const ReasonCount& entry) { return !is_quiet(entry.reason); });
  return record.skipped > 0 || loud;
}

// Takes the shown state, not the journal's own, so a run that holds the lock gives InProgress
// whatever the journal has stored.
MigrationSummary summarise(const std::vector<StatusRow>& rows, RunState state, const Journal& journal) {
  MigrationSummary summary;
  // Adds up equal reasons across items, 2 and 3 `fieldReset` giving 5, and yields the gaps ordered
  // by reason value.
  std::map<Reason, std::uint32_t> gaps;
  bool unsettled = false;
  for (const StatusRow& row : rows) {
    if (row.record.migrated > 0 && row.record.status != ItemStatus::Skipped) {
      summary.carried_items.push_back(row.item);
      summary.carried = saturating_add(summary.carried, row.record.migrated);
    }
    // Sign-in may count as carried above, but from here on it is left out: a failed sign-in adds
    // no attention item, no gap and no unsettled state.
    if (row.item == MigrationItem::SignIn) continue;
    unsettled = unsettled || unsettled_status(row.record.status);
    if (!needs_attention(row)) continue;
    summary.attention_items.push_back(row.item);
    for (const ReasonCount& entry : row.record.reasons) {
      if (!is_quiet(entry.reason)) gaps[entry.reason] = saturating_add(gaps[entry.reason], entry.count);
    }
  }
  for (const auto& [reason, count] : gaps) summary.gaps.push_back({reason, count});
  summary.imported_accounts = journal.imported_accounts;
  // The order of the tests decides: a run under way hides unsettled items, and an unsettled item
  // outranks mere gaps. A pending item without skips or reasons thus gives NeedsAttention even
  // though the attention list is empty.
  if (state == RunState::Running || state == RunState::WaitingForMacApp) {
    summary.outcome = SummaryOutcome::InProgress;
  } else if (unsettled) {
    summary.outcome = SummaryOutcome::NeedsAttention;
  } else {
    summary.outcome = summary.attention_items.empty() ? SummaryOutcome::Complete : SummaryOutcome::CompleteWithGaps;
  }
  return summary;
}

// Looks through the run order, which has no sign-in. A `waitingForSignIn` item is not done and so
// makes a retry worthwhile; a partial one does so only if its kind can gain from another run.
bool worth_retrying(const Journal& journal) {
  return std::any_of(kRunOrder.begin(), kRunOrder.end(), [&journal](MigrationItem item) {
    const ItemStatus status = journal.record(item).status;
    if (status == ItemStatus::Partial) return retry_helps_when_partial(item);
    return !is_done(status);
  });
}

// Disabled outranks a running run, which outranks the stored state.
RunState shown_state(const StatusInputs& inputs) {
  if (!inputs.enabled) return RunState::Disabled;
  if (inputs.run_in_progress) return RunState::Running;
  return inputs.journal ? inputs.journal->state : RunState::NotStarted;
}

bool summarised(RunState state) {
  return state != RunState::Disabled && state != RunState::NotPresent && state != RunState::NotStarted;
}

core::Json item_names_json(const std::vector<MigrationItem>& items) {
  core::Json array = core::Json::array();
  for (MigrationItem item : items) array.push_back(name(item));
  return array;
}

core::Json to_json(const MigrationSummary& summary) {
  return core::Json{{"outcome", name(summary.outcome)},
                    {"carriedItems", item_names_json(summary.carried_items)},
                    {"attentionItems", item_names_json(summary.attention_items)},
                    {"carried", summary.carried},
                    {"gaps", reasons_json(summary.gaps)},
                    {"importedAccounts", to_json(summary.imported_accounts)},
                    {"notice", summary.notice}};
}

bool notice_dismissed(const std::filesystem::path& folder) {
  struct stat seen {};
  const std::filesystem::path marker = folder / kNoticeMarkerName;
  // lstat doesn't follow links, so a symbolic link with the marker's name does not dismiss the
  // notice, even if it leads to a regular file.
  return ::lstat(marker.c_str(), &seen) == 0 && S_ISREG(seen.st_mode);
}

}  // namespace

bool is_quiet(MigrationReason reason) {
  return is_benign(reason) ||
         std::find(kQuietBeyondBenign.begin(), kQuietBeyondBenign.end(), reason) != kQuietBeyondBenign.end();
}

std::string_view name(SummaryOutcome outcome) { return kOutcomeNames[static_cast<std::size_t>(outcome)]; }

LegacySwiftMigrationStatus build_status(const StatusInputs& inputs) {
  LegacySwiftMigrationStatus status;
  status.state = shown_state(inputs);
  // Without a journal the items, the retry flag and the summary keep their empty defaults.
  if (!inputs.journal) return status;
  const Journal& journal = *inputs.journal;
  for (MigrationItem item : display_order()) status.items.push_back({item, journal.record(item)});
  status.carried_preferences = journal.carried_preferences;
  // Set before the summary's early return, so it is also worked out for states that get no
  // summary.
  status.can_retry = inputs.enabled && !inputs.run_in_progress && worth_retrying(journal);
  if (!summarised(status.state)) return status;
  status.summary = summarise(status.items, status.state, journal);
  const MigrationSummary& summary = status.summary;
  // Imported accounts are enough for a report even when no item carried anything or needs a look.
  const bool something = !summary.carried_items.empty() || !summary.attention_items.empty() ||
                         !summary.imported_accounts.claude.empty() || !summary.imported_accounts.codex.empty();
  const bool finished = status.state == RunState::Completed || status.state == RunState::NeedsAttention;
  status.summary.notice = finished && !inputs.dismissed && something;
  return status;
}

core::Json to_json(const LegacySwiftMigrationStatus& status) {
  core::Json items = core::Json::array();
  for (const StatusRow& row : status.items) {
    items.push_back(core::Json{{"item", name(row.item)},
                               {"status", name(row.record.status)},
                               {"migrated", row.record.migrated},
                               {"skipped", row.record.skipped},
                               {"reasons", reasons_json(row.record.reasons)}});
  }
  return core::Json{{"schemaVersion", status.schema_version},
                    {"state", name(status.state)},
                    {"items", std::move(items)},
                    {"canRetry", status.can_retry},
                    {"carriedPreferences", to_json(status.carried_preferences)},
                    {"summary", to_json(status.summary)}};
}

// The two notices exclude each other: a report that is due silences this one, and once it is
// dismissed the state decides again.
std::optional<StartupNotice> startup_notice(const LegacySwiftMigrationStatus& status, bool items_started) {
  if (status.summary.notice) return std::nullopt;
  switch (status.state) {
    case RunState::Running:
      return kRunningNotice;
    case RunState::WaitingForMacApp:
      return kWaitingNotice;
    case RunState::NeedsAttention:
      if (items_started) return kAttentionNotice;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

LegacySwiftMigrationStatus LegacySwiftMigration::status() {
  StatusInputs inputs{.enabled = enabled_, .run_in_progress = false, .journal = cached_journal(), .dismissed = false};
  // The cached journal is preferred and the file read only without one. A failed load and an
  // absent journal both leave the input empty, which an enabled, idle service shows as
  // `notStarted`.
  if (!inputs.journal) {
    auto loaded = load_journal();
    if (loaded && *loaded) inputs.journal = std::move(**loaded);
  }
  inputs.run_in_progress = run_in_progress();
  // The marker matters only with a journal, since build_status returns before using the flag
  // otherwise.
  if (inputs.journal) inputs.dismissed = notice_dismissed(journal_directory());
  return build_status(inputs);
}

std::optional<StartupNotice> LegacySwiftMigration::bootstrap_notice() {
  return startup_notice(status(), items_started());
}

}  // namespace vz::import::legacy_swift_migration
