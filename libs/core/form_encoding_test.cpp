// Form encoding both ways, as browsers write and read forms.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/form_encoding.hpp"

namespace vz::core {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs decoded(std::string_view text) {
  Pairs pairs;
  for (const FormField& field : decode_form_fields(text)) pairs.emplace_back(field.name, field.value.reveal());
  return pairs;
}

TEST(FormEncoding, DecodingSplitsAtAmpersandsAndTheFirstEqualsSign) {
  // The doubled and the trailing `&` add no pair, and `%zz` and the cut-off `%4` stay literal.
  // `%3D` is decoded after the split, so it ends up inside the name `h=i`.
  EXPECT_EQ(decoded("a+b=c%2bd&&e&=f&g=%zz%4&h%3Di=j=k&"),
            (Pairs{{"a b", "c+d"}, {"e", ""}, {"", "f"}, {"g", "%zz%4"}, {"h=i", "j=k"}}));
  // The explicit length of 3 keeps the NUL, which would otherwise end the string.
  EXPECT_EQ(decoded("key=%0A%00%41"), (Pairs{{"key", std::string("\n\0A", 3)}}));
  EXPECT_TRUE(decoded("").empty());
  EXPECT_TRUE(decoded("&&").empty());
}

TEST(FormEncoding, WhatIsEncodedDecodesToItself) {
  const std::string text = "a b+c&d=e%\n\xc3\xa9*-._~";
  std::string encoded;
  append_form_encoded(encoded, text);
  // The two bytes of the non-ASCII letter are escaped one by one.
  EXPECT_EQ(encoded, "a+b%2Bc%26d%3De%25%0A%C3%A9*-._%7E");
  EXPECT_EQ(decoded("v=" + encoded), (Pairs{{"v", text}}));
}

}  // namespace
}  // namespace vz::core
