/*
 * Tests the performance log from the text of one line up to the log of the whole process. A
 * duration becomes a JSON line, a file object appends lines and moves a full file aside, and a
 * sink queues lines for a writer that runs apart from its callers. The fixture collects what the
 * logger reports under a lock, as reports may come from that writer. The last test needs a process
 * in which nothing has called `initialize` yet.
 */
#include "app/perf_log.hpp"

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/core/log.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::perf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PerformanceLine, Format) {
  EXPECT_EQ(
      format_line("startup.setup_application", 1500ms),
      "{\"schemaVersion\":1,\"id\":\"startup.setup_application\",\"durationMs\":1500,\"durationMicros\":1500000}\n");
  // Each field is cut down to its own unit, not rounded: 999 µs gives 0 ms beside 999 µs, and 1 ns
  // gives 0 in both. A negative duration becomes 0.
  EXPECT_EQ(format_line("auth.bootstrap", 999us),
            "{\"schemaVersion\":1,\"id\":\"auth.bootstrap\",\"durationMs\":0,\"durationMicros\":999}\n");
  EXPECT_EQ(format_line("", 1ns), "{\"schemaVersion\":1,\"id\":\"\",\"durationMs\":0,\"durationMicros\":0}\n");
  EXPECT_EQ(format_line("x", -5ms), "{\"schemaVersion\":1,\"id\":\"x\",\"durationMs\":0,\"durationMicros\":0}\n");
  // An id with a hyphen, a space, a slash, a quote, a line break or a byte outside ASCII gives no
  // line, so a quote cannot end the JSON string early.
  for (const char* bad : {"startup-ready", "startup ready", "a/b", "caf\xc3\xa9", "a\"b", "a\nb"}) {
    EXPECT_FALSE(format_line(bad, 1ms).has_value()) << bad;
  }
}

// Captures warning records of the logger.
class PerformanceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_log_colour(core::LogColour::Off);
    core::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      log_.emplace_back(line);
    });
  }
  void TearDown() override { core::set_log_sink({}); }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  fs::path current() const { return dir_ / std::string(kCurrentFileName); }
  fs::path previous() const { return dir_ / std::string(kPreviousFileName); }

  vz::testing::TempDir dir_;
  std::mutex mutex_;
  std::vector<std::string> log_;
};

TEST_F(PerformanceFileTest, RotatesWhenALineWouldPassTheLimit) {
  dir_.write(std::string(kPreviousFileName), "older generation");
  dir_.write(std::string(kCurrentFileName), std::string(kRotateBytes - 10, 'x'));
  NativePerformanceFile file = NativePerformanceFile::open(dir_.path());
  EXPECT_EQ(file.bytes(), kRotateBytes - 10);

  // The count starts from the size found on disk, ten bytes short of the limit. These ten bytes
  // fill it exactly; the next line would pass it, so the full file first replaces the older
  // generation and the new one starts with that line's 14 bytes.
  file.append("0123456789");  // exactly at the limit: no rotation
  EXPECT_EQ(fs::file_size(current()), kRotateBytes);
  file.append("one more line\n");
  EXPECT_EQ(vz::testing::read_file(current()), "one more line\n");
  EXPECT_EQ(fs::file_size(previous()), kRotateBytes);
  EXPECT_EQ(file.bytes(), 14u);
  EXPECT_TRUE(log().empty());
}

TEST_F(PerformanceFileTest, OversizedFileIsRotatedAtStart) {
  dir_.write(std::string(kCurrentFileName), std::string(kRotateBytes + 1, 'x'));
  NativePerformanceFile file = NativePerformanceFile::open(dir_.path());
  EXPECT_EQ(file.bytes(), 0u);
  EXPECT_FALSE(fs::exists(current()));
  EXPECT_EQ(fs::file_size(previous()), kRotateBytes + 1);
}

TEST_F(PerformanceFileTest, WriteFailureIsLoggedAndTheCountKept) {
  // Opening does not report the missing folder; the append does, and a line that was not written
  // does not count.
  NativePerformanceFile file = NativePerformanceFile::open(dir_ / "missing-folder");
  file.append("line\n");
  EXPECT_EQ(file.bytes(), 0u);
  ASSERT_EQ(log().size(), 1u);
  EXPECT_NE(log()[0].find("performance.native_sink_write_failed"), std::string::npos);

  // A file deleted from outside comes back with the next line.
  NativePerformanceFile good = NativePerformanceFile::open(dir_.path());
  good.append("a\n");
  fs::remove(current());
  good.append("b\n");
  EXPECT_EQ(vz::testing::read_file(current()), "b\n");
}

TEST_F(PerformanceFileTest, TheLogIsOwnerOnlyAndNeverWrittenThroughALink) {
  // With a mask of 0 nothing narrows the mode from outside, so 0600 must come from the way the
  // file is created. The mask belongs to the whole process and is put back.
  const mode_t old_mask = ::umask(0);
  NativePerformanceFile file = NativePerformanceFile::open(dir_.path());
  file.append("new\n");
  ::umask(old_mask);
  struct stat info {};
  ASSERT_EQ(::stat(current().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "created owner-only whatever the umask";

  // A file an older build left readable to others is narrowed.
  ::chmod(current().c_str(), 0644);
  file.append("more\n");
  ASSERT_EQ(::stat(current().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(vz::testing::read_file(current()), "new\nmore\n");

  // A link or a FIFO in its place gets nothing; the line is dropped.
  fs::remove(current());
  const auto target = dir_.write("elsewhere", "untouched");
  fs::create_symlink(target, current());
  file.append("x\n");
  EXPECT_EQ(vz::testing::read_file(target), "untouched");
  fs::remove(current());
  ASSERT_EQ(::mkfifo(current().c_str(), 0600), 0);
  file.append("y\n");  // must not block on a FIFO without a reader
  EXPECT_EQ(log().size(), 2u);
}

TEST_F(PerformanceFileTest, SinkWritesInOrder) {
  auto sink = PerformanceSink::start(dir_.path());
  ASSERT_TRUE(sink);
  sink->record(*format_line("a", 1ms));
  sink->record(*format_line("b", 2ms));
  sink->drain();
  EXPECT_EQ(vz::testing::read_file(current()), *format_line("a", 1ms) + *format_line("b", 2ms));
}

// The writer is held inside its report that the first line could not be
// written (the folder is not there yet): everything recorded meanwhile must
// queue or drop, never wait.
TEST_F(PerformanceFileTest, FullQueueDropsInsteadOfWaiting) {
  const fs::path folder = dir_ / "later";
  std::promise<void> held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  core::set_log_sink([&](std::string_view) {
    // Only the first report blocks. A later one must pass, since setting a promise twice throws.
    if (!first.exchange(false)) return;
    held.set_value();
    released.wait();
  });
  {
    auto sink = PerformanceSink::start(folder);
    ASSERT_TRUE(sink);
    sink->record("first\n");
    held.get_future().wait();
    for (int i = 0; i < 300; ++i) sink->record("line " + std::to_string(i) + "\n");
    EXPECT_EQ(sink->pending(), kQueueCapacity);
    sink->record("late\n");  // dropped as well

    // The folder must exist before the writer goes on, or the queued lines would fail as the first
    // one did.
    fs::create_directory(folder);
    release.set_value();
    sink->drain();
  }
  core::set_log_sink({});
  const std::string received = vz::testing::read_file(folder / std::string(kCurrentFileName));
  EXPECT_TRUE(received.starts_with("line 0\nline 1\n"));
  EXPECT_EQ(std::count(received.begin(), received.end(), '\n'), 256);
  EXPECT_EQ(received.find("line 256"), std::string::npos);
  EXPECT_EQ(received.find("late"), std::string::npos);
}

TEST_F(PerformanceFileTest, ProcessLogStartsOnceAndDropsBeforeIt) {
  record_duration("before.start", 1ms);  // no sink yet: dropped
  EXPECT_EQ(sink(), nullptr);
  initialize(dir_.path());
  ASSERT_NE(sink(), nullptr);
  PerformanceSink* first = sink();
  // A second call with another folder keeps the first sink and its file.
  initialize(dir_ / "elsewhere");
  EXPECT_EQ(sink(), first);
  record_duration("startup.ready", 2500us);
  record_duration("bad id", 1ms);
  sink()->drain();
  EXPECT_EQ(vz::testing::read_file(current()), *format_line("startup.ready", 2500us));
}

}  // namespace
}  // namespace vz::app::perf
