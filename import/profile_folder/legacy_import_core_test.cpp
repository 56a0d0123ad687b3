/*
 * Pins the exact JSON text of the import report and the mapping of legacy engines to this system's
 * engines. The report tests fill plain structs and compare the written text, so a renamed key, a
 * changed order or a reworded code fails them. One test also reads the JSON back through the
 * description, and the engine test walks the codes from zero up to the declared count.
 */
#include "import/profile_folder/legacy_import_core.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace vz::import {
namespace {

// 18446744073709551615, which a double cannot hold exactly, so a counter that passed through
// floating point would show up as a different text.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string fingerprint_of(char digit) { return std::string(64, digit); }

TEST(LegacyImportReport, IsWrittenWithEveryKeyInItsOrder) {
  LegacyImportReport report;
  report.fingerprint = fingerprint_of('a');
  // The braces fill the members in declaration order: outcome, source bytes, rows seen, rows
  // imported, rows skipped, reasons.
  report.agents = {LegacySourceOutcome::Loaded, 120, 2, 2, 0, {}};
  report.workspaces = {LegacySourceOutcome::Missing, 0, 0, 0, 0, {}};
  // The numbers agree with each other: 5 rows seen are 2 imported and 3 skipped, and the 3 are 2
  // invalid ids and 1 unknown enum.
  report.routines = {LegacySourceOutcome::Salvaged, 300, 5, 2, 3,
                     {{LegacySkipReason::InvalidId, 2}, {LegacySkipReason::UnknownEnum, 1}}};
  // A source rejected as a whole has no rows seen but still one skip, because a reason can count
  // against the source itself.
  report.chats = {LegacySourceOutcome::Rejected, 67'108'865, 0, 0, 1, {{LegacySkipReason::LimitExceeded, 1}}};
  report.implicit_place_count = 1;
  report.overdue_routines_paused = 4;
  EXPECT_EQ(write_legacy_import_report(report),
            R"({"reportVersion":1,"fingerprint":")" + fingerprint_of('a') +
                R"(","disposition":"planned",)"
                R"("agents":{"outcome":"loaded","sourceBytes":120,"rowsSeen":2,"rowsImported":2,"rowsSkipped":0,"reasons":[]},)"
                R"("workspaces":{"outcome":"missing","sourceBytes":0,"rowsSeen":0,"rowsImported":0,"rowsSkipped":0,"reasons":[]},)"
                R"("routines":{"outcome":"salvaged","sourceBytes":300,"rowsSeen":5,"rowsImported":2,"rowsSkipped":3,)"
                R"("reasons":[{"reason":"invalid-id","count":2},{"reason":"unknown-enum","count":1}]},)"
                R"("chats":{"outcome":"rejected","sourceBytes":67108865,"rowsSeen":0,"rowsImported":0,"rowsSkipped":1,)"
                R"("reasons":[{"reason":"limit-exceeded","count":1}]},)"
                R"("implicitPlaceCount":1,"overdueRoutinesPaused":4})");
}

TEST(LegacyImportReport, WritesEveryReasonByItsCodeAndCountersInTwentyDigits) {
  LegacySourceReport source{LegacySourceOutcome::Salvaged, kMax, kMax, kMax, kMax, {}};
  // Building the list from the codes ties each number to its text: code 0 must come out as
  // "invalid-json" and code 11 as "unsupported-location". Two swapped entries in the name table
  // would fail the comparison below.
  for (std::size_t code = 0; code < kLegacySkipReasonCount; ++code) {
    source.reasons.push_back({static_cast<LegacySkipReason>(code), kMax});
  }
  const std::string expected_reasons =
      R"([{"reason":"invalid-json","count":18446744073709551615},)"
      R"({"reason":"invalid-shape","count":18446744073709551615},)"
      R"({"reason":"invalid-id","count":18446744073709551615},)"
      R"({"reason":"duplicate-source-id","count":18446744073709551615},)"
      R"({"reason":"unknown-enum","count":18446744073709551615},)"
      R"({"reason":"invalid-timestamp","count":18446744073709551615},)"
      R"({"reason":"unsafe-path","count":18446744073709551615},)"
      R"({"reason":"limit-exceeded","count":18446744073709551615},)"
      R"({"reason":"missing-owner","count":18446744073709551615},)"
      R"({"reason":"missing-routine","count":18446744073709551615},)"
      R"({"reason":"id-collision","count":18446744073709551615},)"
      R"({"reason":"unsupported-location","count":18446744073709551615}])";
  // A source report is written alone here, through the overload that takes no whole report.
  EXPECT_EQ(core::write_json(to_json(source)),
            R"({"outcome":"salvaged","sourceBytes":18446744073709551615,"rowsSeen":18446744073709551615,)"
            R"("rowsImported":18446744073709551615,"rowsSkipped":18446744073709551615,"reasons":)" +
                expected_reasons + "}");

  LegacyImportReport report;
  report.fingerprint = fingerprint_of('0');
  report.implicit_place_count = kMax;
  report.overdue_routines_paused = kMax;
  const std::string text = write_legacy_import_report(report);
  // Only the end of the text is compared, where the two counters that belong to the report itself
  // stand.
  EXPECT_TRUE(text.ends_with(R"("implicitPlaceCount":18446744073709551615,"overdueRoutinesPaused":18446744073709551615})"))
      << text;
}

// The description the window's check comes from reads what the writer wrote.
TEST(LegacyImportReport, ReadsBackThroughItsDescription) {
  LegacyImportReport report;
  report.fingerprint = fingerprint_of('b');
  report.routines = {LegacySourceOutcome::Salvaged, kMax, kMax, 0, kMax, {{LegacySkipReason::UnsupportedLocation, kMax}}};
  report.implicit_place_count = kMax;
  // The flag is a bool in memory and a text in JSON, so both values make the round trip.
  for (bool applied : {false, true}) {
    report.already_applied = applied;
    // The description is chosen by type through the `type_identity` tag, and "$" names the root of
    // the document in error paths.
    auto read = describe(std::type_identity<LegacyImportReport>{}).read(to_json(report), "$");
    // This must stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(read) << read.error().message;
    // The defaulted equality compares every member, nested reasons included, so a value lost on
    // the way in either direction is noticed.
    EXPECT_EQ(*read, report);
  }
  // An object holding only an unknown disposition must be refused, not read as a report with
  // default values.
  EXPECT_FALSE(describe(std::type_identity<LegacyImportReport>{})
                   .read(core::parse_json(R"({"disposition":"done"})").value(), "$"));
}

TEST(LegacyImportReport, EveryOutcomeHasItsText) {
  const std::pair<LegacySourceOutcome, std::string_view> cases[] = {{LegacySourceOutcome::Missing, "missing"},
                                                                    {LegacySourceOutcome::Loaded, "loaded"},
                                                                    {LegacySourceOutcome::Salvaged, "salvaged"},
                                                                    {LegacySourceOutcome::Rejected, "rejected"}};
  // Only the outcome is set; the other members keep their defaults and play no part in the check.
  for (const auto& [outcome, text] : cases) {
    LegacySourceReport source;
    source.outcome = outcome;
    EXPECT_EQ(to_json(source)["outcome"], text);
  }
}

// The four sources are left untouched, so this also pins the defaults of `LegacySourceReport`:
// outcome missing, zero counters and an empty reasons array that is still written as a key.
TEST(LegacyImportReport, TheAlreadyAppliedFormHasFourMissingSources) {
  LegacyImportReport report;
  report.fingerprint = fingerprint_of('f');
  report.already_applied = true;
  const std::string missing =
      R"({"outcome":"missing","sourceBytes":0,"rowsSeen":0,"rowsImported":0,"rowsSkipped":0,"reasons":[]})";
  EXPECT_EQ(write_legacy_import_report(report),
            R"({"reportVersion":1,"fingerprint":")" + fingerprint_of('f') + R"(","disposition":"alreadyApplied",)" +
                R"("agents":)" + missing + R"(,"workspaces":)" + missing + R"(,"routines":)" + missing +
                R"(,"chats":)" + missing + R"(,"implicitPlaceCount":0,"overdueRoutinesPaused":0})");
}

TEST(LegacyEngine, EachOfTheFifteenMapsToItsAgentEngine) {
  using domain::AgentEngine;
  // Rows stand in the order of `LegacyEngine`, because the loop uses the engine's code as the
  // index. Some names differ between the two sides: "claude" becomes `ClaudeCode`, "copilot"
  // `GitHubCopilot` and "shell" `Terminal`.
  const std::pair<std::string_view, AgentEngine> cases[] = {
      {"claude", AgentEngine::ClaudeCode}, {"codex", AgentEngine::Codex},
      {"cursor", AgentEngine::Cursor},     {"gemini", AgentEngine::Gemini},
      {"copilot", AgentEngine::GitHubCopilot}, {"droid", AgentEngine::Droid},
      {"opencode", AgentEngine::OpenCode}, {"deepseek", AgentEngine::DeepSeek},
      {"grok", AgentEngine::Grok},         {"kimi", AgentEngine::Kimi},
      {"amp", AgentEngine::Amp},           {"antigravity", AgentEngine::Antigravity},
      {"aider", AgentEngine::Aider},       {"muse", AgentEngine::Muse},
      {"shell", AgentEngine::Terminal},
  };
  // Checked before the loop, since a shorter table would be indexed past its end. It also makes a
  // newly added engine fail here until it gets a row.
  ASSERT_EQ(std::size(cases), kLegacyEngineCount);
  for (std::size_t code = 0; code < kLegacyEngineCount; ++code) {
    const auto engine = static_cast<LegacyEngine>(code);
    EXPECT_EQ(legacy_engine_name(engine), cases[code].first);
    const auto mapped = legacy_engine_agent_engine(engine);
    // A failed lookup ends the test here, before the result is dereferenced, and the streamed text
    // tells which engine it was.
    ASSERT_TRUE(mapped.has_value()) << cases[code].first;
    EXPECT_EQ(*mapped, cases[code].second) << cases[code].first;
  }
}

}  // namespace
}  // namespace vz::import
