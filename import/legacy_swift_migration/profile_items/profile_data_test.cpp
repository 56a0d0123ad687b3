/*
 * Exercises the carry of Agents and routines into the database, and the reading of the profile's
 * files that feeds it. The carry tests send a fixed mix of good and broken rows through `carry`,
 * then compare the tally, the journal and the stored rows. Service, context, clock and database
 * come from the fixture, so a second carry within one test meets what the first left behind.
 */
#include "import/legacy_swift_migration/profile_items/profile_data.hpp"

#include <fmt/format.h>

#include "import/legacy_swift_migration/profile_test_support.hpp"
#include "persistence/agents/agent_store.hpp"

namespace vz::import::legacy_swift_migration::testing {
namespace {

using Reason = MigrationReason;
using Reasons = std::map<Reason, std::uint32_t>;

constexpr std::string_view kKept = "d0000000-0000-4000-8000-000000000001";
constexpr std::string_view kDropped = "d0000000-0000-4000-8000-000000000002";
constexpr std::string_view kItsRoutine = "e0000000-0000-4000-8000-000000000001";

class ProfileData : public ProfileFixture {
 protected:
  static std::optional<Reason> read_reason(const std::filesystem::path& folder) {
    // An empty result means the read succeeded; otherwise the error comes back in a form a test
    // can compare directly.
    auto read = profile::read_profile_documents(folder);
    return read ? std::nullopt : std::optional(read.error());
  }
  // Two of the five agent rows and one of the three routine rows are usable, which gives 2 + 1 = 3
  // migrated and 3 + 2 = 5 skipped.
  OwnedSources sources() {
    OwnedSources sources;
    sources.agents = fmt::format(R"([{{"id": "{}", "name": "Kept", "engine": "gemini"}},
        {{"id": "{}", "name": "Dropped", "engine": "gemini"}}, {{"id": "bad"}}, 3, {{}}])", kKept, kDropped);
    sources.routines = fmt::format(R"([{{"id": "{}", "agentID": "{}", "name": "Daily", "prompt": "Go.",
        "cadence": {{"kind": "interval", "seconds": 3600}}}}, {{"id": "x"}}, {{}}])", kItsRoutine, kKept);
    return sources;
  }
  ItemOutcome carry(Journal& journal) {
    return run(profile::carry_profile_data(service_, context_, journal, sources()));
  }
  std::int64_t agents() {
    auto reader = database().read_lock();
    auto query = (*reader)->prepare("SELECT count(*) FROM agents");
    EXPECT_TRUE(query->step().value_or(false));
    // A column that cannot be read gives -1, which no expected count equals.
    return query->column_int64(0).value_or(-1);
  }
};

TEST_F(ProfileData, RecordsTheMapsBeforeApplyingAndTalliesTheReport) {
  Journal journal = Journal::fresh();
  auto tally = carry(journal);
  ASSERT_TRUE(tally.has_value());
  EXPECT_EQ(tally->migrated, 3u);
  EXPECT_EQ(tally->skipped, 5u) << "three agent rows and two routine rows";
  EXPECT_EQ(tally->reasons, (Reasons{{Reason::RowSkipped, 5}}));
  EXPECT_EQ(tally->status(), ItemStatus::Partial);
  EXPECT_EQ(journal.agent_ids.size(), 2u);
  EXPECT_EQ(journal.routine_ids.size(), 1u);
  EXPECT_EQ(service_->load_journal().value()->profile_fingerprint, journal.profile_fingerprint)
      << "stored before the apply";
  EXPECT_EQ(agents(), 2);
  const core::Uuid routine_agent = journal.agent_ids.at(uuid_of(kKept));
  EXPECT_FALSE(persistence::load_agent_routine_book(database(), routine_agent).value().routines().at(0).enabled)
      << "carried routines arrive switched off";
}

TEST_F(ProfileData, AnAppliedProfileRebuildsItsMapsOnlyForANewFingerprint) {
  Journal first = Journal::fresh();
  ASSERT_TRUE(carry(first).has_value());
  // The journal already holds this profile's fingerprint, so the rows count as migrated again, no
  // Agent is added and the five broken rows are not tallied a second time.
  auto same = carry(first);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->migrated, 3u);
  EXPECT_EQ(same->reasons, (Reasons{{Reason::AlreadyPresent, 1}}));
  EXPECT_EQ(agents(), 2);

  {
    // The block releases the write lock before the next carry uses the same database.
    auto writer = database().lock();
    ASSERT_TRUE((*writer)->execute(fmt::format("DELETE FROM agents WHERE id = '{}'", kDropped)).has_value());
  }
  // An empty journal meets a filled database here. The deleted Agent must stay out of the rebuilt
  // map, which leaves one Agent and one routine, so 2 migrated.
  Journal fresh = Journal::fresh();
  auto rebuilt = carry(fresh);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(fresh.agent_ids, (std::map<core::Uuid, core::Uuid>{{uuid_of(kKept), uuid_of(kKept)}}));
  EXPECT_EQ(fresh.routine_ids, (std::map<core::Uuid, core::Uuid>{{uuid_of(kItsRoutine), uuid_of(kItsRoutine)}}));
  EXPECT_EQ(fresh.profile_fingerprint, first.profile_fingerprint);
  EXPECT_EQ(rebuilt->migrated, 2u);
}

TEST_F(ProfileData, AJournalThatCannotBeStoredLeavesTheDatabaseAlone) {
  // A plain file takes the name the journal's storage needs, so storing fails. The zero Agents
  // below show that the journal comes before the apply.
  std::ofstream(app_data_ / "legacy-swift-migration") << "in the way";
  Journal journal = Journal::fresh();
  EXPECT_EQ(failure_of(carry(journal)), Reason::TargetUnavailable);
  EXPECT_EQ(agents(), 0);
}

TEST_F(ProfileData, AClockBeforeTheEpochIsSourceInvalid) {
  clock_->set_unix_ms(-1);
  Journal journal = Journal::fresh();
  EXPECT_EQ(failure_of(carry(journal)), Reason::SourceInvalid);
  // The refusal comes before any identifier reaches the journal.
  EXPECT_TRUE(journal.agent_ids.empty());
}

TEST_F(ProfileData, TheProfileIsReadThroughTheCheckedFileLayer) {
  write("agents.json", "[]");
  // One row of four is usable: the others have a malformed id, are no object, or lack a
  // destination.
  write("ssh-connections.json", R"([{"id": "c0000000-0000-4000-8000-000000000001", "destination": "dev@h", "port": 2222},
      {"id": "bad", "destination": "x"}, 5, {"id": "c0000000-0000-4000-8000-000000000002"}])");
  auto read = profile::read_profile_documents(mac_);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->sources.agents, "[]");
  // A document that is not there is an empty optional, not a read error.
  EXPECT_FALSE(read->sources.routines.has_value());
  ASSERT_EQ(read->connections.size(), 1u);
  EXPECT_EQ(read->connections.begin()->second.destination, "dev@h");
  EXPECT_EQ(read->connections.begin()->second.port, 2222);

  // The link points at a file that was just read without trouble, so the refusal is about the link
  // and not the content.
  std::filesystem::create_symlink(mac_ / "agents.json", mac_ / "routines.json");
  EXPECT_EQ(read_reason(mac_), Reason::SourceUnreadable);
  // Both names are cleared first: a leftover routines link would cause the same reason by itself,
  // and a link cannot be created over an existing file.
  std::filesystem::remove(mac_ / "routines.json");
  std::filesystem::remove(mac_ / "ssh-connections.json");
  std::filesystem::create_symlink(mac_ / "agents.json", mac_ / "ssh-connections.json");
  EXPECT_EQ(read_reason(mac_), Reason::SourceUnreadable);
}

TEST_F(ProfileData, AProfileWithoutALocationIsNotPresent) {
  // The fixture's service is replaced by one that is enabled but has no source location.
  service_ = LegacySwiftMigration::create({.app_data = app_data_, .enabled = true, .source = std::nullopt,
                                           .executor = io_.get_executor(), .clock = clock_,
                                           .preferences = preferences_, .arms = nullptr, .owner = {}});
  Journal journal = Journal::fresh();
  const ItemOutcome outcome = run(profile::migrate_profile_data(service_, context_, journal));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->status(), ItemStatus::NotPresent);
  // Nothing to carry must leave no trace, neither in the journal in memory nor as a file.
  EXPECT_EQ(journal, Journal::fresh());
  EXPECT_FALSE(std::filesystem::exists(service_->journal_path()));
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration::testing
