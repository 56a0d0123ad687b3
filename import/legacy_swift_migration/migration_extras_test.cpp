/*
 * Checks the timestamp reader against a table of JSON values, then against a null pointer.
 */
#include "import/legacy_swift_migration/migration_extras.hpp"

#include <gtest/gtest.h>

namespace vz::import::legacy_swift_migration {
namespace {

TEST(MigrationExtras, UnixMsReadsOffsetTimesOnly) {
  // 01:00 at +01:00 is the epoch itself, hence 0. A time without an offset has no fixed instant,
  // hence none.
  const std::vector<std::pair<core::Json, std::optional<std::int64_t>>> cases = {
      {"1970-01-01T00:00:01.5+00:00", 1500},
      {"1970-01-01T01:00:00+01:00", 0},
      {"1970-01-01T00:00:00.0019Z", 1},
      {"1969-12-31T23:59:58Z", -2000},
      {"2024-01-02T03:04:05.678Z", 1704164645678},
      {5, std::nullopt},
      {"1970-01-01T00:00:01", std::nullopt},
      {"yesterday", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(extras::unix_ms(&value), expected) << value.dump();
  EXPECT_EQ(extras::unix_ms(nullptr), std::nullopt);
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration
