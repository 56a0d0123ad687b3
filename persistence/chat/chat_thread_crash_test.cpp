// A writer killed with SIGKILL in the middle of its compare-and-swap writes:
// the test program starts itself again as the writer (the second test below,
// chosen by an environment variable), reads its acknowledgements through a
// pipe, kills it, and checks the file it left.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/chat/chat_store_test_support.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "tests/support/killed_writer.hpp"

namespace vz::persistence::chat_testing {
namespace {

using vz::testing::KillableWriter;

constexpr const char* kCrashDatabaseVariable = "VZ_CHAT_CRASH_DATABASE";
constexpr std::uint32_t kCrashThreads = 8;
constexpr std::int64_t kFirstUpdate = 100'000;

// One acknowledgement: the thread's number and the revision number that
// replace_chat_thread_checked has committed.
struct Ack {
  std::uint32_t thread = 0;
  std::uint32_t revision = 0;
};

// Revision `revision` of crash thread `thread`: its transcript grows with
// every revision (up to a bound) and its update time is the revision.
domain::ChatThread crash_thread(std::uint32_t thread, std::uint32_t revision) {
  domain::ChatThread chat = general_thread(chat_id(thread + 1), kFirstUpdate + revision);
  chat.items.clear();
  const std::uint32_t items = std::min<std::uint32_t>(revision, 24);
  for (std::uint32_t i = 0; i < items; ++i) {
    chat.items.push_back(
        chat_item("item-" + std::to_string(i), "revision " + std::to_string(revision) + " " + std::string(4'096, 'x')));
  }
  return chat;
}

TEST(ChatThreadCrash, AKilledWriterLeavesEveryAcknowledgedRevision) {
  vz::testing::TempDir dir;
  const auto path = dir / "velmora-zenth.sqlite3";
  ASSERT_TRUE(Database::open(path).has_value());

  KillableWriter writer("ChatThreadCrashChild.WritesUntilKilled", kCrashDatabaseVariable, path);
  ASSERT_TRUE(writer.started());

  // Let it commit a few rounds over every thread, then kill it wherever it
  // is; acknowledgements already in the pipe are still read.
  std::map<std::uint32_t, std::uint32_t> acknowledged;
  Ack received;
  int acks = 0;
  while (writer.read_ack(received)) {
    acknowledged[received.thread] = received.revision;
    if (++acks == 300) writer.kill();
  }
  ASSERT_TRUE(writer.kill_and_reap()) << "the writer ended before it was killed";
  ASSERT_EQ(acknowledged.size(), kCrashThreads);

  auto reopened = Database::open(path);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().detail();
  // The kill may land after a commit and before its acknowledgement: one
  // thread may be one revision ahead, none behind.
  int ahead = 0;
  for (const auto& [thread, revision] : acknowledged) {
    SCOPED_TRACE("thread " + std::to_string(thread));
    auto stored = load_chat_thread(*reopened, chat_id(thread + 1));
    ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
    ASSERT_TRUE(stored->has_value());
    const auto stored_revision = static_cast<std::uint32_t>((*stored)->updated_at_unix_ms - kFirstUpdate);
    ASSERT_TRUE(stored_revision == revision || stored_revision == revision + 1) << stored_revision;
    ahead += stored_revision == revision + 1 ? 1 : 0;
    EXPECT_EQ(**stored, crash_thread(thread, stored_revision));
  }
  EXPECT_LE(ahead, 1);
  auto guard = reopened->lock();
  EXPECT_EQ(testing::scalar(**guard, "SELECT thread_count FROM chat_archive_totals"), kCrashThreads);
  EXPECT_EQ(testing::scalar(**guard, "SELECT payload_bytes FROM chat_archive_totals"),
            testing::scalar(**guard, "SELECT sum(length(payload)) FROM chat_threads"));
  EXPECT_EQ(testing::scalar(**guard, "SELECT count(*) FROM chat_thread_summaries"), kCrashThreads);
}

// The writer: replaces its threads one revision at a time, round after
// round, and acknowledges each committed write. Runs only when the test
// above starts it.
TEST(ChatThreadCrashChild, WritesUntilKilled) {
  const char* database_path = std::getenv(kCrashDatabaseVariable);
  if (database_path == nullptr) GTEST_SKIP() << "started only by ChatThreadCrash";
  auto database = Database::open(database_path);
  ASSERT_TRUE(database.has_value());
  std::vector<std::uint32_t> revision(kCrashThreads, 0);
  // Bounded, so a writer whose parent went away ends by itself.
  for (std::uint32_t round = 0; round < 100'000; ++round) {
    const std::uint32_t thread = round % kCrashThreads;
    const std::uint32_t next = revision[thread] + 1;
    std::optional<domain::ChatThread> expected;
    if (revision[thread] > 0) expected = crash_thread(thread, revision[thread]);
    auto replaced = replace_chat_thread_checked(*database, chat_id(thread + 1), expected, crash_thread(thread, next),
                                                ArchivedThreads::Ignore);
    ASSERT_TRUE(replaced.has_value() && *replaced);
    revision[thread] = next;
    const Ack ack{thread, next};
    if (!vz::testing::write_all(vz::testing::kAckDescriptor, &ack, sizeof ack)) return;
  }
}

}  // namespace
}  // namespace vz::persistence::chat_testing
