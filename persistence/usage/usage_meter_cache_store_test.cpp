/*
 * Saves and loads the usage meter cache both directly on the database and through the service,
 * then looks at the row itself. The tests cover the cap on both ways, the refusal of an older
 * version, and text that is handed back without being parsed.
 */
#include "persistence/usage/usage_meter_cache_store.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "persistence/settings_store_test_fixture.hpp"

namespace vz::persistence {
namespace {

using domain::AppErrorKind;

class UsageMeterCacheStore : public testing::SettingsStoreTest {
 protected:
  // Version and text length, as in "1 262144". SQLite's length counts characters, which equals
  // bytes for the ASCII texts used here.
  std::string row() { return text("SELECT schema_version || ' ' || length(document_json) FROM documents"); }
};

TEST_F(UsageMeterCacheStore, TheCapHoldsOnSavingAndOnReading) {
  auto nothing = run(load_usage_meter_cache(service()));
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());

  const std::string at_cap(kMaxUsageMeterCacheBytes, ' ');
  ASSERT_TRUE(run(save_usage_meter_cache(service(), 1, at_cap)).has_value());
  auto loaded = load_usage_meter_cache(database());
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->version, 1);
  EXPECT_EQ((*loaded)->text, at_cap);

  // One byte over the cap, then version 0 by the direct and by the service path; all three share
  // one error.
  for (auto refused : {save_usage_meter_cache(database(), 1, at_cap + " "), save_usage_meter_cache(database(), 0, "{}"),
                       run(save_usage_meter_cache(service(), 0, "{}"))}) {
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), AppErrorKind::InvalidRequest);
    EXPECT_EQ(refused.error().sentence(), "The usage meter cache is too large.");
  }
  // The row of the save at the cap is still there after the refusals.
  EXPECT_EQ(row(), "1 262144");

  // Stored by other means, a longer text reads as nothing and stays.
  exec("UPDATE documents SET document_json = document_json || ' '");
  auto over = load_usage_meter_cache(database());
  ASSERT_TRUE(over.has_value());
  EXPECT_FALSE(over->has_value());
  EXPECT_EQ(row(), "1 262145");
}

// Equal or higher versions replace; here 2 refuses 1 and gives way to 3, leaving "3 5" for the
// five letters of "three".
TEST_F(UsageMeterCacheStore, AnOlderVersionNeverReplacesANewerOne) {
  ASSERT_TRUE(save_usage_meter_cache(database(), 2, "two").has_value());
  auto older = save_usage_meter_cache(database(), 1, "one");
  ASSERT_FALSE(older.has_value());
  EXPECT_EQ(older.error().kind(), AppErrorKind::UnsupportedSchema);
  EXPECT_EQ(load_usage_meter_cache(database()).value()->text, "two");
  ASSERT_TRUE(save_usage_meter_cache(database(), 3, "three").has_value());
  EXPECT_EQ(row(), "3 5");
}

TEST_F(UsageMeterCacheStore, TextThatIsNotJsonIsReturnedAsItIs) {
  ASSERT_TRUE(save_usage_meter_cache(database(), 1, "{not json").has_value());
  auto loaded = load_usage_meter_cache(database());
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->text, "{not json");
  // Unparsable text must not be moved to quarantine by a load.
  EXPECT_EQ(count("SELECT count(*) FROM quarantined_documents"), 0);
}

}  // namespace
}  // namespace vz::persistence
