/*
 * Checks how parse_identity turns the text printed by "auth status" into an email and an optional
 * plan. One table holds the inputs and the expected results, and a single loop compares them
 * through std::expected, so a row can demand either an Identity or an exact error. The rows cover
 * which piece of the output is read, when it counts as signed in, and which email and plan members
 * are accepted.
 */
#include "agents/provider_accounts/sign_in/claude_identity.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vz::agents::provider_accounts {
namespace {

// Expected when no JSON can be read from the output, or when a signed-in answer carries an
// unusable email or plan.
constexpr AccountError kClaudeSignInFailed{AccountProvider::ClaudeCode, AccountErrorKind::SignInFailed};
// Expected when JSON was read but does not say that someone is signed in, which includes a number
// or an array in place of the object.
constexpr AccountError kUnavailable{AccountProvider::ClaudeCode, AccountErrorKind::AccountUnavailable};

// The last line that parses as JSON by itself decides, whatever its type. In the multi-line array
// row the line "1" is such a line while "]" and "}" are not, so the surrounding object is passed
// over. An object over several lines is read when none of its lines parses alone.
TEST(ClaudeIdentity, StatusOutputIsReadAsClaudeCodePrintsIt) {
  struct Case {
    std::string name;
    std::string text;
    std::expected<Identity, AccountError> expected;
  };
  // Has no braces, so that a row can append further members before closing the object.
  const std::string me = R"("loggedIn":true,"email":"me@example.com")";
  const std::vector<Case> cases = {
      {"one line", "{" + me + R"(,"subscriptionType":"max"})" + "\n", Identity{"me@example.com", "max"}},
      {"log lines before the last JSON line", "Checking...\n{\"loggedIn\":false}\nnot json\n{" + me + "}\n\n",
       Identity{"me@example.com", std::nullopt}},
      {"no line feed at the end", "{" + me + "}", Identity{"me@example.com", std::nullopt}},
      {"an object over several lines", "status:\n{\n  \"loggedIn\": true,\n  \"email\": \"me@example.com\"\n}\n",
       Identity{"me@example.com", std::nullopt}},
      {"the last element of a multi-line array in it wins and is no object",
       "{\n  \"loggedIn\": true,\n  \"email\": \"me@example.com\",\n  \"orgs\": [\n    1\n  ]\n}\n",
       std::unexpected(kUnavailable)},
      {"a line holding only a number wins", "{" + me + "}\n42\n", std::unexpected(kUnavailable)},
      {"an array line wins", "{" + me + "}\n[1]\n", std::unexpected(kUnavailable)},
      {"no JSON at all", "Not signed in\n", std::unexpected(kClaudeSignInFailed)},
      {"a brace that does not parse", "Not signed in {\n", std::unexpected(kClaudeSignInFailed)},
      {"loggedIn false", R"({"loggedIn":false,"email":"me@example.com"})", std::unexpected(kUnavailable)},
      {"loggedIn missing", R"({"email":"me@example.com"})", std::unexpected(kUnavailable)},
      {"loggedIn the string true", R"({"loggedIn":"true","email":"me@example.com"})", std::unexpected(kUnavailable)},
      {"authMethod none", "{" + me + R"(,"authMethod":"none"})", std::unexpected(kUnavailable)},
      {"authMethod another", "{" + me + R"(,"authMethod":"claude.ai"})", Identity{"me@example.com", std::nullopt}},
      {"emailAddress alone", R"({"loggedIn":true,"emailAddress":"you@example.com"})",
       Identity{"you@example.com", std::nullopt}},
      {"email wins over emailAddress", "{" + me + R"(,"emailAddress":"you@example.com"})",
       Identity{"me@example.com", std::nullopt}},
      {"email wins even when it is no string", R"({"loggedIn":true,"email":7,"emailAddress":"you@example.com"})",
       std::unexpected(kClaudeSignInFailed)},
      {"no email", R"({"loggedIn":true})", std::unexpected(kClaudeSignInFailed)},
      {"an empty email", R"({"loggedIn":true,"email":""})", std::unexpected(kClaudeSignInFailed)},
      {"an email of 256 bytes", R"({"loggedIn":true,"email":")" + std::string(244, 'a') + R"(@example.com"})",
       Identity{std::string(244, 'a') + "@example.com", std::nullopt}},
      {"an email of 257 bytes", R"({"loggedIn":true,"email":")" + std::string(245, 'a') + R"(@example.com"})",
       std::unexpected(kClaudeSignInFailed)},
      {"an email with a tab", R"({"loggedIn":true,"email":"me\t@example.com"})", std::unexpected(kClaudeSignInFailed)},
      {"subscriptionType null before planType", "{" + me + R"(,"subscriptionType":null,"planType":"pro"})",
       Identity{"me@example.com", std::nullopt}},
      {"planType, then plan", "{" + me + R"(,"planType":"pro","plan":"max"})", Identity{"me@example.com", "pro"}},
      {"plan alone", "{" + me + R"(,"plan":"team"})", Identity{"me@example.com", "team"}},
      {"a plan of 129 bytes", "{" + me + R"(,"plan":")" + std::string(129, 'p') + "\"}",
       std::unexpected(kClaudeSignInFailed)},
      {"a plan with a control character", "{" + me + R"(,"plan":"p\u0085"})", std::unexpected(kClaudeSignInFailed)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_identity(c.text), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vz::agents::provider_accounts
