/*
 * Tests the policy texts of the shell and the way they are parsed, written back and extended for a
 * page. The two shipped policies are compared in full or directive by directive, while the page
 * cases run policy_for_page with a counting nonce source, so both the policy and the edited page
 * have exact expected texts. The real random source is tested on its own at the end.
 */
#include "web/content_security_policy.hpp"

#include <gtest/gtest.h>

#include "libs/core/text/encoding.hpp"
#include "web/shell_context.hpp"

namespace vz::web {
namespace {

// Written out in full and not put together from the settings, so that a change to an origin, a
// directive or their order makes the comparison fail.
constexpr std::string_view kProduction =
    "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost wss://api.velmorazenth.com "
    "https://crash.velmorazenth.com https://analytics.velmorazenth.com; img-src 'self' asset: http://asset.localhost "
    "data:; style-src 'self' 'unsafe-inline'; script-src 'self'; font-src 'self'; frame-src blob:; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'none'; form-action 'none'";

// The counter is shared through the pointer because a std::function may be copied, and all copies
// must go on with the same count. The increment comes first, so the values are n1, n2 and so on;
// each new source starts again at n1.
NonceSource counting_nonces() {
  auto next = std::make_shared<int>(0);
  return [next]() -> std::optional<std::string> { return "n" + std::to_string(++*next); };
}

// The pointer leads into the given vector and is valid only while that vector lives unchanged;
// null means no directive has the name.
const CspDirective* directive(const std::vector<CspDirective>& directives, std::string_view name) {
  for (const auto& d : directives) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

TEST(ContentSecurityPolicy, ProductionPolicyIsExactlyTheShippedText) {
  EXPECT_EQ(production_policy(), kProduction);
  // The round trip gives the same bytes only because the shipped text already has the form
  // serialize_csp writes: single blanks, "; " between directives and none at the end.
  EXPECT_EQ(serialize_csp(parse_csp(production_policy())), kProduction);
}

TEST(ContentSecurityPolicy, DevelopmentPolicyAddsOnlyTheFourDevelopmentOriginsAfterTheChannel) {
  const auto production = parse_csp(production_policy());
  const auto development = parse_csp(development_policy());
  // Both sizes are asserted before the loop, which uses one index for both lists and would
  // otherwise read past the shorter one.
  ASSERT_EQ(production.size(), 11u);
  ASSERT_EQ(development.size(), 11u);
  for (std::size_t i = 0; i < production.size(); ++i) {
    ASSERT_EQ(production[i].name, development[i].name);
    if (production[i].name != "connect-src") {
      EXPECT_EQ(production[i].sources, development[i].sources);
    }
  }
  const auto* connect = directive(development, "connect-src");
  ASSERT_NE(connect, nullptr);
  // The vectors are compared element by element, so a source in the wrong place fails just as a
  // missing or extra one does.
  const std::vector<std::string> expected = {"'self'",
                                             "ipc:",
                                             "http://ipc.localhost",
                                             "http://localhost:1420",
                                             "ws://localhost:1420",
                                             "ws://localhost:1421",
                                             "ws://127.0.0.1:8080",
                                             "wss://api.velmorazenth.com",
                                             "https://crash.velmorazenth.com",
                                             "https://analytics.velmorazenth.com"};
  EXPECT_EQ(connect->sources, expected);
}

TEST(ContentSecurityPolicy, ParsingToleratesBlanksAndEmptyDirectives) {
  // Splitting at ";" gives four pieces, of which the second is empty and the last is a single
  // blank; both vanish and two directives remain. The tab separates words just as a space does.
  const auto parsed = parse_csp("  default-src  'self' ;; img-src\tdata: ; ");
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(serialize_csp(parsed), "default-src 'self'; img-src data:");
}

struct PageCase {
  std::string name;
  std::string policy;
  std::string page;
  std::vector<CspHashSource> hashes;
  std::string expected_policy;
  std::string expected_page;
};

TEST(ContentSecurityPolicy, PagePolicyAddsNoncesThenHashes) {
  const NoncePlaceholders placeholders{.script = "__S__", .style = "__T__"};
  // In the style case the nonce is n1, since the absent script placeholder draws none, and 'self'
  // goes in front of 'unsafe-inline'. In the last case script-src is appended at the end, while
  // style-src, with nothing to add, is not created.
  const std::vector<PageCase> cases = {
      {"nothing to add leaves the policy",
       "script-src 'self'; style-src 'self'",
       "<p>hi</p>",
       {},
       "script-src 'self'; style-src 'self'",
       "<p>hi</p>"},
      {"script hashes follow 'self'",
       "script-src 'self'",
       "x",
       {{CspHashKind::Script, "'sha256-a'"}, {CspHashKind::Script, "'sha256-b'"}},
       "script-src 'self' 'sha256-a' 'sha256-b'",
       "x"},
      {"every placeholder gets its own nonce, nonces before hashes",
       "script-src 'self'",
       "<script nonce=\"__S__\"></script><script nonce=\"__S__\"></script>",
       {{CspHashKind::Script, "'sha256-a'"}},
       "script-src 'self' 'nonce-n1' 'nonce-n2' 'sha256-a'",
       "<script nonce=\"n1\"></script><script nonce=\"n2\"></script>"},
      {"style placeholder and style hashes extend style-src",
       "script-src 'self'; style-src 'unsafe-inline'",
       "<style nonce=\"__T__\"></style>",
       {{CspHashKind::Style, "'sha256-c'"}},
       "script-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-n1' 'sha256-c'",
       "<style nonce=\"n1\"></style>"},
      {"a missing script-src is added",
       "default-src 'none'",
       "x",
       {{CspHashKind::Script, "'sha256-a'"}},
       "default-src 'none'; script-src 'self' 'sha256-a'",
       "x"},
  };
  for (const PageCase& c : cases) {
    // policy_for_page edits the text it is given, so each case works on a copy; the result is
    // compared with expected_page below.
    std::string page = c.page;
    // A fresh source for each case keeps the expected nonces independent of the order of the
    // cases.
    auto policy = policy_for_page(c.policy, page, c.hashes, placeholders, counting_nonces());
    ASSERT_TRUE(policy.has_value()) << c.name;
    EXPECT_EQ(*policy, c.expected_policy) << c.name;
    EXPECT_EQ(page, c.expected_page) << c.name;
  }
}

TEST(ContentSecurityPolicy, PageIsNotServedWhenNoNonceCanBeDrawn) {
  // The page needs a placeholder here: without one the source would never be called, and a policy
  // would come back despite the broken source.
  std::string page = "<script nonce=\"__S__\"></script>";
  const NonceSource broken = []() -> std::optional<std::string> { return std::nullopt; };
  EXPECT_FALSE(policy_for_page("script-src 'self'", page, {}, {.script = "__S__", .style = "__T__"}, broken));
}

TEST(ContentSecurityPolicy, SecureNoncesCarry128RandomBits) {
  const auto first = secure_nonce();
  const auto second = secure_nonce();
  // Both values are dereferenced below, so a failed draw has to end the test here.
  ASSERT_TRUE(first && second);
  // 32 hex digits of 4 bits each make the 128 bits.
  EXPECT_TRUE(core::is_lower_hex(*first, 32));
  // Two random values of this length are practically never equal, so a failure points to a source
  // that repeats itself.
  EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace vz::web
