/*
 * Runs the agent-sessions item alone over a written saved-agent-sessions.json and compares its
 * counts and reasons with the panes left in the database. The fixture enrols one workspace and
 * notes its id in journal_, which migrate hands to the item. Ids are built from small numbers, and
 * the same number links a source entry, its conversation and the pane looked up afterwards. A
 * second run over unchanged input shows that no row is added.
 */
#include "import/legacy_swift_migration/later_items/agent_sessions_item.hpp"

#include <fmt/format.h>

#include "import/legacy_swift_migration/carried_records.hpp"
#include "import/legacy_swift_migration/later_items/later_items_test_support.hpp"
#include "persistence/legacy_import/legacy_agent_panes.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"

namespace vz::import::legacy_swift_migration::testing::agent_session_cases {
namespace {

using Reason = MigrationReason;
using domain::AgentEngine;

std::string session_id(int n) { return fmt::format("2d000000-0000-4000-8000-{:012}", n); }
std::string conversation(int n) { return fmt::format("0f1e2d3c-4b5a-4697-8877-{:012}", n); }
constexpr std::string_view kAccount = "ac000000-0000-4000-8000-000000000001";

class AgentSessions : public LaterItems {
 protected:
  AgentSessions() {
    const auto folder = project("code/app");
    std::filesystem::create_directories(folder / "sub dir");
    auto added = run(persistence::add_workspace(*persistence_, folder, home_));
    EXPECT_TRUE(added.has_value());
    app_ = added->summary.id;
    // migrate runs one item by itself, so the journal's link from folder key to workspace id is
    // put in by hand. Session 4 names ~/code/none, which has no such link, and is counted as
    // WorkspaceNotEnrolled.
    journal_.workspace_ids[workspace_key(folder.string())] = app_;
  }
  std::string session(std::string_view workspace, std::string_view agent, std::string_view continuity,
                      std::string_view extra = "") {
    return fmt::format(R"({{"workspace": "{}", "agent": "{}"{}{}}})", workspace, agent, continuity, extra);
  }
  std::string continuity(std::string_view provider, int n, std::string_view account = "") {
    return fmt::format(R"(, "continuity": {{"provider": "{}", "nativeSessionID": "{}"{}}})", provider,
                       conversation(n), account);
  }
  std::vector<std::pair<core::Uuid, persistence::LegacyAgentPane>> panes() {
    return run(persistence::legacy_agent_panes(*persistence_)).value();
  }

  core::Uuid app_;
};

TEST_F(AgentSessions, EachSavedSessionBecomesAPaneOrIsCountedByItsReason) {
  // A layout pane (not saved) already resumes conversation 5.
  persistence::LegacyAgentPane layout_pane{.workspace_id = app_, .engine = AgentEngine::ClaudeCode,
                                           .provider_session = conversation(5), .title = std::nullopt,
                                           .updated_at_unix_ms = 1, .saved = false};
  // This random pane id is not derived from a session id, so session 5 can be recognised only by
  // the conversation it shares with the pane.
  ASSERT_TRUE(run(persistence::save_legacy_agent_pane_if_absent(*persistence_, core::Uuid::v4(), layout_pane))
                  .value_or(false));
  // In a raw string \t stays a JSON escape, so the parsed title holds a real tab, expected back as
  // a space. The %20 is expected decoded and the directory relative to the workspace folder.
  const std::string directory = fmt::format(R"(, "directory": "file://{}/sub%20dir", "title": "Fix\tthe build",
                                               "updatedAtUnixMs": 1700000000000)",
                                            (home_ / "code/app").string());
  const std::string account = fmt::format(R"(, "managedAccountID": "{}")", kAccount);
  write("saved-agent-sessions.json",
        fmt::format(R"({{"{}": {}, "{}": {}, "{}": {}, "{}": {}, "{}": {}, "{}": {}, "{}": {}, "not-a-uuid": {}}})",
                    session_id(7), session("~/code/app", "claude", continuity("codex", 7)),
                    session_id(1), session("~/code/app", "claude", continuity("claude", 1), directory),
                    session_id(2), session("~/code/app", "mystery", continuity("claude", 2)),
                    session_id(3), session("~/code/app", "claude", ""),
                    session_id(4), session("~/code/none", "claude", continuity("claude", 4)),
                    session_id(5), session("~/code/app", "claude", continuity("claude", 5)),
                    session_id(6), session("~/code/app", "claude", continuity("claude", 6, account)),
                    session("~/code/app", "claude", continuity("claude", 8))));
  const ItemOutcome outcome = migrate(MigrationItem::AgentSessions);
  ASSERT_TRUE(outcome.has_value());
  // Sessions 1 and 6 are stored, and 5 counts as migrated because its conversation is already
  // there. Three more are skipped with a reason; the remaining two of the eight entries appear in
  // neither count.
  EXPECT_EQ(outcome->migrated, 3u);
  EXPECT_EQ(outcome->skipped, 3u);
  EXPECT_EQ(outcome->reasons, (Reasons{{Reason::ProviderUnsupported, 2}, {Reason::WorkspaceNotEnrolled, 1},
                                       {Reason::AlreadyPresent, 1}}));
  EXPECT_EQ(outcome->status(), ItemStatus::Partial);

  const auto stored = panes();
  ASSERT_EQ(stored.size(), 3u);
  // The pane id is derived from the session id, so it can be computed again here. A fatal
  // assertion cannot be used in a lambda that returns a value, so a missing pane is reported and
  // an empty one returned instead of dereferencing the end.
  const auto pane_of = [&](int n) {
    const core::Uuid id = derived_id("saved-agent-session", core::Uuid::parse(session_id(n)).value());
    const auto found = std::ranges::find(stored, id, &std::pair<core::Uuid, persistence::LegacyAgentPane>::first);
    EXPECT_NE(found, stored.end()) << n;
    return found == stored.end() ? persistence::LegacyAgentPane{} : found->second;
  };
  const persistence::LegacyAgentPane first = pane_of(1);
  EXPECT_TRUE(first.saved);
  EXPECT_EQ(first.workspace_id, app_);
  EXPECT_EQ(first.provider_session, conversation(1));
  EXPECT_EQ(first.directory, std::vector<std::string>{"sub dir"});
  EXPECT_EQ(first.title, "Fix the build");
  EXPECT_EQ(first.updated_at_unix_ms, 1'700'000'000'000);
  EXPECT_EQ(pane_of(6).account, persistence::AgentPaneAccount::managed(core::Uuid::parse(kAccount).value()));

  // A rerun finds both panes it stored.
  const ItemOutcome again = migrate(MigrationItem::AgentSessions);
  ASSERT_TRUE(again.has_value());
  // Sessions 1 and 6 now join 5 as already present, so migrated stays 3 while AlreadyPresent rises
  // from 1 to 3.
  EXPECT_EQ(again->migrated, 3u);
  EXPECT_EQ(again->reasons.at(Reason::AlreadyPresent), 3u);
  EXPECT_EQ(panes(), stored);
}

TEST_F(AgentSessions, NoSavedSessionsIsNotPresent) {
  EXPECT_EQ(migrate(MigrationItem::AgentSessions)->status(), ItemStatus::NotPresent);
  // An empty object has to end the same way as a missing file, so the file is written after the
  // first call.
  write("saved-agent-sessions.json", "{}");
  EXPECT_EQ(migrate(MigrationItem::AgentSessions)->status(), ItemStatus::NotPresent);
  EXPECT_TRUE(panes().empty());
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration::testing::agent_session_cases
