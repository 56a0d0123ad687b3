/*
 * Pins the reading of sources and the derivation of ids by known answers: fixed digests and ids,
 * tables of accepted and refused texts, and whole reports compared by value. Row and nesting
 * bounds are tried at the limit and one past it, so a shift by one shows up. The tables run
 * through EXPECT in a loop, so one failing case does not hide the others, and print the text
 * concerned. A report adds up what it is told, so each source read here gets a fresh
 * ReportBuilder.
 */
#include "import/profile_folder/legacy_import_rows.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/error_of.hpp"

namespace vz::import {
namespace {

using Skip = LegacySkipReason;
using vz::testing::error_of;

// Digests worked out apart from this code (Python's hashlib over the
// length-framed names and texts).
constexpr std::string_view kFingerprintOfTwoSources =
    "25c208edd199936feafd078d4277be8775e599fe35464205980ed3b330142c19";  // agents "[]", chats "[1]"
// Not the digest of empty input: the tag and the four names are hashed even here, each name
// followed by a length of 0.
constexpr std::string_view kFingerprintOfNothing = "4d0351910e933aaef3991437522b1a83bd80af56f093b20d497a1130752a43d0";

// The outermost pair counts as a level: depth 2 gives "[[]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A count of 0 gives "[]" and a count of 2 gives "[{},{}]".
std::string array_of(std::size_t count, std::string_view element = "{}") {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += element;
  }
  return text + "]";
}

// Needs a text that ends in its closing bracket: "[{}]" becomes "[{},]". An empty string would
// make insert throw, as size() - 1 wraps round.
std::string with_trailing_comma(std::string array) {
  array.insert(array.size() - 1, ",");
  return array;
}

// A change to the tag, to the order of the sources or to the framing breaks the fixed digests
// here. Ids rest on the fingerprint, so such a change would also give other ids for the same data.
TEST(LegacyFingerprint, FramesEachSourceAndTreatsAbsentAsEmpty) {
  EXPECT_EQ(legacy_import_fingerprint({.agents = "[]", .chats = "[1]"}), kFingerprintOfTwoSources);
  EXPECT_EQ(legacy_import_fingerprint({.agents = "[]", .workspaces = "", .chats = "[1]"}), kFingerprintOfTwoSources);
  EXPECT_EQ(legacy_import_fingerprint({}), kFingerprintOfNothing);
  // The same text under another source's name is another fingerprint.
  EXPECT_NE(legacy_import_fingerprint({.agents = "[]"}), legacy_import_fingerprint({.workspaces = "[]"}));
  // Moving "[1]" from workspaces to the end of agents must change the digest, although the texts
  // read the same when joined.
  EXPECT_NE(legacy_import_fingerprint({.agents = "[]", .workspaces = "[1]"}),
            legacy_import_fingerprint({.agents = "[][1]"}));
}

TEST(LegacyIds, KeepAFreePreferredIdElseDeriveVersionFiveIds) {
  const std::string fingerprint(kFingerprintOfTwoSources);
  const auto source = core::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
  // The name is the 16 raw bytes of the id, not its text form; the explicit length keeps a zero
  // byte from ending the string early.
  const std::string name(reinterpret_cast<const char*>(source.bytes().data()), 16);

  std::set<core::Uuid> taken;
  // The set starts empty, so this call returns the preferred id and also claims it, which is what
  // sends the next call to the derivation.
  EXPECT_EQ(allocate_id("agent", name, source, fingerprint, taken), source);
  // Taken now: the first derived id, the same on every run.
  const auto derived = allocate_id("agent", name, source, fingerprint, taken);
  ASSERT_TRUE(derived.has_value());
  // The 5 that opens the third group is the version. The fourth group starts with the byte 0xAE,
  // and 0xAE & 0xC0 is 0x80, the variant tested below.
  EXPECT_EQ(derived->to_string(), "5660e800-6602-5a8f-ae66-bef9f7517e91");
  EXPECT_EQ(derived->version(), 5);
  EXPECT_EQ(derived->bytes()[8] & 0xC0, 0x80);

  std::set<core::Uuid> places;
  // With no preferred id the first candidate is used; the same call repeated finds it taken and
  // moves to the next attempt, so equal paths get two ids.
  EXPECT_EQ(allocate_id("workspace", "/Users/ana/code", std::nullopt, fingerprint, places)->to_string(),
            "eaa20abd-e0a2-59dc-92eb-72fe9697a458");
  EXPECT_EQ(allocate_id("workspace", "/Users/ana/code", std::nullopt, fingerprint, places)->to_string(),
            "c90235a1-bef9-5eb9-932b-24d955667adc");
}

TEST(LegacyIds, GiveUpAfterAThousandAndTwentyFourTakenCandidates) {
  const std::string fingerprint(kFingerprintOfNothing);
  std::set<core::Uuid> taken;
  // Each call finds the earlier candidates taken and goes one attempt further, so the loop uses up
  // the whole range of attempts.
  for (std::size_t attempt = 0; attempt < kLegacyIdAttempts; ++attempt) {
    ASSERT_TRUE(allocate_id("chat", "name", std::nullopt, fingerprint, taken).has_value()) << attempt;
  }
  EXPECT_EQ(taken.size(), kLegacyIdAttempts);
  EXPECT_EQ(error_of(allocate_id("chat", "name", std::nullopt, fingerprint, taken)), Skip::IdCollision);
  // A call that fails leaves the set as it was.
  EXPECT_EQ(taken.size(), kLegacyIdAttempts);
  // Another kind derives other candidates.
  EXPECT_TRUE(allocate_id("agent", "name", std::nullopt, fingerprint, taken).has_value());
}

TEST(LegacyPrescan, CountsOuterElementsAndRefusesBadBytes) {
  struct Case {
    std::string text;
    FieldResult<std::size_t> expected;
  };
  const auto refused = [](Skip reason) { return FieldResult<std::size_t>(std::unexpected(reason)); };
  // In the third case the comma in the string and the one in the inner array are not counted,
  // which leaves 4 elements. In the fourth, the escaped quote keeps the first string open past the
  // bracket, while the escaped backslash lets the next quote close the second, giving 2.
  // nested(32) counts 1, since the inner arrays are the content of a single element.
  const Case cases[] = {
      {"[]", std::size_t{0}},
      {" \t\r\n[ ] \n", std::size_t{0}},
      {R"([1, "a,b]", {"k": [2, 3]}, null])", std::size_t{4}},
      {R"(["\"]", "\\"])", std::size_t{2}},
      {"   ", refused(Skip::InvalidJson)},
      {"{}", refused(Skip::InvalidShape)},
      {"nope", refused(Skip::InvalidShape)},
      {"[1,,2]", refused(Skip::InvalidJson)},
      {"[,1]", refused(Skip::InvalidJson)},
      {"[1}", refused(Skip::InvalidJson)},
      {"[[1]]]", refused(Skip::InvalidJson)},
      {"[1] x", refused(Skip::InvalidJson)},
      {"[1", refused(Skip::InvalidJson)},
      {R"(["open)", refused(Skip::InvalidJson)},
      {"[\"a\tb\"]", refused(Skip::InvalidJson)},
      {nested(32), std::size_t{1}},
      {nested(33), refused(Skip::LimitExceeded)},
      {array_of(4'096), std::size_t{4'096}},
      {array_of(4'097), refused(Skip::LimitExceeded)},
      {with_trailing_comma(array_of(4'095)), std::size_t{4'095}},  // the parse refuses it later
      {with_trailing_comma(array_of(4'096)), refused(Skip::LimitExceeded)},
  };
  // The text is cut because the longest cases hold thousands of elements.
  for (const Case& c : cases) EXPECT_EQ(prescan_legacy_rows(c.text), c.expected) << c.text.substr(0, 80);
}

TEST(LegacyLoadRows, ReportsEachWayASourceEnds) {
  struct Case {
    // Optional, so that an absent source and an empty one are separate cases; it owns the text
    // that load_rows only borrows.
    std::optional<std::string> text;
    std::size_t bound;
    TooLargeTogether together;
    LegacySourceReport expected;
    std::size_t rows;
  };
  using O = LegacySourceOutcome;
  // The numbers in a report are bytes, rows seen, rows imported and rows skipped. "[{}, {}]" has 8
  // bytes, so a bound of 7 refuses it with 0 rows seen, as the scan never ran; "[1,]" shows 1 row
  // seen, because the scan had passed it before the parser refused.
  const Case cases[] = {
      {std::nullopt, 100, TooLargeTogether::No, {O::Missing, 0, 0, 0, 0, {}}, 0},
      {"", 100, TooLargeTogether::No, {O::Missing, 0, 0, 0, 0, {}}, 0},
      {"[{}, {}]", 100, TooLargeTogether::No, {O::Loaded, 8, 2, 0, 0, {}}, 2},
      {"[{}, {}]", 7, TooLargeTogether::No, {O::Rejected, 8, 0, 0, 1, {{Skip::LimitExceeded, 1}}}, 0},
      {"[{}]", 100, TooLargeTogether::Yes, {O::Rejected, 4, 0, 0, 1, {{Skip::LimitExceeded, 1}}}, 0},
      {"{}", 100, TooLargeTogether::No, {O::Rejected, 2, 0, 0, 1, {{Skip::InvalidShape, 1}}}, 0},
      // The pre-scan passes what the parser refuses.
      {"[tru]", 100, TooLargeTogether::No, {O::Rejected, 5, 1, 0, 1, {{Skip::InvalidJson, 1}}}, 0},
      {"[1,]", 100, TooLargeTogether::No, {O::Rejected, 4, 1, 0, 1, {{Skip::InvalidJson, 1}}}, 0},
      {"[\"\xFF\"]", 100, TooLargeTogether::No, {O::Rejected, 5, 1, 0, 1, {{Skip::InvalidJson, 1}}}, 0},
  };
  for (const Case& c : cases) {
    ReportBuilder report;
    const auto rows = load_rows(c.text, c.bound, c.together, report);
    EXPECT_EQ(report.finish(), c.expected) << c.text.value_or("(absent)");
    EXPECT_EQ(rows.size(), c.rows) << c.text.value_or("(absent)");
  }
}

// Depends on row_limits asking the parser for KeepLast; another policy there would show up here.
TEST(LegacyLoadRows, ARepeatedKeyKeepsItsLastValue) {
  ReportBuilder report;
  const auto rows = load_rows(R"([{"name": "first", "name": "last"}])", 100, TooLargeTogether::No, report);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["name"], "last");
}

TEST(LegacyWorkspaceDocument, AcceptsSchemaVersionsOneAndTwo) {
  struct Case {
    std::string text;
    FieldResult<std::size_t> rows;
  };
  const auto refused = [](Skip reason) { return FieldResult<std::size_t>(std::unexpected(reason)); };
  // nested(30) inside the two outer levels makes 32 and passes; nested(31) makes 33. Of the two
  // texts with nested(31), the well-formed one is reported as a limit, while the one that lacks a
  // closing bracket is invalid JSON, as the second look with accept tells them apart.
  const Case cases[] = {
      {R"({"schemaVersion": 1, "workspaces": [{}, {}]})", std::size_t{2}},
      {R"({"selected": 3, "schemaVersion": 2, "workspaces": []})", std::size_t{0}},
      {R"({"schemaVersion": 3, "workspaces": []})", refused(Skip::InvalidShape)},
      {R"({"schemaVersion": 1.0, "workspaces": []})", refused(Skip::InvalidShape)},
      {R"({"schemaVersion": "1", "workspaces": []})", refused(Skip::InvalidShape)},
      {R"({"workspaces": []})", refused(Skip::InvalidShape)},
      {R"({"schemaVersion": 1})", refused(Skip::InvalidShape)},
      {R"({"schemaVersion": 1, "workspaces": {}})", refused(Skip::InvalidShape)},
      {R"({"schemaVersion": 1, "workspaces": )" + array_of(4'097) + "}", refused(Skip::LimitExceeded)},
      {R"({"schemaVersion": 1, "workspaces": )" + array_of(4'096) + "}", std::size_t{4'096}},
      // The document is the first level and its workspaces array the second.
      {R"({"schemaVersion": 1, "workspaces": [)" + nested(30) + "]}", std::size_t{1}},
      {R"({"schemaVersion": 1, "workspaces": [)" + nested(31) + "]}", refused(Skip::LimitExceeded)},
      {R"({"schemaVersion": 1, "workspaces": [)" + nested(31) + "}", refused(Skip::InvalidJson)},
      {R"({"schemaVersion": 1,})", refused(Skip::InvalidJson)},
  };
  for (const Case& c : cases) {
    auto rows = legacy_workspace_document_rows(c.text);
    // Only the number of rows is compared, so a success is reduced to its size and an error is
    // handed on as it is.
    const FieldResult<std::size_t> count = rows ? FieldResult<std::size_t>(rows->size())
                                                : FieldResult<std::size_t>(std::unexpected(rows.error()));
    EXPECT_EQ(count, c.rows) << c.text.substr(0, 80);
  }

  // The leading space shows that the form is chosen by the first byte that is not white space.
  const std::string loaded = R"( {"schemaVersion": 2, "workspaces": [{}]})";
  ReportBuilder report;
  EXPECT_EQ(load_workspace_rows(loaded, TooLargeTogether::No, report).size(), 1u);
  EXPECT_EQ(report.finish(), (LegacySourceReport{LegacySourceOutcome::Loaded, loaded.size(), 1, 0, 0, {}}));
  const std::string refused_version = R"({"schemaVersion": 3, "workspaces": []})";
  ReportBuilder rejected;
  // This text is refused on two grounds, the joint size and its version. The size test runs first
  // and gives the reason; with No, further down, the version decides.
  load_workspace_rows(refused_version, TooLargeTogether::Yes, rejected);
  EXPECT_EQ(rejected.finish(), (LegacySourceReport{LegacySourceOutcome::Rejected, refused_version.size(), 0, 0, 1,
                                                   {{Skip::LimitExceeded, 1}}}));
  ReportBuilder wrong_version;
  load_workspace_rows(refused_version, TooLargeTogether::No, wrong_version);
  EXPECT_EQ(wrong_version.finish().reasons, (std::vector<LegacyReasonCount>{{Skip::InvalidShape, 1}}));
}

TEST(LegacyReportBuilder, ListsReasonsByCodeAndSalvagesALoadedSourceWithSkips) {
  ReportBuilder report;
  report.set_state(LegacySourceOutcome::Loaded);
  report.rows_seen = 6;
  report.rows_imported = 2;
  // Out of code order and with one repeat: the skips add up to 1 + 2 + 1 = 4, and the order of the
  // list comes from the map's keys, not from the calls.
  for (Skip reason : {Skip::LimitExceeded, Skip::InvalidId, Skip::InvalidShape, Skip::InvalidId}) report.skip(reason);
  EXPECT_EQ(report.finish(),
            (LegacySourceReport{LegacySourceOutcome::Salvaged,
                                0,
                                6,
                                2,
                                4,
                                {{Skip::InvalidShape, 1}, {Skip::InvalidId, 2}, {Skip::LimitExceeded, 1}}}));
  // A builder nobody touched equals a default report.
  EXPECT_EQ(ReportBuilder{}.finish(), LegacySourceReport{});
}

}  // namespace
}  // namespace vz::import
