/*
 * Holds the text names of items, statuses, states and reasons, the rules that sort statuses and
 * reasons into groups, and the tally that an item's work is counted in. Names and enum values are
 * tied by position alone: one pair of templates looks them up in both directions. A tally collects
 * counts and reasons, may absorb another, and is at last turned into a journal record, with its
 * status worked out from what was collected unless one was set beforehand. Counts stop at the
 * 32-bit maximum instead of wrapping.
 */
#include "import/legacy_swift_migration/migration_vocabulary.hpp"

#include <algorithm>
#include <limits>
#include <span>

namespace vz::import::legacy_swift_migration {
namespace {

// An entry's position is its enum value. Too many names fail to compile, but one too few leaves an
// empty name at the end without an error, so a new item needs its name at the matching place.
constexpr std::array<std::string_view, kItemCount> kItemNames{
    "signIn",       "profileData",   "workspaces",  "routines",      "preferences",       "layouts",
    "chats",        "agentHomes",    "managedAccounts", "pluginCredentials", "agentSessions", "launchPresets",
    "archivedChats", "threadGrid",   "prompts",     "voiceSettings", "tickets",           "tavrenMemory",
    "agentMail",    "scratchpad",    "voiceLibrary", "sshKnownHosts", "otherStores",
};

constexpr std::array<std::string_view, 9> kStatusNames{
    "pending", "running", "migrated", "partial", "notPresent", "skipped", "waitingForSignIn", "blocked", "failed",
};

constexpr std::array<std::string_view, 7> kStateNames{
    "disabled", "notPresent", "notStarted", "running", "waitingForMacApp", "completed", "needsAttention",
};

// The codes in kBenignCodes are positions in this list, so inserting or moving a reason shifts the
// meaning of the codes behind it.
constexpr std::array<std::string_view, kReasonCount> kReasonNames{
    "sourceUnsafe",
    "sourceTooLarge",
    "sourceUnreadable",
    "sourceInvalid",
    "sourceFutureVersion",
    "targetUnavailable",
    "targetFull",
    "notEnoughSpace",
    "interruptedRepeatedly",
    "dependencyIncomplete",
    "alreadyPresent",
    "rustDataExists",
    "signedOutInMacApp",
    "rustSignInExists",
    "rustIdentityExists",
    "sessionUnreadable",
    "restartToRetry",
    "rowSkipped",
    "sshWorkspace",
    "sshConnectionMissing",
    "sshPortAssumed",
    "workspaceIconNotKept",
    "worktreeLinkNotKept",
    "folderMissing",
    "folderRefused",
    "folderUnreadable",
    "agentPlaceNotEnrolled",
    "nameNotKept",
    "routinePausedInMacApp",
    "routineAwaitingBuilder",
    "routineWorkspaceMissing",
    "routineAccountNeedsSignIn",
    "routineAccountNotCarried",
    "routineRescheduled",
    "preferenceNotRepresentable",
    "preferenceInvalid",
    "safetySettingReset",
    "workspaceNotEnrolled",
    "paneNotSupported",
    "agentPaneAsTerminal",
    "agentPaneStartsFresh",
    "agentPaneNeedsSignIn",
    "agentFolderNotKept",
    "browserAddressNotKept",
    "threadPaneStartsFresh",
    "draftNotKept",
    "tabNotRepresentable",
    "sessionFromRecoveryCopy",
    "threadSkipped",
    "itemMalformed",
    "mailAsNote",
    "attachmentsOmitted",
    "plansOmitted",
    "ownerMissing",
    "fieldReset",
    "titleShortened",
    "itemsTruncated",
    "providerUnsupported",
    "memoryKept",
    "skillExists",
    "skillInvalid",
    "workNotCopied",
    "homeOrphaned",
    "signInRequired",
    "homeNotCopied",
    "accountLimit",
    "policyNotRepresentable",
    "bindingSkipped",
    "policyCarried",
    "accountNeverSignedIn",
    "revokedInMacApp",
    "rustConnectionExists",
    "pluginUnsupported",
    "credentialInvalid",
    "credentialRetry",
    "archiveExpired",
    "threadNotCarried",
    "titleTaken",
    "libraryFull",
    "entryTooLong",
    "entryLooksSecret",
    "taskRunsNotCarried",
    "connectionsNotCarried",
    "mailUndelivered",
    "mailInTranscripts",
    "consentAskedAgain",
    "notificationsNotCarried",
    "sidebarFilesNotCarried",
    "usageRefreshes",
    "chatFilesNotCopied",
    "aiderHistoryNotCopied",
    "voiceLibraryFull",
};

// Counted from 0 in the reason names: 10 is `alreadyPresent` and 12 is `signedOutInMacApp`. Reason
// 11, `rustDataExists`, is not here, so it makes a tally partial.
constexpr std::array<std::uint8_t, 18> kBenignCodes{10, 12, 28, 29, 33, 36, 40, 41, 47,
                                                    63, 68, 70, 75, 81, 82, 84, 85, 88};

// The match is exact, including case, and text that is not in the list gives no value, so a caller
// can tell an unknown name from the first enumerator.
template <typename E, std::size_t N>
std::optional<E> named(const std::array<std::string_view, N>& names, std::string_view text) {
  const auto found = std::find(names.begin(), names.end(), text);
  if (found == names.end()) return std::nullopt;
  return static_cast<E>(found - names.begin());
}

template <typename E, std::size_t N>
std::string_view name_in(const std::array<std::string_view, N>& names, E value) {
  const auto index = static_cast<std::size_t>(value);
  // A value beyond the list, as a cast can produce, gives an empty name instead of a read past the
  // end.
  return index < N ? names[index] : std::string_view{};
}

}  // namespace

std::string_view name(MigrationItem item) { return name_in(kItemNames, item); }
std::string_view name(ItemStatus status) { return name_in(kStatusNames, status); }
std::string_view name(RunState state) { return name_in(kStateNames, state); }
std::string_view name(MigrationReason reason) { return name_in(kReasonNames, reason); }

std::optional<MigrationItem> item_named(std::string_view text) { return named<MigrationItem>(kItemNames, text); }
std::optional<ItemStatus> status_named(std::string_view text) { return named<ItemStatus>(kStatusNames, text); }
std::optional<RunState> state_named(std::string_view text) { return named<RunState>(kStateNames, text); }
std::optional<MigrationReason> reason_named(std::string_view text) {
  return named<MigrationReason>(kReasonNames, text);
}

bool is_benign(MigrationReason reason) {
  const auto code = static_cast<std::uint8_t>(reason);
  return std::find(kBenignCodes.begin(), kBenignCodes.end(), code) != kBenignCodes.end();
}

// Partial and skipped count as done: the item's work has ended, even if not all of it was carried.
bool is_done(ItemStatus status) {
  return status == ItemStatus::Migrated || status == ItemStatus::Partial || status == ItemStatus::NotPresent ||
         status == ItemStatus::Skipped;
}

// Waiting for a sign-in is settled but not done, the one status on which the two tests differ.
bool is_settled(ItemStatus status) { return is_done(status) || status == ItemStatus::WaitingForSignIn; }

// Tells whether another run can improve a partial item. The default covers the other eight kinds,
// among them routines, preferences and launch presets, and will also catch a kind added later
// unless it is listed here.
bool retry_helps_when_partial(MigrationItem item) {
  switch (item) {
    case MigrationItem::Workspaces:
    case MigrationItem::Layouts:
    case MigrationItem::Chats:
    case MigrationItem::AgentHomes:
    case MigrationItem::ManagedAccounts:
    case MigrationItem::PluginCredentials:
    case MigrationItem::AgentSessions:
    case MigrationItem::ArchivedChats:
    case MigrationItem::ThreadGrid:
    case MigrationItem::Prompts:
    case MigrationItem::VoiceSettings:
    case MigrationItem::Tickets:
    case MigrationItem::TavrenMemory:
    case MigrationItem::Scratchpad:
    case MigrationItem::SshKnownHosts:
      return true;
    default:
      return false;
  }
}

std::uint32_t saturating_add(std::uint32_t count, std::uint64_t more) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // `more` is cut to the 32-bit maximum before the addition, since a huge 64-bit value could wrap
  // the sum; two 32-bit values can't. 4294967290 plus 10 gives 4294967295.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(kMax, count + std::min(more, kMax)));
}

// The preset status wins over whatever is counted later, though counts and reasons are still
// collected for the record.
Tally Tally::with_status(ItemStatus status) {
  Tally tally;
  tally.status_override = status;
  return tally;
}

// A reason seen for the first time starts from 0 and becomes 1. The skipped count is untouched;
// skip() raises both.
void Tally::note(MigrationReason reason) { reasons[reason] = saturating_add(reasons[reason], 1); }

void Tally::add_migrated(std::uint64_t count) { migrated = saturating_add(migrated, count); }

void Tally::add_skipped(std::uint64_t count) { skipped = saturating_add(skipped, count); }

void Tally::skip(MigrationReason reason) {
  add_skipped();
  note(reason);
}

// Takes over counts and reasons but not a preset status of the other tally, so this one's own
// status rule still applies.
void Tally::absorb(const Tally& other) {
  migrated = saturating_add(migrated, other.migrated);
  skipped = saturating_add(skipped, other.skipped);
  for (const auto& [reason, count] : other.reasons) reasons[reason] = saturating_add(reasons[reason], count);
}

// The order of the tests matters. 5 migrated and 1 skipped is partial, as is any reason that isn't
// benign. With nothing migrated and no reasons the item is `notPresent`, but a single benign
// reason with nothing migrated already makes it migrated.
ItemStatus Tally::status() const {
  if (status_override) return *status_override;
  if (skipped > 0) return ItemStatus::Partial;
  const bool any_not_benign =
      std::any_of(reasons.begin(), reasons.end(), [](const auto& entry) { return !is_benign(entry.first); });
  if (any_not_benign) return ItemStatus::Partial;
  if (migrated == 0 && reasons.empty()) return ItemStatus::NotPresent;
  return ItemStatus::Migrated;
}

// Callable on an expiring tally only, because it empties the reasons. The status is worked out
// first, while they are still there; afterwards the tally would give a different answer.
ItemRecord Tally::into_record(std::uint32_t attempts, std::int64_t updated_at_unix_ms) && {
  ItemRecord record{.status = status(),
                    .migrated = migrated,
                    .skipped = skipped,
                    .reasons = {},
                    .attempts = attempts,
                    .updated_at_unix_ms = updated_at_unix_ms};
  for (const auto& [reason, count] : reasons) record.reasons.push_back({reason, count});
  reasons.clear();
  return record;
}

}  // namespace vz::import::legacy_swift_migration
