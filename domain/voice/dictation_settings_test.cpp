/*
 * Checks the JSON form of the dictation settings in both directions, and the rules for usable
 * values apart from it. The reading tests go through the text parser and look only at form, so a
 * row marked as accepted need not be valid in the sense of valid(). The validity test builds its
 * settings in code and involves no JSON.
 */
#include "domain/voice/dictation_settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vz::domain {
namespace {

// Everything but the shortcut stays at its default, so in the validity table the chord alone
// decides the outcome.
DictationSettings custom(DictationShortcutChord chord) {
  DictationSettings settings;
  settings.shortcut.value = DictationShortcut::Custom{chord};
  return settings;
}

TEST(DictationSettings, WritesStandardShortcutByLeavingItOut) {
  const DictationSettings defaults = DictationSettings::defaults();
  const std::string text = core::write_json(to_json(defaults));
  EXPECT_EQ(text, R"({"schemaVersion":1,"mode":"local","localEngine":null,"language":"auto","deviceId":null,)"
                  R"("cuesEnabled":true})");
  // The text has no shortcut, so equality here also shows that a missing one reads as Standard.
  EXPECT_EQ(parse_dictation_settings(text), defaults);

  DictationSettings off = defaults;
  off.shortcut.value = DictationShortcut::Off{};
  EXPECT_TRUE(core::write_json(to_json(off)).ends_with(R"("cuesEnabled":true,"shortcut":{"kind":"off"}})"));

  // The flags are Meta, Control, Alt and Shift in that order, so this is Control, Shift and K.
  DictationSettings chord = custom({false, true, false, true, DictationShortcutKey::K});
  chord.mode = DictationMode::Cloud;
  chord.local_engine = LocalDictationEngine::Parakeet;
  chord.device_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const std::string chord_text = core::write_json(to_json(chord));
  EXPECT_EQ(chord_text,
            R"({"schemaVersion":1,"mode":"cloud","localEngine":"parakeet","language":"auto",)"
            R"("deviceId":"67e55044-10b1-426f-9247-bb680e5fe0c8","cuesEnabled":true,"shortcut":{"kind":"custom",)"
            R"("chord":{"meta":false,"control":true,"alt":false,"shift":true,"key":"K"}}})");
  EXPECT_EQ(parse_dictation_settings(chord_text), chord);
}

TEST(DictationSettings, ReadingForms) {
  // Left without its closing brace so that each row can add members. It has neither localEngine
  // nor deviceId, so the first row shows that both may be missing.
  const std::string head = R"({"schemaVersion":1,"mode":"local","language":"en","cuesEnabled":false)";
  struct Case {
    std::string text;
    bool ok;
  };
  // Null is fine for localEngine and deviceId but not for the shortcut. Standard may be spelled
  // out although it is not written that way. A chord needs all five fields, real booleans (1 is
  // refused) and an upper-case key name or an index: 26 is Z, 27 is out of range. The array form
  // takes six or seven elements, so five and eight both fail.
  const Case cases[] = {
      {head + "}", true},
      {head + R"(,"localEngine":null,"deviceId":null})", true},
      {head + R"(,"localEngine":{"whisper":null}})", true},
      {head + R"(,"localEngine":"Whisper"})", false},
      {head + R"(,"shortcut":null})", false},
      {head + R"(,"shortcut":{"kind":"off","chord":{"meta":true,"control":true,"alt":false,"shift":false,"key":"A"}}})",
       false},
      {head + R"(,"shortcut":{"kind":"standard"}})", true},
      {head + R"(,"shortcut":{"chord":["meta",true,true,false,"A"],"kind":"custom"}})", false},
      {head + R"(,"shortcut":{"chord":[true,true,false,false,"A"],"kind":"custom"}})", true},
      {head + R"(,"shortcut":["custom",[true,true,false,false,26]]})", true},
      {head + R"(,"shortcut":["custom",[true,true,false,false,27]]})", false},
      {head + R"(,"shortcut":["off"]})", true},
      {head + R"(,"shortcut":{"kind":"custom"}})", false},
      {head + R"(,"shortcut":{"kind":"hold"}})", false},
      {head + R"(,"shortcut":{"chord":{}}})", false},
      {head + R"(,"shortcut":{"kind":"custom","chord":{"meta":true,"control":true,"alt":false,"shift":false,)"
              R"("key":"a"}}})",
       false},
      {head + R"(,"shortcut":{"kind":"custom","chord":{"meta":true,"control":true,"alt":false,"key":"A"}}})", false},
      {head + R"(,"shortcut":{"kind":"custom","chord":{"meta":1,"control":true,"alt":false,"shift":false,)"
              R"("key":"A"}}})",
       false},
      {R"({"mode":"local","language":"en","cuesEnabled":false})", false},
      {R"([1,"cloud",null,"en",null,true])", true},
      {R"([1,"cloud",null,"en",null,true,{"kind":"off"}])", true},
      {R"([1,"cloud",null,"en",null])", false},
      {R"([1,"cloud",null,"en",null,true,{"kind":"off"},1])", false},
      {R"("local")", false},
  };
  for (const auto& c : cases) {
    auto read = parse_dictation_settings(c.text);
    EXPECT_EQ(read.has_value(), c.ok) << c.text << (read ? "" : "\n" + read.error().to_string());
  }

  // This text gives localEngine as null and the next one leaves it out; both must read as the same
  // settings.
  auto missing = parse_dictation_settings(head + R"(,"localEngine":null})");
  auto null = parse_dictation_settings(head + "}");
  EXPECT_EQ(missing, null);

  auto unknown = parse_dictation_settings(head + R"(,"microphone":"usb"})");
  ASSERT_FALSE(unknown.has_value());
  // The path points at the offending member, not at the whole document.
  EXPECT_EQ(unknown.error().path, "$.microphone");
  EXPECT_NE(unknown.error().message.find("`schemaVersion`, `mode`, `localEngine`, `language`, `deviceId`, "
                                         "`cuesEnabled`, `shortcut`"),
            std::string::npos);
  // The chord itself would be usable, so the key name alone causes the failure, and the message
  // must list the accepted names.
  auto bad_key = parse_dictation_settings(
      head +
      R"(,"shortcut":{"kind":"custom","chord":{"meta":true,"control":false,"alt":false,"shift":true,"key":"F1"}}})");
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_NE(bad_key.error().message.find("`Space`, `A`, `B`"), std::string::npos);
}

TEST(DictationSettings, Validity) {
  struct Case {
    const char* name;
    DictationSettings settings;
    bool valid;
  };
  // Applies one change to the default settings, so a failing row points at a single rule.
  auto with = [](auto change) {
    DictationSettings settings;
    change(settings);
    return settings;
  };
  // Languages are compared exactly, so "EN" and "zh-hant" fail beside "zh-Hant". A device id may
  // be in braces, but the nil UUID is refused although it parses.
  const Case cases[] = {
      {"defaults", DictationSettings{}, true},
      {"control shift K", custom({false, true, false, true, DictationShortcutKey::K}), true},
      {"meta alt", custom({true, false, true, false, DictationShortcutKey::Space}), true},
      {"only control", custom({false, true, false, false, DictationShortcutKey::K}), false},
      {"alt shift", custom({false, false, true, true, DictationShortcutKey::K}), false},
      {"schema 2", with([](auto& s) { s.schema_version = 2; }), false},
      {"EN", with([](auto& s) { s.language = "EN"; }), false},
      {"zh-Hant", with([](auto& s) { s.language = "zh-Hant"; }), true},
      {"zh-hant", with([](auto& s) { s.language = "zh-hant"; }), false},
      {"ca", with([](auto& s) { s.language = "ca"; }), true},
      {"nil device", with([](auto& s) { s.device_id = "00000000-0000-0000-0000-000000000000"; }), false},
      {"device braced", with([](auto& s) { s.device_id = "{67e55044-10b1-426f-9247-bb680e5fe0c8}"; }), true},
      {"device not a UUID", with([](auto& s) { s.device_id = "usb-mic"; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.settings.valid(), c.valid) << c.name;
}

TEST(DictationText, BytesAndNul) {
  EXPECT_FALSE(dictation::text(""));
  EXPECT_TRUE(dictation::text(std::string(64, 'x')));
  EXPECT_FALSE(dictation::text(std::string(65, 'x')));
  // The length is given explicitly; without it the string would end at the NUL and be an
  // acceptable "a".
  EXPECT_FALSE(dictation::text(std::string("a\0b", 3)));
  EXPECT_TRUE(dictation::supported_language("auto"));
  EXPECT_FALSE(dictation::supported_language("Auto"));
}

}  // namespace
}  // namespace vz::domain
