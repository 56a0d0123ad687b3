#include "chat/runs/approval_redaction.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vz::chat {
namespace {

struct RedactionCase {
  const char* name;
  std::string detail;
  std::optional<std::string> expected;  // none: the detail is dropped
};

TEST(ApprovalRedaction, ReplacesCredentialValuesAndKeepsTheirNames) {
  const std::string pem_body = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC";
  const RedactionCase cases[] = {
      {"no marker stays byte for byte", "curl -X POST https://Example.COM/Upload",
       "curl -X POST https://Example.COM/Upload"},
      {"header line keeps its name", "GET /\nAuthorization: Basic dXNlcjpwYXNz\nAccept: */*",
       "GET /\nAuthorization: [redacted]\nAccept: */*"},
      {"header with a bearer value", "authorization:\tBearer abcdefghijklmnopqrstuvwxyz0123",
       "authorization:\t[redacted]"},
      {"header inside a double-quoted string",
       "curl -H \"Authorization: Bearer abcdefghijklmnopqrstuvwx\" https://api.example.com",
       "curl -H \"Authorization: [redacted]\" https://api.example.com"},
      {"header inside a single-quoted string ends at the quote", "curl -H 'cookie: session=abc' -H 'Accept: x'",
       "curl -H 'cookie: [redacted]' -H 'Accept: x'"},
      {"quoted password assignment loses its quotes", "PASSWORD=\"hunter 2\" ./run", "PASSWORD=[redacted] ./run"},
      {"unquoted assignment ends at white space", "export token=abc123 && secret=x\tnext",
       "export token=[redacted] && secret=[redacted]\tnext"},
      {"assignment inside a quoted string", "echo \"api_key=zzz9\" done", "echo \"api_key=[redacted]\" done"},
      {"empty assignment value is no replacement", "password= next", "password= next"},
      {"vendor token whole", "use ghp_abcdEFGH1234 now", "use [redacted] now"},
      {"stripe and anthropic keys", "sk_live_51Habc and sk-ant-api03-xyz", "[redacted] and [redacted]"},
      {"bearer value in running text", "send Bearer abcdefghijklmnopqrstuvwxyz0123 please",
       "send Bearer [redacted] please"},
      {"short bearer run is no finding", "the bearer abc is fine", "the bearer abc is fine"},
      {"bearer glued to a word is no finding", "xbearer abcdefghijklmnopqrstuvwxyz0123",
       "xbearer abcdefghijklmnopqrstuvwxyz0123"},
      {"aws key id", "aws s3 ls --key AKIAIOSFODNN7EXAMPLE.", "aws s3 ls --key [redacted]."},
      {"aws key id glued to a letter is no finding", "XAKIAIOSFODNN7EXAMPLE", "XAKIAIOSFODNN7EXAMPLE"},
      {"private key block through its end line",
       "before\n-----BEGIN RSA PRIVATE KEY-----\n" + pem_body + "\n-----END RSA PRIVATE KEY-----\nafter",
       "before\n[redacted]\nafter"},
      {"private key block without an end line runs to the end", "key:\n-----BEGIN PRIVATE KEY-----\n" + pem_body,
       "key:\n[redacted]"},
      {"OpenSSH armour is a key block too",
       "-----BEGIN OPENSSH PRIVATE KEY-----\n" + pem_body + "\n-----END OPENSSH PRIVATE KEY-----", "[redacted]"},
      {"encrypted armour is a key block too",
       "x -----BEGIN ENCRYPTED PRIVATE KEY-----\n" + pem_body + "\n-----END ENCRYPTED PRIVATE KEY----- y",
       "x [redacted] y"},
      {"overlapping findings become one replacement", "set-cookie: a=1\n", "set-cookie: [redacted]\n"},
      {"touching findings become one replacement", "token=ghp_abc", "token=[redacted]"},
      {"header value without an end of line", "api-key:   k-123", "api-key:   [redacted]"},
      {"unterminated quoted assignment runs to the end", "secret='abc def", "secret=[redacted]"},
  };
  for (const RedactionCase& row : cases) {
    EXPECT_EQ(redact_credential_spans(row.detail), row.expected) << row.name;
  }
}

TEST(ApprovalRedaction, DropsADetailWhoseMarkerSurvivesBlanking) {
  // Blanking the token glued to "bearer" leaves "bearer", blanks and a long
  // run: a bearer token that no value span covers, so the detail goes.
  EXPECT_EQ(redact_credential_spans("bearerghp_abc abcdefghijklmnopqrstuvwxyz"), std::nullopt);
  // The same for a begin line that only becomes armour once a token glued
  // to it is blanked.
  EXPECT_EQ(redact_credential_spans("-----BEGINghp_x PRIVATE KEY-----"), std::nullopt);
  // A marker that the blanking removes keeps the detail.
  EXPECT_EQ(redact_credential_spans("bearer ghp_abc"), std::string("bearer [redacted]"));
}

}  // namespace
}  // namespace vz::chat
