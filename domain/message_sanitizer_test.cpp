#include "domain/message_sanitizer.hpp"

#include <gtest/gtest.h>

#include "libs/core/text/unicode.hpp"

namespace vz::domain {
namespace {

const std::string kCredential(kRedactedCredential);
const std::string kPath(kRedactedPath);
const std::string kPayload(kRedactedPayload);

TEST(MessageSanitizer, CleansAndJoinsLines) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[31mError:\x1b[0m model not found", "Error: model not found"},
      {"line one\r\n\r\nline one\nline two", "line one line two"},
      {"\x1b]0;title\x07visible", "visible"},
      {"\x1b]8;;x\x1b\\link\x1b]8;;\x1b\\ text", "link text"},
      {"a\x1b"
       "cb",
       "ab"},  // ESC and the next character
      {"trailing escape\x1b", "trailing escape"},
      {"\x1b[12;34", std::string(kProviderReportedError)},
      {"tab\there", "tab here"},
      {"zero\u200bwidth\u202e bidi\ufeff", "zerowidth bidi"},
      {"\x01\x02 bell\x07 c1\u0085", "bell c1"},
      {"\u200b\u200b", std::string(kProviderReportedError)},
      {"   \n\t\n", std::string(kProviderReportedError)},
      {"", std::string(kProviderReportedError)},
      {"bad \xff byte", "bad \ufffd byte"},
      {"a\rb", "a b"},  // a lone carriage return separates words
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(sanitized_message(text), expected);
  }
}

TEST(MessageSanitizer, MarkersEndTheMessage) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJlLXZhbHVl";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error":{"message":"bad"}})", kPayload},
      {"<html><body>502</body></html>", kPayload},
      {R"([{"code":1}])", kPayload},
      {"[warn] plain text", "[warn] plain text"},
      {"request failed: Authorization: Bearer " + std::string(40, 'a'), "request failed: " + kCredential},
      {"failed reading /home/ada/.ssh/config, retry", "failed reading " + kPath},
      {"before " + jwt + " after\nnext line", "before " + kCredential + " after"},
      {"first\nsecret=hunter2 tail\nlast", "first " + kCredential},
      {"commit 3f786850e387550fdab836ed7e6dc881de23001b done", "commit " + kCredential + " done"},
      {"bad api_keyx value", "bad api_keyx value"},
      {"bad api_key=abc value", "bad " + kCredential},
      {"see https://example.com/x now", "see " + kPath},
      {"see www.example.com now", "see " + kPath},
      {"open C:\\Users\\ada now", "open " + kPath},
      {"file src/main.rs failed", "file " + kPath},
      {"body={\"a\":1} tail", kPayload},
      {"got token: abc", "got " + kCredential},
      {"send cookies please", "send " + kCredential},
      {"Bearer " + std::string(20, 'x') + " rejected", kCredential},
      {"bearer token missing", "bearer token missing"},
      {"Error: Aizawa said hi", "Error: Aizawa said hi"},
      {"use sk-ant-api03-abc and sk-ant-api03-abc then", "use " + kCredential + " and " + kCredential + " then"},
      {"keys sk-a ghp_b in a row", "keys " + kCredential + " in a row"},
      {"one\none", "one"},
      {"one\n" + kCredential + "\none", "one " + kCredential},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(sanitized_message(text), expected);
  }
}

TEST(MessageSanitizer, Bounds) {
  // Only the first 65,536 bytes are read: the secret after them never matters.
  std::string text = "start\n" + std::string(kSanitizerInputMaxBytes - 6, '\n');
  EXPECT_EQ(sanitized_message(text + "sk-live-secret"), "start");
  text.resize(text.size() - 20);
  EXPECT_EQ(sanitized_message(text + "sk-live-secret"), "start " + kCredential);

  std::string long_line;
  for (int i = 0; i < 1000; ++i) long_line += "word ";
  const std::string result = sanitized_message(long_line);
  EXPECT_EQ(core::scalar_count(result), kSanitizedMessageMaxChars);
  EXPECT_EQ(result.find('['), std::string::npos);

  // The cut keeps whole characters.
  std::string wide;
  for (int i = 0; i < 40000; ++i) wide += "\u00e9";
  EXPECT_TRUE(core::is_valid_utf8(sanitized_message(wide)));
}

// Every shape of the shared credential table, and near misses that are kept.
TEST(MessageSanitizer, EveryCredentialShapeIsRedacted) {
  const std::string shapes[] = {
      "sk-proj-abc123",
      "sk-ant-api03-AbC",
      "sk_live_51Habc",
      "rk_live_abc",
      "pk_live_abc",
      "hf_AbCdEf",
      "r8_AbCdEf",
      "ghp_AbCdEf0123",
      "gho_AbCdEf0123",
      "ghs_AbCdEf0123",
      "ghr_AbCdEf0123",
      "ghu_AbCdEf0123",
      "github_pat_11ABCDEFG0abc",
      "glpat-AbCdEf01",
      "xoxb-1234-5678-abc",
      "xoxp-1234-5678-abc",
      "xoxa-2-abc",
      "xapp-1-A0123-abc",
      "AIzaSyA-abcdefghijklmnop",
      "ya29.a0AfH6SMB",
      "npm_AbCdEf0123",
      "pypi-AgEIcHlwaS5vcmc",
      "sk-",                                         // a bare prefix counts
      "AKIAIOSFODNN7EXAMPLE",                        // long-term AWS key id
      "ASIAIOSFODNN7EXAMPLE",                        // temporary AWS key id
      "key=AKIAIOSFODNN7EXAMPLE",                    // anywhere in the word
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_-",  // JSON Web Token
      std::string(32, 'Z'),                          // opaque token
      "`ghp_wrapped`,",                              // judged on the word's core
      "OPENAI_API_KEY=sk-abc",                       // credential assignment
      "STRIPE_KEY=abc",
      "--auth-token=abc",
      "DB_PASSWORD=x",
      "GCP_CREDENTIALS=x",
      "Cookie:",
      "authorization",
  };
  for (const auto& word : shapes) {
    SCOPED_TRACE(word);
    EXPECT_EQ(sanitized_message("ok " + word + " ok").substr(0, 3 + kCredential.size()), "ok " + kCredential);
  }
  const std::string kept[] = {
      "skip-this",    // no vendor prefix
      "SK_TEST_abc",  // prefixes keep the case of the token formats
      "Aizawa",
      "Ghp_abc",
      "task_runner",
      "AKIAIOSFODNN7EXAMPLEX",  // glued to more letters
      "xAKIAIOSFODNN7EXAMPLE",
      "AKIAIOSFODNN7EXAMPLe",   // lower-case inside
      "eyJhbGciOiJI.eyJzdWIi",  // one dot only
      std::string(31, 'Z'),
      "keyboard",
      "monkey:",
      "basic",
  };
  for (const auto& word : kept) {
    SCOPED_TRACE(word);
    EXPECT_EQ(sanitized_message("ok " + word + " ok"), "ok " + word + " ok");
  }
}

TEST(MessageSanitizer, PrivateKeysAndAuthorizationValues) {
  const std::string pem =
      "loading key\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU\n-----END OPENSSH PRIVATE "
      "KEY-----";
  EXPECT_EQ(sanitized_message(pem), "loading key " + kCredential);
  EXPECT_EQ(sanitized_message("-----BEGIN ENCRYPTED PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED"), kCredential);
  EXPECT_EQ(sanitized_message("-----BEGIN CERTIFICATE-----"), "-----BEGIN CERTIFICATE-----");

  // Basic: a padded base64 user:password after the scheme.
  EXPECT_EQ(sanitized_message("sent Basic dXNlcjpwYXNz ok"), "sent " + kCredential);  // user:pass
  EXPECT_EQ(sanitized_message("sent basic dXNlcjpwdw== ok"), "sent " + kCredential);  // user:pw
  EXPECT_EQ(sanitized_message("basic authentication failed"), "basic authentication failed");
  EXPECT_EQ(sanitized_message("x BEARER\t" + std::string(20, '~')), "x " + kCredential);
  EXPECT_EQ(sanitized_message("bearer " + std::string(19, 'a')), "bearer " + std::string(19, 'a'));
}

}  // namespace
}  // namespace vz::domain
