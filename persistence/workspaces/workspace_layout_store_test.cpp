/*
 * Tests the layout store against a real database through the settings-store fixture. A table of
 * stored rows drives the load through its three outcomes, and further tests cover the save, the
 * rewrite of an older row and the refusals. The expected values are built by the same two helpers
 * that build the stored texts, so a row and its expected layout differ only where a case makes
 * them differ. Some calls go through the service and others straight to the database, which
 * exercises both sets of overloads.
 */
#include "persistence/workspaces/workspace_layout_store.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "persistence/settings_store_test_fixture.hpp"

namespace vz::persistence {
namespace {

using domain::AppErrorKind;
using domain::PaneNode;
using domain::PaneTab;
using domain::WorkspacePaneState;

const RecoveryNotice kFutureLayoutNotice{"future_workspace_layout",
                                         "This workspace layout was created by a newer build and is read-only."};
const RecoveryNotice kRecoveredLayoutNotice{
    "workspace_layout_recovered", "A damaged workspace layout was preserved for recovery and was not restored."};

const core::Uuid kLayoutWorkspace = *core::Uuid::parse("6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40");
const core::Uuid kLayoutOtherWorkspace = *core::Uuid::parse("0b7e4d2f-8c61-4f0e-b3a2-91d5c6e7f812");
const core::Uuid kTab = *core::Uuid::parse("00000000-0000-4000-8000-000000000001");
const core::Uuid kLayoutLeaf = *core::Uuid::parse("00000000-0000-4000-8000-000000000002");
const core::Uuid kLayoutSession = *core::Uuid::parse("00000000-0000-4000-8000-000000000003");

// Builds the smallest layout the tests use: one tab that holds one leaf, with that tab active. The
// ids are fixed, so two calls with the same arguments compare equal. `schema_version` keeps its
// default, which has to be 2 for the comparisons with `text_at(2)` to hold.
WorkspacePaneState layout_of(const core::Uuid& workspace, std::string title = "Shell") {
  WorkspacePaneState layout;
  layout.workspace_id = workspace;
  layout.tabs.push_back(PaneTab{
      kTab, std::move(title),
      PaneNode::leaf(kLayoutLeaf, domain::TerminalPane{kLayoutSession, std::nullopt, std::nullopt}), kLayoutLeaf});
  layout.active_tab_id = kTab;
  return layout;
}

// The stored text of a layout with its "schemaVersion" set to `version`.
std::string text_at(std::uint16_t version, const core::Uuid& workspace = kLayoutWorkspace) {
  WorkspacePaneState layout = layout_of(workspace);
  // Set on the finished layout with no validation, so the helper can also write texts that a save
  // would refuse, such as those of version 0 or 1.
  layout.schema_version = version;
  return core::write_json(domain::to_json(layout));
}

class WorkspaceLayoutStore : public testing::SettingsStoreTest {
 protected:
  // Both workspaces need a row, since loads and saves refuse an unknown one. The second lets a
  // case store a layout that names an existing but wrong workspace.
  void SetUp() override {
    SettingsStoreTest::SetUp();
    add_workspace(kLayoutWorkspace);
    add_workspace(kLayoutOtherWorkspace);
  }
  // Fixes the key to the first workspace and writes the row directly, past the checks of a save.
  // That is how damaged and newer rows get into the table.
  void put(std::int64_t version, const std::string& text) {
    SettingsStoreTest::put(workspace_layout_key(kLayoutWorkspace), version, text);
  }
};

enum class LayoutState { Usable, ReadOnly, Recovered };

TEST_F(WorkspaceLayoutStore, EachStoredRowLoadsInItsState) {
  struct Case {
    const char* name;
    std::int64_t version;
    std::string text;
    LayoutState state;
  };
  // The cases come in near pairs that show where a rule starts. A line break after the text is
  // accepted while a letter is not, and row and text must agree on the version in both directions.
  // The row numbered 65,535, the largest 16-bit version, holds text that is not JSON and is still
  // read-only: the version is judged before the text is parsed.
  const Case cases[] = {
      {"version 2", 2, text_at(2), LayoutState::Usable},
      {"version 1, lifted", 1, text_at(1), LayoutState::Usable},
      {"white space after", 2, text_at(2) + "\n", LayoutState::Usable},
      {"version 3", 3, text_at(2), LayoutState::ReadOnly},
      {"65,535", 65535, "x", LayoutState::ReadOnly},
      {"row 2, text 1", 2, text_at(1), LayoutState::Recovered},
      {"row 1, text 2", 1, text_at(2), LayoutState::Recovered},
      {"another workspace's layout", 2, text_at(2, kLayoutOtherWorkspace), LayoutState::Recovered},
      {"refused by validation", 2,
       [] {
         // The 101-letter title leaves a layout that parses and matches its row, so only
         // `validate` can refuse it.
         WorkspacePaneState broken = layout_of(kLayoutWorkspace, std::string(101, 't'));
         return core::write_json(domain::to_json(broken));
       }(),
       LayoutState::Recovered},
      {"text after", 2, text_at(2) + "x", LayoutState::Recovered},
      {"duplicate member", 2, R"({"schemaVersion":2,"schemaVersion":2})", LayoutState::Recovered},
      {"not json", 2, "{", LayoutState::Recovered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left, since the counts below expect exactly one row from the
    // current case.
    clear_documents();
    put(c.version, c.text);
    auto loaded = run(load_workspace_layout(service(), kLayoutWorkspace));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(loaded->read_only, c.state == LayoutState::ReadOnly);
    switch (c.state) {
      case LayoutState::Usable:
        EXPECT_TRUE(loaded->notices.empty());
        // For the version 1 row this also proves the lift: the expected layout carries version 2,
        // while the row check below still finds 1 in the table.
        EXPECT_EQ(loaded->value, layout_of(kLayoutWorkspace));
        // The row is not rewritten by a load.
        EXPECT_EQ(rows(), workspace_layout_key(kLayoutWorkspace) + " " + std::to_string(c.version) + " " + c.text);
        break;
      case LayoutState::ReadOnly:
        EXPECT_EQ(loaded->notices, std::vector<RecoveryNotice>{kFutureLayoutNotice});
        EXPECT_EQ(loaded->value, std::nullopt);
        // A newer build's row stays where it is, so that build can still read it.
        EXPECT_EQ(count("SELECT count(*) FROM documents"), 1);
        break;
      case LayoutState::Recovered:
        EXPECT_EQ(loaded->notices, std::vector<RecoveryNotice>{kRecoveredLayoutNotice});
        EXPECT_EQ(loaded->value, std::nullopt);
        // A damaged row leaves `documents` and turns up once in the quarantine table under the
        // layout's own reason.
        EXPECT_EQ(count("SELECT count(*) FROM documents"), 0);
        EXPECT_EQ(count("SELECT count(*) FROM quarantined_documents WHERE reason_code = 'invalid_workspace_layout'"),
                  1);
        break;
    }
  }
  // Row and text agree on 0 here, so the mismatch test lets them pass and the refusal comes from
  // validation.
  EXPECT_EQ(read_stored_workspace_layout(kLayoutWorkspace, 0, text_at(0)), std::nullopt);
}

TEST_F(WorkspaceLayoutStore, ASavedLayoutLoadsBackAndWritesVersionTwo) {
  auto none = load_workspace_layout(database(), kLayoutWorkspace);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->value, std::nullopt);
  EXPECT_TRUE(none->notices.empty());

  // Starting from an older row shows that a save replaces it: the single row ends at version 2
  // with the version 2 text.
  put(1, text_at(1));
  auto saved = run(save_workspace_layout(service(), layout_of(kLayoutWorkspace)));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(rows(), workspace_layout_key(kLayoutWorkspace) + " 2 " + text_at(2));
  auto loaded = load_workspace_layout(database(), kLayoutWorkspace);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->value, layout_of(kLayoutWorkspace));
}

TEST_F(WorkspaceLayoutStore, SavesAreRefusedForNewerRowsUnknownWorkspacesAndInvalidLayouts) {
  put(3, "{\"newer\":1}");
  auto newer = save_workspace_layout(database(), layout_of(kLayoutWorkspace));
  ASSERT_FALSE(newer.has_value());
  EXPECT_EQ(newer.error().kind(), AppErrorKind::UnsupportedSchema);
  // The refused save must leave the newer row exactly as it was, number and text.
  EXPECT_EQ(rows(), workspace_layout_key(kLayoutWorkspace) + " 3 {\"newer\":1}");

  const core::Uuid unknown = *core::Uuid::parse("11111111-2222-4333-8444-555555555555");
  auto expect_unknown = [](const AppError& error) {
    EXPECT_EQ(error.kind(), AppErrorKind::InvalidRequest);
    EXPECT_EQ(error.sentence(), "The workspace does not exist.");
  };
  // The layout itself is valid, so the refusal can only come from the missing workspace.
  auto unknown_save = save_workspace_layout(database(), layout_of(unknown));
  ASSERT_FALSE(unknown_save.has_value());
  expect_unknown(unknown_save.error());
  auto unknown_load = load_workspace_layout(database(), unknown);
  ASSERT_FALSE(unknown_load.has_value());
  expect_unknown(unknown_load.error());

  // This workspace exists and has no stored row, which leaves the long title as the only ground
  // for refusal. The count of 1 afterwards is the version 3 row stored at the start.
  auto invalid = run(save_workspace_layout(service(), layout_of(kLayoutOtherWorkspace, std::string(101, 't'))));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().sentence(), "The workspace layout is invalid.");
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 1);
}

}  // namespace
}  // namespace vz::persistence
