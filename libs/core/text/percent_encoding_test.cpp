// Percent escapes read strictly and lossily: the same bad inputs through
// both readings, side by side.

#include "libs/core/text/percent_encoding.hpp"

#include <gtest/gtest.h>

namespace vz::core {
namespace {

using std::string_literals::operator""s;

TEST(PercentDecoding, EachBadInputGetsEachReadingsRule) {
  // The `s` literals keep the NUL that a plain C string would end at. For "%FF" the strict reading
  // returns the raw byte, while the lossy one returns the three bytes of U+FFFD. In "%%41" the
  // first '%' stays and the second begins an escape, giving "%A".
  const struct {
    std::string_view text;
    std::optional<std::string> strict;
    std::string lossy;  // "+" kept
  } rows[] = {
      {"", "", ""},
      {"/a%20b", "/a b", "/a b"},
      {"%2f%2F%7e", "//~", "//~"},
      {"%C3%A9", "\xc3\xa9", "\xc3\xa9"},
      {"a+b", "a+b", "a+b"},
      {"%2B", "+", "+"},
      {"%00x", "\0x"s, "\0x"s},
      {"100%", std::nullopt, "100%"},
      {"a%4", std::nullopt, "a%4"},
      {"a%zzb", std::nullopt, "a%zzb"},
      {"a%4g", std::nullopt, "a%4g"},
      {"%%41", std::nullopt, "%A"},
      {"a%+41", std::nullopt, "a%+41"},
      {"a%+g", std::nullopt, "a%+g"},
      {"%FF", "\xff", "\xef\xbf\xbd"},
      {"\xff%41",
       "\xff"
       "A",
       "\xef\xbf\xbd"
       "A"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(percent_decode(row.text), row.strict);
    EXPECT_EQ(percent_decode_lossy(row.text), row.lossy);
  }
}

// The existing "x=" must survive, and the byte FF must come out unrepaired.
TEST(PercentDecoding, AppendingKeepsTheBytesAndReadsPlusAsTheCallerSays) {
  std::string out = "x=";
  append_percent_decoded(out, "a+b%2B%zz%FF");
  EXPECT_EQ(out, "x=a+b+%zz\xff");
  out.clear();
  append_percent_decoded(out, "a+b%2B%zz%FF", PlusSign::Space);
  // Only a literal '+' becomes a space; the one decoded from "%2B" stays, because output is not
  // read again.
  EXPECT_EQ(out, "a b+%zz\xff");
}

}  // namespace
}  // namespace vz::core
