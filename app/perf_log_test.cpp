// unity-build: excluded (its testing:: names the shell's test namespace when joined with other tests)
#include "app/perf_log.hpp"

#include <filesystem>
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
  EXPECT_EQ(format_line("auth.bootstrap", 999us),
            "{\"schemaVersion\":1,\"id\":\"auth.bootstrap\",\"durationMs\":0,\"durationMicros\":999}\n");
  EXPECT_EQ(format_line("", 1ns), "{\"schemaVersion\":1,\"id\":\"\",\"durationMs\":0,\"durationMicros\":0}\n");
  EXPECT_EQ(format_line("x", -5ms), "{\"schemaVersion\":1,\"id\":\"x\",\"durationMs\":0,\"durationMicros\":0}\n");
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

  testing::TempDir dir_;
  std::mutex mutex_;
  std::vector<std::string> log_;
};

TEST_F(PerformanceFileTest, RotatesWhenALineWouldPassTheLimit) {
  dir_.write(std::string(kPreviousFileName), "older generation");
  dir_.write(std::string(kCurrentFileName), std::string(kRotateBytes - 10, 'x'));
  NativePerformanceFile file = NativePerformanceFile::open(dir_.path());
  EXPECT_EQ(file.bytes(), kRotateBytes - 10);

  file.append("0123456789");  // exactly at the limit: no rotation
  EXPECT_EQ(fs::file_size(current()), kRotateBytes);
  file.append("one more line\n");
  EXPECT_EQ(testing::read_file(current()), "one more line\n");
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
  EXPECT_EQ(testing::read_file(current()), "b\n");
}

TEST_F(PerformanceFileTest, SinkWritesInOrder) {
  auto sink = PerformanceSink::start(dir_.path());
  ASSERT_TRUE(sink);
  sink->record(*format_line("a", 1ms));
  sink->record(*format_line("b", 2ms));
  sink->drain();
  EXPECT_EQ(testing::read_file(current()), *format_line("a", 1ms) + *format_line("b", 2ms));
}

// The writer is held inside its open of the log, which is a FIFO that nobody
// reads yet: everything recorded meanwhile must queue or drop, never wait.
TEST_F(PerformanceFileTest, FullQueueDropsInsteadOfWaiting) {
  ASSERT_EQ(::mkfifo(current().c_str(), 0600), 0);
  auto sink = PerformanceSink::start(dir_.path());
  ASSERT_TRUE(sink);
  sink->record("first\n");
  while (sink->pending() != 0) std::this_thread::yield();  // the writer took it and is stuck opening
  for (int i = 0; i < 300; ++i) sink->record("line " + std::to_string(i) + "\n");
  EXPECT_EQ(sink->pending(), kQueueCapacity);
  sink->record("late\n");  // dropped as well

  // Now read. The reader stays open throughout, so the writer never writes
  // into a FIFO without one; between the writer's lines it reads end-of-file.
  int fd = ::open(current().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string received;
  while (received.find("line 255\n") == std::string::npos) {
    char buffer[4096];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) received.append(buffer, static_cast<std::size_t>(got));
    if (got == 0) std::this_thread::yield();
  }
  ::close(fd);
  EXPECT_TRUE(received.starts_with("first\nline 0\nline 1\n"));
  EXPECT_EQ(std::count(received.begin(), received.end(), '\n'), 257);
  EXPECT_EQ(received.find("line 256"), std::string::npos);
  EXPECT_EQ(received.find("late"), std::string::npos);
}

TEST_F(PerformanceFileTest, ProcessLogStartsOnceAndDropsBeforeIt) {
  record_duration("before.start", 1ms);  // no sink yet: dropped
  EXPECT_EQ(sink(), nullptr);
  initialize(dir_.path());
  ASSERT_NE(sink(), nullptr);
  PerformanceSink* first = sink();
  initialize(dir_ / "elsewhere");
  EXPECT_EQ(sink(), first);
  record_duration("startup.ready", 2500us);
  record_duration("bad id", 1ms);
  sink()->drain();
  EXPECT_EQ(testing::read_file(current()), *format_line("startup.ready", 2500us));
}

}  // namespace
}  // namespace vz::app::perf
