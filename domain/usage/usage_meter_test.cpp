/*
 * Pins the behaviour of the usage meter's account keys, of the readers that take text and times
 * out of loosely typed JSON, and of the JSON forms of readings and account entries. Writers are
 * compared with exact text, so member order, spelling and explicit nulls are part of what is
 * tested. Readers are mostly run through tables, where a refused input is expected as nullopt or
 * false. The account entry test joins both sides by reading back what it has written.
 */
#include "domain/usage/usage_meter.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/core/crypto.hpp"
#include "tests/support/json_text.hpp"

namespace vz::domain {
namespace {

using vz::testing::json;
using vz::testing::repeat;

// Rebuilds the hashed text by hand, so a change to the label, the separators, the engine's
// spelling or the order of the parts fails here instead of quietly giving known homes new keys.
TEST(UsageAccountKey, ExternalFingerprintIsTheDigestPrefixOfEngineAndHome) {
  const std::string home = "/home/ana/.codex-work";
  std::string fed = "velmora-zenth/usage-meter/home/v1";
  // Appended as a single character, because a NUL inside the literal would end the text at that
  // point. The separators keep engine and home apart, so that two different pairs cannot run
  // together into the same bytes.
  fed += '\0';
  // The hashed engine name has a capital, while the JSON form of the same engine is "codex". The
  // two spellings are not interchangeable.
  fed += "Codex";
  fed += '\0';
  fed += home;
  // Sixteen hex digits are the first 64 bits of the digest.
  const std::string expected = core::sha256_hex(fed).substr(0, 16);

  const UsageAccountKey codex = UsageAccountKey::external(AgentEngine::Codex, home);
  // Ends the test on the wrong alternative, where std::get below would throw.
  ASSERT_TRUE(std::holds_alternative<UsageAccountKey::External>(codex.value));
  EXPECT_EQ(std::get<UsageAccountKey::External>(codex.value).home_fingerprint, expected);
  EXPECT_TRUE(codex.is_well_formed());
  EXPECT_EQ(codex, UsageAccountKey::external(AgentEngine::Codex, home));
  EXPECT_NE(codex, UsageAccountKey::external(AgentEngine::ClaudeCode, home));
  // The home is hashed as given, so a trailing slash makes a different account. Unequal keys may
  // in general share a hash; this pair shows that the fingerprint takes part in it.
  EXPECT_NE(std::hash<UsageAccountKey>{}(codex),
            std::hash<UsageAccountKey>{}(UsageAccountKey::external(AgentEngine::Codex, home + "/")));
}

TEST(UsageAccountKey, WellFormedness) {
  const core::Uuid some = *core::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  // Fills the struct directly, because the factory cuts its fingerprint from a digest and so
  // cannot produce the malformed ones needed here.
  auto external = [](AgentEngine agent, std::string fingerprint) {
    return UsageAccountKey{UsageAccountKey::External{agent, std::move(fingerprint)}};
  };
  struct Case {
    const char* name;
    UsageAccountKey key;
    bool well_formed;
  };
  // Engine and identifier are judged separately: the Gemini key fails although the factory made
  // its fingerprint, and the Terminal key fails with the same UUID that passes for Claude Code. A
  // fingerprint must be exactly 16 lower-case hex digits, and each bad one breaks a single part of
  // that rule.
  const Case cases[] = {
      {"gemini home", UsageAccountKey::external(AgentEngine::Gemini, "/home/a"), false},
      {"managed nil", UsageAccountKey::managed(AgentEngine::Codex, core::Uuid{}), false},
      {"managed claude", UsageAccountKey::managed(AgentEngine::ClaudeCode, some), true},
      {"managed terminal", UsageAccountKey::managed(AgentEngine::Terminal, some), false},
      {"upper case", external(AgentEngine::Codex, "0123456789ABCDEF"), false},
      {"15 digits", external(AgentEngine::Codex, "0123456789abcde"), false},
      {"17 digits", external(AgentEngine::Codex, "0123456789abcdef0"), false},
      {"16 digits", external(AgentEngine::Codex, "0123456789abcdef"), true},
      {"not hex", external(AgentEngine::ClaudeCode, "0123456789abcdeg"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.key.is_well_formed(), c.well_formed) << c.name;
}

TEST(UsageAccountKey, JsonFormsAndRefusals) {
  const UsageAccountKey managed =
      UsageAccountKey::managed(AgentEngine::Codex, *core::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"));
  EXPECT_EQ(core::write_json(to_json(managed)),
            R"({"kind":"managed","agent":"codex","id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
  const UsageAccountKey external{UsageAccountKey::External{AgentEngine::ClaudeCode, "0123456789abcdef"}};
  EXPECT_EQ(core::write_json(to_json(external)),
            R"({"kind":"external","agent":"claude-code","homeFingerprint":"0123456789abcdef"})");

  struct Case {
    const char* text;
    std::optional<UsageAccountKey> expected;
  };
  // Accepted rows vary the member order, the textual form of the UUID and the object or array
  // shape, yet all give the same two keys. Refused rows show that the key is strict: an extra
  // member, a missing one, a member belonging to the other kind, an unknown kind and "Codex" with
  // a capital each fail.
  const Case cases[] = {
      {R"({"agent":"codex","id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","kind":"managed"})", managed},
      {R"({"kind":"managed","agent":"codex","id":"67e5504410b1426f9247bb680e5fe0c8"})", managed},
      {R"(["managed","codex","urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"])", managed},
      {R"(["external","claude-code","0123456789abcdef"])", external},
      {R"(["external","claude-code"])", std::nullopt},
      {R"({"kind":"external","agent":"claude-code","homeFingerprint":"0123456789abcdef","x":1})", std::nullopt},
      {R"({"kind":"external","agent":"claude-code"})", std::nullopt},
      {R"({"kind":"managed","agent":"codex","homeFingerprint":"0123456789abcdef"})", std::nullopt},
      {R"({"kind":"shared","agent":"codex","id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})", std::nullopt},
      {R"({"kind":"managed","agent":"Codex","id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})", std::nullopt},
      {R"({"kind":"managed","agent":"codex","id":"67e55044"})", std::nullopt},
      {R"({"agent":"codex","id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_usage_account_key(json(c.text));
    // Folds the result into an optional so that values and refusals share one comparison; the
    // reader's error is dropped, so the reason for a refusal is not checked.
    EXPECT_EQ(read ? std::optional(*read) : std::nullopt, c.expected) << c.text;
  }
}

TEST(UsageParsing, BoundedText) {
  struct Case {
    core::Json value;
    std::optional<std::string> expected;
  };
  // One scalar value, four UTF-8 bytes and two UTF-16 units, which tells the possible ways of
  // counting apart.
  const std::string emoji = "\xF0\x9F\x98\x80";
  // The limit counts UTF-16 units: 40 emoji are 80 units and are cut to 32 emoji, which is 64.
  // With 63 letters before it, an emoji would end at unit 65, so it is dropped whole and never
  // split. Control characters are removed from the middle of a text, and no-break spaces are
  // trimmed like other white space.
  const Case cases[] = {
      {core::Json("  Plus\x07 plan  "), "Plus plan"},
      {core::Json("     "), std::nullopt},
      {core::Json(repeat("a", 70)), repeat("a", 64)},
      {core::Json(repeat(emoji, 40)), repeat(emoji, 32)},
      {core::Json(repeat("a", 63) + emoji), repeat("a", 63)},
      {core::Json(5), std::nullopt},
      {core::Json(nullptr), std::nullopt},
      {core::Json("\xC2\xA0Pro\xC2\xA0"), "Pro"},
      {core::Json("a" + repeat(" ", 63) + "b"), "a"},  // cut at 64, then trimmed again
  };
  for (const auto& c : cases) EXPECT_EQ(bounded_text(&c.value, 64), c.expected) << c.value.dump();
  // A null pointer stands for an absent member and gives the same result as a JSON null.
  EXPECT_EQ(bounded_text(nullptr, 64), std::nullopt);
}

TEST(UsageParsing, EpochMilliseconds) {
  struct Case {
    core::Json value;
    std::optional<std::int64_t> expected;
  };
  // Numbers up to and including 1e11 are taken as seconds, larger ones as milliseconds, and the
  // result must stay below 4102444801000, so the whole first second of 2100 still passes. Zero is
  // refused before rounding: 0.0001 seconds is 0.1 ms, which passes and rounds to 0. Date texts
  // need a real calendar day, a "T" in either case and an offset; 12:30:15 at +02:00 is 10:30:15
  // UTC.
  const Case cases[] = {
      {core::Json(1), 1'000},
      {core::Json(1'700'000'000), 1'700'000'000'000},
      {core::Json(1e11), std::nullopt},                // seconds, far past 2100
      {core::Json(100'000'000'001), 100'000'000'001},  // milliseconds as they are
      {core::Json("1700000000.5"), 1'700'000'000'500},
      {core::Json(" 1700000000 "), 1'700'000'000'000},
      {core::Json("+1700000000"), 1'700'000'000'000},
      {core::Json(0), std::nullopt},
      {core::Json(-5), std::nullopt},
      {core::Json("abc"), std::nullopt},
      {core::Json("inf"), std::nullopt},
      {core::Json("NaN"), std::nullopt},
      {core::Json(4'102'444'800'999), 4'102'444'800'999},
      {core::Json(4'102'444'801'000), std::nullopt},
      {core::Json(4'102'444'801), std::nullopt},  // seconds that come to the limit
      {core::Json(0.0001), 0},
      {core::Json(100'000'000'000.5), 100'000'000'001},  // rounded half away from zero
      {core::Json("2100-01-01T00:00:00.999Z"), 4'102'444'800'999},
      {core::Json("2100-01-01T00:00:01Z"), std::nullopt},
      {core::Json("1970-01-01T00:00:00Z"), std::nullopt},
      {core::Json("1970-01-01T00:00:00.001Z"), 1},
      {core::Json("2024-02-29T12:30:15.123456+02:00"), 1'709'202'615'123},
      {core::Json("2024-02-29t10:30:15z"), 1'709'202'615'000},
      {core::Json("2023-02-29T10:30:15Z"), std::nullopt},
      {core::Json("2024-01-01T24:00:00Z"), std::nullopt},
      {core::Json("2024-01-01T10:00:00"), std::nullopt},
      {core::Json("2024-01-01 10:00:00Z"), std::nullopt},
      {core::Json("2024-01-01T10:00:00.Z"), std::nullopt},
      {core::Json(true), std::nullopt},
      {core::Json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(epoch_ms(&c.value), c.expected) << c.value.dump();
  EXPECT_EQ(epoch_ms(nullptr), std::nullopt);
}

TEST(UsageJson, ReadingIsWrittenWithNullsNotGaps) {
  UsageReading reading;
  reading.agent = AgentEngine::Codex;
  reading.account = UsageAccountKey{UsageAccountKey::External{AgentEngine::Codex, "0123456789abcdef"}};
  // Five hours are 300 minutes. The reset time is left empty to show that it is written as null.
  reading.limits.windows.push_back(UsageWindow{UsageWindowKind::FiveHour, 42.5, std::nullopt, 300, false});
  reading.source = UsageSource::Rollout;
  reading.state = UsageState::ResetPassed;
  // Compares the whole text, because a member that is dropped instead of written as null would go
  // unnoticed in a partial search.
  EXPECT_EQ(core::write_json(to_json(reading)),
            R"({"agent":"codex","account":{"kind":"external","agent":"codex","homeFingerprint":"0123456789abcdef"},)"
            R"("plan":null,"windows":[{"kind":"fiveHour","usedPercent":42.5,"resetsAt":null,"windowMinutes":300,)"
            R"("exhausted":false}],"credits":null,"context":null,"session":null,"source":"rollout",)"
            R"("observedAt":null,"state":"resetPassed"})");

  // Fills the members that were null above; only their own fragments are searched for, since the
  // rest of the text is already covered.
  reading.context = UsageContext{50.0, 142'000, 272'000};
  reading.session = UsageSession{1'000, std::nullopt, false, "gpt-5"};
  reading.limits.credits = UsageCredits{true, false, "12.5"};
  const std::string text = core::write_json(to_json(reading));
  EXPECT_NE(text.find(R"("credits":{"hasCredits":true,"unlimited":false,"balance":"12.5"})"), std::string::npos);
  // The percentage is written as stored, not worked out from the tokens: 142000 of 272000 would be
  // about 52, not 50.
  EXPECT_NE(text.find(R"("context":{"usedPercent":50.0,"usedTokens":142000,"windowTokens":272000})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("session":{"tokens":1000,"costUsd":null,"costIsEstimate":false,"model":"gpt-5"})"),
            std::string::npos);
}

TEST(UsageJson, AccountEntryRoundTripsAndSkipsUnknownMembers) {
  AccountEntry entry{AgentEngine::ClaudeCode,
                     UsageLimits{"Max",
                                 {UsageWindow{UsageWindowKind::Weekly, 10.0, 1'700'000'000'000, 10'080, false}},
                                 UsageCredits{false, true, std::nullopt}},
                     1'700'000'000'123, UsageSource::AppServer};
  const std::string text = core::write_json(to_json(entry));
  // Checks just both ends of the text; the members between them are covered by reading the entry
  // back, which must give an equal value.
  EXPECT_TRUE(text.starts_with(R"({"agent":"claude-code","limits":{"plan":"Max","windows":[)")) << text;
  EXPECT_TRUE(text.ends_with(R"("observedAt":1700000000123,"source":"appServer"})")) << text;
  EXPECT_EQ(read_account_entry(json(text)), entry);

  struct Case {
    const char* text;
    bool ok;
  };
  // Unlike account keys, entries skip unknown members, also inside windows and credits. Limits may
  // be missing or null, but once they are an object they need "windows", each window needs
  // "exhausted", and credits need "unlimited". The array form must have all four elements, even
  // when the limits are null. The time must be an integer, so 1.5 is refused.
  const Case cases[] = {
      {R"({"agent":"codex","observedAt":1,"source":"cache","note":"x"})", true},
      {R"({"agent":"codex","limits":null,"observedAt":1,"source":"cache"})", true},
      {R"({"agent":"codex","limits":{"windows":[]},"observedAt":1,"source":"cache"})", true},
      {R"({"agent":"codex","limits":{"plan":"x"},"observedAt":1,"source":"cache"})", false},
      {R"({"agent":"codex","limits":5,"observedAt":1,"source":"cache"})", false},
      {R"({"agent":"codex","observedAt":1.5,"source":"cache"})", false},
      {R"({"agent":"codex","source":"cache"})", false},
      {R"({"agent":"codex","observedAt":1,"source":"disk"})", false},
      {R"(["codex",null,1,"cache"])", true},
      {R"(["codex",null,1])", false},
      {R"({"agent":"codex","limits":{"windows":[{"kind":"daily","exhausted":false}]},"observedAt":1,)"
       R"("source":"cache"})",
       false},
      {R"({"agent":"codex","limits":{"windows":[{"kind":"other","usedPercent":null}]},"observedAt":1,)"
       R"("source":"cache"})",
       false},
      {R"({"agent":"codex","limits":{"windows":[{"kind":{"other":null},"exhausted":true,"x":1}],)"
       R"("credits":{"hasCredits":true,"unlimited":false,"extra":1}},"observedAt":1,"source":{"stream":null}})",
       true},
      {R"({"agent":"codex","limits":{"windows":[],"credits":{"hasCredits":true}},"observedAt":1,"source":"cache"})",
       false},
  };
  for (const auto& c : cases) {
    auto read = read_account_entry(json(c.text));
    // Adds the reader's error to the message, so that a row refused by mistake shows why.
    EXPECT_EQ(read.has_value(), c.ok) << c.text << (read ? "" : "\n" + read.error().to_string());
  }
}

TEST(UsageJson, NameEnumerations) {
  EXPECT_EQ(read_pull_reason(json(R"("focus")")), PullReason::Focus);
  // A name may also come as an object whose single member holds null; any other content, even an
  // empty object, is refused.
  EXPECT_EQ(read_pull_reason(json(R"({"interval":null})")), PullReason::Interval);
  EXPECT_FALSE(read_pull_reason(json(R"({"interval":{}})")).has_value());
  EXPECT_FALSE(read_pull_reason(json(R"("Popover")")).has_value());
  EXPECT_EQ(read_usage_source(json(R"("statusLine")")), UsageSource::StatusLine);
  auto unknown = read_usage_source(json(R"("file")"));
  ASSERT_FALSE(unknown.has_value());
  // The message has to list the accepted names in this order, so adding or moving a source means
  // changing this text too.
  EXPECT_NE(unknown.error().message.find("`statusLine`, `rollout`, `appServer`, `stream`, `cache`"), std::string::npos);
  EXPECT_EQ(name(UsageState::NoPlanLimits), "noPlanLimits");
}

}  // namespace
}  // namespace vz::domain
