#include "browser/external_links.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vz::browser {
namespace {

TEST(ExternalLinkTarget, OnlyPlainSecureLinksPassNormalised) {
  struct Case {
    std::string text;
    std::optional<std::string> target;
  };
  const std::string path_1990(2'048 - 20, 'a');
  const std::vector<Case> cases = {
      {"https://example.com/docs", "https://example.com/docs"},
      {"HTTPS://Example.COM/Docs", "https://example.com/Docs"},
      {"https://example.com", "https://example.com/"},
      {"https://example.com:443/x", "https://example.com/x"},
      {"https://example.com/a%20b", "https://example.com/a%20b"},
      {"https://example.com/a b", std::nullopt},
      {" https://example.com/", std::nullopt},
      {"https://example.com/ ", std::nullopt},
      {"https://example.com/\tx", std::nullopt},
      {"https://example.com/\nx", std::nullopt},
      {"https://example.com/\xC2\xA0x", std::nullopt},  // no-break space
      {"https://example.com/\xE2\x80\x8Ax", std::nullopt},  // hair space
      {"http://example.com/", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"https://user@example.com/", std::nullopt},
      {"https://:secret@example.com/", std::nullopt},
      {"https:///nohost", std::nullopt},
      {"", std::nullopt},
      {"https://example.com/" + path_1990.substr(0, 2'048 - 20), "https://example.com/" + path_1990},
      {"https://example.com/" + std::string(2'049 - 20, 'a'), std::nullopt},
      // 2,048 bytes as sent, longer once the host's root path is added.
      {"https://" + std::string(2'040, 'a'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(external_link_target(c.text), c.target) << c.text.substr(0, 48);
}

}  // namespace
}  // namespace vz::browser
