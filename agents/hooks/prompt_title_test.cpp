/*
 * Checks prompt_title against a table of payloads, and shorten, which it relies on for the length,
 * on its own.
 */
#include "agents/hooks/prompt_title.hpp"

#include <gtest/gtest.h>

#include "agents/launch/workspace_launch.hpp"

namespace vz::agents {
namespace {

TEST(PromptTitle, Table) {
  struct Case {
    const char* what;
    core::Json payload;
    std::optional<std::string> title;
  };
  // Well past the limit of 80, so the title is cut to 77 characters and the ellipsis.
  const std::string long_line(200, 'x');
  const Case cases[] = {
      {"a slash command is passed over for the next field",
       core::Json{{"prompt", "/compact"}, {"user_prompt", "Fix the login bug"}}, "Fix the login bug"},
      {"white space only", core::Json{{"prompt", "  \n\t "}}, std::nullopt},
      {"one pasted block alone", core::Json{{"prompt", "<pasted_content>\n\nfirst real line\nsecond</pasted_content>"}},
       "first real line"},
      {"text before an unterminated tag", core::Json{{"prompt", "keep this <pasted_content dropped"}}, "keep this"},
      {"a marker glued to a word is text", core::Json{{"prompt", "see <pasted_contents> here"}},
       "see <pasted_contents> here"},
      {"pasted material between words", core::Json{{"prompt", "fix <pasted_content>junk</pasted_content> now"}},
       "fix now"},
      {"placeholders and spacing", core::Json{{"userPrompt", "  [Pasted text #1 +20 lines]  \n  do   this [Image #2]"}},
       "do this"},
      {"200 characters", core::Json{{"prompt", long_line}}, std::string(77, 'x') + "…"},
      {"a number is no prompt", core::Json{{"prompt", 42}}, std::nullopt},
  };
  // The description is printed on a mismatch, since the loop gives the cases no names of their
  // own.
  for (const Case& c : cases) EXPECT_EQ(prompt_title(c.payload), c.title) << c.what;
}

TEST(PromptTitle, ShortenDropsTrailingSpaceBeforeTheEllipsis) {
  // The text has 87 characters. The cut after 77 would end in the space, which is dropped, so 76
  // letters stand before the ellipsis.
  const std::string text = std::string(76, 'a') + " " + std::string(10, 'b');
  EXPECT_EQ(shorten(text), std::string(76, 'a') + "…");
  // Exactly 80 characters still fit and come back unchanged.
  EXPECT_EQ(shorten(std::string(80, 'c')), std::string(80, 'c'));
}

}  // namespace
}  // namespace vz::agents
