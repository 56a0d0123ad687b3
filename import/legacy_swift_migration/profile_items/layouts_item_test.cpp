/*
 * Runs the layouts item against a real store and small documents built from text, then checks
 * counts, reasons, stored layouts and carried agent panes. The helper functions assemble the JSON
 * from numbered panes and tabs, so a test can follow pane 5 or tab 2 from the document to the
 * result. Layouts supplies the enrolment and the journal that the mapping depends on, and
 * MixedLayouts adds one document with workspaces that are carried, refused and not enrolled.
 * Workspaces must be enrolled before migrate() is called.
 */
#include "import/legacy_swift_migration/profile_items/layouts_item.hpp"

#include <fmt/format.h>

#include "import/legacy_swift_migration/carried_records.hpp"
#include "import/legacy_swift_migration/profile_test_support.hpp"
#include "persistence/legacy_import/legacy_agent_panes.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "persistence/workspaces/workspace_layout_store.hpp"

namespace vz::import::legacy_swift_migration::testing::layouts_item_cases {
namespace {

using Reason = MigrationReason;
using Reasons = std::map<Reason, std::uint32_t>;

constexpr std::string_view kClaudeSession = "0f1e2d3c-4b5a-4697-8877-665544332211";
// The fixture lists this id among the journal's carried chats, which is what lets a thread pane
// that names it be carried.
constexpr std::string_view kCarriedChat = "c4000000-0000-4000-8000-000000000001";
// Serves both as the journal key in enrol_ssh and as the reference in the document; the two must
// agree for the workspace to be mapped.
constexpr std::string_view kSshWorkspace = "ssh-workspace:e1000000-0000-4000-8000-000000000001";

// The number is padded with zeros to the twelve digits of the last UUID group: pane(5) ends in
// 000000000005. The same number used with tab_id gives a different id because the first group
// differs.
std::string pane(int n) { return fmt::format("9a000000-0000-4000-8000-{:012}", n); }
std::string tab_id(int n) { return fmt::format("7a000000-0000-4000-8000-{:012}", n); }
core::Uuid parsed_uuid(const std::string& text) { return core::Uuid::parse(text).value(); }

// `extra` is pasted straight after the id, so it must begin with a comma and hold complete
// members.
std::string terminal(int n, std::string_view extra = "") {
  return fmt::format(R"({{"kind": "terminal", "payload": {{"id": "{}"{}}}}})", pane(n), extra);
}
std::string leaf(int n) { return fmt::format(R"({{"kind": "leaf", "paneID": "{}"}})", pane(n)); }
std::string tab(int id, const std::string& root) { return fmt::format(R"({{"id": "{}", "root": {}}})", tab_id(id), root); }
// The split id defaults to 1, so two calls without the last argument yield two splits with the
// same id. One test uses this to build an invalid layout; the others pass different numbers.
std::string pair(int a, int b, int split = 1) {
  return fmt::format(R"({{"kind": "split", "axis": "horizontal", "id": "5b000000-0000-4000-8000-{:012}",
                        "sizes": [2, 1], "children": [{}, {}]}})",
                     split, leaf(a), leaf(b));
}
// Tabs are joined as given, so each has to be a complete JSON value; a broken one, such as an
// object with only an odd id, can be passed on purpose.
std::string workspace(std::string_view reference, const std::vector<std::string>& tabs, std::string_view selected = "") {
  std::string list;
  for (const std::string& t : tabs) list += (list.empty() ? "" : ",") + t;
  return fmt::format(R"({{"workspace": "{}", "selectedTabID": "{}", "tabs": [{}]}})", reference, selected, list);
}
std::string document(const std::vector<std::string>& panes, const std::vector<std::string>& workspaces) {
  std::string p, w;
  for (const std::string& x : panes) p += (p.empty() ? "" : ",") + x;
  for (const std::string& x : workspaces) w += (w.empty() ? "" : ",") + x;
  return "{\"panes\": [" + p + "], \"workspaces\": [" + w + "]}";
}

// Holds one journal for the whole test, so a second migrate() sees the same mappings as the first.
class Layouts : public ProfileFixture {
 protected:
  Layouts() { journal_.carried_chats.insert(parsed_uuid(std::string(kCarriedChat))); }

  // Does the two things a carried workspace needs: a row in the store, which layout_presence looks
  // for, and an entry in the journal, through which the reference is mapped. The key is built from
  // the full folder path, while the documents write "~/code/app"; the mapping has to bring both
  // together.
  core::Uuid enrol(const std::string& relative) {
    const auto folder = project(relative);
    auto added = run(persistence::add_workspace(*persistence_, folder, home_));
    EXPECT_TRUE(added.has_value());
    journal_.workspace_ids[workspace_key(folder.string())] = added->summary.id;
    return added->summary.id;
  }
  // The journal key comes from the reference text, not from host or folder, since an SSH workspace
  // has no local path to build one from.
  core::Uuid enrol_ssh() {
    persistence::SshWorkspace ssh{.host = "build-box", .username = "dev", .folder = "/srv/site", .port = 22,
                                  .identity_file = std::nullopt, .agents = {}};
    auto added = run(persistence::add_ssh_workspace(*persistence_, ssh));
    EXPECT_TRUE(added.has_value());
    journal_.workspace_ids[workspace_key(std::string(kSshWorkspace))] = added->id;
    return added->id;
  }
  ItemOutcome migrate() { return run(layouts::migrate_layouts(service_, context_, journal_)); }
  // Also fails the test if loading raises a notice, so a carried layout has to be one the store
  // accepts without remarks.
  std::optional<domain::WorkspacePaneState> layout(const core::Uuid& workspace) {
    auto loaded = run(persistence::load_workspace_layout(*persistence_, workspace));
    EXPECT_TRUE(loaded.has_value());
    EXPECT_TRUE(loaded->notices.empty());
    return loaded->value;
  }
  std::vector<std::pair<core::Uuid, persistence::LegacyAgentPane>> carried_panes() {
    return run(persistence::legacy_agent_panes(*persistence_)).value();
  }

  Journal journal_ = Journal::fresh();
};

// Three enrolled workspaces (one with a layout of the user's own, one over
// SSH), one that is not, and the older tabs of each.
class MixedLayouts : public Layouts {
 protected:
  MixedLayouts() {
    app_ = enrol("code/app");
    mine_ = enrol("code/mine");
    remote_ = enrol_ssh();
    own_ = domain::WorkspacePaneState{.workspace_id = mine_, .tabs = {}, .active_tab_id = std::nullopt};
    own_.tabs.push_back({.id = core::Uuid::v4(),
                         .title = "Mine",
                         .root = domain::PaneNode::leaf(core::Uuid::v4(), domain::TerminalPane{.session_id = core::Uuid::v4()}),
                         .focused_leaf_id = {}});
    // Set after the push because the leaf id is generated while the tab is being built.
    own_.tabs[0].focused_leaf_id = own_.tabs[0].root.id();
    own_.active_tab_id = own_.tabs[0].id;
    // Stored before any migration runs, so this workspace already has a layout that must survive
    // unchanged.
    EXPECT_TRUE(run(persistence::save_workspace_layout(*persistence_, own_)).has_value());
    // An agent pane with a folder and a session to continue, the only one in the document expected
    // to become a carried record.
    const std::string claude = fmt::format(
        R"(, "agent": "claude", "title": "Fix the build", "currentDirectory": "{}",
           "continuity": {{"provider": "claude", "nativeSessionID": "{}"}})",
        (home_ / "code/app").string(), kClaudeSession);
    // Six panes and five workspace entries. Each split has its own id (1, 2 and 3), so none of the
    // layouts fails validation. The last entry names code/app again without tabs and is dropped
    // before counting, which is why only four workspaces appear in the results.
    write("layouts.json",
          document({terminal(1), terminal(2, claude), terminal(3, R"(, "agent": "codex")"),
                    terminal(4, R"(, "agent": "gemini")"),
                    fmt::format(R"({{"kind": "thread", "payload": {{"id": "{}", "thread": {{"id": "{}"}}}}}})",
                                pane(5), kCarriedChat),
                    fmt::format(R"({{"kind": "browser", "payload": {{"id": "{}"}}}})", pane(6))},
                   {workspace("~/code/app", {tab(1, pair(1, 5)), tab(2, pair(2, 6, 2))}, tab_id(2)),
                    workspace("~/code/mine", {tab(3, leaf(1))}), workspace("~/code/none", {tab(4, leaf(1))}),
                    workspace(kSshWorkspace, {tab(5, pair(3, 4, 3))}), workspace("~/code/app", {})}));
  }

  core::Uuid app_, mine_, remote_;
  domain::WorkspacePaneState own_;
};

// Traces each kind of workspace through one run: code/app and the SSH one are carried, code/mine
// keeps its own layout, and code/none has no mapping.
TEST_F(MixedLayouts, CarryEachEnrolledWorkspaceAndKeepWhatIsHere) {
  const Journal before = journal_;
  const ItemOutcome outcome = migrate();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->migrated, 2u);
  EXPECT_EQ(outcome->skipped, 2u);
  // Five reasons against two skips: the last three are notes about single panes, which do not
  // raise the skipped count.
  EXPECT_EQ(outcome->reasons, (Reasons{{Reason::RustDataExists, 1}, {Reason::WorkspaceNotEnrolled, 1},
                                       {Reason::BrowserAddressNotKept, 1}, {Reason::AgentPaneStartsFresh, 1},
                                       {Reason::PaneNotSupported, 1}}));
  EXPECT_EQ(outcome->status(), ItemStatus::Partial);
  // The item reads the journal but leaves it as it was.
  EXPECT_EQ(journal_, before);

  // The carried layouts load through the layout store.
  const auto carried = layout(app_);
  ASSERT_TRUE(carried.has_value());
  ASSERT_EQ(carried->tabs.size(), 2u);
  // The carried tab has a new id derived from the older one, so the expected selection is derived
  // in the same way.
  EXPECT_EQ(carried->active_tab_id, derived_id("layout-tab", parsed_uuid(tab_id(2))));
  EXPECT_EQ(carried->tabs[0].title, "Terminal");
  EXPECT_EQ(carried->tabs[1].title, "Fix the build");
  // Tab 1 is a split of panes 1 and 5, so its second child is the thread pane.
  const auto& thread = *carried->tabs[0].root.as_split()->children[1].as_leaf();
  EXPECT_EQ(std::get<domain::ThreadPane>(thread.occupant).thread_id, parsed_uuid(std::string(kCarriedChat)));
  // Tab 2 was a split of panes 2 and 6, yet its root is now a leaf: the browser pane is not kept
  // and the remaining pane takes the place of the split.
  const auto& runtime = std::get<domain::TerminalPane>(carried->tabs[1].root.as_leaf()->occupant).runtime;
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ(runtime->engine, domain::AgentEngine::ClaudeCode);
  EXPECT_EQ(layout(mine_), own_);
  const auto remote_layout = layout(remote_);
  ASSERT_TRUE(remote_layout.has_value());
  ASSERT_EQ(remote_layout->tabs.size(), 1u);
  // The same collapse happens here: of panes 3 and 4 only the first remains, as the root of the
  // tab.
  EXPECT_EQ(std::get<domain::TerminalPane>(remote_layout->tabs[0].root.as_leaf()->occupant).runtime->engine,
            domain::AgentEngine::Codex);

  // Only the local Claude Code pane is kept as a carried record.
  const auto panes = carried_panes();
  ASSERT_EQ(panes.size(), 1u);
  // This id ties the two stores together: the terminal in the layout names the record that holds
  // its session.
  EXPECT_EQ(panes[0].first, runtime->pane_id);
  EXPECT_EQ(panes[0].second.workspace_id, app_);
  EXPECT_EQ(panes[0].second.provider_session, std::string(kClaudeSession));
  EXPECT_EQ(panes[0].second.title, "Fix the build");
}

TEST_F(MixedLayouts, WriteNothingTwiceInARerun) {
  ASSERT_TRUE(migrate().has_value());
  const auto carried = layout(app_);
  const auto panes = carried_panes();
  const ItemOutcome again = migrate();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->migrated, 0u);
  EXPECT_EQ(again->skipped, 4u);
  // The two workspaces carried before now count as RustDataExists beside code/mine, which makes
  // three. The notes about panes are gone because an existing layout ends the work before its tabs
  // are converted.
  EXPECT_EQ(again->reasons, (Reasons{{Reason::RustDataExists, 3}, {Reason::WorkspaceNotEnrolled, 1}}));
  EXPECT_EQ(again->status(), ItemStatus::Partial);
  EXPECT_EQ(layout(app_), carried);
  EXPECT_EQ(carried_panes(), panes);
}

// Forty tabs, each with one pane of its own, so the limit on tabs is the only thing that can drop
// one.
TEST_F(Layouts, KeepTheFirst32TabsAndTheSelectionAmongThem) {
  const core::Uuid app = enrol("code/app");
  std::vector<std::string> panes, tabs;
  for (int n = 1; n <= 40; ++n) {
    panes.push_back(terminal(n));
    tabs.push_back(tab(n, leaf(n)));
  }
  // The selection names a dropped tab: the first tab is active.
  write("layouts.json", document(panes, {workspace("~/code/app", tabs, tab_id(35))}));
  const ItemOutcome outcome = migrate();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->migrated, 1u);
  EXPECT_EQ(outcome->skipped, 0u);
  // 40 listed less 32 kept leaves 8 notes. The workspace itself is migrated, and the notes alone
  // turn the status into Partial.
  EXPECT_EQ(outcome->reasons, (Reasons{{Reason::TabNotRepresentable, 8}}));
  EXPECT_EQ(outcome->status(), ItemStatus::Partial);
  const auto carried = layout(app);
  ASSERT_TRUE(carried.has_value());
  ASSERT_EQ(carried->tabs.size(), 32u);
  EXPECT_EQ(carried->tabs.back().id, derived_id("layout-tab", parsed_uuid(tab_id(32))));
  EXPECT_EQ(carried->active_tab_id, carried->tabs.front().id);
}

TEST_F(Layouts, SkipAWorkspaceWhoseTabsDoNotMakeAValidLayout) {
  const core::Uuid app = enrol("code/app");
  const core::Uuid other = enrol("code/other");
  const std::string claude = fmt::format(
      R"(, "agent": "claude", "continuity": {{"provider": "claude", "nativeSessionID": "{}"}})", kClaudeSession);
  // Two tabs reusing one split id, with a carried agent pane among them;
  // and a workspace none of whose tabs converts.
  write("layouts.json",
        document({terminal(1), terminal(2, claude), terminal(3), terminal(4)},
                 {workspace("~/code/app", {tab(1, pair(1, 2)), tab(2, pair(3, 4))}),
                  workspace("~/code/other", {R"({"id": "x"})", tab(3, leaf(9))})}));
  const ItemOutcome outcome = migrate();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->migrated, 0u);
  EXPECT_EQ(outcome->skipped, 2u);
  // TabNotRepresentable comes up four times: code/app is skipped once for its repeated split id,
  // while code/other has two failed tabs and then a skip of its own.
  EXPECT_EQ(outcome->reasons, (Reasons{{Reason::TabNotRepresentable, 4}, {Reason::PaneNotSupported, 1}}));
  EXPECT_EQ(layout(app), std::nullopt);
  EXPECT_EQ(layout(other), std::nullopt);
  // Pane 2 was converted along with its tab, but the layout failed validation before any record
  // was saved.
  EXPECT_TRUE(carried_panes().empty());
}

TEST_F(Layouts, FindNothingWithoutADocumentAndRefuseAnUnusableOne) {
  const ItemOutcome missing = migrate();
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status(), ItemStatus::NotPresent);
  EXPECT_TRUE(missing->reasons.empty());

  // An array, a cut-off object and an object with a repeated name: all three can be read from disk
  // but are refused as documents.
  for (const auto& [text, reason] : std::vector<std::pair<std::string, Reason>>{
           {"[]", Reason::SourceInvalid}, {"{", Reason::SourceInvalid}, {R"({"a": 1, "a": 2})", Reason::SourceInvalid}}) {
    write("layouts.json", text);
    EXPECT_EQ(failure_of(migrate()), reason) << text;
  }
  // The name has to be free, as create_symlink fails on an existing path.
  std::filesystem::remove(mac_ / "layouts.json");
  write("elsewhere.json", document({}, {}));
  std::filesystem::create_symlink(mac_ / "elsewhere.json", mac_ / "layouts.json");
  // The link leads to a well-formed document, so it is the link itself that is refused.
  EXPECT_EQ(failure_of(migrate()), Reason::SourceUnreadable);

  // A document without workspaces carries nothing.
  std::filesystem::remove(mac_ / "layouts.json");
  write("layouts.json", R"({"panes": []})");
  const ItemOutcome empty = migrate();
  ASSERT_TRUE(empty.has_value());
  // Nothing was counted or noted, and an untouched tally reports the same status as a missing
  // file.
  EXPECT_EQ(empty->status(), ItemStatus::NotPresent);
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration::testing::layouts_item_cases
