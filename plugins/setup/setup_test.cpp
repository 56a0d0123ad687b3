// The setup page end to end: a scripted browser on this machine loads the
// page and submits it over real loopback sockets, with the icon request and
// the idle preconnections a browser opens first. The clock is a manual one
// that no test moves unless it says so: the page answers while idle
// connections stay open, with no read limit running out.

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "plugins/setup/setup.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/loopback_browser.hpp"
#include "tests/support/other_user.hpp"

namespace vz::plugins::setup {
namespace {

using testing::IdleConnection;
using testing::LoopbackAnswer;
using testing::ScriptedBrowser;

using Collected = std::expected<SetupFields, PluginError>;

// The hidden state of a served page.
std::string state_in(const std::string& page) {
  // Matches the served markup literally, single quotes included, and takes the 43 characters after
  // it, the same length as the token that follows "/connect/" in the path. A page without the
  // field gives an empty string, so a later submission carries an empty state and shows up as an
  // unexpected status.
  constexpr std::string_view kField = "name='state' value='";
  const std::size_t at = page.find(kField);
  if (at == std::string::npos) return {};
  return page.substr(at + kField.size(), 43);
}

// True for whatever error connect reports, not just a refusal. The connect is synchronous, so the
// io_context never has to run.
bool refused_connection(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({boost::asio::ip::address_v4::loopback(), port}, error);
  return static_cast<bool>(error);
}

// A test's script talks to the page while the test body sits in run(), so the answers pass between
// them through record() and answers() under mutex_. clock_ is declared before runtime_ and
// therefore destroyed after it, which keeps the clock alive while the runtime shuts down.
class SetupCollect : public ::testing::Test {
 protected:
  Collected run(PluginId plugin, ScriptedBrowser& browser) {
    auto future = testing::start_future(runtime_.executor(), collect(plugin, {browser, clock_}));
    // These 60 seconds are real time. The manual clock stands still, so a page that hangs would
    // never reach its own limit and get() below would block for good. Moving the clock 301
    // seconds, one past the 300-second limit, lets collect end as cancelled after the failure is
    // recorded.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "collect did not return";
      clock_.advance(std::chrono::seconds(301));
    }
    return future.get();
  }

  void record(LoopbackAnswer answer) {
    const std::scoped_lock lock(mutex_);
    answers_.push_back(std::move(answer));
  }

  // Returns a copy taken under the lock, so the caller can read it while a script goes on
  // recording.
  std::vector<LoopbackAnswer> answers() {
    const std::scoped_lock lock(mutex_);
    return answers_;
  }

  core::ManualClock clock_;
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 1}};
  std::mutex mutex_;
  std::vector<LoopbackAnswer> answers_;
  // Set by the script without mutex_, and read only after browser.finish().
  std::vector<bool> idle_closed_;
};

TEST_F(SetupCollect, AKeyArrivesThroughThePageWhileIdlePreconnectionsStayOpen) {
  ScriptedBrowser browser([this](const std::string& address) {
    const std::uint16_t port = testing::port_of(address);
    const std::string path = testing::path_of(address);
    // Both are opened before the first request and stay in scope until the script returns. A page
    // that served its connections strictly one after another would get stuck on them.
    IdleConnection first(port);
    IdleConnection second(port);
    record(testing::loopback_exchange(port, testing::browser_get(port, "/favicon.ico")));
    record(testing::loopback_exchange(port, testing::browser_get(port, path)));
    // The first page load hands out the cookie. The reload has to send it back, because an opened
    // address answers 404 without it.
    const std::string cookie = testing::cookie_of(answers().back());
    record(testing::loopback_exchange(port, testing::with_cookie(testing::browser_get(port, path), cookie)));  // a reload
    const std::string state = state_in(answers().back().body);
    // The key is form-encoded: each + is a space and %21 is an exclamation mark, so "+sk-123%21+"
    // decodes to " sk-123! ". The test expects "sk-123!", so the outer spaces must have been
    // trimmed.
    record(testing::loopback_exchange(
        port, testing::with_cookie(testing::browser_post(port, path, "state=" + state + "&key=+sk-123%21+"), cookie)));
    // Asked here, after the accepted submission, because the two connections exist only inside
    // this script.
    idle_closed_ = {first.closed_by_server(5'000), second.closed_by_server(5'000)};
  });
  const Collected fields = run(PluginId::Stripe, browser);
  browser.finish();

  // Has to be an ASSERT: it leaves the test on an error, and reading fields-> without a value
  // would be undefined.
  ASSERT_TRUE(fields) << code(fields.error());
  ASSERT_EQ(fields->size(), 1u);
  EXPECT_EQ(fields->at("key"), "sk-123!");
  const std::vector<std::string> opened = browser.addresses();
  ASSERT_EQ(opened.size(), 1u);
  const std::string path = testing::path_of(opened[0]);
  EXPECT_EQ(opened[0], "http://127.0.0.1:" + std::to_string(testing::port_of(opened[0])) + path);
  // "/connect/" is 9 characters and the token 43, so the path has 52. The alphabet check below
  // starts at index 9, just past the prefix.
  ASSERT_EQ(path.size(), 9u + 43u);
  EXPECT_TRUE(path.starts_with("/connect/"));
  EXPECT_EQ(path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 9),
            std::string::npos);

  const std::vector<LoopbackAnswer> seen = answers();
  // In recording order: the icon, the first load, the reload, the submission.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].status, 404u);
  EXPECT_EQ(seen[0].body, "Not found");
  EXPECT_EQ(seen[1].status, 200u);
  EXPECT_NE(seen[1].head.find("Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'"),
            std::string::npos);
  // The reload must show the identical page, hidden state included, or a form already open in the
  // browser would stop working. It also sets no second cookie, as checked below.
  EXPECT_EQ(seen[1].body, seen[2].body);
  EXPECT_NE(seen[1].head.find("Set-Cookie: velmora_setup="), std::string::npos);
  EXPECT_NE(seen[1].head.find("; Path=" + path + "; HttpOnly; SameSite=Strict\r\n"), std::string::npos);
  EXPECT_EQ(seen[2].head.find("Set-Cookie"), std::string::npos);
  // The token in the address and the hidden state are one and the same value.
  EXPECT_EQ(state_in(seen[1].body), path.substr(9));
  EXPECT_EQ(seen[3].status, 200u);
  EXPECT_NE(seen[3].body.find("Credential received."), std::string::npos);
  // The winner ends the page: the idle connections and the port close.
  EXPECT_EQ(idle_closed_, (std::vector<bool>{true, true}));
  EXPECT_TRUE(refused_connection(testing::port_of(opened[0])));
}

TEST_F(SetupCollect, TheGoogleAdsFormKeepsWaitingAfterARefusedSubmission) {
  ScriptedBrowser browser([this](const std::string& address) {
    const std::uint16_t port = testing::port_of(address);
    const std::string path = testing::path_of(address);
    const LoopbackAnswer page = testing::loopback_exchange(port, testing::browser_get(port, path));
    const std::string state = state_in(page.body);
    const std::string cookie = testing::cookie_of(page);
    // client_secret is sent empty on purpose: the form accepts it, and the result holds the key
    // with an empty string instead of leaving it out.
    const std::string fields = "&client_id=123-abc.apps.googleusercontent.com&client_secret=&developer_token=dev-1";
    std::string wrong = state;
    // Picks a last character that surely differs: a state ending in A now ends in B, and one with
    // another ending now ends in A. The length stays the same, so only the content can cause the
    // refusal.
    wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
    record(testing::loopback_exchange(port,
                                      testing::with_cookie(testing::browser_post(port, path, "state=" + wrong + fields), cookie)));
    // The state and cookie are right here and just the path has an extra slash, so the 404 shows
    // that the path must match exactly.
    record(testing::loopback_exchange(
        port, testing::with_cookie(testing::browser_post(port, path + "/", "state=" + state + fields), cookie)));
    record(testing::loopback_exchange(port,
                                      testing::with_cookie(testing::browser_post(port, path, "state=" + state + fields), cookie)));
  });
  const Collected fields = run(PluginId::GoogleAds, browser);
  browser.finish();

  // A value here means that neither the 403 nor the 404 ended collect; the third submission did.
  ASSERT_TRUE(fields) << code(fields.error());
  EXPECT_EQ(fields->at("client_id"), "123-abc.apps.googleusercontent.com");
  EXPECT_EQ(fields->at("client_secret"), "");
  EXPECT_EQ(fields->at("developer_token"), "dev-1");
  const std::vector<LoopbackAnswer> seen = answers();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].status, 403u);
  EXPECT_EQ(seen[0].body, "Request denied");
  EXPECT_EQ(seen[1].status, 404u);
  EXPECT_EQ(seen[2].status, 200u);
}

// The address is readable by every local user: another user's connection
// is closed unread, and once the page is open its address alone is worth
// nothing, so only the browser that opened it first can submit.
TEST_F(SetupCollect, ThePageOpensOnceAndOnlyForThisUser) {
  bool other_user = false;
  ScriptedBrowser browser([&, this](const std::string& address) {
    const std::uint16_t port = testing::port_of(address);
    const std::string path = testing::path_of(address);
    // Tried before the page is first opened. The load below must still get 200, which shows that
    // the other user's connection did not use up the single opening.
    const auto stolen = vz::testing::exchange_as_unprivileged(port, testing::browser_get(port, path));
    other_user = stolen.has_value();
    if (stolen) EXPECT_EQ(stolen->answer, "");
    const LoopbackAnswer page = testing::loopback_exchange(port, testing::browser_get(port, path));
    record(page);
    const std::string state = state_in(page.body);
    const std::string cookie = testing::cookie_of(page);
    const std::string body = "state=" + state + "&key=sk-mine";
    record(testing::loopback_exchange(port, testing::browser_get(port, path)));
    // The refused submissions carry sk-theirs and the good one sk-mine, so the collected key tells
    // which of them got through.
    record(testing::loopback_exchange(port, testing::browser_post(port, path, "state=" + state + "&key=sk-theirs")));
    std::string forged = cookie;
    forged.back() = forged.back() == 'A' ? 'B' : 'A';
    record(testing::loopback_exchange(
        port, testing::with_cookie(testing::browser_post(port, path, "state=" + state + "&key=sk-theirs"), forged)));
    record(testing::loopback_exchange(port, testing::with_cookie(testing::browser_post(port, path, body), cookie)));
  });
  const Collected fields = run(PluginId::Stripe, browser);
  browser.finish();
  ASSERT_TRUE(fields) << code(fields.error());
  EXPECT_EQ(fields->at("key"), "sk-mine");
  const std::vector<LoopbackAnswer> seen = answers();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].status, 200u);
  EXPECT_EQ(seen[1].status, 404u);  // the address is dead once opened
  EXPECT_EQ(seen[2].status, 403u);  // the right state without the cookie
  EXPECT_EQ(seen[3].status, 403u);  // a cookie one character off
  EXPECT_EQ(seen[4].status, 200u);
  // Placed last so that the checks above have already run; the skip just reports that the
  // other-user part could not be tried.
  if (!other_user) GTEST_SKIP() << "another account can be taken only as root";
}

TEST_F(SetupCollect, WithoutASubmissionThePageIsCancelledAfter300Seconds) {
  // Carries the port from the script to the test body. set_value throws on a second call, so the
  // script relies on being run once.
  std::promise<std::uint16_t> opened;
  ScriptedBrowser browser([&opened](const std::string& address) { opened.set_value(testing::port_of(address)); });
  auto future = testing::start_future(runtime_.executor(), collect(PluginId::Resend, {browser, clock_}));
  const std::uint16_t port = opened.get_future().get();
  IdleConnection idle(port);
  // Waits up to 5 seconds of real time (500 times 10 ms) until two waits are pending on the clock.
  // If the clock moved earlier, a wait that started afterwards could count from the later time and
  // miss its limit.
  for (int i = 0; i < 500 && clock_.pending_waits() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Stops one second short: at 299 the future must still be pending after 200 ms of real time, and
  // one more second makes exactly 300.
  clock_.advance(std::chrono::seconds(299));
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const Collected fields = future.get();
  ASSERT_FALSE(fields);
  EXPECT_EQ(fields.error(), PluginError::Cancelled);
  EXPECT_TRUE(refused_connection(port));
}

TEST_F(SetupCollect, APluginWithoutAFormOrABrowserThatCannotOpenIsUnavailable) {
  ScriptedBrowser browser([](const std::string&) {});
  // Linear has no entry in kSetupHints, and the empty address list shows that the refusal comes
  // before a browser is opened.
  EXPECT_EQ(run(PluginId::Linear, browser).error(), PluginError::SetupUnavailable);
  EXPECT_TRUE(browser.addresses().empty());
  browser.fail();
  EXPECT_EQ(run(PluginId::GitHub, browser).error(), PluginError::SetupUnavailable);
  // The failed attempt for GitHub counts as an address; the run for Linear added none.
  EXPECT_EQ(browser.addresses().size(), 1u);
}

}  // namespace
}  // namespace vz::plugins::setup
