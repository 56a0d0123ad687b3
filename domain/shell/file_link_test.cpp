/*
 * Runs the lexical path functions over tables of text and compares whole results, so a row fixes
 * the anchor, the names and the kind of link together. The two candidate tables feed
 * parse_candidate, one per dialect, and a third feeds parse_trusted_directory with the dialect in
 * each row. The join tests build their paths by hand or from a parsed directory and probe the
 * 128-segment limit from both sides. No test touches the file system or shares state with another.
 */
#include "domain/shell/file_link.hpp"

#include <gtest/gtest.h>

namespace vz::domain::file_link {
namespace {

using S = PathSegment;
constexpr PathDialect kPosix = PathDialect::Posix;
constexpr PathDialect kWindows = PathDialect::Windows;

// These helpers return the variant itself, so a table row also fixes which alternative is
// expected: relative and home links with equal steps still compare unequal.
LinkCandidate relative(std::vector<PathSegment> steps) { return RelativeLink{std::move(steps)}; }
LinkCandidate home(std::vector<PathSegment> steps) { return HomeRelativeLink{std::move(steps)}; }
// Takes the anchor first, as a path is read, while LexicalPath lists its segments first; hence the
// swapped order in the braces.
LinkCandidate absolute(PathAnchor anchor, std::vector<std::string> names) {
  return AbsoluteLink{LexicalPath{std::move(names), std::move(anchor)}};
}

TEST(FileLink, PosixCandidates) {
  // A ".." in an absolute link is applied while reading: "/a/../b" drops "a" and leaves "b", but
  // "/../x" has no name to drop and is refused. In a relative link it stays a step, because the
  // base is not known yet. The last two rows pin the length limit at 4,096 bytes.
  const std::pair<std::string, std::optional<LinkCandidate>> cases[] = {
      {"src/lib.rs", relative({S::named("src"), S::named("lib.rs")})},
      {"./src//lib.rs", relative({S::named("src"), S::named("lib.rs")})},
      {"../x", relative({S::parent(), S::named("x")})},
      {"~/a.md", home({S::named("a.md")})},
      {"/etc/hosts", absolute(PathAnchor::root(), {"etc", "hosts"})},
      {"/a/../b", absolute(PathAnchor::root(), {"b"})},
      {"na\u00efve name.txt", relative({S::named("na\u00efve name.txt")})},
      {"dir/con.txt", relative({S::named("dir"), S::named("con.txt")})},  // Windows rules do not apply
      {"src/", std::nullopt},
      {"//server/x", std::nullopt},
      {"a\\b", std::nullopt},
      {"a:b", std::nullopt},
      {" a.md", std::nullopt},
      {"a.md\u00a0", std::nullopt},
      {"/", std::nullopt},
      {"/../x", std::nullopt},
      {"~user/x", std::nullopt},
      {"~", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\u0085b", std::nullopt},
      {"", std::nullopt},
      {std::string(4097, 'a'), std::nullopt},
      {std::string(4096, 'a'), relative({S::named(std::string(4096, 'a'))})},
  };
  for (const auto& [text, expected] : cases) {
    // Cut to 40 bytes because two rows hold over four thousand characters.
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_EQ(parse_candidate(text, kPosix), expected);
  }
}

TEST(FileLink, WindowsCandidates) {
  // A link must name something below its drive, so "C:\" and "/mnt/d" are refused although their
  // anchors are readable. "/mnt/dx/y" is no mount, since the drive must be a single letter, and it
  // then fails like "/usr/x", which has no drive either.
  const std::pair<std::string, std::optional<LinkCandidate>> cases[] = {
      {"C:\\work\\a.ts", absolute(PathAnchor::drive_letter('C'), {"work", "a.ts"})},
      {"c:/work/a.ts", absolute(PathAnchor::drive_letter('C'), {"work", "a.ts"})},
      {"/mnt/d/x/y.txt", absolute(PathAnchor::drive_letter('D'), {"x", "y.txt"})},
      {"src\\lib.rs", relative({S::named("src"), S::named("lib.rs")})},
      {"~\\notes.md", home({S::named("notes.md")})},
      {"~/notes.md", home({S::named("notes.md")})},
      {"/mnt/d", std::nullopt},
      {"/mnt/d/", std::nullopt},
      {"/mnt/dx/y", std::nullopt},
      {"C:\\", std::nullopt},
      {"\\x", std::nullopt},
      {"/usr/x", std::nullopt},
      {"\\\\srv\\share\\x", std::nullopt},
      {"dir\\con.txt", std::nullopt},
      {"LPT\u00b9", std::nullopt},
      {"a?.txt", std::nullopt},
      {"name.", std::nullopt},
      {"name ", std::nullopt},
      {"a|b", std::nullopt},
      {"C:\\..\\x", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_candidate(text, kWindows), expected);
  }
}

TEST(FileLink, JoinNeverClimbsAboveTheAnchor) {
  const LexicalPath base{{"home", "ada"}, PathAnchor::root()};
  EXPECT_EQ(base.join(std::vector{S::parent(), S::named("bob")}), (LexicalPath{{"home", "bob"}, PathAnchor::root()}));
  // The base has two names, so two climbs reach the root and the third has nothing left to remove.
  EXPECT_FALSE(base.join(std::vector{S::parent(), S::parent(), S::parent()}));
  // A name after the failed climb does not rescue the join.
  EXPECT_FALSE(base.join(std::vector{S::parent(), S::parent(), S::parent(), S::named("x")}));

  const LexicalPath empty{{}, PathAnchor::drive_letter('C')};
  std::vector<PathSegment> names(128, S::named("n"));
  const auto at_limit = empty.join(names);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->segments.size(), 128u);
  EXPECT_EQ(at_limit->anchor, PathAnchor::drive_letter('C'));
  names.push_back(S::named("n"));
  EXPECT_FALSE(empty.join(names));
  names.push_back(S::parent());  // the count that matters is the result's
  // 129 names and one climb leave 128, so passing the limit midway is allowed.
  EXPECT_TRUE(empty.join(names));
}

TEST(FileLink, TrustedDirectories) {
  // Directories keep names that a link may not hold, such as "con", "trailing." and "a:b", and may
  // be a bare anchor. Empty and "." parts are dropped, but ".." is refused even where it would
  // stay below the anchor, as in "/a/../b".
  const std::tuple<std::string, PathDialect, std::optional<LexicalPath>> cases[] = {
      {"\\\\?\\UNC\\srv\\pub\\team", kWindows, LexicalPath{{"team"}, PathAnchor::network_share("srv", "pub")}},
      {"\\\\srv\\pub", kWindows, LexicalPath{{}, PathAnchor::network_share("srv", "pub")}},
      {"\\\\?\\D:\\x", kWindows, LexicalPath{{"x"}, PathAnchor::drive_letter('D')}},
      {"D:", kWindows, LexicalPath{{}, PathAnchor::drive_letter('D')}},
      {"d:/Work/./App/", kWindows, LexicalPath{{"Work", "App"}, PathAnchor::drive_letter('D')}},
      {"C:\\con\\trailing.\\a:b", kWindows, LexicalPath{{"con", "trailing.", "a:b"}, PathAnchor::drive_letter('C')}},
      {"D", kWindows, std::nullopt},
      {"\\\\srv", kWindows, std::nullopt},
      {"\\\\srv\\", kWindows, std::nullopt},
      {"\\\\s:rv\\pub", kWindows, std::nullopt},
      {"C:\\a\\..\\b", kWindows, std::nullopt},
      {"/home/x", kWindows, std::nullopt},
      {"", kWindows, std::nullopt},
      {"/home/me/", kPosix, LexicalPath{{"home", "me"}, PathAnchor::root()}},
      {"/", kPosix, LexicalPath{{}, PathAnchor::root()}},
      {"/srv/a:b/con/x\\y", kPosix, LexicalPath{{"srv", "a:b", "con", "x\\y"}, PathAnchor::root()}},
      {"relative/dir", kPosix, std::nullopt},
      {"//x", kPosix, std::nullopt},
      {"/a/../b", kPosix, std::nullopt},
      {"/a\nb", kPosix, std::nullopt},
  };
  for (const auto& [text, dialect, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_trusted_directory(text, dialect), expected);
  }
}

// A working folder deeper than a path may be is still read whole (the WSL
// mount form too, which a POSIX shell reports as it is); the limit refuses
// the links joined onto it instead.
TEST(FileLink, TrustedDirectoriesHaveNoSegmentLimitButTheirJoinsDo) {
  for (const std::string prefix : {"", "/mnt/c"}) {
    std::string text = prefix;
    // In the POSIX dialect "/mnt/c" is two plain names, not a drive, so 127 more are added to it
    // and 129 to the empty prefix. Both texts end up 129 names deep.
    for (std::size_t i = 0; i < kLexicalPathMaxSegments + 1 - (prefix.empty() ? 0 : 2); ++i) text += "/d";
    SCOPED_TRACE(prefix);
    const auto directory = parse_trusted_directory(text, kPosix);
    ASSERT_TRUE(directory);
    EXPECT_EQ(directory->segments.size(), kLexicalPathMaxSegments + 1);
    EXPECT_FALSE(directory->join(std::vector{PathSegment::named("a.txt")}));
    // 129 names less two, plus one, make exactly 128, so a link that climbs enough still joins.
    const auto up = directory->join(std::vector{PathSegment::parent(), PathSegment::parent(), PathSegment::named("a")});
    ASSERT_TRUE(up);
    EXPECT_EQ(up->segments.size(), kLexicalPathMaxSegments);
  }
}

TEST(FileLink, NamesMatch) {
  EXPECT_TRUE(names_match("README.md", "readme.MD", LetterCase::Insensitive));
  EXPECT_FALSE(names_match("README.md", "readme.MD", LetterCase::Sensitive));
  // Holds only if case folding goes beyond ASCII.
  EXPECT_TRUE(names_match("\u00c9T\u00c9.txt", "\u00e9t\u00e9.TXT", LetterCase::Insensitive));
  EXPECT_TRUE(names_match("same", "same", LetterCase::Sensitive));
  EXPECT_FALSE(names_match("a", "b", LetterCase::Insensitive));
}

TEST(FileLink, ReservedDeviceNames) {
  // "AUX  .c" needs the spaces before the dot removed, and "PRN:x" needs the stem to end at the
  // colon.
  for (const char* name : {"CON", "con.txt", "Nul", "COM1", "lpt9.log", "AUX  .c", "CONIN$", "com\u00b2", "PRN:x"}) {
    EXPECT_TRUE(is_reserved_device_name(name)) << name;
  }
  // Near misses: the digit must be 1 to 9 and stand alone, and the whole stem must match.
  for (const char* name : {"CONSOLE", "COM0", "COM10", "LPT", "xCON", "con_", ""}) {
    EXPECT_FALSE(is_reserved_device_name(name)) << name;
  }
}

}  // namespace
}  // namespace vz::domain::file_link
