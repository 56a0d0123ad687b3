/*
 * Tests how skill ids are normalized and how a skill file becomes a LearnedSkill. Tables cover the
 * id and front matter rules; separate tests cover a hand-edited fixture, the size limit,
 * revisions, date forms, JSON and the refusal texts. Files go through from_source_ref as a caller
 * would use it, so the private parsing helpers are tested through their effects. Expected
 * revisions are computed from the same input text instead of being written out.
 */
#include "domain/agent/learned_skill.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libs/core/crypto.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::domain {
namespace {

using vz::testing::error_of;

TEST(SkillId, NormalizationTable) {
  struct Case {
    std::string raw;
    // Absent means the id must be refused.
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"  Code Review  ", "code review"},
      {"\u00c9T\u00c9", "\u00e9t\u00e9"},
      {"release-v2.1_final", "release-v2.1_final"},
      {std::string(128, 'a'), std::string(128, 'a')},
      {std::string(129, 'a'), std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"con", std::nullopt},
      {"CON", std::nullopt},
      {"con.txt", std::nullopt},
      {"nul:stream", std::nullopt},
      {"aux .md", std::nullopt},
      {"com1", std::nullopt},
      {"lpt9.log", std::nullopt},
      {"com\u00b9", std::nullopt},
      {"conin$", std::nullopt},
      {"clock$", std::nullopt},
      {"com0", "com0"},
      {"console", "console"},
      {"a/b", std::nullopt},
      {"a\\b", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"trailing.", std::nullopt},
      {"what?", std::nullopt},
      {"a*b", std::nullopt},
      {"a<b>", std::nullopt},
      {"pipe|", std::nullopt},
      {"say \"hi\"", std::nullopt},
      {"tab\there", std::nullopt},
      {".velmora-deleted-notes", std::nullopt},
      {".Velmora-Deleted-notes", std::nullopt},
      {".hidden", ".hidden"},
      {"bad\xFFutf8", std::nullopt},
  };
  for (const Case& c : cases) {
    auto result = normalize_skill_id(c.raw);
    if (c.expected) {
      // ASSERT ends the whole test at the first wrong row, because the next line dereferences the
      // result.
      ASSERT_TRUE(result.has_value()) << c.raw;
      EXPECT_EQ(*result, *c.expected);
    } else {
      // A wrongly accepted id is printed. value_or is needed for the message to compile to
      // something usable on both outcomes of the expected.
      ASSERT_FALSE(result.has_value()) << c.raw << " gave " << result.value_or("");
      EXPECT_EQ(result.error(), SkillRefusal::InvalidId);
    }
  }
}

// With no opening fence the text is all body. The name falls back to the normalized id, "test
// run", not to the raw "Test Run", and the time is passed through untouched.
TEST(SkillFile, WithoutFrontMatter) {
  const std::string text = "# Steps\n\n1. Run the tests.\n";
  auto skill = LearnedSkill::from_source_ref("Test Run", text, 42);
  ASSERT_TRUE(skill.has_value());
  EXPECT_EQ(skill->id, "test run");
  EXPECT_EQ(skill->name, "test run");
  EXPECT_EQ(skill->description, "");
  EXPECT_EQ(skill->uses, 0u);
  EXPECT_FALSE(skill->last_used.has_value());
  EXPECT_FALSE(skill->last_outcome.has_value());
  EXPECT_EQ(skill->updated_at_unix_ms, 42);
  EXPECT_EQ(skill->revision, core::sha256_hex(text));
}

// A row fills either `expected` or `refusal`, never both; the loop below decides by `refusal`.
struct FrontMatterCase {
  const char* what;
  std::string text;
  std::optional<LearnedSkill> expected;  // id, revision and time are checked apart
  std::optional<SkillRefusal> refusal;
};

// Fills only what front matter can set. The id, time and revision keep their defaults until the
// loop completes them. Designated initializers must follow the order in which LearnedSkill
// declares its members.
LearnedSkill expect(std::string name, std::string description, std::uint64_t uses = 0,
                    std::optional<std::string> last_used = std::nullopt,
                    std::optional<std::string> last_outcome = std::nullopt) {
  return LearnedSkill{.name = std::move(name),
                      .description = std::move(description),
                      .uses = uses,
                      .last_used = std::move(last_used),
                      .last_outcome = std::move(last_outcome)};
}

TEST(SkillFile, FrontMatterTable) {
  // One character over the 2,000 limit, used both for the description and for a key the reader
  // does not know.
  const std::string long_description(2'001, 'd');
  // The file is always read under the name "Deploy", so rows without a name key expect "deploy".
  // The count 18446744073709551616 is one more than 64 bits hold and reads as 0. In the
  // indented-fence row the second name comes after the closing fence and so belongs to the body.
  // The last_used rows show both outcomes: a wrong date is dropped, while 129 characters refuse
  // the file.
  const FrontMatterCase cases[] = {
      {"all keys",
       "---\nname: Deploy\ndescription: Ship it\nuses: 7\nlast_used: 2026-03-01T10:00:00+02:00\n"
       "last_outcome: ok\n---\nbody",
       expect("Deploy", "Ship it", 7, "2026-03-01T10:00:00+02:00", "ok"), std::nullopt},
      {"quotes lose only the outer pair", "---\nname: \"\"Quoted\" name\"\ndescription: \"\n---\n",
       expect("\"Quoted\" name", "\""), std::nullopt},
      {"the last repeated key wins", "---\nname: First\nname: Second\n---\n", expect("Second", ""), std::nullopt},
      {"uses that do not read give 0", "---\nuses: twelve\n---\n", expect("deploy", ""), std::nullopt},
      {"uses with a plus", "---\nuses: +12\n---\n", expect("deploy", "", 12), std::nullopt},
      {"uses too large", "---\nuses: 18446744073709551616\n---\n", expect("deploy", ""), std::nullopt},
      {"lines without a colon and empty keys are skipped", "---\njust words\n: value\nname: N\n---\n", expect("N", ""),
       std::nullopt},
      {"the value keeps later colons", "---\ndescription: a: b\n---\n", expect("deploy", "a: b"), std::nullopt},
      {"no closing line: metadata to the end", "---\nname: Open\n", expect("Open", ""), std::nullopt},
      {"front matter only on the first line", "\n---\nname: Late\n---\n", expect("deploy", ""), std::nullopt},
      {"indented fences count", "  ---  \nname: N\n --- \nname: body\n", expect("N", ""), std::nullopt},
      {"empty stamps are absent", "---\nlast_used:\nlast_outcome: \n---\n", expect("deploy", ""), std::nullopt},
      {"a leap day in a leap year", "---\nlast_used: 2028-02-29T10:00:00Z\n---\n",
       expect("deploy", "", 0, "2028-02-29T10:00:00Z"), std::nullopt},
      {"a leap day in another year is dropped", "---\nlast_used: 2026-02-29T10:00:00Z\n---\n", expect("deploy", ""),
       std::nullopt},
      {"a date that is not RFC 3339 is dropped", "---\nlast_used: yesterday\n---\n", expect("deploy", ""),
       std::nullopt},
      {"tabs are allowed", "---\ndescription: a\tb\n---\n", expect("deploy", "a\tb"), std::nullopt},
      {"a description of 2,001 characters", "---\ndescription: " + long_description + "\n---\n", std::nullopt,
       SkillRefusal::InvalidMetadata},
      {"a name of 257 characters", "---\nname: " + std::string(257, 'n') + "\n---\n", std::nullopt,
       SkillRefusal::InvalidMetadata},
      {"any value over 2,000 characters", "---\nother: " + long_description + "\n---\n", std::nullopt,
       SkillRefusal::InvalidMetadata},
      {"a stamp over 128 characters", "---\nlast_outcome: " + std::string(129, 'o') + "\n---\n", std::nullopt,
       SkillRefusal::InvalidMetadata},
      {"a long last_used is refused, not dropped", "---\nlast_used: " + std::string(129, '2') + "\n---\n", std::nullopt,
       SkillRefusal::InvalidMetadata},
      {"a control character in a value", "---\nname: a\x01z\n---\n", std::nullopt, SkillRefusal::InvalidMetadata},
      {"bytes that are not UTF-8 in a value", "---\nname: caf\xE9\n---\n", std::nullopt, SkillRefusal::InvalidMetadata},
      {"a control character in a key skips the line", "---\nna\x01me: x\n---\n", expect("deploy", ""), std::nullopt},
  };
  for (const FrontMatterCase& c : cases) {
    auto skill = LearnedSkill::from_source_ref("Deploy", c.text, 1);
    if (c.refusal) {
      ASSERT_FALSE(skill.has_value()) << c.what;
      EXPECT_EQ(skill.error(), *c.refusal) << c.what;
      // Such a row has no expected skill, so going on would dereference an empty optional.
      continue;
    }
    ASSERT_TRUE(skill.has_value()) << c.what;
    // The table is const, so a copy is completed with the three fields that are the same for every
    // row or follow from its text.
    LearnedSkill expected = *c.expected;
    expected.id = "deploy";
    expected.updated_at_unix_ms = 1;
    expected.revision = core::sha256_hex(c.text);
    // Comparing whole skills also catches a field that should have stayed empty. On a mismatch the
    // JSON shows what was read.
    EXPECT_EQ(*skill, expected) << c.what << "\n" << core::write_json(to_json(*skill));
  }
}

// The byte order mark would hide the opening fence if it were not skipped, and the name would then
// be "release". Carriage returns left on a line would show up at the end of the values compared
// here.
TEST(SkillFile, HandEditedFileWithCrlfAndByteOrderMark) {
  const std::string text = vz::testing::read_file(vz::testing::fixture_path("agents/skill_crlf_bom.md"));
  // Stops early on an empty text, which would make the later failures misleading.
  ASSERT_FALSE(text.empty());
  auto skill = LearnedSkill::from_source_ref("release", text, 5);
  ASSERT_TRUE(skill.has_value());
  EXPECT_EQ(skill->name, "Release checklist");
  EXPECT_EQ(skill->description, "Steps before tagging a release");
  EXPECT_EQ(skill->uses, 12u);
  EXPECT_EQ(skill->last_used, "2028-02-29T10:00:00Z");
  EXPECT_EQ(skill->last_outcome, "ok");
  EXPECT_EQ(skill->revision, core::sha256_hex(text));  // the mark is part of the file
}

// Exactly 1,048,576 bytes are accepted and one more is refused. The content has no fence, so
// nothing but size can matter.
TEST(SkillFile, SizeLimitAndRevisions) {
  std::string text(kSkillFileMaxBytes, 'x');
  EXPECT_TRUE(LearnedSkill::from_source_ref("big", text, 0).has_value());
  text += 'x';
  EXPECT_EQ(error_of(LearnedSkill::from_source_ref("big", text, 0)), SkillRefusal::TooLarge);
  // An empty file is no obstacle in itself; the reserved name is what refuses it.
  EXPECT_EQ(error_of(LearnedSkill::from_source_ref("con", "", 0)), SkillRefusal::InvalidId);

  // Same id, front matter and length, so only the body can make the revisions differ.
  auto a = LearnedSkill::from_source_ref("s", "---\nname: S\n---\nbody one", 0);
  auto b = LearnedSkill::from_source_ref("s", "---\nname: S\n---\nbody two", 0);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->revision, b->revision);
}

TEST(SkillFile, Rfc3339Forms) {
  // Covers lower-case letters, a nine-digit fraction, a negative offset, the largest offset and a
  // leap day in a year divisible by 400.
  for (const char* good : {"2026-03-01T10:00:00Z", "2026-03-01t10:00:00z", "2026-03-01T10:00:00.123456789-05:30",
                           "2000-02-29T00:00:00+23:59", "2026-12-31T23:59:59Z"}) {
    EXPECT_TRUE(is_rfc3339_date_time(good)) << good;
  }
  // Each text has a single defect, among them a space for the T, a missing zone, a point without
  // digits, 29 February 1900, a second of 60, an offset without minutes, trailing text and a
  // two-digit year.
  for (const char* bad :
       {"2026-03-01 10:00:00Z", "2026-03-01T10:00:00", "2026-03-01T10:00:00.Z", "2026-13-01T10:00:00Z",
        "2026-04-31T10:00:00Z", "1900-02-29T10:00:00Z", "2026-03-01T24:00:00Z", "2026-03-01T10:60:00Z",
        "2026-03-01T10:00:60Z", "2026-03-01T10:00:00+24:00", "2026-03-01T10:00:00+05", "2026-03-01T10:00:00Zjunk",
        "26-03-01T10:00:00Z"}) {
    EXPECT_FALSE(is_rfc3339_date_time(bad)) << bad;
  }
}

// Fixes the key order and shows that absent stamps are written as null, not left out. The quotes
// around the revision belong to the raw strings on either side of the hash.
TEST(SkillFile, JsonForm) {
  auto skill = LearnedSkill::from_source_ref("Deploy", "---\nuses: 3\n---\n", 77);
  ASSERT_TRUE(skill.has_value());
  EXPECT_EQ(core::write_json(to_json(*skill)),
            R"({"id":"deploy","name":"deploy","description":"","updatedAtUnixMs":77,"revision":")" +
                core::sha256_hex("---\nuses: 3\n---\n") + R"(","uses":3,"lastUsed":null,"lastOutcome":null})");
}

TEST(SkillRefusalTable, CodesAndMessages) {
  // The list is written by hand, so a new enumerator must be added here to be covered.
  for (SkillRefusal refusal : {SkillRefusal::InvalidId, SkillRefusal::TooLarge, SkillRefusal::InvalidMetadata}) {
    EXPECT_FALSE(code(refusal).empty());
    // Also fails for an empty message, so no separate check is needed.
    EXPECT_TRUE(message(refusal).ends_with("."));
  }
}

}  // namespace
}  // namespace vz::domain
