/*
 * Runs a table of Windows and Unix paths through the prefix removal and compares the exact text.
 */
#include "libs/core/files/child_visible_path.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vz::core {
namespace {

TEST(ChildVisiblePath, StripsOnlyExtendedLengthPrefixes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // "\\?" lacks the closing backslash, so it is not a whole prefix and stays. The explicit length
  // 5 covers four prefix characters and one invalid byte.
  const std::vector<Case> cases = {
      {R"(\\?\C:\Users\me\project)", R"(C:\Users\me\project)"},
      {R"(\\?\UNC\server\share\dir)", R"(\\server\share\dir)"},
      {"/home/me/project", "/home/me/project"},
      {R"(\\server\share)", R"(\\server\share)"},
      {R"(\\?)", R"(\\?)"},
      {"", ""},
      {std::string("\\\\?\\\xff", 5), std::string("\\\\?\\\xff", 5)},  // not UTF-8: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(child_visible_path(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vz::core
