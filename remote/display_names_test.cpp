#include "remote/display_names.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vz::remote {
namespace {

// A four-byte character (U+1F600).
const std::string kFourBytes = "\xF0\x9F\x98\x80";

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(DisplayNames, InvisibleAndControlCharactersGoAndWhiteSpaceIsTrimmed) {
  const struct {
    std::string input;
    std::string visible;
  } cases[] = {
      {"  Studio Mac \t", "Studio Mac"},
      {"Stu\u200Bdio", "Studio"},
      {"\x01\x1F\x7F\xC2\x80\xC2\x9F", ""},
      {"\u200B\u200F\u2028\u202E\u2060\u2064\u2066\u206F\uFEFF\u00AD\u034F\u061C", ""},
      {"\u115F\u1160\u17B4\u17B5\u180E\u3164\uFFA0\uFFF9\uFFFB\U000E0000\U000E007F", ""},
      // Just outside the ranges, and white space inside a name, are kept.
      {"a\u200A\u2065\u2027b", "a\u200A\u2065\u2027b"},
      {"\u00A0\u3000Pixel 8\u00A0", "Pixel 8"},
      {"\u200B Pixel \u200B", "Pixel"},
  };
  for (const auto& c : cases) EXPECT_EQ(visible_text(c.input), c.visible) << c.input;
}

TEST(DisplayNames, ADisplayNameIsCutAndAComputerNameRefused) {
  const std::string letters(200, 'a');
  EXPECT_EQ(display_name(letters), std::string(80, 'a'));
  EXPECT_EQ(computer_name(letters), std::nullopt);
  const std::string wide = repeated(kFourBytes, 40);
  EXPECT_EQ(display_name(wide), repeated(kFourBytes, 30));
  EXPECT_EQ(computer_name(wide), std::nullopt);
  // Exactly at the limits the name is whole.
  EXPECT_EQ(computer_name(std::string(80, 'a')), std::string(80, 'a'));
  EXPECT_EQ(computer_name(repeated(kFourBytes, 30)), repeated(kFourBytes, 30));
  // A character that would pass 120 bytes is not split; white space the
  // cut leaves at the end goes.
  EXPECT_EQ(display_name(repeated(kFourBytes, 29) + "aa" + kFourBytes + "b"), repeated(kFourBytes, 29) + "aa");
  EXPECT_EQ(display_name(std::string(79, 'a') + " bc"), std::string(79, 'a'));
  // Invisible characters do not count towards the limits.
  EXPECT_EQ(computer_name(repeated("a\u200B", 80)), std::string(80, 'a'));
}

TEST(DisplayNames, ANameOfNothingVisible) {
  const std::string invisible = "\u200B\u200D\x01\x7F\uFEFF";
  EXPECT_EQ(computer_name(invisible), std::nullopt);
  EXPECT_EQ(display_name(invisible), "");
  EXPECT_EQ(computer_name("   "), std::nullopt);
  EXPECT_EQ(computer_name("  Studio  "), "Studio");
  EXPECT_EQ(display_name("  Studio  "), "Studio");
}

}  // namespace
}  // namespace vz::remote
