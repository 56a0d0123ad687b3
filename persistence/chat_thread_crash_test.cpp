// A writer killed with SIGKILL in the middle of its compare-and-swap writes:
// the test program starts itself again as the writer (the second test below,
// chosen by an environment variable), reads its acknowledgements through a
// pipe, kills it, and checks the file it left.

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "persistence/chat_store_test_support.hpp"
#include "persistence/chat_thread_store.hpp"

extern char** environ;

namespace vz::persistence::chat_testing {
namespace {

constexpr const char* kCrashDatabaseVariable = "VZ_CHAT_CRASH_DATABASE";
constexpr int kAckDescriptor = 3;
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

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Reads one acknowledgement; false at the end of the stream.
bool read_ack(int fd, Ack& ack) {
  auto* bytes = reinterpret_cast<char*>(&ack);
  std::size_t have = 0;
  while (have < sizeof ack) {
    const ssize_t got = ::read(fd, bytes + have, sizeof ack - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<std::size_t>(got);
  }
  return true;
}

// `ack_write` must not be the acknowledgement descriptor itself, whose
// close-on-exec flag a dup2 onto itself would leave set.
pid_t spawn_writer(const std::filesystem::path& database, int ack_write) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ack_write, kAckDescriptor);
  std::string filter = "--gtest_filter=ChatThreadCrashChild.WritesUntilKilled";
  std::string program = "/proc/self/exe";
  std::vector<char*> argv{program.data(), filter.data(), nullptr};
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment.push_back(std::string(kCrashDatabaseVariable) + "=" + database.string());
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

TEST(ChatThreadCrash, AKilledWriterLeavesEveryAcknowledgedRevision) {
  vz::testing::TempDir dir;
  const auto path = dir / "velmora-zenth.sqlite3";
  ASSERT_TRUE(Database::open(path).has_value());

  std::array<int, 2> pipe_ends{};
  ASSERT_EQ(::pipe2(pipe_ends.data(), O_CLOEXEC), 0);
  // Both ends above the descriptor the writer gets, both closed on exec.
  std::array<int, 2> ack{::fcntl(pipe_ends[0], F_DUPFD_CLOEXEC, 10), ::fcntl(pipe_ends[1], F_DUPFD_CLOEXEC, 10)};
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  ASSERT_GE(ack[0], 10);
  ASSERT_GE(ack[1], 10);
  const pid_t writer = spawn_writer(path, ack[1]);
  ::close(ack[1]);
  ASSERT_GT(writer, 0);

  // Let it commit a few rounds over every thread, then kill it wherever it
  // is; acknowledgements already in the pipe are still read.
  std::map<std::uint32_t, std::uint32_t> acknowledged;
  Ack received;
  int acks = 0;
  while (read_ack(ack[0], received)) {
    acknowledged[received.thread] = received.revision;
    if (++acks == 300) ::kill(writer, SIGKILL);
  }
  ::close(ack[0]);
  // A writer that stopped acknowledging early is still ended here.
  if (acks < 300) ::kill(writer, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended before it was killed";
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
    if (!write_all(kAckDescriptor, &ack, sizeof ack)) return;
  }
}

}  // namespace
}  // namespace vz::persistence::chat_testing
