#include "domain/terminal_assist/command_redaction.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vz::domain {
namespace {

std::string run_of(char c, std::size_t n) { return std::string(n, c); }
std::string token_tail(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back("aB3x9Qz7"[i % 8]);
  return s;
}

struct RedactionCase {
  std::string text;
  bool redact;
};

void expect_table(const std::vector<RedactionCase>& cases) {
  for (const RedactionCase& c : cases) EXPECT_EQ(should_redact(c.text), c.redact) << c.text;
}

TEST(CommandRedaction, EveryVendorTokenShapeOfTheSharedTableAndTheCommandRules) {
  expect_table({
      {"", false},
      {"git status", false},
      {"export OPENAI_API_KEY=sk-" + token_tail(48), true},
      {"curl -H x sk-" + token_tail(24), true},
      {"echo ghp_" + token_tail(36), true},
      {"echo ghp_" + token_tail(35), false},
      {"echo gho_" + token_tail(36), true},
      {"echo ghs_" + token_tail(36), true},
      {"echo ghr_" + token_tail(36), true},
      {"echo ghu_" + token_tail(36), true},
      {"echo github_pat_" + token_tail(22), true},
      {"echo glpat-" + token_tail(20), true},
      {"stripe sk_live_" + token_tail(16), true},
      {"stripe sk_test_" + token_tail(16), true},
      {"stripe rk_live_" + token_tail(16), true},
      {"stripe pk_" + token_tail(16), true},
      {"echo whsec_" + token_tail(24), true},
      {"echo AIza" + token_tail(35), true},
      {"echo hf_" + token_tail(30), true},
      {"python -c 'hf_hub_download()'", false},
      {"echo r8_" + token_tail(30), true},
      {"echo npm_" + token_tail(36), true},
      {"npm_config_cache=/tmp npm ci", false},
      {"echo pypi-" + token_tail(50), true},
      {"echo xai-" + token_tail(40), true},
      {"echo ya29." + token_tail(20), true},
      {"echo AKIA" + run_of('Q', 16), true},
      {"echo AKIA" + run_of('Q', 15), false},
      {"echo ASIA" + run_of('7', 16), true},
      {"echo AKIA" + run_of('Q', 15) + "q", false},
      {"echo xoxb-" + run_of('1', 10), true},
      {"echo xoxc-" + run_of('1', 10), false},
      {"echo xoxp-1234567890", true},
      {"echo xapp-1234567890", true},
      {"echo eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.sig_abcdefgh", true},
      {"echo vl_live_" + token_tail(16), true},
      {"echo VLTEST" + token_tail(16), true},
      {"cat key.pem <<EOF\n-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----", true},
      {"curl -H 'Authorization: Basic dXNlcjpwYXNzd29yZA=='", true},
  });
}

TEST(CommandRedaction, AssignmentsBearerValuesAndUrls) {
  expect_table({
      {"token", false},
      {"token=x", true},
      {"TOKEN: x", true},
      {"token = ", false},
      {"password_db=/etc/x", true},
      {"passwd-file: y", true},
      {"secret_" + run_of('a', 65) + "=v", true},  // the shared table's NAME=value rule
      {"my apikey=$KEY", true},
      {"private-key: abc", true},
      {"curl -H 'Authorization: bearer abc'", true},
      {"bearer abc", false},
      {"bearer 0123456789abcdef", true},
      {"git clone https://user:pw@example.com/repo", true},
      {"git clone https://user@example.com/repo", false},
      {"git clone https://:pw@example.com/repo", true},
      {"git clone https://user:@example.com/repo", false},
      {"open https://example.com/a@b:c", false},
  });
}

TEST(CommandRedaction, PasswordOptionsOfKnownTools) {
  expect_table({
      {"mysql -u root -phunter2 db", true},
      {"mysql -u root -p db", false},
      {"redis-cli -a hunter2 ping", true},
      {"redis-cli -a $PASS ping", false},
      {"redis-cli -a", false},
      {"sudo mongosh -p hunter2", true},
      {"mongosh x; ls -phunter", false},
      {"mongosh x; mongo -phunter", true},
      {"/usr/bin/sqlcmd.exe -P hunter2", true},
      {"C:\\Tools\\MySQL.exe -phunter2", true},
      {"echo x;mysql -phunter2", true},
      {"mysql db|grep -phunter", false},
      {"bcp -P", false},
      {"sshpass -p hunter2 ssh host", true},
      {"ls; curl -u user:pw https://x", true},
      {"ls; curl -u user https://x", false},
      {"curl -u user: https://x", false},
      {"curl --user=user:\"pw\" https://x", true},
      {"curl --proxy-user user:'p' https://x", true},
      {"curl -Uuser:pw https://x", true},
      {"tool --password hunter2", true},
      {"tool --password -", false},
      {"tool --password $PW", false},
      {"tool --password=$PW", true},  // the assignment rule fires on any value
      {"tool --API-KEY=abc", true},
      {"tool --client-secret abc", true},
      {"tool --client-secret <file", false},
      {"very-long-program-name-x -phunter", false},
  });
}

TEST(CommandRedaction, LiteralValues) {
  struct LiteralCase {
    std::string_view value;
    bool literal;
  };
  const LiteralCase cases[] = {
      {"abc", true}, {"", false},   {"-x", false}, {"<in", false},  {">out", false}, {"&", false},
      {"|", false},  {"\"", false}, {"$X", false}, {"\"$X", false}, {"\"x", true},   {"a$", true},
  };
  for (const LiteralCase& c : cases) EXPECT_EQ(is_literal_value(c.value), c.literal) << c.value;
}

TEST(CommandRedaction, UnicodeWhiteSpaceSeparatesWords) {
  EXPECT_TRUE(has_secret_flag("redis-cli\u00a0-a\u2003hunter2"));
  EXPECT_FALSE(has_secret_flag("ls -a hunter2"));
}

}  // namespace
}  // namespace vz::domain
