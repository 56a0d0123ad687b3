/*
 * Pins down how a voice library replaces words, when it leaves a transcript alone, what counts as
 * valid and which JSON it accepts. Two small builders make libraries that are valid by default, so
 * a test changes just the property it is about. That matters because `postprocess` returns its
 * input for an invalid library too, which could make a test for unchanged text pass for the wrong
 * reason.
 */
#include "domain/voice/voice_library.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vz::domain {
namespace {

// Fills in what validation requires but the tests don't care about: both timestamps must be
// non-empty, and the category may be absent.
ImportedVocabulary entry(std::string id, std::string original, std::string replacement, bool review = false) {
  return ImportedVocabulary{std::move(id), std::move(original),    std::move(replacement), std::nullopt,
                            review,        "2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z"};
}

// The remaining fields keep their defaults: the current schema version, no preferences and no
// history.
VoiceLibrary library(std::vector<ImportedVocabulary> vocabulary) {
  VoiceLibrary out;
  out.vocabulary = std::move(vocabulary);
  return out;
}

TEST(VoiceLibrary, Replacements) {
  // The shorter original is listed first on purpose: "use gpt four now" gives "GPT-4" only if the
  // entries are ordered by length and not by their place in the list.
  const VoiceLibrary gpt = library({entry("1", "gpt", "GPT"), entry("2", "gpt four", "GPT-4")});
  struct Case {
    const char* transcript;
    const char* expected;
  };
  // "chatgpt" fails on the letter before the match, "gpt_model" on the underscore after it and
  // "gpt2" on the digit. Punctuation and the no-break space (C2 A0) are not word characters, so
  // the matches beside them count.
  const Case cases[] = {
      {"use gpt four now", "use GPT-4 now"},
      {"Gpt is here", "GPT is here"},
      {"chatgpt and gpt_model", "chatgpt and gpt_model"},
      {"gpt. (gpt) gpt", "GPT. (GPT) GPT"},
      {"gpt2", "gpt2"},
      {"\xC3\xA9gpt", "\xC3\xA9gpt"},  // a letter before it, outside ASCII
      {"gpt\xC2\xA0gpt", "GPT\xC2\xA0GPT"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gpt.postprocess(c.transcript), c.expected) << c.transcript;

  // "Ä" is C3 84 and "ä" is C3 A4. The bytes differ and neither is an ASCII letter, so the capital
  // stays as it is.
  const VoiceLibrary umlaut = library({entry("1", "\xC3\xA4", "ae")});
  EXPECT_EQ(umlaut.postprocess("\xC3\x84 und \xC3\xA4"), "\xC3\x84 und ae");

  // Replacement text is never scanned again; a later entry may match right
  // after the replaced span.
  const VoiceLibrary chained = library({entry("1", "a", "b"), entry("2", "b", "c")});
  // The "b" made from "a" stays, while the "b" that was in the transcript becomes "c".
  EXPECT_EQ(chained.postprocess("a b"), "b c");
  // Equal lengths: the smaller id wins.
  const VoiceLibrary tie = library({entry("b", "gpt", "second"), entry("a", "GPT", "first")});
  EXPECT_EQ(tie.postprocess("gpt"), "first");
}

TEST(VoiceLibrary, WhenTheVocabularyStaysOff) {
  // The entry is valid and would match; the review flag alone keeps it out.
  VoiceLibrary reviewed = library({entry("1", "gpt", "GPT", true)});
  EXPECT_EQ(reviewed.postprocess("gpt"), "gpt");

  VoiceLibrary switched_off = library({entry("1", "gpt", "GPT")});
  // Preferences that are present but empty must behave like no preferences at all.
  switched_off.preferences = ImportedVoicePreferences{};
  EXPECT_EQ(switched_off.postprocess("gpt"), "GPT");  // no dictionaryEnabled: on
  switched_off.preferences->dictionary_enabled = false;
  EXPECT_EQ(switched_off.postprocess("gpt"), "gpt");

  EXPECT_EQ(library({}).postprocess("gpt four"), "gpt four");

  VoiceLibrary invalid = library({entry("1", "gpt", "GPT")});
  // One wrong field makes the library invalid, and then none of its entries is applied.
  invalid.schema_version = 2;
  EXPECT_EQ(invalid.postprocess("gpt"), "gpt");
}

TEST(VoiceLibrary, SizeAndWorkBounds) {
  const VoiceLibrary gpt = library({entry("1", "gpt", "GPT")});
  // 3 + 32,765 bytes is exactly the limit, which is still processed; one more space turns the
  // whole text away.
  const std::string at_limit = "gpt" + std::string(kMaxPostprocessBytes - 3, ' ');
  EXPECT_EQ(gpt.postprocess(at_limit).substr(0, 3), "GPT");
  const std::string over = at_limit + " ";
  EXPECT_EQ(gpt.postprocess(over), over);

  // Growing the output past the limit gives the transcript back, not a cut text.
  const VoiceLibrary growing = library({entry("1", "x", std::string(2'000, 'y'))});
  // The input is only 40 bytes, but each "x " becomes 2,001. After 16 pairs the output holds
  // 32,016 bytes, and the 17th replacement takes it to 34,016, past 32,768.
  const std::string many_x = [] {
    std::string out;
    for (int i = 0; i < 20; ++i) out += "x ";
    return out;
  }();
  EXPECT_EQ(growing.postprocess(many_x), many_x);

  // The most entries a library holds, long ones, over a long transcript: the
  // work bound ends it.
  std::vector<ImportedVocabulary> vocabulary;
  // The originals are 1,002 to 1,005 bytes long, about 10 million bytes together, so trying all of
  // them at a single position already passes the work bound of 8,388,608. The number in each keeps
  // ids and originals distinct.
  for (int i = 0; i < 9'999; ++i) {
    vocabulary.push_back(entry("id" + std::to_string(i), "w" + std::to_string(i) + std::string(1'000, 'q'), "r"));
  }
  // Brings the list to exactly 10,000 entries, the most that is valid. As the shortest original it
  // is sorted last.
  vocabulary.push_back(entry("short", "a", "b"));
  const VoiceLibrary heavy = library(std::move(vocabulary));
  // Without this the checks below could pass merely because the library was refused as invalid.
  ASSERT_TRUE(heavy.valid());
  const std::string transcript(5'000, 'a');
  EXPECT_EQ(heavy.postprocess(transcript), transcript);
  // Every entry tried counts, even where it cannot fit: the long ones come
  // first, so even one character runs out of work before "a" is reached.
  EXPECT_EQ(heavy.postprocess("a"), "a");
}

TEST(VoiceLibrary, Validity) {
  // Starts from a valid library with one entry in each list, applies one change and returns it, so
  // a failing case points at a single rule.
  auto with = [](auto change) {
    VoiceLibrary out = library({entry("1", "gpt", "GPT")});
    out.history.push_back(ImportedVoiceHistory{"h1", "text", std::nullopt, 1, 2, std::nullopt, std::nullopt, "t"});
    change(out);
    return out;
  };
  struct Case {
    const char* name;
    VoiceLibrary value;
    bool valid;
  };
  const Case cases[] = {
      {"base", with([](auto&) {}), true},
      {"schema 2", with([](auto& l) { l.schema_version = 2; }), false},
      {"duplicate vocabulary id", with([](auto& l) { l.vocabulary.push_back(entry("1", "x", "y")); }), false},
      {"duplicate history id", with([](auto& l) { l.history.push_back(l.history[0]); }), false},
      {"same id in both lists", with([](auto& l) { l.history[0].id = "1"; }), true},
      {"category 65 bytes", with([](auto& l) { l.vocabulary[0].category = std::string(65, 'c'); }), false},
      {"category 64 bytes", with([](auto& l) { l.vocabulary[0].category = std::string(64, 'c'); }), true},
      {"empty original", with([](auto& l) { l.vocabulary[0].original = ""; }), false},
      {"NUL in replacement", with([](auto& l) { l.vocabulary[0].replacement = std::string("a\0", 2); }), false},
      {"history text too long", with([](auto& l) { l.history[0].text = std::string(100'001, 't'); }), false},
      {"empty raw text", with([](auto& l) { l.history[0].raw_text = ""; }), false},
      {"long instructions", with([](auto& l) {
         // Preferences are absent in the base library and have to be created before a field can be
         // set. 4,097 bytes is one over the limit.
         l.preferences = ImportedVoicePreferences{};
         l.preferences->custom_instructions = std::string(4'097, 'i');
       }),
       false},
      {"501 history entries", with([](auto& l) {
         // 500 more on top of the one in the base makes 501. The "x" ids are distinct and differ
         // from "h1", so the list size is the only rule broken.
         for (int i = 0; i < 500; ++i) {
           l.history.push_back(ImportedVoiceHistory{"x" + std::to_string(i), "t", {}, 0, 0, {}, {}, "t"});
         }
       }),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.valid(), c.valid) << c.name;
  // Ties the two methods together: a category plays no part in matching, yet a bad one still stops
  // the replacement.
  const VoiceLibrary bad_category = with([](auto& l) { l.vocabulary[0].category = std::string(65, 'c'); });
  EXPECT_EQ(bad_category.postprocess("gpt"), "gpt");
}

TEST(VoiceLibraryJson, RoundTripAndRefusals) {
  VoiceLibrary value = library({entry("1", "gpt", "GPT")});
  value.vocabulary[0].category = "tech";
  value.history.push_back(ImportedVoiceHistory{"h1", "Hello", "hello", 1, 2, 350, "whisper-small", "2025-01-02"});
  // Mixes set and absent optionals, so the round trip covers both forms.
  value.preferences =
      ImportedVoicePreferences{DictationMode::Cloud, std::nullopt, "en", true, false, std::nullopt, std::nullopt, true};
  value.history_included = true;
  const std::string text = core::write_json(to_json(value));
  // Checks the start of the text literally, because comparing the values after reading would not
  // notice a changed key order or an absent value left out instead of written as null.
  EXPECT_TRUE(text.starts_with(R"({"schemaVersion":1,"preferences":{"mode":"cloud","model":null,"language":"en",)"))
      << text;
  auto back = read_voice_library(*core::parse_json(text));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, value);

  struct Case {
    const char* text;
    bool ok;
  };
  // The accepted cases show which keys may be missing or null. `historyIncluded` and
  // `requiresReview` are required although their members have defaults. A negative word count and
  // an unknown mode are refused as well.
  const Case cases[] = {
      {R"({"schemaVersion":1,"vocabulary":[],"history":[],"historyIncluded":false})", true},
      {R"({"schemaVersion":1,"preferences":null,"vocabulary":[],"history":[],"historyIncluded":false})", true},
      {R"({"schemaVersion":1,"preferences":{},"vocabulary":[],"history":[],"historyIncluded":false})", true},
      {R"({"schemaVersion":1,"preferences":{"theme":"x"},"vocabulary":[],"history":[],"historyIncluded":false})",
       false},
      {R"({"schemaVersion":1,"vocabulary":[],"history":[]})", false},
      {R"({"schemaVersion":1,"vocabulary":[],"history":[],"historyIncluded":false,"extra":0})", false},
      {R"({"schemaVersion":1,"vocabulary":[{"id":"1","original":"a","replacement":"b","requiresReview":false,)"
       R"("createdAt":"t","updatedAt":"t"}],"history":[],"historyIncluded":false})",
       true},
      {R"({"schemaVersion":1,"vocabulary":[{"id":"1","original":"a","replacement":"b","createdAt":"t",)"
       R"("updatedAt":"t"}],"history":[],"historyIncluded":false})",
       false},
      {R"({"schemaVersion":1,"vocabulary":[],"history":[{"id":"h","text":"x","wordCount":1,"durationSeconds":1,)"
       R"("timestamp":"t","rawText":null,"model":null}],"historyIncluded":false})",
       true},
      {R"({"schemaVersion":1,"vocabulary":[],"history":[{"id":"h","text":"x","wordCount":-1,"durationSeconds":1,)"
       R"("timestamp":"t"}],"historyIncluded":false})",
       false},
      {R"({"schemaVersion":1,"preferences":{"mode":"remote"},"vocabulary":[],"history":[],"historyIncluded":false})",
       false},
  };
  for (const auto& c : cases) {
    auto parsed = core::parse_json(c.text);
    // The text has to be well-formed JSON, so that a refusal below comes from the library reader
    // and not from the parser.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    auto read = read_voice_library(*parsed);
    // The error is read only when there is one; calling `error()` on a successful result is
    // undefined behaviour.
    EXPECT_EQ(read.has_value(), c.ok) << c.text << (read ? "" : "\n" + read.error().to_string());
  }
}

}  // namespace
}  // namespace vz::domain
