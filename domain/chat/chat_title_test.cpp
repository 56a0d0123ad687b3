/*
 * Checks the title rules through tables of input and expected output, one test for each of
 * title_seed, literal_title and parse_generated_title. valid_generated_title is reached only
 * through the parser. Inputs built in loops probe the byte and cluster limits, where a cut in the
 * wrong unit would show.
 */
#include "domain/chat/chat_title.hpp"

#include <gtest/gtest.h>

namespace vz::domain {
namespace {

TEST(ChatTitle, SeedDropsLeadingMentions) {
  struct Case {
    std::string prompt;
    std::string seed;
  };
  // The rows cover white space outside ASCII (U+3000, U+00A0) around a mention, and an "@" inside
  // a word, which does not count as a mention.
  const Case cases[] = {
      {"@src/main.rs @reviewer  Tidy the error paths", "Tidy the error paths"},
      {"@only-a-mention", ""},
      {"  word  ", "word"},
      {"\u3000@a\u00a0b", "b"},
      {"email me@example.com later", "email me@example.com later"},
      {"@a\n\n@b\tfinal", "final"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(title_seed(c.prompt), c.seed) << c.prompt;

  // At most 16 KiB of the prompt, cut at a character boundary (here inside
  // the 911th cluster), then at most 4,096 clusters.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // 18 bytes
  std::string families;
  for (int i = 0; i < 1000; ++i) families += family;
  const std::string seed = title_seed(families);
  // 910 families take 16,380 bytes; the 4 bytes left hold just the first emoji of the next one, so
  // the cut is exact and no character is split.
  EXPECT_EQ(seed.size(), 16384u);
  EXPECT_TRUE(seed.ends_with(family + "\U0001F468"));
  // 5,000 bytes are below the byte limit, so here the cluster limit decides.
  EXPECT_TRUE(title_seed(std::string(5000, 'x')) == std::string(4096, 'x'));
}

TEST(ChatTitle, LiteralTitleTakesTheFirstUsableLine) {
  struct Case {
    std::string text;
    std::string title;
  };
  // In the last row the 56th cluster is the end of "on". The cut still goes back to the space
  // before it, so the title ends at "keeps".
  const Case cases[] = {
      {"\n\n  three words here\nsecond line", "three words here"},
      {"", "New chat"},
      {" \n\t\r\n ", "New chat"},
      {"first\r\nsecond", "first"},
      {"tab\tinside and\x1b[31m escape", "tab inside and [31m escape"},
      {"\x07\n\x01\x02\nafter controls", "after controls"},
      {std::string(70, 'w'), std::string(56, 'w') + "\u2026"},
      {std::string(56, 'w'), std::string(56, 'w')},
      {"The quick brown fox jumps over the lazy dog and keeps on running far away",
       "The quick brown fox jumps over the lazy dog and keeps\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(literal_title(c.text), c.title) << c.text;

  // Each cluster is two scalars and three bytes, so counting either of those would cut too early.
  std::string clusters;
  for (int i = 0; i < 60; ++i) clusters += "e\u0301";
  std::string expected;
  for (int i = 0; i < 56; ++i) expected += "e\u0301";
  EXPECT_EQ(literal_title(clusters), expected + "\u2026") << "counted in clusters";
}

TEST(ChatTitle, GeneratedTitleParsingIsStrict) {
  struct Case {
    std::string output;
    std::optional<std::string> title;
  };
  // U+00A0 is not JSON white space, so that row fails in the parser. The 5,000-character title
  // exceeds the output limit before any parsing; the 57-character one parses and then fails the
  // cluster limit.
  const Case cases[] = {
      {R"({"title":"  Fix parser  "})", "Fix parser"},
      {" \n[\"Fix parser\"]\t", "Fix parser"},
      {R"({"title":"A"})", std::nullopt},
      {R"({"title":"Fix parser","extra":1})", std::nullopt},
      {R"({"title":"New chat"})", std::nullopt},
      {R"({"title":"New thread"})", std::nullopt},
      {R"({"title":"Line\nbreak"})", std::nullopt},
      {R"({"title":"see https://x.y"})", std::nullopt},
      {R"({"title":"code ``` fence"})", std::nullopt},
      {R"({"title":"sep)"
       "\u2028"
       R"(here"})",
       std::nullopt},
      {R"({"title":"Fix parser"} trailing)", std::nullopt},
      {R"({"title":"a","title":"b"})", std::nullopt},
      {R"({"name":"Fix parser"})", std::nullopt},
      {R"(["Fix parser","Other"])", std::nullopt},
      {R"("Fix parser")", std::nullopt},
      {R"({"title":7})", std::nullopt},
      {"\u00a0{\"title\":\"Fix parser\"}", std::nullopt},
      {"{\"title\":\"" + std::string(5000, 'x') + "\"}", std::nullopt},
      {"{\"title\":\"" + std::string(57, 'x') + "\"}", std::nullopt},
      {"{\"title\":\"" + std::string(56, 'x') + "\"}", std::string(56, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_generated_title(c.output), c.title) << c.output;
}

}  // namespace
}  // namespace vz::domain
