/*
 * Checks the browser and clock adapters through their public functions. The account page tests run
 * a real script as the opener and compare the arguments it wrote to a file, so an empty file shows
 * that no process was started. The clock tests drive a sleep by hand: a manual clock is moved,
 * then the event loop is polled until nothing is ready, and an empty result_ means the sleep is
 * still waiting.
 */
#include "account/browser_sign_in/native_sign_in_adapters.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "platform/browser/system_browser.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::account {
namespace {

using namespace std::chrono_literals;

// Dereferences without a check, so the text must be one that parse_web_url accepts, even where
// parse_origin is meant to refuse it later.
core::WebUrl origin(std::string_view text) { return *core::parse_web_url(text); }

// The system browser opener as the account pages reach it: a stand-in for
// xdg-open on a real child process that records its arguments.
class AccountPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script appends the argument count and then each argument on its own line, so one address
    // is recorded as "1", a newline, the address and a newline.
    opener_ =
        dir_.write("tools/opener", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> \"$(dirname \"$0\")/args\"\nexit 0\n");
    ::chmod(opener_.c_str(), 0755);
    // Created empty up front, so recorded() has a file to read even when the opener is not run.
    dir_.write("tools/args", "");
    opener_browser_ = platform::make_native_system_browser(reaper_.handle(), pool_, clock_,
                                                           {.use_portal = false, .opener = opener_.string()});
  }
  std::expected<void, SystemBrowserFailure> open(const core::WebUrl& web_origin, AccountPage page) {
    auto browser = make_native_system_browser(opener_browser_, web_origin);
    return vz::testing::run_to_completion(browser->open_account_page(page));
  }
  std::string recorded() const { return vz::testing::read_file(dir_ / "tools" / "args"); }

  // Declaration order matters: the reaper is built from the clock, and members are destroyed in
  // reverse, so the opener browser's pointer is dropped before the reaper, pool and directory go.
  core::SystemClock clock_;
  pty::ChildReaper reaper_{clock_};
  core::BlockingPool pool_{1};
  vz::testing::TempDir dir_;
  std::filesystem::path opener_;
  std::shared_ptr<platform::SystemBrowser> opener_browser_;
};

TEST_F(AccountPageTest, EachPageOpensOnTheConfiguredWebOriginWithItsPort) {
  const core::WebUrl web = origin("https://velmora.example:8443/");
  EXPECT_TRUE(open(web, AccountPage::Signup));
  EXPECT_TRUE(open(web, AccountPage::Privacy));
  EXPECT_TRUE(open(web, AccountPage::Terms));
  EXPECT_EQ(recorded(),
            "1\nhttps://velmora.example:8443/signup\n"
            "1\nhttps://velmora.example:8443/privacy\n"
            "1\nhttps://velmora.example:8443/terms\n");
  // 443 is the default https port, so the parsed origin holds no port and the address names none.
  EXPECT_EQ(account_page_address(origin("https://velmora.example:443/"), AccountPage::Terms),
            "https://velmora.example/terms");
}

TEST_F(AccountPageTest, AnOriginThatIsNotABareHttpsOriginIsRefusedWithoutAProcess) {
  // Each text parses as a URL but breaks a different rule of parse_origin: the scheme, the path,
  // the user and password, and the query.
  for (const char* text : {"http://velmora.example/", "https://velmora.example/app/", "https://u:p@velmora.example/",
                           "https://velmora.example/?x=1"}) {
    EXPECT_EQ(open(origin(text), AccountPage::Signup), std::unexpected(SystemBrowserFailure::Unavailable)) << text;
  }
  EXPECT_EQ(recorded(), "");
}

// The wall clock of a manual clock, moved by the test.
class NativeClockTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kStart = 1'700'000'000'000;

  // Starts a sleep and runs the loop until it has finished or waits.
  void start_sleep(std::int64_t deadline) {
    // co_spawn only queues the coroutine; the poll in settle() starts it and runs it to its first
    // wait or its end.
    boost::asio::co_spawn(io_, native_.sleep_until_unix_ms(deadline),
                          [this](std::exception_ptr, std::expected<void, ClockFailure> result) { result_ = result; });
    settle();
  }
  void settle() {
    // A poll that runs out of work leaves the context stopped, and a later poll would then return
    // without running handlers; restart clears that state.
    io_.restart();
    io_.poll();
  }
  void advance(std::chrono::milliseconds by) {
    clock_.advance(by);
    settle();
  }

  boost::asio::io_context io_;
  core::ManualClock clock_{kStart};
  NativeClock native_{clock_};
  std::optional<std::expected<void, ClockFailure>> result_;
};

TEST_F(NativeClockTest, SleepsInOneSecondSlicesUntilTheWallClockReachesTheDeadline) {
  EXPECT_EQ(native_.now_unix_ms(), kStart);
  // 2,500 ms splits into two full slices, covered by the loop, and a last one of 500 ms, covered
  // by the 499 ms and 1 ms steps.
  start_sleep(kStart + 2'500);
  for (const auto step : {1'000ms, 1'000ms}) {
    ASSERT_FALSE(result_);
    EXPECT_EQ(clock_.pending_waits(), 1U);
    advance(step - 1ms);
    EXPECT_FALSE(result_);  // each slice is a full second
    advance(1ms);
  }
  advance(499ms);
  EXPECT_FALSE(result_);
  advance(1ms);
  ASSERT_TRUE(result_);
  EXPECT_TRUE(*result_);
}

TEST_F(NativeClockTest, TheDeadlineFollowsTheWallClockMovedBackAndForth) {
  start_sleep(kStart + 3'000);
  // The wall clock now stands 13,000 ms before the deadline, so advancing by 3,000 ms still leaves
  // 10,000 ms to sleep.
  clock_.set_unix_ms(kStart - 10'000);  // set back: the sleep goes on past its first slices
  advance(3'000ms);
  EXPECT_FALSE(result_);
  clock_.set_unix_ms(kStart + 5'000);  // set forward past the deadline: done at the end of the slice
  advance(1'000ms);
  ASSERT_TRUE(result_);
  EXPECT_TRUE(*result_);
}

TEST_F(NativeClockTest, APastDeadlineReturnsAtOnceAndNegativeTimesFail) {
  start_sleep(kStart - 1);
  ASSERT_TRUE(result_);
  EXPECT_TRUE(*result_);
  EXPECT_EQ(clock_.pending_waits(), 0U);

  // Cleared so that the next assertion sees the second sleep's outcome and not the first one's.
  result_.reset();
  start_sleep(-1);
  ASSERT_TRUE(result_);
  EXPECT_EQ(*result_, std::unexpected(ClockFailure::Unavailable));

  clock_.set_unix_ms(-5);
  EXPECT_EQ(native_.now_unix_ms(), std::unexpected(ClockFailure::Unavailable));
}

}  // namespace
}  // namespace vz::account
