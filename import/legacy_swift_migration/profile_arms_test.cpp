// The profile items carried end to end: a fixture profile of the older
// application, a run with the migration on, and a second run over the same
// fixture that adds nothing.

#include <fmt/format.h>

#include "import/legacy_swift_migration/carried_records.hpp"
#include "import/legacy_swift_migration/profile_test_support.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/routines/agent_routine_store.hpp"
#include "persistence/shell/shell_preferences_store.hpp"
#include "persistence/workspaces/workspace_registry.hpp"

namespace vz::import::legacy_swift_migration::testing {
namespace {

// Ids as the older application wrote them. The tests use them as keys into the journal's maps,
// which lead to the ids under which the records are stored now.
constexpr std::string_view kAda = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kBo = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kDaily = "33333333-3333-4333-8333-333333333333";
constexpr std::string_view kPaused = "55555555-5555-4555-8555-555555555555";
constexpr std::string_view kConnection = "99999999-9999-4999-8999-999999999999";


// Builds one profile that mixes rows that can be carried with rows that cannot, so that a single
// run produces most of the outcomes checked below. The expected counts in the tests are tied to
// these rows, and changing a row means recounting them.
class ProfileItems : public ProfileFixture {
 protected:
  void write_profile() {
    // `~/code/gone`, which Ada lists as a place, is deliberately not set up here, so that place
    // cannot be kept.
    project("code/app");
    project("code/site");
    // The doubled braces are format escapes and come out as single ones. The third row has no id
    // and is the one expected to be skipped.
    write("agents.json", fmt::format(R"([
      {{"id": "{}", "name": "Ada", "engine": "gemini", "places": ["~/code/app", "~/code/gone"]}},
      {{"id": "{}", "name": "Bo", "engine": "gemini", "defaultWorkspaceID": "~/code/site"}},
      {{"name": "no id"}}])", kAda, kBo));
    // Daily is due in 2020, long past, so its next run has to be moved. Paused is disabled and
    // gives no next run.
    write("routines.json", fmt::format(R"([
      {{"id": "{}", "agentID": "{}", "name": "Daily", "prompt": "Review.", "workspaceID": "~/code/app",
        "cadence": {{"kind": "interval", "seconds": 3600}}, "nextRunAt": "2020-01-01T00:00:00Z"}},
      {{"id": "{}", "agentID": "{}", "name": "Paused", "prompt": "Wait.", "enabled": false,
        "cadence": {{"kind": "interval", "seconds": 3600}}}}])", kDaily, kAda, kPaused, kBo));
    // Five rows: two local folders and one remote workspace are carried. The second remote row
    // names a connection that is not in the connections file, and the last row is not an object,
    // which gives 3 migrated and 2 skipped.
    write("workspaces.json", fmt::format(R"([
      {{"path": "~/code/app", "customName": "App", "pinned": true, "railOrder": 2, "icon": "folder"}},
      {{"path": "~/code/site", "railOrder": 1, "icon": "globe", "worktree": {{"branch": "x"}}}},
      {{"location": {{"kind": "ssh", "connection": "{0}", "path": "/srv/app"}}}},
      {{"location": {{"kind": "ssh", "connection": "88888888-8888-4888-8888-888888888888", "path": "/srv/b"}}}},
      "not a record"])", kConnection));
    // The destination names no port, which is what leads to the SshPortAssumed reason.
    write("ssh-connections.json", fmt::format(R"([{{"id": "{}", "destination": "dev@build-box"}}])", kConnection));
    // Appearance, zoom and selected workspace are the three shell keys; font size, messaging and
    // chat setups are counted apart from them.
    preferences_->values = {{"vzen.appearance", std::string("light")}, {"vzen.zoom", 1.5},
                            {"vzen.termFontSize", 13.5},               {"vzen.agentMessaging", false},
                            {"vzen.chatThreadSetups", PreferenceData{R"({"claude": {"mode": "readOnly"}})"}},
                            {"vzen.selectedWorkspace", std::string("~/code/app")}};
  }
  // The ASSERT macros return from this function alone, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void run_once() {
    write_profile();
    ASSERT_TRUE(write_private_atomically(service_->journal_path(), write_journal(Journal::fresh())));
    ASSERT_TRUE(run(service_->run(RunMode::Startup)).has_value());
  }
  // Loads the journal anew on each call, so a check after a second run sees that run's result and
  // not an earlier copy.
  Journal journal() { return service_->load_journal().value().value(); }
  ItemRecord record(MigrationItem item) { return journal().record(item); }
  // The count of one reason in an item's record, or 0 when the reason was not noted at all.
  std::uint32_t reason(MigrationItem item, MigrationReason reason) {
    for (const ReasonCount& count : record(item).reasons) {
      if (count.reason == reason) return count.count;
    }
    return 0;
  }
};

TEST_F(ProfileItems, CarryAFixtureProfile) {
  ASSERT_NO_FATAL_FAILURE(run_once());

  const ItemRecord profile = record(MigrationItem::ProfileData);
  EXPECT_EQ(profile.status, ItemStatus::Partial);
  EXPECT_EQ(profile.migrated, 4u) << "two Agents and two routines";
  EXPECT_EQ(profile.skipped, 1u) << "the row without an id";
  EXPECT_EQ(reason(MigrationItem::ProfileData, MigrationReason::RowSkipped), 1u);
  const Journal carried = journal();
  EXPECT_EQ(carried.agent_ids.size(), 2u);
  EXPECT_EQ(carried.routine_ids.size(), 2u);
  ASSERT_TRUE(carried.profile_fingerprint.has_value());

  const ItemRecord workspaces = record(MigrationItem::Workspaces);
  EXPECT_EQ(workspaces.status, ItemStatus::Partial);
  EXPECT_EQ(workspaces.migrated, 3u);
  EXPECT_EQ(workspaces.skipped, 2u);
  EXPECT_EQ(reason(MigrationItem::Workspaces, MigrationReason::SshConnectionMissing), 1u);
  EXPECT_EQ(reason(MigrationItem::Workspaces, MigrationReason::SourceInvalid), 1u);
  EXPECT_EQ(reason(MigrationItem::Workspaces, MigrationReason::SshPortAssumed), 1u);
  EXPECT_EQ(reason(MigrationItem::Workspaces, MigrationReason::WorkspaceIconNotKept), 1u);
  EXPECT_EQ(reason(MigrationItem::Workspaces, MigrationReason::WorktreeLinkNotKept), 1u);
  EXPECT_EQ(reason(MigrationItem::Workspaces, MigrationReason::AgentPlaceNotEnrolled), 1u) << "~/code/gone";
  EXPECT_TRUE(carried.unsettled_workspaces.empty());
  const auto rail = run(persistence::listed_workspaces(*persistence_)).value();
  ASSERT_EQ(rail.size(), 3u);
  // App comes first although its railOrder of 2 is higher than the 1 of the other folder: it is
  // the pinned one.
  EXPECT_EQ(rail[0].display_name, "App");
  EXPECT_TRUE(rail[0].pinned);
  // The journal's map turns the old id into the stored one; looking up the old id directly would
  // not show that the link was kept.
  const auto ada = persistence::load_agent_profile(database(), carried.agent_ids.at(uuid_of(kAda))).value().value();
  EXPECT_EQ(ada.places, (std::vector<std::string>{(home_ / "code/app").string()}));

  const ItemRecord routines = record(MigrationItem::Routines);
  EXPECT_EQ(routines.migrated, 2u);
  EXPECT_EQ(reason(MigrationItem::Routines, MigrationReason::RoutinePausedInMacApp), 1u);
  EXPECT_EQ(reason(MigrationItem::Routines, MigrationReason::RoutineRescheduled), 1u);
  const auto book = persistence::load_agent_routine_book(database(), carried.agent_ids.at(uuid_of(kAda))).value();
  ASSERT_EQ(book.routines().size(), 1u);
  EXPECT_TRUE(book.routines()[0].enabled);
  // The routine named its workspace as `~/code/app`. The journal keys workspaces by the full path,
  // so the home folder has to be put in before the lookup.
  EXPECT_EQ(book.routines()[0].workspace_id, carried.workspace_ids.at(workspace_key((home_ / "code/app").string())));
  EXPECT_GT(book.routines()[0].next_run_at_unix_ms, clock_->now_unix_ms());

  const ItemRecord preferences = record(MigrationItem::Preferences);
  EXPECT_EQ(preferences.status, ItemStatus::Migrated);
  EXPECT_EQ(preferences.migrated, 1u + 1u + 1u + 3u) << "font size, messaging, one chat setup, three shell keys";
  // The stored size is a whole number, so 13.5 becomes 14. Zoom changes its unit as well: the
  // factor 1.5 is kept as 150 percent.
  EXPECT_EQ(carried.carried_preferences.terminal_font_size, 14);
  const auto shell = persistence::load_shell_preferences_from_connection(**database().lock()).value();
  EXPECT_EQ(shell.value.appearance, domain::AppearanceMode::Light);
  EXPECT_EQ(shell.value.zoom_percent, 150);
  // The preference held a path and the store holds an id. That needs the workspace to be enrolled
  // already, and kRunOrder puts workspaces before preferences.
  EXPECT_EQ(shell.value.selected_workspace_id, rail[0].id);
  EXPECT_TRUE(std::filesystem::exists(service_->journal_directory() / "top-up-1.json"))
      << "the top-up ran its routine repair and chat setups without a store failure";

}

// Sets the four items back to pending so that their converters really run again; with their
// finished statuses kept, the test would say little about duplicates. The fixture files are left
// as they were.
TEST_F(ProfileItems, ASecondRunOverTheSameFixtureAddsNothing) {
  ASSERT_NO_FATAL_FAILURE(run_once());
  const Journal carried = journal();
  const core::Uuid ada = carried.agent_ids.at(uuid_of(kAda));
  const auto book = persistence::load_agent_routine_book(database(), ada).value();
  Journal again = journal();
  for (MigrationItem item : {MigrationItem::ProfileData, MigrationItem::Workspaces, MigrationItem::Routines,
                             MigrationItem::Preferences}) {
    // Changes the status alone. The id maps in the journal stay, so the second run can recognise
    // what the first one carried.
    again.items[item].status = ItemStatus::Pending;
  }
  // `again` is a local copy and is not handed to the run, so it has to be stored first to have any
  // effect.
  ASSERT_TRUE(service_->store_journal(again).has_value());
  ASSERT_TRUE(run(service_->run(RunMode::Startup)).has_value());
  EXPECT_EQ(run(persistence::listed_workspaces(*persistence_)).value().size(), 3u);
  // Compares whole routines, so a changed next run time would fail here just as an added routine
  // would.
  EXPECT_EQ(persistence::load_agent_routine_book(database(), ada).value().routines(), book.routines());
  // Two agents and two routines are held already, yet the count is 1: the reason is noted for the
  // item and not for each record.
  EXPECT_EQ(reason(MigrationItem::ProfileData, MigrationReason::AlreadyPresent), 1u);
  // Still 2 and not 4: the new record replaces the old one, and the counts of the two runs are not
  // added up.
  EXPECT_EQ(record(MigrationItem::Workspaces).skipped, 2u);
  // Counts and reasons cannot give `skipped`, so this status has to come from a tally's override.
  EXPECT_EQ(record(MigrationItem::Preferences).status, ItemStatus::Skipped) << "every document is held already";
  EXPECT_EQ(reason(MigrationItem::Preferences, MigrationReason::RustDataExists), 3u)
      << "messaging, the chat setup and the shell documents";
  EXPECT_EQ(journal().agent_ids, carried.agent_ids);
}

// With no files and no preferences written, the four items must end as not present and not as
// failed, and the shell preferences must still equal the defaults.
TEST_F(ProfileItems, FindNothingWithoutAProfileAndPreferences) {
  ASSERT_TRUE(write_private_atomically(service_->journal_path(), write_journal(Journal::fresh())));
  ASSERT_TRUE(run(service_->run(RunMode::Startup)).has_value());
  for (MigrationItem item : {MigrationItem::ProfileData, MigrationItem::Workspaces, MigrationItem::Routines,
                             MigrationItem::Preferences}) {
    EXPECT_EQ(record(item).status, ItemStatus::NotPresent) << name(item);
  }
  EXPECT_EQ(persistence::load_shell_preferences_from_connection(**database().lock()).value().value,
            domain::ShellPreferences{});
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration::testing
