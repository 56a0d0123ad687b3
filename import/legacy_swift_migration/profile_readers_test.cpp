/*
 * Checks each reader against tables of accepted and refused input, with most cases sitting on or
 * next to a limit. The helpers build JSON text of an exact row count or depth, so that the last
 * accepted and the first refused size are both covered. The path and workspace tests use a fixed
 * home that need not exist, since the readers only work on text.
 */
#include "import/legacy_swift_migration/profile_readers.hpp"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "import/legacy_swift_migration/carried_records.hpp"

namespace vz::import::legacy_swift_migration::profile {
namespace {

// Gives an array of count ones: 3 gives "[1,1,1]" and 0 gives "[]".
std::string rows_of(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "1" : ",1";
  return text + "]";
}

// A depth of 2 gives "[[]]"; from 2 upwards the outer array holds exactly one row, which is why
// 128 levels expect a count of 1.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ArrayRows, BoundsRowsAndNesting) {
  // The variant holds either the expected row count or the expected reason, and the loop picks its
  // checks by which one is present.
  const std::vector<std::pair<std::string, std::variant<std::size_t, MigrationReason>>> cases = {
      {"[]", std::size_t{0}},
      {" [1, \"a\", {}, null] \n", std::size_t{4}},
      {rows_of(4'096), std::size_t{4'096}},
      {rows_of(4'097), MigrationReason::SourceTooLarge},
      {nested_arrays(128), std::size_t{1}},
      {nested_arrays(129), MigrationReason::SourceInvalid},
      {"{}", MigrationReason::SourceInvalid},
      {"null", MigrationReason::SourceInvalid},
      {"[1] x", MigrationReason::SourceInvalid},
      {"[1,", MigrationReason::SourceInvalid},
  };
  for (const auto& [text, expected] : cases) {
    const auto rows = array_rows(text);
    if (const auto* count = std::get_if<std::size_t>(&expected)) {
      ASSERT_TRUE(rows.has_value()) << text.substr(0, 40);
      EXPECT_EQ(rows->size(), *count);
    } else {
      ASSERT_FALSE(rows.has_value()) << text.substr(0, 40);
      EXPECT_EQ(rows.error(), std::get<MigrationReason>(expected)) << text.substr(0, 40);
    }
  }
}

TEST(OptionalText, TrimsBoundsAndRefusesControls) {
  // One byte over the 512 used as the limit below; "edge" drops its first byte and so sits exactly
  // on the limit.
  const std::string long_text(513, 'a');
  const core::Json record = {{"name", "  Project  "}, {"blank", "   "},   {"tab", "a\tb"},
                             {"nel", "a\u0085b"},      {"number", 7},      {"long", long_text},
                             {"edge", long_text.substr(1)}, {"sep", "a\u2028b"}};
  EXPECT_EQ(optional_text(record, "name", 512), "Project");
  // "nel" holds U+0085, a control character outside ASCII, so the refusal must work on code points
  // and not only on bytes below 0x20.
  for (const char* key : {"blank", "tab", "nel", "number", "long", "missing"}) {
    EXPECT_EQ(optional_text(record, key, 512), std::nullopt) << key;
  }
  EXPECT_EQ(optional_text(record, "edge", 512)->size(), 512u);
  // U+2028 is a line separator but not a control character, so inside a text it is kept.
  EXPECT_EQ(optional_text(record, "sep", 512), "a\u2028b");
  EXPECT_EQ(optional_text(core::Json::array(), "name", 512), std::nullopt);
}

TEST(SwiftTimestamp, ReadsOnlyDateTimesWithAnOffset) {
  const core::Json record = {{"a", "1970-01-01T00:00:01.999Z"},
                             {"b", "2024-05-01T11:30:00.250+02:00"},
                             {"c", "2024-05-01T09:30:00"},
                             {"d", "2024-05-01"},
                             {"e", 1714555800}};
  // 1.999 seconds after the epoch: the fraction is carried into the milliseconds.
  EXPECT_EQ(swift_timestamp(record, "a"), 1999);
  // 11:30 at +02:00 is 09:30 UTC, or 1714555800 seconds, and the fraction adds 250 ms. Field "e"
  // holds that same second as a bare number and is still refused.
  EXPECT_EQ(swift_timestamp(record, "b"), 1714555800250);
  for (const char* key : {"c", "d", "e", "missing"}) EXPECT_EQ(swift_timestamp(record, key), std::nullopt) << key;
}

TEST(NormalizeSwiftPath, GivesTheCanonicalAbsoluteForm) {
  const std::optional<std::filesystem::path> home = "/home/ana";
  // The last entry is a slash and 4,096 letters, 4,097 bytes in all, one more than
  // kMaxSwiftPathBytes.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"~", "/home/ana"},
      {" ~/code/../app/ ", "/home/ana/app"},
      {"~//abs", "/abs"},
      {"/a//b/./c", "/a/b/c"},
      {"/Users/ana//code/./app/", "/Users/ana/code/app"},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"////", std::nullopt},
      {"/..", std::nullopt},
      {"/../x", "/x"},
      {"code/app", std::nullopt},
      {"~bob/x", std::nullopt},
      {"x", std::nullopt},
      {"/a\tb", std::nullopt},
      {"", std::nullopt},
      {"/" + std::string(4'096, 'a'), std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_swift_path(text, home), expected) << text;
  // Without a home only the "~" forms fail; an absolute path does not depend on it.
  EXPECT_EQ(normalize_swift_path("~", std::nullopt), std::nullopt);
  EXPECT_EQ(normalize_swift_path("~/code", std::nullopt), std::nullopt);
  EXPECT_EQ(normalize_swift_path("/srv/x", std::nullopt), "/srv/x");
}

TEST(MappedWorkspaceIn, LooksTheIdentityUpByItsKey) {
  const std::optional<std::filesystem::path> home = "/home/ana";
  const core::Uuid local = core::Uuid::v4();
  const core::Uuid remote = core::Uuid::v4();
  // Keys go through workspace_key just as the lookup does, so the test does not depend on how a
  // key is spelled.
  const std::map<std::string, core::Uuid> map{
      {workspace_key("/home/ana/code/app"), local},
      {workspace_key("ssh-workspace:67e55044-10b1-426f-9247-bb680e5fe0c8"), remote}};
  EXPECT_EQ(mapped_workspace_in(map, "~/code/app", home), local);
  EXPECT_EQ(mapped_workspace_in(map, "/home/ana/code/app/", home), local);
  // The reference is in capitals and the stored identity in small letters, so a match shows that
  // letter case is levelled before the lookup.
  EXPECT_EQ(mapped_workspace_in(map, "ssh-workspace:67E55044-10B1-426F-9247-BB680E5FE0C8", home), remote);
  EXPECT_EQ(mapped_workspace_in(map, "/home/ana/other", home), std::nullopt);
  EXPECT_EQ(mapped_workspace_in(map, "ssh:nonsense", home), std::nullopt);
  EXPECT_EQ(mapped_workspace_in(map, "~/code/app", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration::profile
