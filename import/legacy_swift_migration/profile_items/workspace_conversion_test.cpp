/*
 * Runs the conversion against a real registry and checks the tally, the journal and the resulting
 * rail together. The fixture keeps one journal per test, so a second conversion in the same test
 * behaves as a rerun. Some tests set up that journal or the registry by hand first, to stand for
 * an interrupted run or for workspaces the user already had.
 */
#include "import/legacy_swift_migration/profile_items/workspace_conversion.hpp"

#include <set>

#include <fmt/format.h>

#include "import/legacy_swift_migration/carried_records.hpp"
#include "import/legacy_swift_migration/profile_items/profile_data.hpp"
#include "import/legacy_swift_migration/profile_test_support.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "persistence/workspaces/workspace_registry.hpp"

namespace vz::import::legacy_swift_migration::testing {
namespace {

using Reason = MigrationReason;
using Reasons = std::map<Reason, std::uint32_t>;

// The one connection id that convert knows; an SSH row naming another id ends as
// SshConnectionMissing.
constexpr std::string_view kSavedConnection = "c0000000-0000-4000-8000-000000000001";
constexpr std::string_view kPlacedAgent = "a0000000-0000-4000-8000-000000000009";

// Calls carry_workspaces directly with rows given as JSON text, which skips locating a profile and
// reading its sources. The text must be a valid array, since value() is called on the parse result
// unchecked.
class Workspaces : public ProfileFixture {
 protected:
  Tally convert(const std::string& rows, const std::string& agents = "[]") {
    // The connection has no port on purpose, so each SSH row newly carried through it also reports
    // SshPortAssumed.
    ssh::SavedConnections connections{{uuid_of(kSavedConnection), {.destination = "dev@build-box", .port = std::nullopt}}};
    return run(profile::carry_workspaces(service_, context_, journal_, core::parse_json(rows).value().get<std::vector<core::Json>>(),
                                         std::move(connections), core::parse_json(agents).value().get<std::vector<core::Json>>()));
  }
  std::vector<persistence::WorkspaceSummary> rail() { return run(persistence::listed_workspaces(*persistence_)).value(); }
  // Names in rail order, with a star after pinned ones, so one comparison covers name, pin and
  // position.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& workspace : rail()) out.push_back(workspace.display_name + (workspace.pinned ? "*" : ""));
    return out;
  }
  // Shared by all convert calls of a test; mappings and unsettled marks made by one call are seen
  // by the next.
  Journal journal_ = Journal::fresh();
};

TEST_F(Workspaces, RefuseRowsThatNameNoUsableFolder) {
  // The folder exists, so the second case, a bare string naming it, is refused for its shape and
  // not for a missing folder.
  project("code/app");
  const std::vector<std::pair<std::string, Reason>> cases = {
      {"7", Reason::SourceInvalid},
      {R"("~/code/app")", Reason::SourceInvalid},
      {R"({"path": "~bob/x"})", Reason::FolderRefused},
      {R"({"path": "code/app"})", Reason::FolderRefused},
      {R"({"path": "~"})", Reason::FolderRefused},
      {R"({"path": "~/code/missing"})", Reason::FolderMissing},
      {R"({"location": {"kind": "ssh", "connection": "c0000000-0000-4000-8000-000000000002", "path": "/srv/x"}})",
       Reason::SshConnectionMissing},
      {R"({"location": {"kind": "legacy_ssh", "ssh": {"id": "c0000000-0000-4000-8000-000000000003", "port": 0,
          "host": "h", "folder": "/srv/x"}}})", Reason::SshWorkspace},
  };
  // Each row is converted alone, so its single skip and single reason cannot come from another
  // case.
  for (const auto& [row, reason] : cases) {
    const Tally tally = convert("[" + row + "]");
    EXPECT_EQ(tally.skipped, 1u) << row;
    EXPECT_EQ(tally.reasons, (Reasons{{reason, 1}})) << row;
  }
  EXPECT_TRUE(rail().empty());
  // Mappings are written after a successful enrolment, so a refused row must leave no key behind
  // that a rerun would take for finished.
  EXPECT_TRUE(journal_.workspace_ids.empty());
}

TEST_F(Workspaces, KeepAWorkspaceTheUserHadAndPresentTheNewOnes) {
  const auto mine = project("code/mine");
  project("code/app");
  // Added straight to the registry and not to the journal, so the conversion has to discover it
  // through adoption.
  auto added = run(persistence::add_workspace(*persistence_, mine, home_));
  ASSERT_TRUE(added.has_value());
  // The user made it a day ago, not in the millisecond the migration makes
  // its own in, where the rail would order them by their random ids.
  {
    auto writer = database().lock();
    ASSERT_TRUE(writer.has_value());
    auto aged = (*writer)->prepare("UPDATE workspaces SET created_at_unix_ms = created_at_unix_ms - 86400000");
    ASSERT_TRUE(aged.has_value() && aged->run().has_value());
  }
  // The third row is the second folder again, spelled as an absolute path with a trailing slash.
  // It finds the unsettled mapping and is presented once more; its name of 300 letters is within
  // the 512 bytes read but the rename is refused, so "App" stays and NameNotKept is counted.
  const Tally tally = convert(R"([
      {"path": "~/code/mine", "customName": "Renamed", "pinned": true},
      {"path": "~/code/app", "customName": "App", "railOrder": 1},
      {"path": ")" + (home_ / "code/app/").string() + R"(", "customName": ")" + std::string(300, 'n') + R"("},
      {"location": {"kind": "ssh", "connection": "c0000000-0000-4000-8000-000000000001", "path": "/srv/site"},
       "icon": "folder"}])");
  EXPECT_EQ(tally.migrated, 4u);
  EXPECT_EQ(tally.skipped, 0u);
  // AlreadyPresent comes from the first row, which is why its new name and pin leave no trace. The
  // icon note comes from the SSH row, whose "folder" differs from the SSH default.
  EXPECT_EQ(tally.reasons, (Reasons{{Reason::AlreadyPresent, 1}, {Reason::SshPortAssumed, 1},
                                    {Reason::NameNotKept, 1}, {Reason::WorkspaceIconNotKept, 1}}));
  // The user's workspace stays where it was, so the rail is not reordered
  // and the new ones follow it in the registry's own order: by their
  // creation time and then by id, which for two made in one millisecond is
  // the order of their random ids.
  const std::vector<std::string> order = names();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], "mine");
  EXPECT_EQ((std::set<std::string>{order[1], order[2]}), (std::set<std::string>{"App", "site"}));
  EXPECT_TRUE(journal_.unsettled_workspaces.empty());
  // Four rows give three keys, because two of them share a folder.
  EXPECT_EQ(journal_.workspace_ids.size(), 3u);

  // A rerun over settled workspaces only counts them.
  const Tally again = convert(R"([{"path": "~/code/app", "customName": "Other", "pinned": true}])");
  // The key is known and no longer unsettled, so the row is counted and ends there: neither the
  // name "Other" nor the pin reaches the workspace.
  EXPECT_EQ(again.migrated, 1u);
  EXPECT_TRUE(again.reasons.empty());
  EXPECT_EQ(names(), order);
}

TEST_F(Workspaces, ARerunFinishesOnlyWhatAnInterruptedRunLeft) {
  const auto app = project("code/app");
  const auto gone = project("code/gone");
  auto made = run(persistence::add_workspace(*persistence_, app, home_));
  auto removed = run(persistence::add_workspace(*persistence_, gone, home_));
  ASSERT_TRUE(made.has_value() && removed.has_value());
  // Hiding takes the workspace off the list while its mapping stays, as if the user had removed it
  // between two runs.
  ASSERT_TRUE(run(persistence::hide_workspace_from_list(*persistence_, removed->summary.id)).has_value());
  // The keys must be built by workspace_key from the same path text that classification yields, or
  // the rows would be enrolled as new ones.
  journal_.workspace_ids[workspace_key(app.string())] = made->summary.id;
  journal_.workspace_ids[workspace_key(gone.string())] = removed->summary.id;
  journal_.unsettled_workspaces = {made->summary.id, removed->summary.id};
  const Tally tally = convert(R"([{"path": "~/code/app", "customName": "App", "pinned": true},
                                  {"path": "~/code/gone", "customName": "Gone"}])");
  EXPECT_EQ(tally.migrated, 2u);
  EXPECT_EQ(names(), (std::vector<std::string>{"App*"})) << "the removed one is not made again";
  // Both marks are gone by different ways: one when its listing came back empty, the other after
  // its presentation and the rail step.
  EXPECT_TRUE(journal_.unsettled_workspaces.empty());
}

TEST_F(Workspaces, AnSshWorkspaceThatExistsIsOnlyMapped) {
  // Port 22 has to equal the port assumed for the connection, and the folder lacks the trailing
  // slash that the row has; the match must survive both differences.
  persistence::SshWorkspace existing{.host = "build-box", .username = "dev", .folder = "/srv/site", .port = 22,
                                     .identity_file = std::nullopt, .agents = {}};
  auto added = run(persistence::add_ssh_workspace(*persistence_, existing));
  ASSERT_TRUE(added.has_value());
  const Tally tally = convert(R"([{"location": {"kind": "ssh", "connection": "c0000000-0000-4000-8000-000000000001",
      "path": "/srv/site/"}, "customName": "Site", "icon": "folder"}])");
  // The row's "folder" icon would add WorkspaceIconNotKept if presentation ran, so its absence
  // shows that the row ended at the mapping.
  EXPECT_EQ(tally.reasons, (Reasons{{Reason::SshPortAssumed, 1}, {Reason::AlreadyPresent, 1}}));
  EXPECT_EQ(journal_.workspace_ids.begin()->second, added->id);
  EXPECT_NE(rail().at(0).display_name, "Site");
  EXPECT_TRUE(journal_.unsettled_workspaces.empty());
}

TEST_F(Workspaces, RailOrderPutsOrderedEntriesFirst) {
  for (const char* folder : {"code/a", "code/b", "code/c"}) project(folder);
  const Tally tally = convert(R"([
      {"path": "~/code/a", "railOrder": 2},
      {"path": "~/code/b", "addedAt": "2020-01-01T00:00:00Z"},
      {"path": "~/code/c", "railOrder": 1}])");
  EXPECT_EQ(tally.migrated, 3u);
  // c has order 1 and a has order 2; b has no order and comes last, even with its early added
  // time.
  EXPECT_EQ(names(), (std::vector<std::string>{"c", "a", "b"}));

  // A group that holds a workspace the migration did not carry stays.
  const auto mine = project("code/mine");
  // This one is added past the migration, so the journal does not map it and the unpinned group
  // may no longer be reordered.
  ASSERT_TRUE(run(persistence::add_workspace(*persistence_, mine, home_)).has_value());
  project("code/d");
  convert(R"([{"path": "~/code/d", "railOrder": 0}])");
  const auto order = names();
  ASSERT_EQ(order.size(), 5u);
  // Order 0 would have put d in front had the group been sorted.
  EXPECT_NE(order.front(), "d");
}

TEST_F(Workspaces, AgentPlacesPointAtTheCarriedWorkspaces) {
  project("code/app");
  project("code/site");
  OwnedSources sources;
  sources.agents = fmt::format(R"([{{"id": "{}", "name": "Ada", "engine": "gemini"}}])", kPlacedAgent);
  // Agents must be carried first: this fills the journal's agent_ids, without which the Agent rows
  // below would be passed over.
  ASSERT_TRUE(run(profile::carry_profile_data(service_, context_, journal_, std::move(sources))).has_value());
  const std::string rows = R"([{"path": "~/code/app"}, {"path": "~/code/site"}])";
  const auto places = [this](const Tally&) {
    return persistence::load_agent_profile(database(), journal_.agent_ids.at(uuid_of(kPlacedAgent))).value()->places;
  };
  std::string many;
  // Fills the cap of 64 with references that lead nowhere, so the one valid path after them is cut
  // off before it is looked at.
  for (int i = 0; i < 64; ++i) many += R"("~/code/gone", )";
  // The cases build on each other, as they all change the same Agent. The empty array leaves its
  // places empty despite the default. In the third case the 7 is passed over without a note and
  // "ssh:x" gives the one note. The last resolves nothing, so the two places of the third case
  // remain.
  const std::vector<std::tuple<std::string, std::vector<std::string>, std::uint32_t>> cases = {
      {R"("places": [], "defaultWorkspaceID": "~/code/app")", {}, 0},
      {R"("defaultWorkspaceID": "~/code/site")", {(home_ / "code/site").string()}, 0},
      {R"("places": ["~/code/app", 7, "ssh:x", "~/code/site"])",
       {(home_ / "code/app").string(), (home_ / "code/site").string()}, 1},
      {R"("places": [)" + many + R"("~/code/app"])", {(home_ / "code/app").string(), (home_ / "code/site").string()},
       64},
  };
  for (const auto& [members, expected, unplaced] : cases) {
    const Tally tally = convert(rows, fmt::format(R"([{{"id": "{}", {}}}])", kPlacedAgent, members));
    EXPECT_EQ(places(tally), expected) << members.substr(0, 60);
    // A reason that never occurred has no entry in the map and is read as 0.
    EXPECT_EQ(tally.reasons.contains(Reason::AgentPlaceNotEnrolled) ? tally.reasons.at(Reason::AgentPlaceNotEnrolled)
                                                                    : 0u,
              unplaced)
        << members.substr(0, 60);
  }
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration::testing
