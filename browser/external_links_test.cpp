#include "browser/external_links.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/json.hpp"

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

TEST(AgentDocsLinkRequest, NamesOneEngine) {
  const auto& codec = describe(std::type_identity<AgentDocsLinkRequest>{});
  auto read = [&codec](std::string_view text) {
    auto json = core::parse_json(text);
    if (!json) return std::expected<AgentDocsLinkRequest, core::JsonError>(std::unexpected(json.error()));
    return codec.read(*json, "$");
  };
  for (std::string_view accepted : {R"({"engine":"codex"})", R"(["codex"])"}) {
    auto request = read(accepted);
    ASSERT_TRUE(request) << accepted;
    EXPECT_EQ(request->engine, domain::AgentEngine::Codex);
  }
  for (std::string_view refused : {R"({})", R"({"engine":"codex","engine":"gemini"})",
                                   R"({"engine":"codex","url":"https://x.test/"})", R"(["codex","gemini"])",
                                   R"({"engine":"nonesuch"})", R"([])"}) {
    EXPECT_FALSE(read(refused)) << refused;
  }
  auto unknown = read(R"({"engine":"codex","extra":1})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().to_string().find("extra"), std::string::npos) << unknown.error().to_string();
  auto missing = read(R"({})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("engine"), std::string::npos) << missing.error().to_string();
}

}  // namespace
}  // namespace vz::browser
