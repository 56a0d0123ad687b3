/*
 * Checks the pipe channel from both ends: what a reader receives, and what is left in the
 * temporary folder afterwards. The fixture points TMPDIR at a folder of its own, so counting its
 * entries shows whether a channel left anything behind. The serving task advances only while a
 * test pumps the io_context, so blocking reads happen on a second thread. Tests about lateness
 * move a manual clock and do not wait in real time.
 */
#include "platform/plugins/plugin_config.hpp"

#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::platform {
namespace {

namespace fs = std::filesystem;

// Every channel of a test is made in its own temporary folder.
class PluginConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `saved_` stays empty if the variable was not set, so that TearDown removes it again and does
    // not leave an empty value.
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_.path()), {}));
  }
  bool gone(const NativePluginConfig& config) const { return !fs::exists(config.path().parent_path()); }

  testing::TempDir dir_;
  std::optional<std::string> saved_;
  boost::asio::io_context io_;
  core::SystemClock clock_;
  // Declared after the io_context and the clock, so it is destroyed before both, which its tasks
  // use.
  core::TaskSet tasks_{io_.get_executor()};
};

// Reads the pipe to its end on a thread of its own, as Claude Code would.
std::string read_pipe(const fs::path& path) {
  // This open blocks until the channel opens its end for writing. On the thread that pumps the
  // io_context it would wait forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<no pipe>";
  std::string text;
  char buffer[4096];
  // Ends at 0, which a pipe gives once its writer has closed, so the text is complete only when
  // the channel closes its end.
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return text;
}

TEST_F(PluginConfigTest, ServesTheWholeTextOnceFromAnOwnerOnlyFolderAndRemovesIt) {
  // Exactly the largest size allowed, so the limit itself must still be accepted. One byte more is
  // refused in the next test.
  const std::string text(kPluginConfigMaxBytes, 'k');
  auto config = NativePluginConfig::create(tasks_, clock_, core::SecretText(text));
  ASSERT_TRUE(config);
  const fs::path folder = config->path().parent_path();
  EXPECT_EQ(folder.parent_path(), dir_.path());
  EXPECT_TRUE(folder.filename().native().starts_with("vzen-mcp-"));
  // Nine characters of "vzen-mcp-" and six filled in by mkdtemp.
  EXPECT_EQ(folder.filename().native().size(), 15u);
  EXPECT_EQ(config->path().filename(), "configuration.pipe");
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(config->path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::string received;
  std::thread reader([&] { received = read_pipe(config->path()); });
  ASSERT_TRUE(testing::pump_until(io_, [&] { return gone(*config); }));
  reader.join();
  EXPECT_EQ(received, text);
  EXPECT_EQ(entries(), 0u);
}

TEST_F(PluginConfigTest, RefusesAnOversizedTextBeforeMakingAnything) {
  auto config =
      NativePluginConfig::create(tasks_, clock_, core::SecretText(std::string(kPluginConfigMaxBytes + 1, 'k')));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), PluginConfigError::TooLarge);
  EXPECT_EQ(entries(), 0u);

  ::setenv("TMPDIR", (dir_.path() / "missing").c_str(), 1);
  // The text is small enough, but its temporary folder does not exist, so mkdtemp fails and the
  // error is the other one.
  auto unplaced = NativePluginConfig::create(tasks_, clock_, core::SecretText("{}"));
  ASSERT_FALSE(unplaced);
  EXPECT_EQ(unplaced.error(), PluginConfigError::Unavailable);
}

TEST_F(PluginConfigTest, AnAbortBeforeAnyReaderRemovesTheFolder) {
  auto config = NativePluginConfig::create(tasks_, clock_, core::SecretText("{}"));
  ASSERT_TRUE(config);
  // The folder is there before the io_context has run at all, because `create` makes it itself.
  EXPECT_EQ(entries(), 1u);
  config->abort();
  config->abort();
  ASSERT_TRUE(testing::pump_until(io_, [&] { return gone(*config); }));
  EXPECT_EQ(entries(), 0u);
}

// Waits out `steps` retries of the channel on the manual clock.
void wait_retries(boost::asio::io_context& io, core::ManualClock& clock, int steps) {
  // Each step first waits until the task sleeps. Advancing earlier would move the clock with no
  // sleep to end, and the steps would no longer match the retries.
  for (int step = 0; step < steps; ++step) {
    ASSERT_TRUE(testing::pump_until(io, [&] { return clock.pending_waits() == 1; }));
    clock.advance(kPluginConfigRetry);
  }
}

TEST_F(PluginConfigTest, AReaderTenSecondsLateGetsTheTextOneAfterThirtySecondsFindsNoPipe) {
  core::ManualClock clock;
  auto late = NativePluginConfig::create(tasks_, clock, core::SecretText("{\"late\":true}"));
  ASSERT_TRUE(late);
  // 500 retries of 20 ms are 10 s, a third of the serving time.
  wait_retries(io_, clock, 500);
  std::string received;
  std::thread reader([&] { received = read_pipe(late->path()); });
  // The reader's thread may need a while to open the pipe, so the clock keeps moving whenever the
  // task sleeps. With the clock still, the task would never try again.
  ASSERT_TRUE(testing::pump_until(io_, [&] {
    if (clock.pending_waits() == 1) clock.advance(kPluginConfigRetry);
    return gone(*late);
  }));
  reader.join();
  EXPECT_EQ(received, "{\"late\":true}");

  auto unread = NativePluginConfig::create(tasks_, clock, core::SecretText("{}"));
  ASSERT_TRUE(unread);
  // The deadline is set when the task first runs. One retry makes sure that this has happened. If
  // the clock jumped before it, the 30 s would only start after the jump.
  wait_retries(io_, clock, 1);
  clock.advance(kPluginConfigServing);
  ASSERT_TRUE(testing::pump_until(io_, [&] { return gone(*unread); }));
  EXPECT_EQ(read_pipe(unread->path()), "<no pipe>");
}

TEST_F(PluginConfigTest, AFolderLeftUnservedGoesWithTheRuntime) {
  fs::path folder;
  {
    // This io_context never runs, so the coroutine is dropped before its first step. The folder
    // can go only through the destructor of the Task, once handle and frame have both let go of
    // it.
    boost::asio::io_context io;
    core::TaskSet tasks(io.get_executor());
    auto config = NativePluginConfig::create(tasks, clock_, core::SecretText("{}"));
    ASSERT_TRUE(config);
    folder = config->path().parent_path();
  }
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace vz::platform
