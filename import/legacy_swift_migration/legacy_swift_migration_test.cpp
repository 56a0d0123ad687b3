/*
 * Drives the service from outside: a test seeds a journal, scripts the arms, runs or spawns a
 * migration, then checks the stored journal, the changes sent, the arms' calls and the log.
 * Everything runs on the fixture's io_context, so a spawned run or the sign-in waiter moves on
 * only while a test polls it, and timed waits end only when the manual clock is advanced. Seeding
 * writes the file behind the service's back and therefore comes before the service first loads a
 * journal.
 */
#include "import/legacy_swift_migration/legacy_swift_migration.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "import/legacy_swift_migration/legacy_swift_migration_test_support.hpp"
#include "import/legacy_swift_migration/migration_status.hpp"

namespace vz::import::legacy_swift_migration {
namespace {

namespace fs = std::filesystem;
using testing::MigrationFixture;
using Item = MigrationItem;

// Names only, relative to `root`, so two listings compare equal when no entry was added or
// removed. A missing root gives an empty set, because the iterator would throw on it.
std::set<std::string> listing(const fs::path& root) {
  std::set<std::string> names;
  if (!fs::exists(root)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    names.insert(fs::relative(entry.path(), root).string());
  }
  return names;
}

class Disabled : public ::testing::Test, public MigrationFixture {
 protected:
  Disabled() : MigrationFixture(false) {}
};

// `start` and `retry` only spawn their runs, so `settle` has to poll them before the checks;
// without it a run that did touch something would go unnoticed.
TEST_F(Disabled, EveryRunEndsAtOnceTouchingNoFileAndSendingNothing) {
  const auto before = listing(app_data_);
  EXPECT_TRUE(run(RunMode::Startup));
  EXPECT_TRUE(run(RunMode::Retry));
  EXPECT_TRUE(run(RunMode::AfterSignIn));
  service_->start();
  service_->retry();
  settle();
  EXPECT_EQ(listing(app_data_), before);
  EXPECT_TRUE(changes_.empty());
  EXPECT_TRUE(arms_->calls.empty());
  EXPECT_TRUE(service_->profile_settled().get());
  EXPECT_EQ(service_->bootstrap_notice(), std::nullopt);
  EXPECT_EQ(service_->staged_scratchpad(), std::nullopt);
  EXPECT_FALSE(service_->items_started());
}

// The first view is taken with no journal on disk and the second after seeding one, so the absence
// seen first must not be remembered. The seeded journal says `NeedsAttention` with failed chats, a
// state that would otherwise call for a retry; `Disabled` has to win over it while the 23 rows
// still show.
TEST_F(Disabled, TheViewSaysDisabledWithTheJournalsRowsButNoSummary) {
  EXPECT_EQ(to_json(service_->status()), core::parse_json(testing::kDisabledView).value());
  Journal journal = Journal::fresh();
  journal.state = RunState::NeedsAttention;
  journal.items[Item::Chats].status = ItemStatus::Failed;
  seed(journal);
  const LegacySwiftMigrationStatus status = service_->status();
  EXPECT_EQ(status.state, RunState::Disabled);
  EXPECT_EQ(status.items.size(), 23u);
  EXPECT_FALSE(status.can_retry);
  EXPECT_EQ(status.summary.outcome, SummaryOutcome::None);
}

class Migration : public ::testing::Test, public MigrationFixture {};

TEST_F(Migration, WithoutAJournalARunRecordsThatNothingCameOver) {
  EXPECT_TRUE(run());
  const Journal stored = this->stored();
  EXPECT_EQ(stored.state, RunState::NotPresent);
  ASSERT_EQ(stored.items.size(), 23u);
  for (const auto& [item, record] : stored.items) {
    // The whole record is compared, not just its status: no attempt is counted and no update time
    // is set for an item that was never taken on.
    EXPECT_EQ(record, (ItemRecord{.status = ItemStatus::NotPresent})) << name(item);
  }
  EXPECT_TRUE(arms_->calls.empty());
  // Recording the all-`notPresent` journal sends no change per item; the end of the run is the
  // only one.
  EXPECT_EQ(changes_, (std::vector<MigrationChange>{{.item = std::nullopt, .status = std::nullopt, .settled = true}}));
}

TEST_F(Migration, ItemsRunInOrderWithTheJournalStoredAroundEach) {
  seed(Journal::fresh());
  std::vector<std::string> seen_while_running;
  // The hook runs inside the arm's call, when the item must already be marked on disk. A process
  // that dies there leaves `running` and the attempt behind for the next run to find.
  arms_->during = [this, &seen_while_running](Item item, Journal& journal) {
    const ItemRecord on_disk = stored().record(item);
    EXPECT_EQ(journal.record(item), on_disk);
    seen_while_running.push_back(std::string(name(on_disk.status)) + "/" + std::to_string(on_disk.attempts));
  };
  EXPECT_TRUE(run());
  std::vector<Item> expected(kRunOrder.begin(), kRunOrder.end());
  // `run_item` answers these five itself, so they never reach the arms although they are run,
  // recorded and announced like the others.
  std::erase_if(expected, [](Item item) {
    return item == Item::TavrenMemory || item == Item::AgentMail || item == Item::Scratchpad ||
           item == Item::SshKnownHosts || item == Item::OtherStores;
  });
  EXPECT_EQ(arms_->calls, expected);
  // A fresh journal has zero attempts, and marking the item adds one before its arm starts, hence
  // "running/1" for each call.
  EXPECT_EQ(seen_while_running, std::vector<std::string>(expected.size(), "running/1"));
  const Journal stored = this->stored();
  EXPECT_EQ(stored.state, RunState::Completed);
  EXPECT_EQ(stored.runs, 1u);
  EXPECT_EQ(stored.record(Item::Chats).status, ItemStatus::Migrated);
  EXPECT_EQ(stored.record(Item::AgentMail).status, ItemStatus::NotPresent);
  EXPECT_EQ(stored.record(Item::SignIn), ItemRecord{}) << "signIn is never run";
  EXPECT_EQ(stored.record(Item::Chats).updated_at_unix_ms, clock_->now_unix_ms());
  // There are 23 items and `signIn` is left out, which gives 22 item changes plus the settled one.
  // The log has no line for the end of the run under this event, so it counts 22.
  ASSERT_EQ(changes_.size(), 23u) << "one per item and the end";
  EXPECT_EQ(changes_.front(), (MigrationChange{.item = Item::ProfileData, .status = ItemStatus::Migrated}));
  EXPECT_EQ(changes_.back(), (MigrationChange{.settled = true}));
  EXPECT_EQ(logged("event=legacy_swift.migration_item"), 22u);
  EXPECT_TRUE(service_->items_started());
}

// One failure spreads: `Workspaces` fails and the seven items listed below, which need it directly
// or through another item, are blocked without their arms being called. Blocking is not an
// attempt, so `Preferences` stays at 4 here and reaches 5 only when the retry really runs it.
TEST_F(Migration, AnItemWhoseDependencyIsNotDoneIsBlockedAndKeepsItsAttempts) {
  Journal journal = Journal::fresh();
  journal.items[Item::Preferences].attempts = 4;
  seed(journal);
  arms_->outcomes[Item::Workspaces] = std::unexpected(MigrationReason::TargetUnavailable);
  EXPECT_TRUE(run());
  const Journal stored = this->stored();
  EXPECT_EQ(stored.record(Item::Workspaces),
            (ItemRecord{.status = ItemStatus::Failed,
                        .reasons = {{MigrationReason::TargetUnavailable, 1}},
                        .attempts = 1,
                        .updated_at_unix_ms = clock_->now_unix_ms()}));
  for (Item item : {Item::Routines, Item::Preferences, Item::Layouts, Item::Chats, Item::ArchivedChats,
                    Item::AgentSessions, Item::ThreadGrid}) {
    const ItemRecord record = stored.record(item);
    EXPECT_EQ(record.status, ItemStatus::Blocked) << name(item);
    EXPECT_EQ(record.reasons, (std::vector<ReasonCount>{{MigrationReason::DependencyIncomplete, 1}})) << name(item);
  }
  EXPECT_EQ(stored.record(Item::Preferences).attempts, 4u);
  EXPECT_EQ(stored.record(Item::AgentHomes).status, ItemStatus::Migrated) << "depends on profileData alone";
  EXPECT_EQ(stored.state, RunState::NeedsAttention);
  // A blocked item is written to the journal but not announced, so a listener learns of it only by
  // reading the status.
  for (const MigrationChange& change : changes_) EXPECT_NE(change.status, ItemStatus::Blocked);

  // Once workspaces carries, a retry runs what it blocked.
  arms_->outcomes.erase(Item::Workspaces);
  arms_->calls.clear();
  EXPECT_TRUE(run(RunMode::Retry));
  EXPECT_EQ(this->stored().record(Item::ThreadGrid).status, ItemStatus::Migrated);
  EXPECT_EQ(this->stored().record(Item::Preferences).attempts, 5u);
  EXPECT_EQ(this->stored().state, RunState::Completed);
}

TEST_F(Migration, AnInterruptedRunResumesAtTheItemItWasOn) {
  Journal journal = Journal::fresh();
  journal.state = RunState::Running;
  journal.runs = 1;
  // Three migrated things tell the old record from a new one: the scripted arm would have answered
  // with 1 had the item been run again.
  journal.items[Item::ProfileData] = {.status = ItemStatus::Migrated, .migrated = 3, .attempts = 1};
  journal.items[Item::Workspaces] = {.status = ItemStatus::Running, .attempts = 1};
  seed(journal);
  EXPECT_EQ(service_->status().state, RunState::Running) << "the stored state until a run holds the lock";
  EXPECT_TRUE(run());
  ASSERT_FALSE(arms_->calls.empty());
  EXPECT_EQ(arms_->calls.front(), Item::Workspaces);
  const Journal stored = this->stored();
  EXPECT_EQ(stored.record(Item::ProfileData).migrated, 3u) << "a done item is not run again";
  // The interrupted attempt stays counted: 1 from the seeded record and 1 for this run.
  EXPECT_EQ(stored.record(Item::Workspaces).attempts, 2u);
  EXPECT_EQ(stored.runs, 2u);
  EXPECT_EQ(stored.state, RunState::Completed);
}

TEST_F(Migration, AttemptsSaturateAndArmTalliesComeBackUnchanged) {
  Journal journal = Journal::fresh();
  // The largest 32-bit unsigned value; one more attempt would wrap to 0, so the count must stay
  // where it is.
  journal.items[Item::Chats].attempts = 4'294'967'295u;
  seed(journal);
  Tally chats;
  chats.migrated = 7;
  chats.skipped = 2;
  chats.note(MigrationReason::TitleShortened);
  arms_->outcomes[Item::Chats] = chats;
  EXPECT_TRUE(run());
  const ItemRecord record = stored().record(Item::Chats);
  EXPECT_EQ(record.attempts, 4'294'967'295u);
  // Neither the skipped things nor the reason fail the item: with 7 carried, 2 skipped and one
  // reason noted it ends as `Partial`.
  EXPECT_EQ(record.status, ItemStatus::Partial);
  EXPECT_EQ(record.migrated, 7u);
  EXPECT_EQ(record.skipped, 2u);
  EXPECT_EQ(record.reasons, (std::vector<ReasonCount>{{MigrationReason::TitleShortened, 1}}));
}

// The marker file is what makes the top-up a one-time step, and it is written only after a repair
// that met no unavailable store. The first run therefore leaves no marker and the retry repairs
// again, though its items are already done; once the file exists, neither a retry nor a startup
// run calls the repair.
TEST_F(Migration, TheTopUpRunsOnceAndIsDeferredWhileAStoreIsUnavailable) {
  seed(Journal::fresh());
  Tally unavailable;
  unavailable.note(MigrationReason::TargetUnavailable);
  arms_->repair = unavailable;
  EXPECT_TRUE(run());
  EXPECT_EQ(arms_->repairs, 1);
  EXPECT_FALSE(fs::exists(folder() / "top-up-1.json"));
  EXPECT_EQ(logged("legacy_swift.migration_top_up_deferred"), 1u);

  arms_->repair = Tally{};
  EXPECT_TRUE(run(RunMode::Retry));
  EXPECT_EQ(arms_->repairs, 2) << "due again before the first item";
  EXPECT_EQ(vz::testing::read_file(folder() / "top-up-1.json"), R"({"schemaVersion":1})");
  // `notPresent` comes from the empty repair tally, and 2 is the fixed number the scripted arms
  // report as adopted.
  EXPECT_EQ(logged("event=legacy_swift.migration_top_up routines=notPresent routines_held=0 chat_setups=2"), 1u);
  EXPECT_TRUE(run(RunMode::Retry));
  EXPECT_TRUE(run());
  EXPECT_EQ(arms_->repairs, 2) << "never again once marked";
}

TEST_F(Migration, TheTopUpWaitsForRoutinesAndPreferencesAndAnyMarker) {
  Journal journal = Journal::fresh();
  fs::create_directories(folder());
  EXPECT_FALSE(top_up_due(journal)) << "routines pending";
  // Partly carried and not present both count as finished here; only an item still open holds the
  // top-up back.
  journal.items[Item::Routines].status = ItemStatus::Partial;
  journal.items[Item::Preferences].status = ItemStatus::NotPresent;
  EXPECT_TRUE(top_up_due(journal));
  fs::create_directory(folder() / "top-up-1.json");
  EXPECT_FALSE(top_up_due(journal)) << "a folder of that name counts";
}

// The hung item keeps the first run inside the run lock while the retry queues behind it. The
// retry is not dropped: it gets the lock after the first run, finds every item done, leaves `runs`
// at 1 and still sends its own settled change, which makes two.
TEST_F(Migration, ASecondRunWaitsForTheFirstAndThenRunsInFull) {
  seed(Journal::fresh());
  arms_->hang = Item::ProfileData;
  service_->start();
  settle();
  ASSERT_EQ(clock_->pending_waits(), 1u) << "the first run is inside profileData";
  EXPECT_TRUE(service_->run_in_progress());
  const LegacySwiftMigrationStatus during = service_->status();
  EXPECT_EQ(during.state, RunState::Running);
  EXPECT_FALSE(during.can_retry);
  service_->retry();
  settle();
  EXPECT_EQ(arms_->calls, std::vector<Item>{Item::ProfileData});
  // The sleep already begun is not affected by this; it ends when the clock moves by the full hour
  // the arm asked for.
  arms_->hang.reset();
  clock_->advance(std::chrono::hours(1));
  settle();
  EXPECT_FALSE(service_->run_in_progress());
  EXPECT_EQ(stored().runs, 1u) << "the retry found nothing left to take on";
  EXPECT_EQ(stored().state, RunState::Completed);
  EXPECT_EQ(std::count(changes_.begin(), changes_.end(), MigrationChange{.settled = true}), 2);
}

TEST_F(Migration, AnItemWaitingForASignInRunsAgainOnceSomeoneSignsIn) {
  seed(Journal::fresh());
  arms_->outcomes[Item::Prompts] = Tally::with_status(ItemStatus::WaitingForSignIn);
  EXPECT_TRUE(run());
  EXPECT_EQ(stored().state, RunState::Completed) << "waiting for a sign-in is settled";
  EXPECT_TRUE(service_->sign_in_waiting());
  // The run has already started a waiter, so this call must not add a second one; the single
  // pending wait below shows it.
  service_->wait_for_sign_in();
  settle();
  EXPECT_EQ(clock_->pending_waits(), 1u) << "one waiter, asleep";
  arms_->calls.clear();
  // One full waiting period passes with no owner: the waiter wakes, looks, and goes back to sleep
  // without starting a run.
  clock_->advance(std::chrono::seconds(5));
  settle();
  EXPECT_TRUE(arms_->calls.empty()) << "still no one signed in";
  owner_ = "someone";
  // With its script gone the item falls back to the default of one thing carried, so the run after
  // the sign-in can end it as `Migrated`.
  arms_->outcomes.erase(Item::Prompts);
  clock_->advance(std::chrono::seconds(5));
  settle();
  EXPECT_EQ(arms_->calls, std::vector<Item>{Item::Prompts});
  EXPECT_EQ(stored().record(Item::Prompts).status, ItemStatus::Migrated);
  EXPECT_FALSE(service_->sign_in_waiting());
  EXPECT_EQ(clock_->pending_waits(), 0u);
}

// The watched value is true throughout, so only the version shows a wake-up. `Layouts` still sees
// the starting version, `Chats` sees one more because it is the first item past the profile, and
// the end of the run adds the second.
TEST_F(Migration, ProfileSettledIsWokenPastTheProfileAndAtTheEnd) {
  seed(Journal::fresh());
  std::vector<std::uint64_t> versions;
  arms_->during = [this, &versions](Item item, Journal&) {
    if (item == Item::Layouts || item == Item::Chats) versions.push_back(service_->profile_settled().snapshot().version);
  };
  const std::uint64_t start = service_->profile_settled().snapshot().version;
  EXPECT_TRUE(run());
  EXPECT_EQ(versions, (std::vector<std::uint64_t>{start, start + 1}));
  EXPECT_EQ(service_->profile_settled().snapshot().version, start + 2);
  EXPECT_TRUE(service_->profile_settled().get());
}

TEST_F(Migration, CarriedPreferencesWakeWatchersOnlyWhenTheyChange) {
  Journal journal = Journal::fresh();
  journal.carried_preferences.remote_keep_alive = true;
  seed(journal);
  const std::uint64_t start = service_->carried_preferences().snapshot().version;
  // Loading publishes what the journal holds, which raises the version by one; storing an equal
  // value afterwards must leave it there.
  ASSERT_TRUE(service_->load_journal());
  EXPECT_EQ(service_->carried_preferences().get().remote_keep_alive, true);
  EXPECT_EQ(service_->carried_preferences().snapshot().version, start + 1);
  EXPECT_TRUE(service_->store_journal(journal));
  EXPECT_EQ(service_->carried_preferences().snapshot().version, start + 1) << "the same value wakes nobody";
}

TEST_F(Migration, TheFirstListenerIsKept) {
  std::vector<MigrationChange> second;
  // The fixture registered its own listener when it was built, so this one comes second and must
  // never be called.
  service_->set_change_listener([&second](const MigrationChange& change) { second.push_back(change); });
  EXPECT_TRUE(run());
  EXPECT_EQ(changes_.size(), 1u);
  EXPECT_TRUE(second.empty());
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration
