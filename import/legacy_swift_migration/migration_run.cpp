// The run loop of LegacySwiftMigration and its sign-in waiter.

#include <chrono>
#include <span>
#include <utility>

#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "import/legacy_swift_migration/migration_top_up.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/log.hpp"

namespace vz::import::legacy_swift_migration {
namespace {

using Outcome = std::expected<void, MigrationReason>;
using Item = MigrationItem;

// The pause between two rounds of the sign-in waiter.
constexpr auto kSignInPoll = std::chrono::seconds(5);

// Both the decision to start the waiter and its decision to stop look at these items alone. An
// item missing here could wait for a sign-in without any waiter being started for it.
constexpr std::array<Item, 4> kSignInItems{Item::PluginCredentials, Item::Prompts, Item::VoiceSettings,
                                           Item::VoiceLibrary};

// These lists live as long as the program, because dependencies_of returns spans that point into
// them.
constexpr std::array<Item, 1> kOnProfile{Item::ProfileData};
constexpr std::array<Item, 2> kOnProfileAndWorkspaces{Item::ProfileData, Item::Workspaces};
constexpr std::array<Item, 1> kOnWorkspaces{Item::Workspaces};
constexpr std::array<Item, 2> kOnWorkspacesAndLayouts{Item::Workspaces, Item::Layouts};
constexpr std::array<Item, 1> kOnChats{Item::Chats};

// The items that must be done before the given one may run. The default is an empty span, so an
// item not named here is never blocked. A dependency has to come earlier in the run order to be
// settled within the same run.
std::span<const Item> dependencies_of(Item item) {
  switch (item) {
    case Item::Workspaces:
    case Item::AgentHomes:
      return kOnProfile;
    case Item::Routines:
    case Item::Chats:
    case Item::ArchivedChats:
      return kOnProfileAndWorkspaces;
    case Item::Preferences:
    case Item::Layouts:
      return kOnWorkspaces;
    case Item::AgentSessions:
      return kOnWorkspacesAndLayouts;
    case Item::ThreadGrid:
      return kOnChats;
    default:
      return {};
  }
}

// While a run is still on these items the profile may change, so run_one holds back
// `profile_settled_` until the first item outside this group.
bool profile_derived(Item item) {
  return item == Item::ProfileData || item == Item::Workspaces || item == Item::Routines ||
         item == Item::Preferences || item == Item::Layouts;
}

// Which items a run takes on: at start-up every item not yet settled
// (those interrupted included) and those waiting for a sign-in; on retry
// also the partial ones a retry can improve; after a sign-in those waiting
// for it.
bool taken_on(RunMode mode, Item item, ItemStatus status) {
  switch (mode) {
    case RunMode::Startup:
      return !is_done(status);
    case RunMode::Retry:
      return !is_done(status) || (status == ItemStatus::Partial && retry_helps_when_partial(item));
    case RunMode::AfterSignIn:
      return status == ItemStatus::WaitingForSignIn;
  }
  // Reached only by a mode value outside the enumeration; nothing is taken on then.
  return false;
}

// The statuses are read once, before any item runs, so a change during the run adds no item to the
// list. The order is that of kRunOrder, not of the journal's map.
std::vector<Item> item_list(const Journal& journal, RunMode mode) {
  std::vector<Item> list;
  for (Item item : kRunOrder) {
    if (taken_on(mode, item, journal.record(item).status)) list.push_back(item);
  }
  return list;
}

// The journal stored when none was found: every item is marked as not present, so a later start
// finds a journal.
Journal nothing_to_carry() {
  Journal journal = Journal::fresh();
  journal.state = RunState::NotPresent;
  for (auto& [item, record] : journal.items) record.status = ItemStatus::NotPresent;
  return journal;
}

// A negative difference becomes 0; cast directly, -1 would turn into 18446744073709551615. Parts
// of a millisecond are cut off.
std::uint64_t elapsed_ms(core::SteadyTime since, core::SteadyTime now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
  return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

}  // namespace

// The lock keeps runs from overlapping, so start-up, retry and the sign-in waiter never work on
// the journal at the same time. When the migration is not enabled the result is success and no
// journal is touched.
boost::asio::awaitable<Outcome> LegacySwiftMigration::run(RunMode mode) {
  auto locking = run_lock_.lock();
  core::AsyncMutex::Guard guard = co_await std::move(locking);
  Outcome outcome;
  if (enabled_) {
    auto running = run_locked(mode);
    outcome = co_await std::move(running);
  }
  // Set whatever the outcome, because a run that is disabled, fails early or has no items never
  // reaches the place in run_one that sets it.
  profile_settled_.set(true);
  // Released before the announcement, so listeners are not called while the run lock is held.
  guard.release();
  if (!outcome) core::log_warn("legacy_swift.migration_unavailable", {{"reason", name(outcome.error())}});
  if (enabled_) announce_settled();
  co_return outcome;
}

boost::asio::awaitable<Outcome> LegacySwiftMigration::run_locked(RunMode mode) {
  auto loaded = load_journal();
  if (!loaded) co_return std::unexpected(loaded.error());
  // The outer result tells a failed load, the inner one a missing journal. With no journal the run
  // ends after storing one that says there is nothing to carry.
  if (!*loaded) co_return store_journal(nothing_to_carry());
  Journal journal = std::move(**loaded);
  // Without the older application's data there is nothing to take on.
  if (!source_) co_return Outcome{};
  SkipTopUp skip_top_up = 0;
  // The outcome of the top-up is not looked at, so the items are run either way.
  if (top_up::due(journal, journal_directory())) {
    auto topping = top_up::run(shared_from_this(), skip_top_up, journal, journal_directory());
    co_await std::move(topping);
  }
  auto items = run_items(journal, mode);
  co_return co_await std::move(items);
}

boost::asio::awaitable<Outcome> LegacySwiftMigration::run_items(Journal& journal, RunMode mode) {
  const std::vector<Item> items = item_list(journal, mode);
  // With no item to run the state is still worked out again. A journal left at `running` although
  // all its items are settled becomes `completed` here, and `runs` does not go up.
  if (items.empty()) {
    journal.state = journal.finish_state();
    co_return store_journal(journal);
  }
  journal.state = RunState::Running;
  journal.runs = saturating_add(journal.runs, 1);
  items_started_ = true;
  // Stored before the first item starts, so a run that is cut short leaves `running` on disk.
  if (auto stored = store_journal(journal); !stored) co_return stored;
  profile_announced_ = false;
  SkipTopUp skip_top_up = 0;
  for (Item item : items) {
    auto running = run_one(journal, item, skip_top_up);
    Outcome done = co_await std::move(running);
    // run_one reports only a failed store. An item that fails is recorded as such and the loop
    // goes on to the next.
    if (!done) co_return done;
  }
  auto finishing = finish_items(journal, skip_top_up);
  co_return co_await std::move(finishing);
}

// The attempts stay as they were, because a blocked item was not tried.
std::expected<void, MigrationReason> LegacySwiftMigration::store_blocked(Journal& journal, MigrationItem item) {
  Tally tally = Tally::with_status(ItemStatus::Blocked);
  tally.note(MigrationReason::DependencyIncomplete);
  journal.items[item] = std::move(tally).into_record(journal.record(item).attempts, now_unix_ms());
  return store_journal(journal);
}

boost::asio::awaitable<Outcome> LegacySwiftMigration::run_one(Journal& journal, MigrationItem item,
                                                              SkipTopUp& skip_top_up) {
  // Comes before the dependency check, so an item that turns out to be blocked still announces the
  // profile. A retry whose first item is Chats announces it at once.
  if (!profile_derived(item) && !profile_announced_) {
    profile_settled_.set(true);
    profile_announced_ = true;
  }
  // The records are read from the live journal, so a dependency settled earlier in this run
  // already counts.
  for (Item needed : dependencies_of(item)) {
    if (!is_done(journal.record(needed).status)) co_return store_blocked(journal, item);
  }
  ItemRecord marked = journal.record(item);
  const std::uint32_t attempts = saturating_add(marked.attempts, 1);
  marked.status = ItemStatus::Running;
  marked.attempts = attempts;
  journal.items[item] = std::move(marked);
  // The raised attempt is on disk before the work begins. If the process ends during the third
  // try, the record says `running` with 3 attempts.
  if (auto stored = store_journal(journal); !stored) co_return stored;

  // The monotonic clock keeps a change of the system time out of the logged duration; the record's
  // own time comes from now_unix_ms.
  const core::SteadyTime started = clock_->now_monotonic();
  auto migrating = run_item(shared_from_this(), skip_top_up, journal, item);
  ItemOutcome outcome = co_await std::move(migrating);
  Tally tally = outcome ? std::move(*outcome) : Tally::with_status(ItemStatus::Failed);
  // The reason has to be noted before into_record, which uses up the tally.
  if (!outcome) tally.note(outcome.error());
  ItemRecord record = std::move(tally).into_record(attempts, now_unix_ms());
  core::log_info("legacy_swift.migration_item",
                 {{"item", name(item)},
                  {"status", name(record.status)},
                  {"migrated", record.migrated},
                  {"skipped", record.skipped},
                  {"elapsed_ms", elapsed_ms(started, clock_->now_monotonic())}});
  // Copied out because the record is moved into the journal before the notification needs its
  // status.
  const ItemStatus status = record.status;
  journal.items[item] = std::move(record);
  if (auto stored = store_journal(journal); !stored) co_return stored;
  // Sent only after the store succeeded, so a listener that loads the journal finds the new
  // record.
  notify(MigrationChange{.schema_version = 1, .item = item, .status = status, .settled = false});
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> LegacySwiftMigration::finish_items(Journal& journal, SkipTopUp& skip_top_up) {
  // A value other than 0 in `skip_top_up` rules out this closing top-up. It starts at 0 in
  // run_items and is handed to each item on the way.
  if (skip_top_up == 0 && top_up::due(journal, journal_directory())) {
    auto topping = top_up::run(shared_from_this(), skip_top_up, journal, journal_directory());
    co_await std::move(topping);
  }
  journal.state = journal.finish_state();
  if (auto stored = store_journal(journal); !stored) co_return stored;
  for (Item item : kSignInItems) {
    if (journal.record(item).status == ItemStatus::WaitingForSignIn) {
      // One waiter serves all the waiting items, so the first one found is enough.
      wait_for_sign_in();
      break;
    }
  }
  co_return Outcome{};
}

// Goes by the stored state and not by the result of the run, so it also speaks up after a run that
// found nothing to do. `needsAttention` counts as settled too.
void LegacySwiftMigration::announce_settled() {
  auto loaded = load_journal();
  if (!loaded || !*loaded) return;
  const RunState state = (*loaded)->state;
  if (state == RunState::Running || state == RunState::WaitingForMacApp) return;
  notify(MigrationChange{.schema_version = 1, .item = std::nullopt, .status = std::nullopt, .settled = true});
}

// ---- the sign-in waiter ----

void LegacySwiftMigration::wait_for_sign_in() {
  // The exchange returns the earlier value, so of two callers at once only one starts a waiter.
  if (sign_in_waiting_.exchange(true)) return;
  tasks_.start(sign_in_waiter(shared_from_this()), "sign_in_waiter");
}

// Uses the copy in memory and reads no file. Without a copy the answer is false, which ends the
// waiter.
bool LegacySwiftMigration::waits_for_sign_in() const {
  auto cached = cached_journal();
  if (!cached) return false;
  for (Item item : kSignInItems) {
    if (cached->record(item).status == ItemStatus::WaitingForSignIn) return true;
  }
  return false;
}

// The shared pointer is held by value in the coroutine, so the service stays alive while the
// waiter sleeps or runs.
boost::asio::awaitable<void> LegacySwiftMigration::sign_in_waiter(std::shared_ptr<LegacySwiftMigration> self) {
  for (;;) {
    std::optional<std::string> owner;
    if (self->owner_) {
      auto asking = self->owner_();
      owner = co_await std::move(asking);
    }
    if (owner) {
      // run takes the run lock itself, so a waiter started from within a run has to wait until
      // that run lets go. The result is dropped: if items still wait for the sign-in, the next
      // round tries again.
      auto running = self->run(RunMode::AfterSignIn);
      (void)co_await std::move(running);
      if (!self->waits_for_sign_in()) break;
    }
    auto sleeping = self->clock_->sleep_for(kSignInPoll);
    co_await std::move(sleeping);
  }
  // Cleared at the end so that a later run can start a new waiter.
  self->sign_in_waiting_ = false;
}

}  // namespace vz::import::legacy_swift_migration
