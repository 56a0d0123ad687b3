/*
 * Drives the launch preset load and save against a real documents table, partly through the
 * service facades and partly by calling the blocking functions directly. Tests plant a raw row
 * with a chosen version and text, then compare the returned value, notices and flags, and often
 * the row that is left. Presets are built from a number, so two documents of the same size are
 * equal and expected texts can be rebuilt instead of written out.
 */
#include "persistence/terminals/launch_presets_store.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "persistence/settings_store_test_fixture.hpp"

namespace vz::persistence {
namespace {

using domain::AppErrorKind;
using domain::LaunchPresetDocument;
using domain::SavedLaunchPreset;
using testing::numbered;

// Both notices are spelled out again here, so a changed code or sentence in the store fails a
// test.
const RecoveryNotice kFuturePresets{"future_launch_presets",
                             "Launch presets were saved by a newer Velmora build and can't be changed here."};
const RecoveryNotice kRecoveredPresets{"launch_presets_recovered",
                                "Saved launch presets were damaged. Velmora set them aside and started with none."};

// Everything in a preset follows from n: preset 2 has id numbered(2) and slot id numbered(1002),
// which keeps slot ids apart from preset ids in small documents.
SavedLaunchPreset preset(int n) {
  SavedLaunchPreset p;
  p.id = numbered(n);
  p.name = "Preset " + std::to_string(n);
  p.slots = {domain::LaunchSlotSpec{
      numbered(1000 + n), domain::LaunchSeatKind{domain::LaunchSeatKind::Terminal{domain::AgentEngine::Codex}},
      std::nullopt, std::nullopt}};
  p.created_at_unix_ms = 10;
  p.updated_at_unix_ms = 20;
  return p;
}

// Presets are numbered from 1, so document_of(2) is document_of(1) with one more at the end. A
// count of 51 is one the validation refuses.
LaunchPresetDocument document_of(int count) {
  LaunchPresetDocument document;
  for (int i = 1; i <= count; ++i) document.presets.push_back(preset(i));
  return document;
}

std::string text_of(const LaunchPresetDocument& document) { return core::write_json(domain::to_json(document)); }

class LaunchPresetsStore : public testing::SettingsStoreTest {
 protected:
  void put(std::int64_t version, const std::string& text) { SettingsStoreTest::put(kLaunchPresetsKey, version, text); }
  // Gives version and text as one string, such as "1 " followed by the JSON, so one comparison
  // covers both. It names no key and so relies on the table holding a single row.
  std::string row() { return text("SELECT schema_version || ' ' || document_json FROM documents"); }
};

TEST_F(LaunchPresetsStore, AFreshInstallationSavesItsFirstPresetOverTheEmptyDocument) {
  auto loaded = run(load_launch_presets(service()));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->value, LaunchPresetDocument{});
  EXPECT_TRUE(loaded->notices.empty());
  EXPECT_FALSE(loaded->read_only);

  auto saved = run(save_launch_presets_if_unchanged(service(), loaded->value, document_of(1)));
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(*saved);
  EXPECT_EQ(row(), "1 " + text_of(document_of(1)));
  auto again = load_launch_presets(database());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->value, document_of(1));
}

TEST_F(LaunchPresetsStore, OfTwoSavesFromOneLoadOnlyTheFirstIsWritten) {
  put(1, text_of(document_of(1)));
  // Both saves below pass this one copy. The first changes the stored document, so the second no
  // longer matches and answers false without an error.
  const LaunchPresetDocument seen = load_launch_presets(database())->value;
  auto first = save_launch_presets_if_unchanged(database(), seen, document_of(2));
  auto second = save_launch_presets_if_unchanged(database(), seen, document_of(3));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  EXPECT_EQ(row(), "1 " + text_of(document_of(2)));

  // One preset's update time is enough to differ.
  LaunchPresetDocument stale = document_of(2);
  // The stored time is 20 and this copy says 21, while everything else is equal, so the comparison
  // has to reach into each preset.
  stale.presets[1].updated_at_unix_ms += 1;
  auto late = save_launch_presets_if_unchanged(database(), stale, document_of(3));
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(*late);
}

TEST_F(LaunchPresetsStore, EachStoredRowLoadsInItsState) {
  LaunchPresetDocument newer_value = document_of(1);
  newer_value.schema_version = 2;
  LaunchPresetDocument repeated = document_of(2);
  repeated.presets[1].id = repeated.presets[0].id;
  struct Case {
    const char* name;
    std::int64_t version;
    std::string text;
    bool usable;
    bool read_only = false;
  };
  // In the two future rows the row version decides before the text does: 65,535 comes with broken
  // JSON and is still read-only, not damaged. A newer version inside the text of a version 1 row
  // is the opposite case and counts as damaged. The array row shows that fields given by position
  // are accepted too.
  const Case cases[] = {
      {"version 1", 1, text_of(document_of(2)), true},
      {"array of fields", 1, "[1,[]]", true},
      {"version 2", 2, text_of(document_of(2)), false, true},
      {"65,535", 65535, "{", false, true},
      {"value version 2", 1, text_of(newer_value), false},
      {"51 presets", 1, text_of(document_of(51)), false},
      {"repeated preset ids", 1, text_of(repeated), false},
      {"unknown member", 1, R"({"schemaVersion":1,"presets":[],"x":1})", false},
      {"duplicate member", 1, R"({"schemaVersion":1,"presets":[],"presets":[]})", false},
      {"text after", 1, R"({"schemaVersion":1,"presets":[]}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table, so the loads below see only its own row.
    clear_documents();
    put(c.version, c.text);
    auto loaded = load_launch_presets(database());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->read_only, c.read_only);
    if (c.usable) {
      EXPECT_TRUE(loaded->notices.empty());
      continue;
    }
    EXPECT_EQ(loaded->value, LaunchPresetDocument{});
    EXPECT_EQ(loaded->notices, std::vector<RecoveryNotice>{c.read_only ? kFuturePresets : kRecoveredPresets});
    // Only damaged rows are moved to quarantine; a newer build's row stays where it is.
    EXPECT_EQ(count("SELECT count(*) FROM quarantined_documents WHERE reason_code = 'invalid_launch_presets'"),
              c.read_only ? 0 : 1);
    // The first load already set a damaged row aside, so a second one finds nothing stored and
    // reports nothing. A newer row is still there and gives its notice on every load.
    auto second = load_launch_presets(database());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->notices.empty(), !c.read_only);
  }
  // The table cannot hold version 0; its text is read like version 1.
  EXPECT_EQ(read_stored_launch_presets(0, text_of(document_of(2))), document_of(2));
  // The text is valid here, so the version alone causes the refusal.
  EXPECT_EQ(read_stored_launch_presets(2, text_of(document_of(2))), std::nullopt);
}

TEST_F(LaunchPresetsStore, ANewerDocumentRefusesEverySave) {
  put(2, "{\"future\":true}");
  auto saved = save_launch_presets_if_unchanged(database(), LaunchPresetDocument{}, document_of(1));
  // A newer row is an error and not the false of a lost race, since reloading would not help the
  // caller.
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), AppErrorKind::UnsupportedSchema);
  EXPECT_EQ(row(), "2 {\"future\":true}");
}

TEST_F(LaunchPresetsStore, AnInvalidNextDocumentIsRefusedBeforeAnythingIsLocked) {
  // Holding the writer shows the refusal does not wait for it.
  auto guard = writer();
  // The facade is used on purpose: a body that needed the writer would wait for the guard this
  // test holds, and the run would not finish.
  auto refused = run(save_launch_presets_if_unchanged(service(), LaunchPresetDocument{}, document_of(51)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), AppErrorKind::InvalidRequest);
  EXPECT_EQ(refused.error().sentence(), "Too many launch presets.");
  EXPECT_EQ(testing::scalar(*guard, "SELECT count(*) FROM documents"), 0);
}

TEST_F(LaunchPresetsStore, ADamagedRowMatchesNothingUntilALoadSetsItAside) {
  put(1, "[1,");
  auto saved = save_launch_presets_if_unchanged(database(), LaunchPresetDocument{}, document_of(1));
  ASSERT_TRUE(saved.has_value());
  // The empty document is what a load would return for this row, yet it doesn't match as
  // `expected`. The save also leaves the damaged text in place, as the next check shows.
  EXPECT_FALSE(*saved);
  EXPECT_EQ(row(), "1 [1,");
  auto loaded = load_launch_presets(database());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->notices, std::vector<RecoveryNotice>{kRecoveredPresets});
  // The load has removed the damaged row, so the empty document it returned now matches and the
  // same save goes through.
  auto after = save_launch_presets_if_unchanged(database(), loaded->value, document_of(1));
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(*after);
}

}  // namespace
}  // namespace vz::persistence
