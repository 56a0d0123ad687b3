#include "account/vault/stored_auth_record.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/vault/auth_record_test_support.hpp"
#include "libs/core/json/json.hpp"

namespace vz::account {
namespace {

constexpr std::string_view kActive =
    R"({"kind":"active","schema_version":1,"epoch":3,"user":{"id":"user-1","email":"ada@example.com",)"
    R"("name":"Ada \"L\" N)"
    "\u00e9"
    R"(e","emailVerified":true,"roles":["admin","builder"]},"access_token":"access-1",)"
    R"("refresh_token":"refresh-1","installation_fingerprint":"fp-1"})";

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string encoded(const SessionRecord& record) {
  auto text = encode_auth_record(record);
  EXPECT_TRUE(text);
  return text_of(text);
}

TEST(StoredAuthRecord, RecordsAreWrittenCompactlyInTheWritersOrder) {
  EXPECT_EQ(encoded(SignedOutRecord{.epoch = 7}), R"({"kind":"signedOut","schema_version":1,"epoch":7})");
  EXPECT_EQ(encoded(test_session()), kActive);
  // Escapes and all, the text is what the JSON library writes for it.
  auto parsed = core::parse_json(kActive);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(core::write_json(*parsed), kActive);
}

TEST(StoredAuthRecord, RecordsRoundTripByteForByte) {
  std::vector<std::string> roles;
  for (int i = 0; i < 32; ++i) roles.push_back("role-" + std::to_string(i) + "-\u00fc\"\\");
  const std::vector<TestSessionParts> sessions = {
      {},
      {.name = std::nullopt, .roles = {}},
      {.epoch = UINT64_MAX - 1, .roles = roles, .access_token = "a\"b\\c/\u2028", .fingerprint = std::string(64, 'f')},
  };
  std::vector<SessionRecord> records;
  records.emplace_back(SignedOutRecord{.epoch = 1});
  records.emplace_back(SignedOutRecord{.epoch = UINT64_MAX});
  for (const TestSessionParts& parts : sessions) records.emplace_back(test_session(parts));
  for (const SessionRecord& record : records) {
    const std::string text = encoded(record);
    SCOPED_TRACE(text);
    auto decoded = decode_auth_record(text);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(same_record(*decoded, record));
    EXPECT_EQ(encoded(*decoded), text);
  }
  // Without a display name the key is left out, and none comes back.
  const std::string nameless = encoded(test_session({.name = std::nullopt}));
  EXPECT_EQ(nameless.find("\"name\""), std::string::npos);
  auto back = decode_auth_record(nameless);
  ASSERT_TRUE(back);
  EXPECT_FALSE(std::get<ActiveSession>(*back).user().name);
}

TEST(StoredAuthRecord, TheLargestSessionTheRulesAllowFitsTheRecord) {
  // Every text at its bound and made of quotes where it may be: each of
  // them is written as two bytes.
  TestSessionParts parts{.name = std::string(128, '"'),
                         .access_token = std::string(12'288, '"'),
                         .refresh_token = std::string(8'192, '\\'),
                         .fingerprint = std::string(512, '"')};
  parts.roles.clear();
  for (int i = 0; i < 32; ++i) parts.roles.push_back(std::string(62, '"') + std::to_string(10 + i));
  const std::string text = encoded(test_session(parts));
  EXPECT_LE(text.size(), kMaxStoredAuthRecordBytes);
  auto decoded = decode_auth_record(text);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(same_record(*decoded, test_session(parts)));
}

// The outcome of decoding, as the tests name it.
std::string outcome(std::string_view text) {
  auto decoded = decode_auth_record(text);
  if (!decoded) return decoded.error() == UnusableAuthRecord::Keep ? "keep" : "reset";
  if (const auto* signed_out = std::get_if<SignedOutRecord>(&*decoded)) {
    return "signed out " + std::to_string(signed_out->epoch);
  }
  return "active " + std::to_string(std::get<ActiveSession>(*decoded).epoch());
}

TEST(StoredAuthRecord, EveryStoredTextDecodesToItsOutcome) {
  const std::string signed_out = R"({"kind":"signedOut","schema_version":1,"epoch":7})";
  const std::string active(kActive);
  const std::string deep = R"({"schema_version":2,"x":)" + std::string(20'000, '[') + std::string(20'000, ']') + "}";
  struct Case {
    std::string text;
    std::string outcome;
  };
  const Case cases[] = {
      {signed_out + "\n", "signed out 7"},
      {signed_out + " \t\r\n", "signed out 7"},
      {signed_out + "x", "reset"},
      {replaced(signed_out, "\"epoch\":7", "\"epoch\":0"), "reset"},
      {replaced(signed_out, "\"schema_version\":1", "\"schema_version\":0"), "reset"},
      {replaced(signed_out, "\"schema_version\":1", "\"schema_version\":2"), "keep"},
      {R"({"kind":"mystery","schema_version":3})", "keep"},
      {R"({"schema_version":70000})", "keep"},
      {replaced(signed_out, "\"epoch\":7", "\"epoch\":18446744073709551615"), "signed out 18446744073709551615"},
      {replaced(signed_out, "\"epoch\":7", "\"epoch\":18446744073709551616"), "reset"},
      {replaced(signed_out, "\"epoch\":7", "\"epoch\":7,\"extra\":1"), "reset"},
      {replaced(signed_out, "\"epoch\":7", "\"epoch\":7,\"epoch\":7"), "reset"},
      {replaced(signed_out, "\"epoch\":7", "\"epoch\":7,\"access_token\":\"a\""), "reset"},
      {replaced(signed_out, "\"epoch\":7", "\"epoch\":7.0"), "reset"},
      {replaced(signed_out, "\"epoch\":7", "\"epoch\":07"), "reset"},
      {replaced(signed_out, "\"signedOut\"", "\"signedout\""), "reset"},
      {replaced(signed_out, "\"signedOut\"", "1"), "reset"},
      {R"({"epoch":7,"schema_version":1,"kind":"signedOut"})", "signed out 7"},
      {R"({"\u006bind":"signedOut","schema_version":1,"epoch":7})", "signed out 7"},
      {R"({"\u006Bind":"signedOut","schema_version":1,"epoch":7})", "signed out 7"},
      {R"({"\u006gind":"signedOut","schema_version":1,"epoch":7})", "reset"},
      // The probe: a second schema version, or one that is no unsigned
      // integer, makes nothing of the text.
      {R"({"kind":"signedOut","schema_version":2,"schema_version":2,"epoch":7})", "reset"},
      {R"({"kind":"signedOut","schema_version":"2","epoch":7})", "reset"},
      {R"({"kind":"signedOut","schema_version":-2,"epoch":7})", "reset"},
      {R"({"kind":"signedOut","schema_version":2.5,"epoch":7})", "reset"},
      {R"({"schema_version":2} x)", "reset"},
      {R"({"schema_version":2,"x":[1,}]})", "reset"},
      {R"({"schema_version":2,"x":"\ud800"})", "reset"},
      {deep, "keep"},
      {"not json", "reset"},
      {"{}", "reset"},
      {"", "reset"},
      {"[]", "reset"},
      {active, "active 3"},
      {replaced(active, "\"id\":\"user-1\"", "\"id\":\"user-1\",\"avatar\":{\"x\":[1,2]}"), "active 3"},
      {replaced(active, "\"name\":\"Ada", "\"name\":\"\\ud83d\\ude00Ada"), "active 3"},
      {replaced(active, "\"name\":\"Ada", "\"name\":\"\\ude00\\ud83dAda"), "reset"},
      {replaced(active, "\"fp-1\"", "\"\""), "reset"},
      {replaced(active, "\"access-1\"", "\"access\\u0001\""), "reset"},
      {replaced(active, "\"access-1\"", "\"\""), "reset"},
      {replaced(active, "\"epoch\":3", "\"epoch\":18446744073709551615"), "reset"},
      {replaced(active, "\"ada@example.com\"", "\"ada\""), "reset"},
      {replaced(active, ",\"refresh_token\":\"refresh-1\"", ""), "reset"},
      {replaced(active, "\"schema_version\":1", "\"schema_version\":2"), "keep"},
      {replaced(active, "\"user\":{", "\"user\":{\"id\":\"x\","), "reset"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.text), c.outcome) << c.text.substr(0, 200);
  }
}

}  // namespace
}  // namespace vz::account
