/*
 * Exercises the boundary against a real temporary tree with folders, links and a pipe, then checks
 * line slicing and the displayed directory on their own. The fixture builds the tree anew for each
 * test, so tests may rename, replace and overwrite files freely. Most cases first resolve a path
 * and then read or write the result; some hand a path straight to read_text or write_confined to
 * reach the checks these make themselves.
 */
#include "chat/acp/protocol/acp_fs_boundary.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.hpp"

namespace vz::chat::acp {
namespace {

namespace fs = std::filesystem;

// A workspace "app" with a sibling "app2", an extra place "extra" and a
// folder "outside", each holding a file; links inside the workspace.
class FsBoundaryTest : public ::testing::Test {
 protected:
  FsBoundaryTest() {
    // The temporary directory may itself lie behind a link; without the canonical form, the
    // resolved paths would not be relative to base_ as the expectations assume.
    base_ = fs::canonical(dir_.path());
    dir_.write("app/src/main.rs", "fn main() {}\n");
    dir_.write("app2/x", "sibling\n");
    dir_.write("extra/notes.txt", "extra\n");
    dir_.write("outside/secret.txt", "secret\n");
    dir_.write("outside/.env", "TOKEN=1\n");
    dir_.write("app/.env.example", "TOKEN=\n");
    fs::create_symlink(base_ / "outside" / "secret.txt", base_ / "app" / "to_outside");
    fs::create_symlink(base_ / "app" / "src" / "main.rs", base_ / "app" / "to_main");
    // The target is never created, so lstat finds the link while canonical fails.
    fs::create_symlink(base_ / "app" / "missing", base_ / "app" / "dangling");
    fs::create_symlink(base_ / "app" / "loop", base_ / "app" / "loop");
    // An innocent name whose target is an environment file outside the workspace; the refusal must
    // name the environment file, which fixes the order of the two checks.
    fs::create_symlink(base_ / "outside" / ".env", base_ / "app" / "harmless");
    // The root is also the first allowed place, while "extra" can be reached only by an absolute
    // path or by climbing out of the root.
    boundary_ = FsBoundary{app(), {app(), base_ / "extra"}};
  }

  fs::path app() const { return base_ / "app"; }

  // "ok <path below the base>" or the refusal's text.
  std::string judged(const std::string& path) const {
    auto resolved = boundary_.resolve_for_reading(path);
    if (!resolved) return std::string(fs_refusal_text(resolved.error()));
    // Relative to the base rather than the workspace, so the text also shows which place the path
    // landed in.
    return "ok " + resolved->lexically_relative(base_).string();
  }

  vz::testing::TempDir dir_;
  fs::path base_;
  FsBoundary boundary_;
};

TEST_F(FsBoundaryTest, PathsAreResolvedAndJudgedByWhereTheyLead) {
  const std::string outside = "path is outside the workspace";
  const std::string environment = "environment files are not readable";
  const std::string unresolvable = "path could not be resolved safely";
  struct Case {
    std::string path;
    std::string expected;
  };
  // Several paths name nothing on disk, since the verdict must not depend on existence:
  // ".env.local" is refused by name alone and "new/deeper/file.txt" is accepted.
  // "a/../../outside/x" climbs out although "a" does not exist, because ".." is taken back
  // textually. "..env" passes, as its first four bytes are "..en".
  const std::vector<Case> cases = {
      {"src/main.rs", "ok app/src/main.rs"},
      {"./src/../src/main.rs", "ok app/src/main.rs"},
      {"new/deeper/file.txt", "ok app/new/deeper/file.txt"},
      {"../outside/secret.txt", outside},
      {(app() / "a" / ".." / ".." / "outside" / "x").string(), outside},
      {(base_ / "app2" / "x").string(), outside},
      {(base_ / "extra" / "notes.txt").string(), "ok extra/notes.txt"},
      {"/", outside},
      {"/../../etc/passwd", outside},
      {"to_outside", outside},
      {"to_main", "ok app/src/main.rs"},
      {"dangling", unresolvable},
      {"loop", unresolvable},
      {"loop/below", unresolvable},
      {".env", environment},
      {".env.local", environment},
      {".Env", environment},
      {".envrc", environment},
      {".environment", environment},
      {".env.example", environment},
      {"harmless", environment},
      {"src/.ENV.production", environment},
      {"env", "ok app/env"},
      {"..env", "ok app/..env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(judged(c.path), c.expected);
  }
}

TEST_F(FsBoundaryTest, EnvironmentTemplatesAreKnownOnlyByTheirWholeName) {
  for (const char* name : {".env.sample", ".env.example", ".ENV.Template", "dir/.env.example"}) {
    EXPECT_TRUE(FsBoundary::is_environment_template(name)) << name;
  }
  // ".env.example/" ends in a slash, so its last component is empty and no name is left to match.
  for (const char* name : {".env", ".env.examples", ".env.local", "env.example", ".env.example/", ".."}) {
    EXPECT_FALSE(FsBoundary::is_environment_template(name)) << name;
  }
}

TEST_F(FsBoundaryTest, ReadsAreBoundedAndRefuseWhatIsNotAReadableTextFile) {
  // The limit is inclusive: this file is read in full and the next, one byte longer, is refused.
  dir_.write("app/exact", std::string(kAcpMaxFileBytes, 'a'));
  dir_.write("app/over", std::string(kAcpMaxFileBytes + 1, 'a'));
  dir_.write("app/binary", std::string("ok\xff\xfe", 4));
  // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((app() / "pipe").c_str(), 0600), 0);
  // Text is judged whole: a character or a fault right before, on and
  // after an eight-byte and a 32-byte boundary, deep in a long file and at
  // its very end.
  const std::string ascii(4096, 'a');
  // The length of the widest ASCII stride, so the cases built from it put a byte exactly at either
  // edge of one.
  const std::string block(32, 'a');
  // Some literals are split because a hex escape swallows every hex digit after it: "\xaf"
  // followed directly by "abc" would be read as a single escape.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"u_seven",
       "abcdefg\xc3\xa9"
       "h"},
      {"u_eight", "abcdefgh\xe2\x82\xac"},
      {"u_deep", ascii + "\xf0\x9f\x98\x80" + ascii + "\xc3\xa9"},
      {"bad_seven",
       "abcdefg\x80"
       "h"},
      {"bad_eight",
       "abcdefgh\xc0\xaf"
       "abcdefgh"},
      {"bad_deep", ascii + "\xed\xa0\x80" + ascii},
      {"cut_at_end", ascii + "\xe2\x82"},
      {"cut_mid_word",
       "abc\xf0\x9f\x98"
       "abcdefgh"},
      {"u_block_end", block.substr(1) + "\xc3\xa9" + block},
      {"bad_block_start", block + "\x80" + block},
      {"bad_block_last", block + block.substr(1) + "\xff" + block},
  };
  for (const auto& [name, text] : texts) dir_.write("app/" + name, text);
  struct Case {
    std::string path;
    std::string expected;
  };
  // Byte counts show that nothing is lost or added: "u_deep" is 4096 + 4 + 4096 + 2 = 8198, and
  // "u_block_end" is 31 + 2 + 32 = 65, its two-byte character straddling the first 32-byte edge.
  const std::vector<Case> cases = {
      {"exact", "bytes 8388608"},
      {"over", "too large"},
      {"binary", "unreadable"},
      {"src", "unreadable"},
      {"pipe", "unreadable"},
      {"nothing", "not found"},
      {"to_main", "bytes 13"},
      {"u_seven", "bytes 10"},
      {"u_eight", "bytes 11"},
      {"u_deep", "bytes 8198"},
      {"bad_seven", "unreadable"},
      {"bad_eight", "unreadable"},
      {"bad_deep", "unreadable"},
      {"cut_at_end", "unreadable"},
      {"cut_mid_word", "unreadable"},
      {"u_block_end", "bytes 65"},
      {"bad_block_start", "unreadable"},
      {"bad_block_last", "unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resolved = boundary_.resolve_for_reading(c.path);
    // Resolving succeeds even for the folder, the pipe and the absent file, so each failure below
    // comes from read_text.
    ASSERT_TRUE(resolved.has_value());
    auto text = boundary_.read_text(*resolved);
    std::string outcome;
    if (text) {
      outcome = "bytes " + std::to_string(text->size());
    } else if (text.error() == FsReadFailure::TooLarge) {
      outcome = "too large";
    } else if (text.error() == FsReadFailure::NotFound) {
      outcome = "not found";
    } else if (text.error() == FsReadFailure::Unreadable) {
      outcome = "unreadable";
    } else {
      outcome = "refused";
    }
    EXPECT_EQ(outcome, c.expected);
  }
}

TEST_F(FsBoundaryTest, WritesCreateFoldersAndNeverLeaveThePlaceOrFollowALink) {
  auto deeper = boundary_.resolve_for_reading("new/deeper/file.txt");
  ASSERT_TRUE(deeper.has_value());
  ASSERT_TRUE(boundary_.write_confined(*deeper, "made").has_value());
  EXPECT_EQ(vz::testing::read_file(app() / "new" / "deeper" / "file.txt"), "made");
  // Truncated, then written.
  ASSERT_TRUE(boundary_.write_confined(*deeper, "").has_value());
  EXPECT_EQ(vz::testing::read_file(app() / "new" / "deeper" / "file.txt"), "");

  // Through a link to a file inside: written through to the target.
  auto through = boundary_.resolve_for_reading("to_main");
  // resolve has already replaced the link by src/main.rs, so write_confined meets no link on its
  // way.
  ASSERT_TRUE(through.has_value());
  ASSERT_TRUE(boundary_.write_confined(*through, "changed").has_value());
  EXPECT_EQ(vz::testing::read_file(app() / "src" / "main.rs"), "changed");

  // The workspace folder itself, an environment file and a place outside.
  auto self = boundary_.resolve_for_reading(".");
  ASSERT_TRUE(self.has_value());
  // Resolves to the place itself, leaving only "." below it, which is answered with
  // is_a_directory.
  EXPECT_FALSE(boundary_.write_confined(*self, "x").has_value());
  // Passed without resolve_for_reading, so it is write_confined's own checks of name and place
  // that refuse these two.
  EXPECT_FALSE(boundary_.write_confined(app() / ".env", "x").has_value());
  EXPECT_FALSE(boundary_.write_confined(base_ / "outside" / "y", "x").has_value());
  EXPECT_FALSE(fs::exists(app() / ".env"));
  EXPECT_FALSE(fs::exists(base_ / "outside" / "y"));
}

// The agent runs commands in the same workspace: a folder checked as
// inside may be a link to elsewhere by the time the file is opened.
TEST_F(FsBoundaryTest, AFolderSwappedForALinkAfterTheCheckIsNeitherReadNorWritten) {
  dir_.write("app/work/notes.txt", "mine\n");
  auto read_path = boundary_.resolve_for_reading("work/notes.txt");
  // Not present in the real folder, so it resolves as a new file in the workspace; after the swap
  // the same path would reach the file outside.
  auto write_path = boundary_.resolve_for_reading("work/secret.txt");
  auto new_path = boundary_.resolve_for_reading("work/sub/new.txt");
  ASSERT_TRUE(read_path && write_path && new_path);

  // From here the three resolved paths are stale: each still reads as inside the workspace but now
  // runs through a link.
  fs::rename(app() / "work", app() / "work.old");
  fs::create_symlink(base_ / "outside", app() / "work");

  auto text = boundary_.read_text(*read_path);
  ASSERT_FALSE(text.has_value());
  // Refused rather than NotFound: the lookup stops at the link "work", before it can notice that
  // notes.txt is absent beyond it.
  EXPECT_EQ(text.error(), FsReadFailure::Refused);
  // "secret.txt" exists beyond the link: reading it is refused as well.
  auto secret = boundary_.read_text(app() / "work" / "secret.txt");
  EXPECT_FALSE(secret.has_value());
  EXPECT_FALSE(boundary_.write_confined(*write_path, "overwritten").has_value());
  EXPECT_FALSE(boundary_.write_confined(*new_path, "planted").has_value());
  EXPECT_EQ(vz::testing::read_file(base_ / "outside" / "secret.txt"), "secret\n");
  // The link makes mkdirat report EEXIST for "work", and entering it without following links fails
  // before "sub" is attempted.
  EXPECT_FALSE(fs::exists(base_ / "outside" / "sub"));

  // A file swapped for a link is not written through either.
  dir_.write("app/plain.txt", "plain");
  auto plain = boundary_.resolve_for_reading("plain.txt");
  ASSERT_TRUE(plain.has_value());
  // This time the last component changes, so the open of the file itself has to refuse the link.
  fs::remove(app() / "plain.txt");
  fs::create_symlink(base_ / "outside" / "secret.txt", app() / "plain.txt");
  EXPECT_FALSE(boundary_.write_confined(*plain, "overwritten").has_value());
  EXPECT_FALSE(boundary_.read_text(*plain).has_value());
  // Unchanged content also shows that the target was not truncated before the refusal.
  EXPECT_EQ(vz::testing::read_file(base_ / "outside" / "secret.txt"), "secret\n");
}

TEST(AcpSliceLines, LinesAndLimitsCountFromOne) {
  struct Case {
    std::optional<std::uint64_t> line;
    std::optional<std::uint64_t> limit;
    std::string expected;
  };
  const std::string text = "a\nb\nc\n";
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, text},
      {2, 1, "b"},
      {3, std::nullopt, "c\n"},
      {5, std::nullopt, ""},
      {0, 1, "a"},
      {1, 0, ""},
      {2, std::numeric_limits<std::uint64_t>::max(), "b\nc\n"},
      {std::nullopt, 2, "a\nb"},
  };
  for (const auto& c : cases) {
    // 999 only labels an absent value in the trace; slice_lines receives the optional itself.
    SCOPED_TRACE(std::to_string(c.line.value_or(999)) + "/" + std::to_string(c.limit.value_or(999)));
    EXPECT_EQ(slice_lines(text, c.line, c.limit), c.expected);
  }
  // Only "\n" separates lines, so the carriage return stays with its line.
  EXPECT_EQ(slice_lines("a\r\nb", 1, 1), "a\r");
}

TEST(AcpAgentVisibleDirectory, AnOrdinaryDirectoryIsShownAsItIs) {
  // The folder need not exist: equal components return before any lookup, and a failed lookup
  // falls back to the directory given.
  EXPECT_EQ(agent_visible_directory("/work/app"), fs::path("/work/app"));
}

}  // namespace
}  // namespace vz::chat::acp
