#include "terminals/changes/file_diff.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vz::terminals::changes {
namespace {

using Kind = DiffLineKind;

TEST(UnifiedDiff, LinesNumberedByTheirHunk) {
  const std::string text =
      "diff --git a/f b/f\nindex 1..2 100644\n--- a/f\n+++ b/f\n@@ -1,2 +1,3 @@ heading\n same\n-gone\n+one\n+two\n"
      "\\ No newline at end of file\n\n@@@ -1,1 -1,1 +1,1 @@@\nafter\r\n";
  const std::vector<DiffLine> expected = {
      {Kind::Meta, std::nullopt, std::nullopt, "diff --git a/f b/f"},
      {Kind::Meta, std::nullopt, std::nullopt, "index 1..2 100644"},
      {Kind::Meta, std::nullopt, std::nullopt, "--- a/f"},
      {Kind::Meta, std::nullopt, std::nullopt, "+++ b/f"},
      {Kind::Hunk, std::nullopt, std::nullopt, "@@ -1,2 +1,3 @@ heading"},
      {Kind::Context, 1, 1, "same"},
      {Kind::Removed, 2, std::nullopt, "gone"},
      {Kind::Added, std::nullopt, 2, "one"},
      {Kind::Added, std::nullopt, 3, "two"},
      {Kind::Meta, std::nullopt, std::nullopt, "\\ No newline at end of file"},
      {Kind::Context, 3, 4, ""},
      {Kind::Context, 4, 5, "@@@ -1,1 -1,1 +1,1 @@@"},
      {Kind::Context, 5, 6, "after"},
  };
  const FileDiffView view = parse_unified_diff(text);
  EXPECT_EQ(view.lines, expected);
  EXPECT_FALSE(view.truncated);

  const FileDiffView combined = parse_unified_diff("@@@ -1 -1 +1 @@@\nx\n");
  EXPECT_EQ(combined.lines[0].kind, Kind::Meta) << "a combined header before any hunk";
  EXPECT_EQ(combined.lines[1].kind, Kind::Meta);

  EXPECT_EQ(parse_unified_diff(""), FileDiffView{});
  const FileDiffView saturated = parse_unified_diff("@@ -4294967295 +4294967295 @@\n a\n b\n");
  EXPECT_EQ(saturated.lines[2].old_number, 4'294'967'295u);
}

TEST(UnifiedDiff, TheLineCap) {
  std::string text = "@@ -1 +1 @@\n";
  for (int i = 0; i < 3'999; ++i) text += "+x\n";
  const FileDiffView full = parse_unified_diff(text);
  EXPECT_EQ(full.lines.size(), 4'000u);
  EXPECT_FALSE(full.truncated);
  const FileDiffView cut = parse_unified_diff(text + "+y\n");
  EXPECT_EQ(cut.lines.size(), 4'000u);
  EXPECT_TRUE(cut.truncated);
}

TEST(UnifiedDiff, StartNumbers) {
  EXPECT_EQ(start_number("-12,3", '-'), 12u);
  EXPECT_EQ(start_number("+0", '+'), 0u);
  EXPECT_EQ(start_number("+4294967295", '+'), 4'294'967'295u);
  EXPECT_EQ(start_number("+4294967296", '+'), std::nullopt);
  EXPECT_EQ(start_number("-12", '+'), std::nullopt);
  EXPECT_EQ(start_number("-,3", '-'), std::nullopt);
  EXPECT_EQ(start_number("", '-'), std::nullopt);
}

TEST(SecretRedaction, CredentialsInLines) {
  struct Case {
    std::string line;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"fatal: unable to access 'https://user:pa55@example.com/repo.git/': 403",
       "fatal: unable to access 'https://example.com/repo.git/': 403"},
      {"url = ssh://a@b@host:22/x and http://plain/", "url = ssh://host:22/x and http://plain/"},
      {"AuThOrIzAtIoN: whatever", "[credential omitted]"},
      {"+password=hunter2", "[credential omitted]"},
      {"+export API_KEY=1", "[credential omitted]"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", "[credential omitted]"},
      {"token (ghp_abcdefghijklmnop), ok", "token ([credential omitted]), ok"},
      {"use github_pat_0123456789abcdefgh now", "use [credential omitted] now"},
      {"glpat-0123456789ab", "[credential omitted]"},
      {"\"xoxb-123456789\"", "\"[credential omitted]\""},
      {"sk-1 is short, sk-0123456789 is not", "sk-1 is short, [credential omitted] is not"},
      {"ghp_short", "ghp_short"},
      {"ring\x07the bell\x1b[0m\tand tab", "ringthe bell[0m\tand tab"},
      {"c1\xC2\x85here", "c1here"},
      {"  spacing   kept  ", "  spacing   kept  "},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_secret_tokens(c.line), c.shown) << c.line;

  FileDiffView view{.lines = {{Kind::Added, std::nullopt, 7, "value ghp_abcdefghijklmnop"},
                              {Kind::Added, std::nullopt, 8, "password=x"}},
                    .truncated = true};
  redact_diff(view);
  EXPECT_EQ(view.lines[0], (DiffLine{Kind::Added, std::nullopt, 7, "value [credential omitted]"}));
  EXPECT_EQ(view.lines[1], (DiffLine{Kind::Added, std::nullopt, 8, "[credential omitted]"}));
  EXPECT_TRUE(view.truncated);
}

// Found by the fuzz target: an address whose "://" a control character
// splits, or that starts at the ":" ending the address before it, kept its
// user information.
TEST(SecretRedaction, NoAddressKeepsItsUserInformation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fatal: 'https:\x01//user:pa55@example.com/repo.git'", "fatal: 'https://example.com/repo.git'"},
      {"https:\xC2\x85//ada:secret@host/x", "https://host/x"},
      {"push http://mirror:https://user:tok@example.com/x", "push http://mirror:https://example.com/x"},
      {"a://b:c://d:e://f@g/", "a://b:c://d:e://g/"},
  };
  for (const auto& [line, shown] : cases) {
    EXPECT_EQ(redact_secret_tokens(line), shown) << line;
    EXPECT_EQ(redact_secret_tokens(shown), shown) << "nothing left to mask in " << shown;
  }
}

}  // namespace
}  // namespace vz::terminals::changes
