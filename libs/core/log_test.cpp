#include "libs/core/log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vz::core {
namespace {

// Captures records through the sink and restores the logger afterwards.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_filter_ = log_filter();
    set_log_colour(LogColour::Off);
    set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    set_log_sink({});
    set_log_filter(saved_filter_);
    set_log_colour(LogColour::Off);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  LogFilter saved_filter_ = LogFilter::Info;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(LogFormat, LevelThenEventThenFieldsInOrder) {
  EXPECT_EQ(format_log_line(LogLevel::Info, "startup.ready",
                            {{"workspaces", 3},
                             {"pending", std::uint64_t{18446744073709551615u}},
                             {"delta", -4},
                             {"ratio", 0.25},
                             {"cold", false},
                             {"name", "main"}},
                            LogColour::Off),
            "INFO  event=startup.ready workspaces=3 pending=18446744073709551615 delta=-4 "
            "ratio=0.25 cold=false name=main");
  EXPECT_EQ(format_log_line(LogLevel::Error, "quit.watchdog_fired", {}, LogColour::Off),
            "ERROR event=quit.watchdog_fired");
  EXPECT_EQ(format_log_line(LogLevel::Warn, "a.b", {{"text", std::string("x")}}, LogColour::Off),
            "WARN  event=a.b text=x");
}

TEST(LogFormat, TextThatWouldBreakTheLineIsQuotedAndEscaped) {
  struct Case {
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak\r\ttab", "\"line\\nbreak\\r\\ttab\""},
      {"\x1b[31mred", "\"\\u001b[31mred\""},
      {std::string("nul\0byte", 8), "\"nul\\u0000byte\""},
      {"del\x7f", "\"del\\u007f\""},
      {"next\xc2\x85line", "\"next\\u0085line\""},  // C1 NEL
      {"sep\xe2\x80\xa8", "\"sep\\u2028\""},        // U+2028 LINE SEPARATOR
      {"bad\xff", "\"bad\\xff\""},                  // not UTF-8
      {"over\xc0\xaf", "\"over\\xc0\\xaf\""},       // overlong '/'
      {"caf\xc3\xa9", "caf\xc3\xa9"},               // ordinary non-ASCII stays
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},     // emoji stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_log_line(LogLevel::Info, "e.v", {{"f", c.value}}, LogColour::Off),
              "INFO  event=e.v f=" + c.written)
        << c.value;
  }
}

TEST(LogFormat, ColourWrapsOnlyTheLevel) {
  EXPECT_EQ(format_log_line(LogLevel::Warn, "a.b", {{"n", 1}}, LogColour::On), "\x1b[33mWARN\x1b[0m  event=a.b n=1");
  EXPECT_EQ(format_log_line(LogLevel::Info, "a.b", {}, LogColour::Off).find('\x1b'), std::string::npos);
}

TEST(LogConfig, FilterWordsAndFallbackToInfo) {
  struct Case {
    const char* value;
    LogFilter filter;
  };
  const Case cases[] = {
      {nullptr, LogFilter::Info},      {"", LogFilter::Info},        {"trace", LogFilter::Trace},
      {"DEBUG", LogFilter::Debug},     {" warn\n", LogFilter::Warn}, {"error", LogFilter::Error},
      {"off", LogFilter::Off},         {"info", LogFilter::Info},    {"verbose", LogFilter::Info},
      {"warn,debug", LogFilter::Info}, {"\xff", LogFilter::Info},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log_filter_for(c.value), c.filter) << (c.value ? c.value : "(unset)");
  }
  EXPECT_FALSE(parse_log_filter("   "));
}

TEST(LogConfig, ColourFollowsNoColorAndTheTerminal) {
  EXPECT_EQ(log_colour_for(nullptr, true), LogColour::On);
  EXPECT_EQ(log_colour_for("", true), LogColour::On);  // set but empty: still on
  EXPECT_EQ(log_colour_for("1", true), LogColour::Off);
  EXPECT_EQ(log_colour_for(nullptr, false), LogColour::Off);
}

TEST_F(LogCapture, InitialisationHappensOnceAndLaterCallsChangeNothing) {
  init_logging_from_environment();
  set_log_filter(LogFilter::Warn);
  ::setenv("VELMORA_LOG", "trace", 1);
  EXPECT_FALSE(init_logging_from_environment());
  ::unsetenv("VELMORA_LOG");
  EXPECT_EQ(log_filter(), LogFilter::Warn);
}

TEST_F(LogCapture, FilterKeepsTheLevelAndAbove) {
  set_log_filter(LogFilter::Info);
  log_trace("t.t");
  log_debug("d.d");
  log_info("i.i", {{"n", 1}});
  log_warn("w.w");
  log_error("e.e");
  EXPECT_EQ(lines(), (std::vector<std::string>{"INFO  event=i.i n=1", "WARN  event=w.w", "ERROR event=e.e"}));
  set_log_filter(LogFilter::Off);
  log_error("e.e");
  EXPECT_EQ(lines().size(), 3u);
  set_log_filter(LogFilter::Trace);
  EXPECT_TRUE(log_enabled(LogLevel::Trace));
}

TEST_F(LogCapture, ConcurrentRecordsNeverInterleave) {
  set_log_filter(LogFilter::Info);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::mutex collected_mutex;
  std::vector<std::string> collected;
  set_log_sink([&](std::string_view line) {
    if (inside.fetch_add(1) != 0) {
      overlapped = true;
    }
    {
      std::lock_guard lock(collected_mutex);
      collected.emplace_back(line);
    }
    inside.fetch_sub(1);
  });
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  const std::string payload(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        log_info("test.burst", {{"thread", t}, {"payload", payload}, {"i", i}});
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(collected.size(), static_cast<std::size_t>(kThreads * kRecords));
  for (const std::string& line : collected) {
    ASSERT_TRUE(line.starts_with("INFO  event=test.burst thread=")) << line;
    ASSERT_NE(line.find(" payload=" + payload + " i="), std::string::npos) << line;
  }
}

TEST(LogOutput, WritesOneLineToStandardOutput) {
  vz::testing::TempDir dir;
  auto captured = dir / "stdout.txt";
  set_log_sink({});
  set_log_colour(LogColour::Off);
  LogFilter saved = log_filter();
  set_log_filter(LogFilter::Info);

  std::fflush(stdout);
  int saved_stdout = ::dup(STDOUT_FILENO);
  int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDOUT_FILENO);
  log_info("startup.ready", {{"folder", "/home/me/My Projects"}});
  std::fflush(stdout);
  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);
  ::close(file);
  set_log_filter(saved);

  EXPECT_EQ(vz::testing::read_file(captured), "INFO  event=startup.ready folder=\"/home/me/My Projects\"\n");
}

}  // namespace
}  // namespace vz::core
