#include "domain/terminal_assist/path_distance.hpp"

#include <gtest/gtest.h>

namespace vz::domain {
namespace {

TEST(PathDistance, CountsStepsUpAndDownOverBothSeparators) {
  struct Case {
    std::string_view a, b;
    std::uint32_t distance;
  };
  const Case cases[] = {
      {"/home/u/src", "/home/u/src", 0},
      {"/home/u/src/", "//home//u/src", 0},
      {"/a/b", "/a/c/d", 3},
      {"C:\\x\\y", "C:/x", 1},
      {"/a", "/b", 2},
      {"/", "/a/b", 2},
      {"/Home/u", "/home/u", 4},  // case-sensitive
  };
  for (const Case& c : cases) EXPECT_EQ(path_distance(c.a, c.b), c.distance) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace vz::domain
