/*
 * Checks the normal form through the serialized text, refusals through an empty result, and form
 * decoding against a full list of pairs.
 */
#include "libs/core/text/web_url.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vz::core {
namespace {

TEST(WebUrl, ReadsAddressesAsABrowserDoes) {
  struct Case {
    std::string text;
    std::string serialized;
  } cases[] = {
      {"HTTPS://Example.COM:443", "https://example.com/"},
      {"https://example.com:/a", "https://example.com/a"},
      {"http://example.com:80/?q", "http://example.com/?q"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"https://example.com:0443/", "https://example.com/"},
  };
  for (const Case& c : cases) {
    auto url = parse_web_url(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->serialized, c.serialized) << c.text;
  }
  // One past the largest 16-bit port.
  EXPECT_FALSE(parse_web_url("https://example.com:65536/"));
  // A port that is no number must not run on into the path.
  EXPECT_FALSE(parse_web_url("https://example.com:http%3A%2F%2Fother/"));
  // Parses as a URI but has no authority, so no host to read.
  EXPECT_FALSE(parse_web_url("mailto:someone@example.com"));
  EXPECT_FALSE(parse_web_url("/relative"));
}

TEST(WebUrl, DecodesFormsPieceByPiece) {
  // The escaped "%2b" gives a literal plus while a bare "+" gives a space, and only the first raw
  // "=" splits, so "h%3Di=j=k" becomes "h=i" and "j=k".
  const FormPairs expected = {{"a b", "c+d"}, {"e", ""}, {"", "f"}, {"g", "%zz%4"}, {"h=i", "j=k"}};
  EXPECT_EQ(decode_form("a+b=c%2bd&&e&=f&g=%zz%4&h%3Di=j=k&"), expected);
  EXPECT_TRUE(decode_form("").empty());
  EXPECT_TRUE(decode_form("&&").empty());
}

}  // namespace
}  // namespace vz::core
