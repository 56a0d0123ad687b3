#pragma once

// The words of the Mac app migration's record: the items it carries over,
// the status of each item, the state of the whole migration and the reason
// codes that explain what was not carried over as it was; the tally an
// item's migration fills while it runs and the stored record it becomes.
//
// Each enumeration is closed and ordered by its code; its textual form is
// the camelCase name of the tables in the .cpp, written and read exactly
// (case-sensitive). Counts saturate at 4,294,967,295.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace vz::import::legacy_swift_migration {

enum class MigrationItem : std::uint8_t {
  SignIn,
  ProfileData,
  Workspaces,
  Routines,
  Preferences,
  Layouts,
  Chats,
  AgentHomes,
  ManagedAccounts,
  PluginCredentials,
  AgentSessions,
  LaunchPresets,
  ArchivedChats,
  ThreadGrid,
  Prompts,
  VoiceSettings,
  Tickets,
  TavrenMemory,
  AgentMail,
  Scratchpad,
  VoiceLibrary,
  SshKnownHosts,
  OtherStores,
};
inline constexpr std::size_t kItemCount = 23;

enum class ItemStatus : std::uint8_t {
  Pending,
  Running,
  Migrated,
  Partial,
  NotPresent,
  Skipped,
  WaitingForSignIn,
  Blocked,
  Failed,
};

enum class RunState : std::uint8_t {
  Disabled,
  NotPresent,
  NotStarted,
  Running,
  WaitingForMacApp,
  Completed,
  NeedsAttention,
};

// Codes 0 to 91; the names are in the .cpp's table, in code order.
enum class MigrationReason : std::uint8_t {
  SourceUnsafe,
  SourceTooLarge,
  SourceUnreadable,
  SourceInvalid,
  SourceFutureVersion,
  TargetUnavailable,
  TargetFull,
  NotEnoughSpace,
  InterruptedRepeatedly,
  DependencyIncomplete,
  AlreadyPresent,
  RustDataExists,
  SignedOutInMacApp,
  RustSignInExists,
  RustIdentityExists,
  SessionUnreadable,
  RestartToRetry,
  RowSkipped,
  SshWorkspace,
  SshConnectionMissing,
  SshPortAssumed,
  WorkspaceIconNotKept,
  WorktreeLinkNotKept,
  FolderMissing,
  FolderRefused,
  FolderUnreadable,
  AgentPlaceNotEnrolled,
  NameNotKept,
  RoutinePausedInMacApp,
  RoutineAwaitingBuilder,
  RoutineWorkspaceMissing,
  RoutineAccountNeedsSignIn,
  RoutineAccountNotCarried,
  RoutineRescheduled,
  PreferenceNotRepresentable,
  PreferenceInvalid,
  SafetySettingReset,
  WorkspaceNotEnrolled,
  PaneNotSupported,
  AgentPaneAsTerminal,
  AgentPaneStartsFresh,
  AgentPaneNeedsSignIn,
  AgentFolderNotKept,
  BrowserAddressNotKept,
  ThreadPaneStartsFresh,
  DraftNotKept,
  TabNotRepresentable,
  SessionFromRecoveryCopy,
  ThreadSkipped,
  ItemMalformed,
  MailAsNote,
  AttachmentsOmitted,
  PlansOmitted,
  OwnerMissing,
  FieldReset,
  TitleShortened,
  ItemsTruncated,
  ProviderUnsupported,
  MemoryKept,
  SkillExists,
  SkillInvalid,
  WorkNotCopied,
  HomeOrphaned,
  SignInRequired,
  HomeNotCopied,
  AccountLimit,
  PolicyNotRepresentable,
  BindingSkipped,
  PolicyCarried,
  AccountNeverSignedIn,
  RevokedInMacApp,
  RustConnectionExists,
  PluginUnsupported,
  CredentialInvalid,
  CredentialRetry,
  ArchiveExpired,
  ThreadNotCarried,
  TitleTaken,
  LibraryFull,
  EntryTooLong,
  EntryLooksSecret,
  TaskRunsNotCarried,
  ConnectionsNotCarried,
  MailUndelivered,
  MailInTranscripts,
  ConsentAskedAgain,
  NotificationsNotCarried,
  SidebarFilesNotCarried,
  UsageRefreshes,
  ChatFilesNotCopied,
  AiderHistoryNotCopied,
  VoiceLibraryFull,
};
inline constexpr std::size_t kReasonCount = 92;

std::string_view name(MigrationItem item);
std::string_view name(ItemStatus status);
std::string_view name(RunState state);
std::string_view name(MigrationReason reason);

// Exactly the names above; anything else is none.
std::optional<MigrationItem> item_named(std::string_view text);
std::optional<ItemStatus> status_named(std::string_view text);
std::optional<RunState> state_named(std::string_view text);
std::optional<MigrationReason> reason_named(std::string_view text);

// The 22 items a run works through, in order (every item but `signIn`).
inline constexpr std::array<MigrationItem, 22> kRunOrder{
    MigrationItem::ProfileData,   MigrationItem::Workspaces,        MigrationItem::Routines,
    MigrationItem::Preferences,   MigrationItem::Layouts,           MigrationItem::Chats,
    MigrationItem::ArchivedChats, MigrationItem::ThreadGrid,        MigrationItem::AgentHomes,
    MigrationItem::ManagedAccounts, MigrationItem::PluginCredentials, MigrationItem::AgentSessions,
    MigrationItem::LaunchPresets, MigrationItem::Prompts,           MigrationItem::VoiceSettings,
    MigrationItem::Tickets,       MigrationItem::TavrenMemory,      MigrationItem::AgentMail,
    MigrationItem::Scratchpad,    MigrationItem::VoiceLibrary,      MigrationItem::SshKnownHosts,
    MigrationItem::OtherStores,
};

// Noting a benign reason does not by itself make an item `partial`.
bool is_benign(MigrationReason reason);
// Done: a satisfied dependency (`migrated`, `partial`, `notPresent`, `skipped`).
bool is_done(ItemStatus status);
// Settled: done or `waitingForSignIn`.
bool is_settled(ItemStatus status);

// Items whose `partial` record makes a retry worth while.
bool retry_helps_when_partial(MigrationItem item);

std::uint32_t saturating_add(std::uint32_t count, std::uint64_t more);

struct ReasonCount {
  MigrationReason reason{};
  std::uint32_t count = 0;
  friend bool operator==(const ReasonCount&, const ReasonCount&) = default;
};

// The stored record of one item. The empty record (an item missing from
// the journal) is `pending` with everything 0.
struct ItemRecord {
  ItemStatus status = ItemStatus::Pending;
  std::uint32_t migrated = 0;
  std::uint32_t skipped = 0;
  std::vector<ReasonCount> reasons;
  std::uint32_t attempts = 0;
  std::int64_t updated_at_unix_ms = 0;
  friend bool operator==(const ItemRecord&, const ItemRecord&) = default;
};

// What one item's migration fills while it runs; never stored as such.
class Tally {
 public:
  std::map<MigrationReason, std::uint32_t> reasons;
  std::uint32_t migrated = 0;
  std::uint32_t skipped = 0;
  // Set by arms whose outcome is not a matter of counts, and by the run.
  std::optional<ItemStatus> status_override;

  static Tally with_status(ItemStatus status);

  void note(MigrationReason reason);
  // `count` more carried over, or left behind (both saturating).
  void add_migrated(std::uint64_t count = 1);
  void add_skipped(std::uint64_t count = 1);
  // One more left behind, for `reason`.
  void skip(MigrationReason reason);
  // Adds the other's counts and reasons; its status override is ignored.
  void absorb(const Tally& other);
  // The override; else `partial` for anything skipped or any reason outside
  // the benign set; else `notPresent` when nothing was carried or noted;
  // else `migrated`.
  ItemStatus status() const;
  ItemRecord into_record(std::uint32_t attempts, std::int64_t updated_at_unix_ms) &&;
};

}  // namespace vz::import::legacy_swift_migration
