/*
 * Tests the rules, trimming and JSON form of launch presets. The cases start from one valid preset
 * built by the helpers below, and most tests change a copy and look at what comes back. Refusals
 * are compared by their full sentence, so rewording a message breaks a test here. The JSON test
 * checks the written text character by character, reads it back, then tries the array form and a
 * list of malformed documents.
 */
#include "domain/agent/launch_preset.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/json_text.hpp"

namespace vz::domain {
namespace {

using vz::testing::json;

// Eleven zeros and one digit fill the last twelve-digit group. Because of `n % 10` the text keeps
// its length, but only ten ids exist: id(12) equals id(2).
core::Uuid id(int n) {
  return *core::Uuid::parse("00000000-0000-4000-8000-" + std::string(11, '0') + std::to_string(n % 10));
}

// The valid baseline. One seat carries both optional texts and the other neither, so a round trip
// covers set and absent values. Creation at 1000 is what makes the 999 in the table an update
// before creation.
SavedLaunchPreset preset(int n) {
  SavedLaunchPreset p;
  p.id = id(n);
  p.name = "Pair " + std::to_string(n);
  p.slots = {
      LaunchSlotSpec{id(7), LaunchSeatKind{LaunchSeatKind::Terminal{AgentEngine::Codex}}, "fix the tests", "tester"},
      LaunchSlotSpec{id(8), LaunchSeatKind{LaunchSeatKind::Browser{}}, std::nullopt, std::nullopt}};
  p.created_at_unix_ms = 1'000;
  p.updated_at_unix_ms = 2'000;
  return p;
}

// Repeats a multi-byte character, which the std::string count constructor cannot do because it
// repeats a single byte.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Calling error() on a success is undefined, so that case records a failure and returns early.
// ADD_FAILURE does not end the test; the caller goes on with an empty sentence.
std::string sentence_of(const std::expected<void, AppError>& result) {
  if (result) {
    ADD_FAILURE() << "expected a refusal";
    return {};
  }
  return std::string(result.error().sentence());
}

TEST(LaunchPreset, ValidationAnswersTheFirstBrokenRule) {
  struct Case {
    const char* name;
    // The lambdas in the table capture nothing, which is what lets them convert to this plain
    // function pointer.
    void (*change)(SavedLaunchPreset&);
    const char* sentence;  // empty: valid
  };
  // Several rows tell characters from bytes. A name of 80 two-byte characters is 160 bytes and
  // passes, while 81 single-byte ones are refused. A label of 31 four-byte characters is 124 bytes
  // and passes, while 33 two-byte ones, only 66 bytes, are refused. Tab is accepted in a name but
  // line feed is not; start-up text accepts both.
  const Case cases[] = {
      {"as built", [](SavedLaunchPreset&) {}, ""},
      {"nil id", [](SavedLaunchPreset& p) { p.id = core::Uuid{}; }, "The launch preset id is invalid."},
      {"blank name", [](SavedLaunchPreset& p) { p.name = " \t "; }, "The launch preset name is invalid."},
      {"80-character name", [](SavedLaunchPreset& p) { p.name = repeat("\xc3\xa9", 80); }, ""},
      {"81-character name", [](SavedLaunchPreset& p) { p.name = std::string(81, 'n'); },
       "The launch preset name is invalid."},
      {"name with a tab", [](SavedLaunchPreset& p) { p.name = "a\tb"; }, ""},
      {"name with a line feed", [](SavedLaunchPreset& p) { p.name = "a\nb"; }, "The launch preset name is invalid."},
      {"no seats", [](SavedLaunchPreset& p) { p.slots.clear(); }, "A launch preset needs between one and six seats."},
      {"seven seats",
       [](SavedLaunchPreset& p) {
         // The added slots are default-constructed. Giving all seven the distinct ids 1 to 7 keeps
         // the id rules satisfied, so the seat count is what gets reported.
         p.slots.resize(7);
         for (int i = 0; i < 7; ++i) p.slots[i].id = id(i + 1);
       },
       "A launch preset needs between one and six seats."},
      {"nil seat id", [](SavedLaunchPreset& p) { p.slots[1].id = core::Uuid{}; }, "The launch seat id is invalid."},
      {"32-character label", [](SavedLaunchPreset& p) { p.slots[0].label = std::string(32, 'l'); }, ""},
      {"33-character label", [](SavedLaunchPreset& p) { p.slots[0].label = std::string(33, 'l'); },
       "The launch seat text is invalid."},
      {"label of 31 four-byte characters",
       [](SavedLaunchPreset& p) { p.slots[0].label = repeat("\xf0\x9f\x98\x80", 31); }, ""},
      {"label of 33 two-byte characters", [](SavedLaunchPreset& p) { p.slots[0].label = repeat("\xc3\xa9", 33); },
       "The launch seat text is invalid."},
      {"label with a line feed", [](SavedLaunchPreset& p) { p.slots[0].label = "a\nb"; },
       "The launch seat text is invalid."},
      {"start-up text over lines", [](SavedLaunchPreset& p) { p.slots[0].startup = "one\ntwo\tthree"; }, ""},
      {"start-up text of 8193 bytes", [](SavedLaunchPreset& p) { p.slots[0].startup = std::string(8193, 's'); },
       "The launch seat text is invalid."},
      {"repeated seat id", [](SavedLaunchPreset& p) { p.slots[1].id = p.slots[0].id; },
       "Launch seat ids must be unique."},
      {"negative creation", [](SavedLaunchPreset& p) { p.created_at_unix_ms = -1; },
       "The launch preset timestamps are invalid."},
      {"update before creation", [](SavedLaunchPreset& p) { p.updated_at_unix_ms = 999; },
       "The launch preset timestamps are invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh preset for each row, so no change leaks into the next.
    SavedLaunchPreset p = preset(1);
    c.change(p);
    if (std::string(c.sentence).empty()) {
      // The streamed part is evaluated only when the expectation fails, which is exactly when
      // error() may be called.
      EXPECT_TRUE(p.validate().has_value()) << p.validate().error().sentence();
    } else {
      EXPECT_EQ(sentence_of(p.validate()), c.sentence);
    }
  }
}

// The default document, with no presets, is valid. Each later step must undo the previous
// breakage, or the earlier rule could be the one answered.
TEST(LaunchPreset, TheDocumentRefusesItsVersionItsSizeAndRepeatedIds) {
  LaunchPresetDocument document;
  EXPECT_TRUE(document.validate().has_value());
  document.schema_version = 2;
  EXPECT_EQ(sentence_of(document.validate()), "The launch preset schema version is invalid.");
  document.schema_version = 1;
  for (int i = 0; i < 50; ++i) {
    SavedLaunchPreset p = preset(1);
    // The id helper gives only ten values, so fifty distinct ids are built here from a two-digit
    // suffix: i = 7 ends in 0107, i = 42 in 0142. All fifty presets share seat ids 7 and 8 and the
    // document still passes, so seat ids need to be unique only within one preset.
    p.id =
        *core::Uuid::parse("00000000-0000-4000-8000-0000000001" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    document.presets.push_back(p);
  }
  EXPECT_TRUE(document.validate().has_value());
  // Its id ends in 0009 and matches none of the fifty, so the count is the only rule broken.
  document.presets.push_back(preset(9));
  EXPECT_EQ(sentence_of(document.validate()), "Too many launch presets.");
  document.presets = {preset(1), preset(1)};
  EXPECT_EQ(sentence_of(document.validate()), "Launch preset ids must be unique.");
}

// A start-up text of nothing but white space becomes absent, not an empty string; the other texts
// lose only their outer white space.
TEST(LaunchPreset, NormalizingTrimsTextsAndDropsBlankOnes) {
  SavedLaunchPreset p = preset(1);
  p.name = "  Pair  ";
  p.slots[0].startup = " \n ";
  p.slots[0].label = " tester\t";
  const SavedLaunchPreset normal = p.normalized();
  EXPECT_EQ(normal.name, "Pair");
  EXPECT_EQ(normal.slots[0].startup, std::nullopt);
  EXPECT_EQ(normal.slots[0].label, "tester");
}

TEST(LaunchPreset, JsonRoundTripsInOrderAndReadsThePositionalForm) {
  LaunchPresetDocument document{1, {preset(1)}};
  const std::string text = core::write_json(to_json(document));
  // The literal fixes key order, lower-case kind and engine names, and absent texts written as
  // null instead of left out.
  EXPECT_EQ(text,
            R"({"schemaVersion":1,"presets":[{"id":"00000000-0000-4000-8000-000000000001","name":"Pair 1",)"
            R"("slots":[{"id":"00000000-0000-4000-8000-000000000007","kind":{"kind":"terminal","engine":"codex"},)"
            R"("startup":"fix the tests","label":"tester"},{"id":"00000000-0000-4000-8000-000000000008",)"
            R"("kind":{"kind":"browser"},"startup":null,"label":null}],"createdAtUnixMs":1000,)"
            R"("updatedAtUnixMs":2000}]})");
  auto back = read_launch_preset_document(json(text));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, document);

  // Arrays stand in for objects, with values in field order. The seat array stops after its kind,
  // so the start-up text and label may be missing at the end; 5 and 6 are the two timestamps.
  auto positional =
      read_launch_preset_document(json(R"([1,[["00000000-0000-4000-8000-000000000001","Pair",)"
                                       R"([["00000000-0000-4000-8000-000000000008",["browser"]]],5,6]]])"));
  ASSERT_TRUE(positional.has_value()) << positional.error().to_string();
  EXPECT_EQ(positional->presets[0].slots[0].kind, LaunchSeatKind{LaunchSeatKind::Browser{}});

  // In order: no presets key, an unknown top-level key, no updatedAtUnixMs, a browser seat with an
  // engine, and an unknown key in a seat.
  const char* refused[] = {
      R"({"schemaVersion":1})",
      R"({"schemaVersion":1,"presets":[],"extra":0})",
      R"({"schemaVersion":1,"presets":[{"id":"00000000-0000-4000-8000-000000000001","name":"P","slots":[],)"
      R"("createdAtUnixMs":1}]})",
      R"({"schemaVersion":1,"presets":[{"id":"00000000-0000-4000-8000-000000000001","name":"P","slots":[{)"
      R"("id":"00000000-0000-4000-8000-000000000008","kind":{"kind":"browser","engine":"codex"}}],)"
      R"("createdAtUnixMs":1,"updatedAtUnixMs":1}]})",
      R"({"schemaVersion":1,"presets":[{"id":"00000000-0000-4000-8000-000000000001","name":"P","slots":[{)"
      R"("id":"00000000-0000-4000-8000-000000000008","kind":{"kind":"browser"},"x":1}],)"
      R"("createdAtUnixMs":1,"updatedAtUnixMs":1}]})",
  };
  for (const char* text_refused : refused) {
    SCOPED_TRACE(text_refused);
    EXPECT_FALSE(read_launch_preset_document(json(text_refused)).has_value());
  }
}

}  // namespace
}  // namespace vz::domain
