#include "libs/core/credential_shapes.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vz::core {
namespace {

// Random-looking tails of the lengths the token formats publish.
std::string alnum(std::size_t n) {
  constexpr std::string_view kPool = "aZ3kQ9mX1pL7vB2";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(kPool[i % kPool.size()]);
  return out;
}

const std::string kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJlLXZhbHVl";

TEST(CredentialShapes, TableHoldsEveryVendorPrefix) {
  const std::string_view expected[] = {
      "sk-",    "sk_",   "rk_",   "pk_",   "hf_",   "r8_",  "ghp_", "gho_", "ghs_",  "ghr_", "ghu_",  "github_pat_",
      "glpat-", "xoxb-", "xoxp-", "xoxa-", "xapp-", "AKIA", "ASIA", "AIza", "ya29.", "npm_", "pypi-",
  };
  const auto table = credential_prefixes();
  for (std::string_view prefix : expected) {
    SCOPED_TRACE(prefix);
    EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](const auto& entry) { return entry.prefix == prefix; }));
  }
  EXPECT_EQ(table.size(), std::size(expected));
}

TEST(CredentialShapes, PrefixesKeepTheirCase) {
  const std::pair<std::string, bool> cases[] = {
      {"AIzaSyA-abc", true},
      {"Aizawa", false},
      {"aiza", false},
      {"sk_test_abc", true},
      {"SK_TEST_abc", false},
      {"ghp_x", true},
      {"GHP_x", false},
      {"sk-", true},
      {"ya29.x", true},
      {"YA29.x", false},
      {"AKIAIOSFODNN7EXAMPLE", true},
      {"AKIAsomething", false},  // the AWS prefixes need a whole key id
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(has_credential_prefix(word), expected) << word;
}

TEST(CredentialShapes, AwsKeyIdFromAnOffset) {
  const std::string text = "id AKIAIOSFODNN7EXAMPLE.";
  EXPECT_TRUE(contains_aws_access_key_id(text, 0));
  EXPECT_TRUE(contains_aws_access_key_id(text, 3));
  EXPECT_FALSE(contains_aws_access_key_id(text, 4));
  EXPECT_FALSE(contains_aws_access_key_id("AKIA123", 0));
  EXPECT_FALSE(contains_aws_access_key_id("9ASIAIOSFODNN7EXAMPLE", 0));
  EXPECT_TRUE(contains_aws_access_key_id("9ASIAIOSFODNN7EXAMPLE ASIAIOSFODNN7EXAMPLE", 0));
  EXPECT_FALSE(contains_aws_access_key_id("AKIAIOSFODNN7EXAMPLE", 30));
}

TEST(CredentialShapes, LinePredicates) {
  EXPECT_TRUE(is_private_key_armor("-----BEGIN RSA PRIVATE KEY-----"));
  EXPECT_TRUE(is_private_key_armor("-----BEGIN PGP PRIVATE KEY BLOCK-----"));
  EXPECT_FALSE(is_private_key_armor("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(contains_basic_pair("Authorization: Basic YWxhZGRpbjpvcGVuc2VzYW1l"));
  EXPECT_FALSE(contains_basic_pair("Basic YWxhZGRpbm9wZW5zZXNhbWU="));  // no colon inside
  EXPECT_TRUE(contains_bearer_pair("x BEARER\t" + std::string(20, '~')));
  EXPECT_FALSE(contains_bearer_pair("xbearer " + std::string(20, 'a')));
  EXPECT_FALSE(contains_bearer_pair("bearer " + std::string(19, 'a')));
  EXPECT_TRUE(is_secret_assignment("--api-key=x"));
  EXPECT_FALSE(is_secret_assignment("PATH=/usr/bin"));
  EXPECT_FALSE(is_secret_assignment("TOKEN="));
}

TEST(CredentialRedactor, ReplacesEachPieceAndKeepsTheRest) {
  const std::string ghp = "ghp_" + alnum(36);
  const std::pair<std::string, std::string> cases[] = {
      // Vendor tokens, judged by their published tails.
      {"use sk-proj-" + alnum(40) + " now", "use <X> now"},
      {"(" + ghp + "), then", "(<X>), then"},
      {"ghp_" + alnum(35), "ghp_" + alnum(35)},
      {"x" + ghp, "x" + ghp},  // glued to a word
      {"key AIza" + alnum(35) + ".", "key <X>."},
      {"Error: Aizawa said hi", "Error: Aizawa said hi"},
      {"GHP_" + alnum(36), "GHP_" + alnum(36)},
      {"from hf_hub import hf_hub_download", "from hf_hub import hf_hub_download"},
      {"npm_config_cache=/tmp/x npm ci", "npm_config_cache=/tmp/x npm ci"},
      {"slack xoxb-1234567890-abc ok", "slack <X> ok"},
      {"id AKIAIOSFODNN7EXAMPLE.", "id <X>."},
      {"id AKIAIOSFODNN7EXAMPLEX", "id AKIAIOSFODNN7EXAMPLEX"},
      {"pypi-" + alnum(60), "<X>"},
      {"ya29." + alnum(30) + " expired", "<X> expired"},
      // JSON Web Tokens.
      {"token " + kJwt + ". Done", "token <X>. Done"},
      {"eyJhbGciOiJI.eyJzdWIi", "eyJhbGciOiJI.eyJzdWIi"},
      {"eyJa..b", "eyJa..b"},
      // Authorization values: the scheme stays readable.
      {"Authorization: Bearer " + kJwt, "Authorization: Bearer <X>"},
      {"authorization:  bearer abc", "authorization:  bearer <X>"},
      {"Bearer abc", "Bearer abc"},
      {"bearer token missing", "bearer token missing"},
      {"curl -H 'Authorization: Basic dXNlcjpwYXNz' x", "curl -H 'Authorization: Basic <X>' x"},
      {"basic authentication failed", "basic authentication failed"},
      // Assignments: the name stays, the value goes.
      {"export DB_PASSWORD=hunter2 && run", "export DB_PASSWORD=<X> && run"},
      {"api_key='a b c' next", "api_key=<X> next"},
      {"run --auth-token=abc", "run --auth-token=<X>"},
      {"OPENAI_API_KEY=sk-" + alnum(48), "OPENAI_API_KEY=<X>"},
      {"if token == x", "if token == x"},
      {"TOKEN==x", "TOKEN==x"},
      {"PATH=/usr/bin KEY=", "PATH=/usr/bin KEY="},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(redact_credentials(text, "<X>"), expected);
    EXPECT_EQ(contains_credential(text), text != expected);
  }
}

TEST(CredentialRedactor, PrivateKeyBlocks) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\nbnNz\n-----END OPENSSH PRIVATE KEY-----\nb", "a\n<X>\nb"},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIF\n-----END ENCRYPTED PRIVATE KEY-----", "<X>"},
      {"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nMIIE\n"
       "-----END RSA PRIVATE KEY----- tail",
       "<X> tail"},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQO\n-----END PGP PRIVATE KEY BLOCK-----", "<X>"},
      // No END line: the rest of the text goes.
      {"x\n-----BEGIN EC PRIVATE KEY-----\nMHcC\nmore", "x\n<X>"},
      // An END of another kind does not close the block.
      {"-----BEGIN PRIVATE KEY-----\n-----END CERTIFICATE-----\nMIIE\n-----END PRIVATE KEY-----!", "<X>!"},
      {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
      {"-----BEGIN PUBLIC KEY-----\nprivate key\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nprivate key\n-----END PUBLIC KEY-----"},
      // Two blocks, text between them kept.
      {"-----BEGIN PRIVATE KEY-----\nA\n-----END PRIVATE KEY-----\nmid\n-----BEGIN PRIVATE KEY-----\nB\n"
       "-----END PRIVATE KEY-----",
       "<X>\nmid\n<X>"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(redact_credentials(text, "<X>"), expected);
  }
}

TEST(CredentialRedactor, OverlappingPiecesBecomeOneMarker) {
  // The assignment's value and the vendor token inside it are one piece.
  EXPECT_EQ(credential_spans("K=sk-" + alnum(30)).size(), 1u);
  EXPECT_EQ(redact_credentials("SECRET=" + kJwt + " TOKEN=" + kJwt, "#"), "SECRET=# TOKEN=#");
  // A key inside a private-key block does not add a second marker.
  EXPECT_EQ(redact_credentials("-----BEGIN PRIVATE KEY-----\nghp_" + alnum(36) + "\n-----END PRIVATE KEY-----", "#"),
            "#");
}

}  // namespace
}  // namespace vz::core
