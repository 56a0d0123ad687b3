/*
 * These tests drive upsert_launch_preset on in-memory documents built from one small preset
 * factory. They cover appending, replacing in place and refusing. Refusals are checked by their
 * sentence and by comparing the whole document with a copy taken beforehand.
 */
#include "agents/launch/launch_preset_edits.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vz::agents {
namespace {

using domain::LaunchPresetDocument;
using domain::LaunchSeatKind;
using domain::LaunchSlotSpec;
using domain::SavedLaunchPreset;

// The number fills the last group, padded to twelve digits, so equal numbers give equal ids. The
// text is 36 characters, and the array leaves one more for the terminator.
core::Uuid id(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return *core::Uuid::parse(text);
}

// The startup text has outer spaces and the label is blank, so a test can see whether
// normalization ran. The timestamps of 5 differ from the clock values passed in, which shows that
// the caller's own times are dropped. Slot ids start from 1000 to stay apart from the small preset
// ids.
SavedLaunchPreset preset(int n, std::string name = "Pair") {
  SavedLaunchPreset p;
  p.id = id(n);
  p.name = std::move(name);
  p.slots = {LaunchSlotSpec{id(1000 + n), LaunchSeatKind{LaunchSeatKind::Terminal{domain::AgentEngine::Codex}},
                            "  fix the tests  ", "   "}};
  p.created_at_unix_ms = 5;
  p.updated_at_unix_ms = 5;
  return p;
}

std::string refusal_of(const std::expected<void, domain::AppError>& result) {
  if (result) {
    ADD_FAILURE() << "expected a refusal";
    return {};
  }
  return std::string(result.error().sentence());
}

TEST(LaunchPresetEdits, ANewPresetIsNormalizedStampedAndAppended) {
  LaunchPresetDocument document;
  document.presets.push_back(preset(1));
  ASSERT_TRUE(upsert_launch_preset(document, preset(2, "  Review pair "), 9'000));
  ASSERT_EQ(document.presets.size(), 2u);
  const SavedLaunchPreset& added = document.presets[1];
  EXPECT_EQ(added.name, "Review pair");
  EXPECT_EQ(added.created_at_unix_ms, 9'000);
  EXPECT_EQ(added.updated_at_unix_ms, 9'000);
  EXPECT_EQ(added.slots[0].startup, "fix the tests");
  EXPECT_EQ(added.slots[0].label, std::nullopt);
}

TEST(LaunchPresetEdits, ReplacingKeepsThePositionAndTheCreationTime) {
  LaunchPresetDocument document;
  for (int n = 1; n <= 3; ++n) {
    SavedLaunchPreset p = preset(n);
    p.created_at_unix_ms = 100 * n;
    p.updated_at_unix_ms = 100 * n;
    document.presets.push_back(p);
  }
  ASSERT_TRUE(upsert_launch_preset(document, preset(2, "Renamed"), 50));
  EXPECT_EQ(document.presets[1].name, "Renamed");
  EXPECT_EQ(document.presets[1].created_at_unix_ms, 200);
  EXPECT_EQ(document.presets[1].updated_at_unix_ms, 200);  // the clock went back: never before creation
  ASSERT_TRUE(upsert_launch_preset(document, preset(2, "Again"), 7'000));
  EXPECT_EQ(document.presets[1].updated_at_unix_ms, 7'000);
}

TEST(LaunchPresetEdits, FiftyIsTheCeilingAndFailuresChangeNothing) {
  LaunchPresetDocument full;
  for (int n = 1; n <= 50; ++n) full.presets.push_back(preset(n));
  const LaunchPresetDocument before = full;

  // This preset breaks two rules at once, a new id in a full document and a blank name. Getting
  // the ceiling sentence proves that the count is checked before validation.
  SavedLaunchPreset invalid_and_new = preset(77, "   ");
  EXPECT_EQ(refusal_of(upsert_launch_preset(full, invalid_and_new, 1)),
            "You can keep up to 50 presets — delete one first.");
  EXPECT_EQ(full, before);
  // Id 50 is already stored, so the ceiling does not apply.
  EXPECT_TRUE(upsert_launch_preset(full, preset(50, "Replaced in a full document"), 1));

  LaunchPresetDocument small;
  small.presets.push_back(preset(1));
  const LaunchPresetDocument small_before = small;
  SavedLaunchPreset no_seats = preset(2);
  no_seats.slots.clear();
  EXPECT_EQ(refusal_of(upsert_launch_preset(small, no_seats, 1)), "A launch preset needs between one and six seats.");
  // Id 1 is stored, so this covers a failed replacement, while the call above covers a failed
  // append.
  EXPECT_EQ(refusal_of(upsert_launch_preset(small, preset(1, "a\nb"), 1)), "The launch preset name is invalid.");
  EXPECT_EQ(small, small_before);
}

}  // namespace
}  // namespace vz::agents
