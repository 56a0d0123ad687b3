/*
 * Writes launch-presets.json from small text builders, runs the item against a real document store
 * and checks both the outcome and the stored document. Ids are built from numbers, with separate
 * ranges for source presets, source seats and stored seats, so that they clash only where a case
 * wants it. Presets that should already be there are stored before migrate, since the item merges
 * into whatever it finds.
 */
#include "import/legacy_swift_migration/later_items/launch_presets_item.hpp"

#include <fmt/format.h>

#include "import/legacy_swift_migration/later_items/later_items_test_support.hpp"
#include "persistence/terminals/launch_presets_store.hpp"

namespace vz::import::legacy_swift_migration::testing::launch_preset_cases {
namespace {

using Reason = MigrationReason;
using domain::AgentEngine;
using domain::LaunchSeatKind;

std::string id(int n) { return fmt::format("3c000000-0000-4000-8000-{:012}", n); }

std::string preset_text(int n, std::string_view slots, std::string_view extra = "") {
  // The padded name shows whether text is trimmed: " Preset 2 " has to be stored as "Preset 2".
  return fmt::format(R"({{"id": "{}", "name": " Preset {} ", "createdAt": "2024-01-02T03:04:05.678Z"{},
                        "slots": [{}]}})",
                     id(n), n, extra, slots);
}
std::string seat(int n, std::string_view members = "") {
  // Seat ids start at 1000 to keep clear of preset ids: seat 1 ends in 1001, preset 1 in 0001.
  return fmt::format(R"({{"id": "{}"{}}})", id(1000 + n), members);
}

domain::SavedLaunchPreset stored_preset(int n) {
  return {.id = core::Uuid::parse(id(n)).value(), .name = fmt::format("Mine {}", n),
          .slots = {{.id = core::Uuid::parse(id(500 + n)).value(), .kind = {LaunchSeatKind::Terminal{AgentEngine::Codex}},
                     .startup = std::nullopt, .label = std::nullopt}},
          .created_at_unix_ms = 1, .updated_at_unix_ms = 1};
}

class LaunchPresets : public LaterItems {
 protected:
  void store(std::vector<domain::SavedLaunchPreset> presets) {
    domain::LaunchPresetDocument document{.schema_version = 1, .presets = std::move(presets)};
    // The empty document is the expected old value, so this works while nothing is stored yet; a
    // second call in the same test would be refused and fail on *saved.
    const auto saved = run(persistence::save_launch_presets_if_unchanged(*persistence_, {}, document));
    ASSERT_TRUE(saved.has_value()) << saved.error().sentence();
    ASSERT_TRUE(*saved);
  }
  domain::LaunchPresetDocument stored() { return run(persistence::load_launch_presets(*persistence_)).value().value; }
  // Elements are joined unparsed, so a test can put in unusable ones. An empty list writes [],
  // which is a present file and not a missing one.
  void source(const std::vector<std::string>& elements) {
    std::string list;
    for (const std::string& element : elements) list += (list.empty() ? "" : ",") + element;
    write("launch-presets.json", "[" + list + "]");
  }
};

// 201 elements: a preset with each kind of seat, a seat of an unknown
// kind, one already here, 197 unusable ones and, past the 200th, a good one.
TEST_F(LaunchPresets, MergeTheFirst200ElementsAfterThePresetsHere) {
  store({stored_preset(1)});
  std::vector<std::string> elements = {
      preset_text(2,
                  seat(1, R"(, "agent": "claude", "label": "  Lead  ")") + "," + seat(2, R"(, "agent": "shell")") + "," +
                      seat(3, R"(, "kind": "browser")") + "," + seat(4, R"(, "agent": "nobody-knows")") + "," +
                      seat(5, R"(, "kind": 7, "agent": "copilot", "startup": "npm test")"),
                  R"(, "updatedAt": "2020-01-01T00:00:00Z")"),
      preset_text(3, seat(6, R"(, "kind": "canvas")")),
      preset_text(1, seat(7)),
  };
  for (int n = 0; n < 197; ++n) elements.push_back(R"({"id": "not-a-uuid"})");
  elements.push_back(preset_text(4, seat(8)));
  ASSERT_EQ(elements.size(), 201u);
  source(elements);

  const ItemOutcome outcome = migrate(MigrationItem::LaunchPresets);
  ASSERT_TRUE(outcome.has_value());
  // Preset 2 is added and preset 1 was already here. Skipped are preset 3, for its canvas seat,
  // and the 197 bad ids. That makes 200, so the 201st element is in neither count.
  EXPECT_EQ(outcome->migrated, 2u);
  EXPECT_EQ(outcome->skipped, 198u);
  EXPECT_EQ(outcome->reasons, (Reasons{{Reason::RowSkipped, 198}, {Reason::AlreadyPresent, 1}}));
  EXPECT_EQ(outcome->status(), ItemStatus::Partial);

  const domain::LaunchPresetDocument document = stored();
  ASSERT_EQ(document.presets.size(), 2u);
  // The preset here keeps its place and its name "Mine 1", although the source has one with the
  // same id named "Preset 1".
  EXPECT_EQ(document.presets[0], stored_preset(1));
  const domain::SavedLaunchPreset& carried = document.presets[1];
  EXPECT_EQ(carried.name, "Preset 2");
  EXPECT_EQ(carried.created_at_unix_ms, 1'704'164'645'678);
  // The source puts the update in 2020, before the creation in 2024, so the creation time is used
  // for both.
  EXPECT_EQ(carried.updated_at_unix_ms, carried.created_at_unix_ms);
  ASSERT_EQ(carried.slots.size(), 5u);
  EXPECT_EQ(carried.slots[0].kind, (LaunchSeatKind{LaunchSeatKind::Terminal{AgentEngine::ClaudeCode}}));
  EXPECT_EQ(carried.slots[0].label, "Lead");
  EXPECT_EQ(carried.slots[1].kind, (LaunchSeatKind{LaunchSeatKind::Terminal{AgentEngine::Terminal}}));
  EXPECT_EQ(carried.slots[2].kind, (LaunchSeatKind{LaunchSeatKind::Browser{}}));
  EXPECT_EQ(carried.slots[3].kind, (LaunchSeatKind{LaunchSeatKind::Terminal{AgentEngine::ClaudeCode}}));
  EXPECT_EQ(carried.slots[4].kind, (LaunchSeatKind{LaunchSeatKind::Terminal{AgentEngine::GitHubCopilot}}));
  EXPECT_EQ(carried.slots[4].startup, "npm test");

  // A rerun finds both presets here and writes nothing.
  const ItemOutcome again = migrate(MigrationItem::LaunchPresets);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->migrated, 2u);
  EXPECT_EQ(again->reasons, (Reasons{{Reason::RowSkipped, 198}, {Reason::AlreadyPresent, 2}}));
  EXPECT_EQ(stored(), document);
}

TEST_F(LaunchPresets, AFullDocumentTakesWhatFitsAndUnusablePresetsAreSkipped) {
  std::vector<domain::SavedLaunchPreset> mine;
  for (int n = 1; n <= 49; ++n) mine.push_back(stored_preset(n));
  store(mine);
  const std::string seven = [] {
    std::string seats;
    for (int n = 0; n < 7; ++n) seats += (n ? "," : "") + seat(n);
    return seats;
  }();
  // Presets 60 to 62 are good, but 49 stored ones leave a single free place. The others fail
  // through seven seats, a repeated seat id, a label of 34 characters, a nil seat id, a createdAt
  // that is no timestamp, and no seats.
  source({preset_text(60, seat(1)), preset_text(61, seat(2)), preset_text(62, seat(3)),
          preset_text(63, seven), preset_text(64, seat(4) + "," + seat(4)),
          preset_text(65, seat(5, R"(, "label": "a label far longer than thirty-two")")),
          preset_text(66, R"({"id": "00000000-0000-0000-0000-000000000000"})"),
          fmt::format(R"({{"id": "{}", "name": "Late", "createdAt": "yesterday", "slots": [{}]}})", id(67), seat(6)), preset_text(68, "")});
  const ItemOutcome outcome = migrate(MigrationItem::LaunchPresets);
  ASSERT_TRUE(outcome.has_value()) << name(outcome.error());
  EXPECT_EQ(outcome->migrated, 1u);
  EXPECT_EQ(outcome->skipped, 8u);
  // TargetFull goes to 61 and 62. Presets 63 to 68 already fail in conversion, so they are
  // RowSkipped although the document is full by then.
  EXPECT_EQ(outcome->reasons, (Reasons{{Reason::TargetFull, 2}, {Reason::RowSkipped, 6}}));
  const auto document = stored();
  ASSERT_EQ(document.presets.size(), 50u);
  EXPECT_EQ(document.presets.back().id, core::Uuid::parse(id(60)).value());
}

TEST_F(LaunchPresets, ANewerBuildsDocumentIsLeftAsItIsEvenForAnEmptySource) {
  put_document(std::string(persistence::kLaunchPresetsKey), 2, R"({"schemaVersion": 2, "presets": []})");
  // The file has to exist even without presets in it: with no file the item would end as
  // NotPresent before it looked at the document.
  source({});
  const ItemOutcome outcome = migrate(MigrationItem::LaunchPresets);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->status(), ItemStatus::Skipped);
  EXPECT_EQ(outcome->reasons, (Reasons{{Reason::RustDataExists, 1}}));
}

TEST_F(LaunchPresets, WithoutTheFileOrALocationNothingIsFound) {
  // Runs before source writes the file. From then on the file is there, so NotPresent has to come
  // from the missing location.
  EXPECT_EQ(migrate(MigrationItem::LaunchPresets)->status(), ItemStatus::NotPresent);
  source({preset_text(2, seat(1))});
  auto unlocated = LegacySwiftMigration::create({.app_data = app_data_, .enabled = false, .source = std::nullopt,
                                                 .executor = io_.get_executor(), .clock = clock_,
                                                 .preferences = preferences_,
                                                 .arms = std::make_shared<profile::ProfileArms>(context_), .owner = {}});
  SkipTopUp skip = 0;
  // run_item is called directly, so the item is tried even though this service was created with
  // enabled set to false.
  const ItemOutcome outcome = run(LegacySwiftMigration::run_item(unlocated, skip, journal_, MigrationItem::LaunchPresets));
  EXPECT_EQ(outcome->status(), ItemStatus::NotPresent);
  EXPECT_TRUE(stored().presets.empty());
  run(unlocated->stop());
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration::testing::launch_preset_cases
