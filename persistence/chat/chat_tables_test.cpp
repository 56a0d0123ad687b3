#include "persistence/chat/chat_tables.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "libs/core/try.hpp"
#include "persistence/migrations.hpp"
#include "persistence/persistence_test_support.hpp"

namespace vz::persistence {
namespace {

TEST(ArchiveShelfSpace, RefusesWithTheShelfSentence) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t payload;
    std::int64_t total;
    bool fits;
  };
  const Case cases[] = {
      {8'388'608, 0, true},     {8'388'609, 0, false},  // the table's own cap
      {268'435'456, 0, false},                          // within the old sanity bound, over the table's cap
      {100, 536'870'812, true}, {100, 536'870'900, false}, {1, kMax, false},  // the sum saturates instead of wrapping
      {kMax, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.payload) + " + " + std::to_string(c.total));
    auto result = check_archive_shelf_space(c.payload, c.total);
    EXPECT_EQ(result.has_value(), c.fits);
    if (!result) {
      EXPECT_EQ(result.error().kind(), domain::AppErrorKind::InvalidRequest);
      EXPECT_EQ(result.error().sentence(), "Archived chats exceeded the storage limit.");
    }
  }
}

// What a shelf write does: check, then insert. A payload over the table's
// cap gets the shelf's sentence instead of a bare database failure.
TEST(ArchiveShelfSpace, AgreesWithTheTablesCheck) {
  Connection db = testing::open_raw(":memory:");
  ASSERT_TRUE(migrations::apply(db, 1).has_value());
  auto shelve = [&](std::int64_t bytes) -> DbResult<void> {
    VZ_TRY(check_archive_shelf_space(db, bytes));
    auto insert = VZ_TRY(db.prepare("INSERT INTO archived_chat_threads VALUES (?1, NULL, 1, 0, ?2, zeroblob(?3))"));
    (void)insert.bind(1, "chat-" + std::to_string(bytes));
    (void)insert.bind(2, std::string(64, 'f'));
    (void)insert.bind(3, bytes);
    return insert.run();
  };
  auto too_big = shelve(kMaxArchivedChatPayloadBytes + 1);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().kind(), domain::AppErrorKind::InvalidRequest);
  EXPECT_TRUE(shelve(kMaxArchivedChatPayloadBytes).has_value());
  EXPECT_EQ(testing::scalar(db, "SELECT sum(length(payload)) FROM archived_chat_threads"),
            kMaxArchivedChatPayloadBytes);
}

}  // namespace
}  // namespace vz::persistence
