/*
 * Pins down how a persona's texts are clipped, which fields normalisation touches, and what the
 * JSON reader accepts, refuses and fills in. The clipping table calls clip directly; the
 * normalisation test reaches the same rules through a whole persona, with each limit at work. The
 * JSON tests start from text, so they cover parsing and reading together.
 */
#include "domain/agent/persona.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::domain {
namespace {

// An error from parsing and one from the persona reader come back in the same type, so a failed
// has_value() does not tell which step refused the text.
std::expected<TavrenPersona, core::JsonError> read_text(std::string_view text) {
  auto json = VZ_TRY(core::parse_json(text));
  return read_tavren_persona(json);
}

TEST(TavrenPersonaClip, Table) {
  const std::string flag = "\U0001F1E9\U0001F1EA";  // two code points, one cluster
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // The flag row has six code points in three clusters. With a limit of 2, two flags (four code
  // points) must survive, so a count of bytes or code points would fail. The "abcd" row shows that
  // a text exactly at its limit stays whole.
  const Case cases[] = {
      {"abcdefghijklmnopqrstuvwxyzabcd", 24, "abcdefghijklmnopqrstuvwx"},
      {"   ", 24, ""},
      {"  Tav  ", 24, "Tav"},
      {flag + flag + flag, 2, flag + flag},
      {"abc def", 4, "abc"},  // the fourth cluster is a space: trimmed away
      {"abcd", 4, "abcd"},
  };
  for (const Case& c : cases) EXPECT_EQ(clip(c.text, c.max), c.expected) << c.text;
}

TEST(TavrenPersonaNormalized, ClipsTheFourTexts) {
  TavrenPersona persona;
  persona.name = std::string(30, 'n');
  // The leading space must go before clusters are counted: counted first, it would use up one of
  // the 40 places and leave only 39 letters.
  persona.builder_name = " " + std::string(45, 'b');
  persona.language = "Deutsch";
  persona.instructions = std::string(600, 'i') + "   and more";
  persona.voice = TavrenVoice::Cinder;
  persona.memory_enabled = true;
  const TavrenPersona normalized = TavrenPersona::normalized(persona);
  EXPECT_EQ(normalized.name, std::string(24, 'n'));
  EXPECT_EQ(normalized.builder_name, std::string(40, 'b'));
  EXPECT_EQ(normalized.language, "Deutsch");
  EXPECT_EQ(normalized.instructions, std::string(600, 'i'));
  EXPECT_EQ(normalized.voice, TavrenVoice::Cinder);
  EXPECT_TRUE(normalized.memory_enabled);

  // Here the 600th cluster is the space, so the cut leaves 599 letters and a space, and the second
  // trim brings the result to 599, one below the limit.
  persona.instructions = std::string(599, 'i') + " tail";
  EXPECT_EQ(TavrenPersona::normalized(persona).instructions, std::string(599, 'i'));
}

TEST(TavrenPersonaJson, DefaultsAndRoundTrip) {
  auto empty = read_text("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, TavrenPersona{});
  EXPECT_EQ(core::write_json(to_json(*empty)),
            R"({"name":"","voice":"marin","tone":"direct","brevity":"brief","builderName":"","language":"",)"
            R"("instructions":"","memoryEnabled":false,"reflection":"review"})");

  // Each member differs from its default, so one that is dropped in writing or reading breaks the
  // equality below. The line break in the instructions also has to survive escaping.
  TavrenPersona persona{.name = "Tav",
                        .voice = TavrenVoice::Meridian,
                        .tone = TavrenTone::Playful,
                        .brevity = TavrenBrevity::Talkative,
                        .builder_name = "Ada",
                        .language = "English",
                        .instructions = "Be kind.\nBe brief.",
                        .memory_enabled = true,
                        .reflection = TavrenReflectionMode::Off};
  const std::string text = core::write_json(to_json(persona));
  auto back = read_text(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, persona);
}

TEST(TavrenPersonaJson, ReadingIsStrictOnValuesAndLenientOnKeys) {
  EXPECT_TRUE(read_text(R"({"name":"Tav","futureSetting":[1,2]})").has_value());
  EXPECT_FALSE(read_text(R"({"voice":"alloy"})").has_value());
  EXPECT_FALSE(read_text(R"({"tone":"Direct"})").has_value());
  // Both values are valid on their own; the repeated key is what gets refused, so neither silently
  // wins.
  EXPECT_FALSE(read_text(R"({"reflection":"auto","reflection":"off"})").has_value());
  EXPECT_FALSE(read_text(R"({"memoryEnabled":"yes"})").has_value());
  // A null is not the same as an absent member: absent takes the default, null is refused.
  EXPECT_FALSE(read_text(R"({"name":null})").has_value());
  // The array form: values in member order, trailing ones left to their defaults.
  EXPECT_EQ(read_text(R"(["Tav", "stone"])")->voice, TavrenVoice::Stone);
  // Brevity is the fourth member, so an array of one value leaves it at its default.
  EXPECT_EQ(read_text(R"(["Tav"])")->brevity, TavrenBrevity::Brief);
  EXPECT_FALSE(read_text(R"(["Tav", "alloy"])").has_value());
  EXPECT_EQ(read_text(R"({"brevity":"terse"})")->brevity, TavrenBrevity::Terse);
}

}  // namespace
}  // namespace vz::domain
