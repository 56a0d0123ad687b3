#include "agents/mind/briefing_redaction.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vz::agents {
namespace {

constexpr std::string_view kOmitted = "[credential omitted]";

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// A mixed-case word with digits of `n` bytes.
std::string mixed_secret(std::size_t n) {
  std::string out;
  const std::string_view alphabet = "aB3";
  for (std::size_t i = 0; i < n; ++i) out += alphabet[i % alphabet.size()];
  return out;
}

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RedactionTable : public ::testing::TestWithParam<Case> {};

TEST_P(RedactionTable, RedactsWhatItShould) {
  EXPECT_EQ(redact_sensitive_text(GetParam().input), GetParam().expected) << GetParam().name;
}

const std::string kPem =
    "-----BEGIN RSA PRIVATE KEY-----\nMIIEow\nAAAA\nBBBB\n-----END RSA PRIVATE KEY-----";

INSTANTIATE_TEST_SUITE_P(
    Lines, RedactionTable,
    ::testing::Values(
        Case{"empty", "", ""}, Case{"final feed dropped", "a\n", "a"}, Case{"crlf", "a\r\nb\r\n", "a\nb"},
        Case{"plain words", "hello  world\t!", "hello  world\t!"},
        Case{"pem block between lines", "before\n" + kPem + "\nafter", "before\n[credential omitted]\nafter"},
        Case{"pem never closed", "before\n-----BEGIN PRIVATE KEY-----\nAAAA\nlast", "before\n[credential omitted]"},
        Case{"openssh block", "-----BEGIN OPENSSH PRIVATE KEY-----\nx\n-----END OPENSSH PRIVATE KEY-----\nok",
             "[credential omitted]\nok"},
        Case{"public key passes", "-----BEGIN PUBLIC KEY-----\nAAAA", "-----BEGIN PUBLIC KEY-----\nAAAA"},
        Case{"certificate passes", "-----BEGIN CERTIFICATE-----", "-----BEGIN CERTIFICATE-----"},
        Case{"begin and end on one line",
             "-----BEGIN PRIVATE KEY----- x -----END PRIVATE KEY-----\nnext", "[credential omitted]\nnext"},
        Case{"other end line keeps block open",
             "-----BEGIN PRIVATE KEY-----\n-----END CERTIFICATE-----\nhidden\n-----END PRIVATE KEY-----\nshown",
             "[credential omitted]\nshown"},
        Case{"authorization header", "x\nAuthorization: Basic abc\ny", "x\n[credential omitted]\ny"},
        Case{"set-cookie", "Set-Cookie: id=1", std::string(kOmitted)},
        Case{"spaced assignment", "API_KEY = \"abc\"", std::string(kOmitted)},
        Case{"my secret colon", "my secret: hunter2", std::string(kOmitted)},
        Case{"name inside a word", "my_token=abc", std::string(kOmitted)},
        Case{"bearer 20", "use bearer " + repeat('a', 20) + " now", std::string(kOmitted)},
        Case{"bearer 19", "use bearer " + repeat('a', 19), "use bearer " + repeat('a', 19)},
        Case{"glued bearer", "xbearer " + repeat('a', 20), "xbearer " + repeat('a', 20)},
        Case{"bearer tab", "Bearer\t" + repeat('a', 24), std::string(kOmitted)},
        Case{"token in parentheses", "key (sk-" + repeat('a', 16) + "), done", "key ([credential omitted]), done"},
        Case{"token one byte short", "key (sk-" + repeat('a', 15) + "), done", "key (sk-" + repeat('a', 15) + "), done"},
        Case{"prefix case ignored", "SK-" + repeat('A', 16), std::string(kOmitted)},
        Case{"github pat", "github_pat_" + repeat('a', 16), std::string(kOmitted)},
        Case{"github pat short", "github_pat_" + repeat('a', 15), "github_pat_" + repeat('a', 15)},
        Case{"gitlab", "glpat-" + repeat('a', 16), std::string(kOmitted)},
        Case{"slack", "xoxb-" + repeat('1', 16), std::string(kOmitted)},
        Case{"shortest token of the shared table", "(xoxb-" + repeat('1', 10) + ")", "([credential omitted])"},
        Case{"one byte shorter than any token", "(xoxb-" + repeat('1', 9) + ")", "(xoxb-" + repeat('1', 9) + ")"},
        Case{"hugging face", "hf_" + repeat('a', 16), std::string(kOmitted)},
        Case{"google key of the shared table", "AIza" + repeat('b', 35), std::string(kOmitted)},
        Case{"jwt", "t eyJ" + repeat('a', 17) + "." + repeat('b', 10) + "." + repeat('c', 10) + " end",
             "t [credential omitted] end"},
        Case{"jwt case", "EYJ" + repeat('a', 17) + "." + repeat('b', 10) + "." + repeat('c', 10),
             "EYJ" + repeat('a', 17) + "." + repeat('b', 10) + "." + repeat('c', 10)},
        Case{"jwt too short", "eyJa.b.c", "eyJa.b.c"},
        Case{"aws key id", "id=AKIAABCDEFGHIJKLMNOP.", std::string(kOmitted)},
        Case{"aws key id lower prefix", "akiaABCDEFGHIJKLMNOP", "akiaABCDEFGHIJKLMNOP"},
        Case{"aws temporary", "(ASIAABCDEFGHIJKLMNOP)", "([credential omitted])"},
        Case{"31-byte secret stays", mixed_secret(31), mixed_secret(31)},
        Case{"32-byte secret goes", "x " + mixed_secret(32), "x [credential omitted]"},
        Case{"lower-case hex stays", repeat('a', 20) + repeat('1', 20), repeat('a', 20) + repeat('1', 20)},
        Case{"address stays", "https://Example.com/" + mixed_secret(40), "https://Example.com/" + mixed_secret(40)},
        Case{"path stays", "/Users/" + mixed_secret(40), "/Users/" + mixed_secret(40)},
        Case{"non-breaking space splits words", "a\u00a0" + mixed_secret(32), "a\u00a0[credential omitted]"}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
      }
      return name;
    });

TEST(BriefingRedaction, EveryOneOfTheSecretNamesReplacesTheLine) {
  const std::string_view names[] = {
      "authorization:", "proxy-authorization:", "cookie:",         "set-cookie:",     "x-api-key:",
      "api_key:",       "api_key=",             "api-key:",        "api-key=",        "apikey:",
      "apikey=",        "access-token:",        "access-token=",   "access_token:",   "access_token=",
      "refresh-token:", "refresh-token=",       "refresh_token:",  "refresh_token=",  "id-token:",
      "id-token=",      "id_token:",            "id_token=",       "client-secret:",  "client-secret=",
      "client_secret:", "client_secret=",       "password:",       "password=",       "passwd:",
      "passwd=",        "secret:",              "secret=",         "token:",          "token=",
      "credential:",    "credential=",          "credentials:",    "credentials=",
  };
  for (std::string_view name : names) {
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(redact_sensitive_text("keep\nthe " + upper + " x\nkeep"), "keep\n[credential omitted]\nkeep") << name;
  }
}

TEST(BriefingRedaction, DocumentLinesKeepTheLineCount) {
  const auto lines = redact_document_lines("one\n" + kPem.substr(0, kPem.find("BBBB")) +
                                           "-----END RSA PRIVATE KEY-----\npassword=x\nlast");
  const std::vector<std::string> expected = {"one",        "[redacted]", "[redacted]",           "[redacted]",
                                             "[redacted]", "[credential omitted]", "last"};
  EXPECT_EQ(lines, expected);
}

TEST(BriefingRedaction, KnownTokensKeepTheirPunctuationAndSpace) {
  EXPECT_EQ(redact_known_tokens("\"ghp_" + repeat('a', 16) + "\", "), "\"[credential omitted]\", ");
  EXPECT_EQ(redact_known_tokens("ghp_" + repeat('a', 15) + " "), "ghp_" + repeat('a', 15) + " ");
}

}  // namespace
}  // namespace vz::agents
