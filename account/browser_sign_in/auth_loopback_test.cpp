#include "account/browser_sign_in/auth_loopback.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "libs/core/log.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/inherited_sockets.hpp"
#include "tests/support/other_user.hpp"

namespace vz::account {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using WaitResult = std::expected<void, SignInAttemptFailure>;
using vz::testing::start_future;

// 64 lower-case characters, a form the listener takes as a code; the refusal table shows that 64
// upper-case ones are turned away.
const std::string kLoopbackCode(64, 'a');

// The pointer to member lets one helper change any single limit while the other two keep their
// defaults.
LoopbackLimits limits_with(std::chrono::steady_clock::duration LoopbackLimits::*field,
                           std::chrono::steady_clock::duration value) {
  LoopbackLimits limits;
  limits.*field = value;
  return limits;
}

// `reason` is matched twice: as the attempt's one diagnostics entry and as text to find in the log
// line.
struct RefusalCase {
  std::string name;
  std::string reason;
  bool answered;  // false where the client's unread bytes may reset the answer
};

// The loopback listener on a loop of its own thread; the test plays the
// browser with blocking sockets.
class LoopbackTest : public ::testing::Test {
 protected:
  // The sink is set before the loop thread starts, so no line is missed. It runs on whichever
  // thread logs, hence the lock.
  void SetUp() override {
    core::set_log_sink([this](std::string_view line) {
      const std::scoped_lock lock(log_mutex_);
      log_.emplace_back(line);
    });
    // `guard_` counts as outstanding work; without it `run` would return at once, as nothing has
    // been started yet.
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The attempt is cancelled while the loop still runs, because the future becomes ready only if
    // the loop can carry the coroutine to its end.
    if (attempt_) start_future(io_.get_executor(), attempt_->cancel()).get();
    guard_.reset();
    io_.stop();
    // The join must come before the fixture's members go: the loop thread uses them, and
    // destroying a joinable std::thread ends the program.
    runner_.join();
    // Cleared last, when the loop thread can no longer log; the sink holds `this`, which is about
    // to be destroyed.
    core::set_log_sink({});
  }

  // May be called again within a test; the new attempt and its port and tokens replace the old
  // ones. A failed ASSERT here leaves only this function, not the calling test.
  void bind(LoopbackLimits limits = {}) {
    LoopbackSignInAttemptFactory factory(limits);
    auto bound = start_future(io_.get_executor(), factory.bind()).get();
    ASSERT_TRUE(bound);
    attempt_ = std::dynamic_pointer_cast<LoopbackSignInAttempt>(*bound);
    const std::string uri = attempt_->redirect_uri().text();
    // 14 is the length of "corlith_nonce=". The nonce ends the address, so the rest of the string
    // is exactly its value.
    nonce_ = uri.substr(uri.find("corlith_nonce=") + 14);
    state_ = std::string(attempt_->state().reveal());
    port_ = attempt_->redirect_uri().port();
  }
  // The check hands each code to the test and accepts it unless it is one
  // of `refused_codes_`.
  std::future<WaitResult> wait() {
    // The lambda is a plain function that calls a coroutine. `check_code` takes a pointer and a
    // string by value, which its own frame keeps, so nothing refers to the lambda or to `code`
    // after the return.
    CallbackCodeCheck check = [this](AuthorizationCode code) { return check_code(this, std::string(code.reveal())); };
    return start_future(io_.get_executor(), attempt_->wait_for_callback(std::move(check)));
  }
  static asio::awaitable<bool> check_code(LoopbackTest* test, std::string code) {
    // Holding the lock in a coroutine works here because nothing is awaited before the end, so it
    // is released on the thread that took it.
    const std::scoped_lock lock(test->codes_mutex_);
    // Noted before the verdict, so `codes` also lists the codes that are refused.
    test->codes_.push_back(code);
    co_return !test->refused_codes_.contains(code);
  }
  std::vector<std::string> codes() {
    const std::scoped_lock lock(codes_mutex_);
    return codes_;
  }
  void refuse_code(const std::string& code) {
    const std::scoped_lock lock(codes_mutex_);
    refused_codes_.insert(code);
  }

  // Gives nonce, state and payload, in that order. An empty payload stands for a good code, so
  // `query()` alone makes a valid callback.
  std::string query(std::string_view payload = {}) const {
    return "corlith_nonce=" + nonce_ + "&state=" + state_ + "&" +
           (payload.empty() ? "desktopCode=" + kLoopbackCode : std::string(payload));
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Each extra header must bring its own CRLF; the last CRLF here is the blank line that ends the
  // head.
  std::string request(std::string_view target, std::string_view headers = {}) const {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + host() + "\r\n" + std::string(headers) + "\r\n";
  }
  std::string callback(std::string_view payload = {}) const { return request("/callback?" + query(payload)); }

  // Returns once the kernel has completed the handshake, which can be before the listener accepts
  // the connection. Success here does not show that it is being served.
  tcp::socket connect() {
    tcp::socket socket(client_io_);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    return socket;
  }
  // Writes `pieces` one after the other and reads the answer to its end.
  std::string exchange(const std::vector<std::string>& pieces, std::chrono::milliseconds pause = 0ms) {
    tcp::socket socket = connect();
    boost::system::error_code error;
    for (const auto& piece : pieces) {
      asio::write(socket, asio::buffer(piece), error);
      // The pause makes it likely that the listener gets the pieces in separate reads; without it
      // they could arrive as one.
      if (pause > 0ms) std::this_thread::sleep_for(pause);
    }
    std::string answer;
    asio::read(socket, asio::dynamic_buffer(answer), error);
    return answer;
  }
  std::string send(const std::string& raw) { return exchange({raw}); }
  std::vector<std::pair<RefusalCase, std::string>> refusal_cases() const;

  // Counts lines that hold both the event name and the reason, so other log output does not
  // disturb the tests.
  std::size_t logged(std::string_view reason) {
    const std::scoped_lock lock(log_mutex_);
    std::size_t count = 0;
    for (const auto& line : log_) {
      count += line.find("auth.loopback_rejected") != std::string::npos && line.find(reason) != std::string::npos;
    }
    return count;
  }

  // Declared before `attempt_`, and so destroyed after it: the attempt's sockets must not outlive
  // the loop they belong to.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread runner_;
  // A context of the test thread's own, never run by `runner_`, so blocking client calls cannot
  // hold up the listener's loop.
  asio::io_context client_io_;
  std::shared_ptr<LoopbackSignInAttempt> attempt_;
  std::string nonce_;
  std::string state_;
  std::uint16_t port_ = 0;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
  std::mutex codes_mutex_;
  std::vector<std::string> codes_;       // guarded by codes_mutex_
  std::set<std::string> refused_codes_;  // guarded by codes_mutex_
};

// The status alone would not do, because the page for an unfinished sign-in is also a 200; the
// heading tells them apart.
bool signed_in_page(std::string_view answer) {
  return answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.find("You're signed in") != std::string_view::npos;
}
bool refused_page(std::string_view answer) {
  return answer.starts_with("HTTP/1.1 400 Bad Request\r\n") &&
         answer.find("Nothing to see here") != std::string_view::npos;
}

// The NUL row gives its length of 3, since a string made from the bare literal would stop after
// "a". "%FF" is a whole escape but not UTF-8, while the raw two-byte row is valid UTF-8 and still
// refused for being unescaped.
TEST(LoopbackQueryComponent, OnlyWholeEscapesOfUtf8DecodeAndNoPlusOrRawHighByte) {
  const struct {
    std::string_view text;
    std::optional<std::string> decoded;
  } rows[] = {
      {"access%20denied", "access denied"},
      {"%C3%a9", "\xc3\xa9"},
      {"a%2Bb", "a+b"},
      {"a%00b", std::string("a\0b", 3)},
      {"a+b", std::nullopt},
      {"100%", std::nullopt},
      {"a%4", std::nullopt},
      {"a%zzb", std::nullopt},
      {"\xc3\xa9", std::nullopt},
      {"%FF", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(percent_decode_component(row.text), row.decoded) << row.text;
}

TEST_F(LoopbackTest, BindsAnEphemeralLoopbackPortWithFreshTokensAndARedirectCarryingTheNonce) {
  bind();
  // Ports below 1024 are the system's reserved range, so the listener must not end up on one.
  EXPECT_GE(port_, 1024);
  EXPECT_EQ(attempt_->redirect_uri().text(),
            "http://127.0.0.1:" + std::to_string(port_) + "/callback?corlith_nonce=" + nonce_);
  EXPECT_EQ(nonce_.size(), 43U);
  EXPECT_EQ(state_.size(), 43U);
  // The two tokens are drawn separately; equal ones would mean that one value was used for both.
  EXPECT_NE(nonce_, state_);
  EXPECT_EQ(attempt_->verifier().reveal().size(), PkceVerifier::kChars);
}

TEST_F(LoopbackTest, AValidCallbackGetsTheSignedInPageAndDeliversTheCode) {
  bind();
  auto waiting = wait();
  const std::string answer = send(callback());
  EXPECT_TRUE(signed_in_page(answer));
  for (const std::string_view header :
       {"Content-Type: text/html; charset=utf-8\r\n", "Cache-Control: no-store, no-cache, must-revalidate\r\n",
        "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; "
        "frame-ancestors 'none'; form-action 'none'\r\n",
        "Referrer-Policy: no-referrer\r\n", "X-Content-Type-Options: nosniff\r\n", "Connection: close\r\n\r\n"}) {
    EXPECT_NE(answer.find(header), std::string::npos) << header;
  }
  EXPECT_EQ(answer.find("<script"), std::string::npos);
  // Skips the 4 bytes of CRLF CRLF, leaving the body alone, whose size must equal the announced
  // Content-Length.
  const auto body = answer.substr(answer.find("\r\n\r\n") + 4);
  EXPECT_NE(answer.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  ASSERT_TRUE(waiting.get());
  // Comparing the whole list also shows that the check ran just once for the one callback.
  EXPECT_EQ(codes(), std::vector<std::string>{kLoopbackCode});
  EXPECT_TRUE(attempt_->diagnostics().empty());
}

TEST_F(LoopbackTest, ACodeTheCheckRefusesGetsTheRefusedPageAndTheWaitGoesOn) {
  bind();
  auto waiting = wait();
  // More refused codes than the refusals that end a wait: a forged callback
  // with the right tokens cannot end the user's attempt.
  std::vector<std::string> forged;
  // The "<=" gives nine rounds against a limit of eight. The codes end in '0' to '8' after 63
  // letters, so each is 64 characters long and different from the rest.
  for (std::size_t i = 0; i <= kLoopbackMaxRefusals; ++i) {
    forged.push_back(std::string(63, 'b') + static_cast<char>('0' + i));
    // Must come before the send; the check would otherwise accept the code and end the wait.
    refuse_code(forged.back());
    EXPECT_TRUE(refused_page(send(callback("desktopCode=" + forged.back())))) << i;
  }
  // A timeout after 0 ms means that the future is not ready, so the wait is still open after nine
  // refused codes.
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
  EXPECT_TRUE(signed_in_page(send(callback())));
  ASSERT_TRUE(waiting.get());
  forged.push_back(kLoopbackCode);
  EXPECT_EQ(codes(), forged);
}

TEST_F(LoopbackTest, AWaitWithRefusedCodesEndsAtItsDeadline) {
  bind(limits_with(&LoopbackLimits::wait, 300ms));
  auto waiting = wait();
  // Setting this after `wait` is early enough, as the check is not called until a callback
  // arrives.
  refuse_code(kLoopbackCode);
  EXPECT_TRUE(refused_page(send(callback())));
  // Closed is the result of a passed deadline; a refused code must not turn it into Failed.
  EXPECT_EQ(waiting.get().error(), SignInAttemptFailure::Closed);
}

TEST_F(LoopbackTest, KeysInAnyOrderAMixedCaseLocalhostAndASlowSplitRequestAreAccepted) {
  bind();
  auto waiting = wait();
  // The keys come in the reverse of the order `query` uses.
  const std::string target = "/callback?desktopCode=" + kLoopbackCode + "&state=" + state_ + "&corlith_nonce=" + nonce_;
  // Also covers blanks on both sides of the Host value and a Content-Length of 0, which is allowed
  // because it announces no body.
  const std::string raw =
      "GET " + target + " HTTP/1.1\r\nhOsT:  LocalHost:" + std::to_string(port_) + " \r\nContent-Length: 0\r\n\r\n";
  // The first cut falls inside the target, after "GET /ca", and the second 100 bytes later. The
  // pauses add up to 150 ms, far below the connection's 3 seconds.
  const std::string answer = exchange({raw.substr(0, 7), raw.substr(7, 100), raw.substr(107)}, 50ms);
  EXPECT_TRUE(signed_in_page(answer));
  ASSERT_TRUE(waiting.get());
}

// An error that carries the right tokens is a genuine answer and not a refusal: the page is a 200,
// yet the wait ends as Failed.
TEST_F(LoopbackTest, ABrowserErrorGetsTheNotFinishedPageAndFailsTheWait) {
  bind();
  auto waiting = wait();
  const std::string answer = send(callback("error=access_denied"));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(answer.find("Sign-in didn't finish"), std::string::npos);
  EXPECT_EQ(waiting.get().error(), SignInAttemptFailure::Failed);
}

// The refused requests of the table, for the attempt bound now: they carry
// its port and tokens.
std::vector<std::pair<RefusalCase, std::string>> LoopbackTest::refusal_cases() const {
  // Most rows spoil one thing in this valid target, so the reason found can come only from that
  // change.
  const std::string good_target = "/callback?" + query();
  // Keeps the length of 43 and changes just the last character: a state ending in 'A' now ends in
  // 'B', any other in 'A'. It thus always differs, and the value rather than the length is what
  // gets refused.
  const std::string wrong_state = state_.substr(0, 42) + (state_.back() == 'A' ? "B" : "A");
  std::vector<std::pair<RefusalCase, std::string>> cases = {
      {{"bare LF", "request_syntax", true}, "GET " + good_target + " HTTP/1.1\nHost: " + host() + "\n\n"},
      {{"CR without LF", "request_syntax", true}, "GET " + good_target + " HTTP/1.1\rHost: x\r\n\r\n"},
      {{"65,537-byte line", "request_too_large", false}, "GET /" + std::string(65'537, 'a') + " HTTP/1.1\r\n\r\n"},
      {{"65 lines", "request_too_large", false},
       request(good_target,
               [] {
                 std::string lines;
                 // These 64 lines, with the request line and Host, take the head over
                 // `kLoopbackMaxLines`, while its size stays far below the byte limits.
                 for (int i = 0; i < 64; ++i) lines += "X-Pad: " + std::to_string(i) + "\r\n";
                 return lines;
               }())},
      {{"body after blank line", "request_body", true}, callback() + "x"},
      {{"POST", "request_method", true}, "POST /callback?" + query() + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"},
      {{"HTTP/1.0", "request_version", true}, "GET " + good_target + " HTTP/1.0\r\nHost: " + host() + "\r\n\r\n"},
      {{"two Host headers", "request_host", true}, request(good_target, "Host: " + host() + "\r\n")},
      {{"missing host", "request_host", true}, "GET " + good_target + " HTTP/1.1\r\n\r\n"},
      {{"host with another port", "request_host", true},
       "GET " + good_target + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"},
      {{"transfer-encoding", "request_framing", true}, request(good_target, "Transfer-Encoding: chunked\r\n")},
      {{"content-length 00", "request_framing", true}, request(good_target, "Content-Length: 00\r\n")},
      {{"/callbackx", "callback_path", true}, request("/callbackx?" + query())},
      {{"no query", "callback_path", true}, request("/callback?")},
      {{"+ in query", "callback_query", true}, request(good_target + "&state=a+b")},
      {{"unknown key", "callback_query", true}, request(good_target + "&other=1")},
      {{"repeated state", "callback_query", true}, request(good_target + "&state=" + state_)},
      {{"42-character nonce", "callback_correlation", true},
       request("/callback?corlith_nonce=" + nonce_.substr(1) + "&state=" + state_ + "&desktopCode=" + kLoopbackCode)},
      {{"wrong state", "callback_correlation", true},
       request("/callback?corlith_nonce=" + nonce_ + "&state=" + wrong_state + "&desktopCode=" + kLoopbackCode)},
      {{"both code and error", "callback_payload", true}, request(good_target + "&error=access_denied")},
      {{"upper-case code", "callback_payload", true}, callback("desktopCode=" + std::string(64, 'A'))},
      {{"error with a space", "callback_payload", true}, callback("error=access%20denied")},
  };
  return cases;
}

// One refused request per fresh attempt: reason recorded, logged, 400 page,
// and the wait still open.
TEST_F(LoopbackTest, EachRefusalIsAnsweredRecordedAndLoggedWithItsReason) {
  // This first attempt serves only to count the rows, since the table cannot be built without a
  // port and tokens.
  bind();
  const std::size_t count = refusal_cases().size();
  for (std::size_t i = 0; i < count; ++i) {
    attempt_.reset();
    bind();
    // The table is built anew after each bind; a request made for the previous attempt would carry
    // a stale port and nonce and fail for the wrong reason.
    const auto [refusal, raw] = refusal_cases()[i];
    auto waiting = wait();
    // The log is shared by all rows and some reasons occur in several, so the check is for one
    // more line than before.
    const std::size_t before = logged(refusal.reason);
    const std::string answer = send(raw);
    if (refusal.answered) {
      EXPECT_TRUE(refused_page(answer)) << refusal.name;
    }
    // The record is made on the loop thread, and a row whose answer may be lost gives no other
    // signal, so the test polls for it.
    EXPECT_TRUE(vz::testing::pump_until(
        client_io_, [&] { return !attempt_->diagnostics().empty(); }, 5s))
        << refusal.name;
    EXPECT_EQ(attempt_->diagnostics(), SignInRejections{refusal.reason}) << refusal.name;
    EXPECT_EQ(logged(refusal.reason), before + 1) << refusal.name;
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << refusal.name;
    // Ends the wait before the next round replaces the attempt, and shows that the refusal had not
    // already decided its result.
    start_future(io_.get_executor(), attempt_->cancel()).get();
    EXPECT_EQ(waiting.get().error(), SignInAttemptFailure::Closed) << refusal.name;
  }
}

TEST_F(LoopbackTest, TheEighthRefusedRequestEndsTheWaitWhileDroppedOnesNeverDo) {
  bind();
  auto waiting = wait();
  for (int i = 0; i < 3; ++i) connect().close();  // opened and closed without a request
  // Each connection is read on its own: the three are noted before the next
  // request is sent, so that the notes come in the order of the sends.
  ASSERT_TRUE(vz::testing::pump_until(
      client_io_, [&] { return attempt_->diagnostics().size() == 3; }, 5s));
  EXPECT_TRUE(refused_page(send("GET / HTTP/1.1\nHost: x\n\n")));
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(refused_page(send(request("/nope"))));
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  EXPECT_TRUE(refused_page(send(request("/nope"))));
  EXPECT_EQ(waiting.get().error(), SignInAttemptFailure::Failed);
  const SignInRejections diagnostics = attempt_->diagnostics();
  ASSERT_EQ(diagnostics.size(), 8U);
  // The three dropped connections fill places 0 to 2, so the bare-LF request is at 3 and the first
  // "/nope" at 4. The list holds at most eight entries.
  EXPECT_EQ(diagnostics[3], "request_syntax");
  EXPECT_EQ(diagnostics[4], "callback_path");
}

TEST_F(LoopbackTest, ASilentConnectionTimesOutWithoutBlockingAValidCallback) {
  // Long enough for the valid callback to finish first, so the silent connection is closed by the
  // end of the wait and not by its own limit.
  bind(limits_with(&LoopbackLimits::connection, 500ms));
  auto waiting = wait();
  tcp::socket silent = connect();
  EXPECT_TRUE(signed_in_page(send(callback())));
  ASSERT_TRUE(waiting.get());
  // The end of the wait drops the silent one unanswered and unrecorded.
  std::string dropped;
  boost::system::error_code closed;
  // Returns only when the listener closes its side, so the test would hang here if the end of the
  // wait left connections open.
  asio::read(silent, asio::dynamic_buffer(dropped), closed);
  EXPECT_TRUE(dropped.empty());
  // Gives a late record from the dropped connection time to show up before its absence is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(attempt_->diagnostics().empty());
  EXPECT_EQ(logged("request_io"), 0U);

  attempt_.reset();
  bind(limits_with(&LoopbackLimits::connection, 300ms));
  auto second = wait();
  tcp::socket quiet = connect();
  std::string answer;
  boost::system::error_code error;
  asio::read(quiet, asio::dynamic_buffer(answer), error);  // closed by the listener, unanswered
  EXPECT_TRUE(answer.empty());
  EXPECT_TRUE(vz::testing::pump_until(
      client_io_, [&] { return !attempt_->diagnostics().empty(); }, 5s));
  EXPECT_EQ(attempt_->diagnostics(), SignInRejections{"connection_timeout"});
  // A connection that timed out is recorded, but it leaves the wait open for the real callback.
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
}

// The sign-in listener and a connection it serves reach no program started
// meanwhile (the browser pane's web process among them), so none can take
// the callback that carries the code.
TEST_F(LoopbackTest, AChildStartedWhileAConnectionIsServedHoldsNeitherItNorTheListener) {
  // With the usual 3 seconds the silent connection might be closed while its sockets are still
  // being examined.
  bind(limits_with(&LoopbackLimits::connection, 60s));
  EXPECT_THAT(vz::testing::inherited_among(vz::testing::tcp_sockets_on_port(port_)), ::testing::IsEmpty());
  auto waiting = wait();
  tcp::socket silent = connect();
  // The client can be connected before the listener has accepted, so this waits for two sockets:
  // the listener and the accepted one.
  const vz::testing::SocketInodes served = vz::testing::tcp_sockets_once_accepted(port_, 2);
  // Stops the test if a socket is absent; the emptiness check below would pass for an empty set
  // and prove nothing.
  ASSERT_EQ(served.size(), 2u) << "the listener and the connection it accepted";
  EXPECT_THAT(vz::testing::inherited_among(served), ::testing::IsEmpty());
  EXPECT_TRUE(signed_in_page(send(callback())));
  ASSERT_TRUE(waiting.get());
}

TEST_F(LoopbackTest, AnotherLocalUsersCallbackIsClosedUnreadAndTheUsersOwnStillSignsIn) {
  bind();
  auto waiting = wait();
  // Sends a fully valid callback with the right nonce, state and code, so only the account behind
  // the connection can be the cause of its being closed.
  const auto stolen = vz::testing::exchange_as_unprivileged(port_, callback());
  // Without root the case cannot be set up. The wait is still running at this point, and
  // `TearDown` cancels it.
  if (!stolen) GTEST_SKIP() << "another account can be taken only as root";
  EXPECT_TRUE(stolen->closed);
  EXPECT_EQ(stolen->answer, "");
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(signed_in_page(send(callback())));
  auto code = waiting.get();
  ASSERT_TRUE(code);
  // The other user's connection leaves no entry either, so it uses up none of the recorded
  // reasons.
  EXPECT_TRUE(attempt_->diagnostics().empty());
}

TEST_F(LoopbackTest, ASeventeenthConnectionWaitsUntilOneOfSixteenSilentOnesTimesOut) {
  // The limit must exceed the 100 ms and 700 ms waited below: at 800 ms the sixteen still hold
  // their places, and near 1500 ms they time out and make room.
  bind(limits_with(&LoopbackLimits::connection, 1500ms));
  auto waiting = wait();
  std::vector<tcp::socket> silent;
  for (std::size_t i = 0; i < kLoopbackMaxConnections; ++i) silent.push_back(connect());
  std::this_thread::sleep_for(100ms);
  // Runs on another thread because `send` blocks until the answer comes. Its connect succeeds
  // early, as the kernel queues the connection before it is accepted.
  auto late = std::async(std::launch::async, [this] { return send(callback()); });
  EXPECT_EQ(late.wait_for(700ms), std::future_status::timeout);
  EXPECT_TRUE(signed_in_page(late.get()));
  ASSERT_TRUE(waiting.get());
  EXPECT_EQ(attempt_->diagnostics().front(), "connection_timeout");
}

TEST_F(LoopbackTest, CancelEndsARunningWaitAndClosesTheListener) {
  bind();
  auto waiting = wait();
  // Lets the wait get going first, so that this covers cancelling a running wait; the test of
  // waits that cannot serve covers the other order.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  start_future(io_.get_executor(), attempt_->cancel()).get();
  EXPECT_EQ(waiting.get().error(), SignInAttemptFailure::Closed);
  boost::system::error_code error;
  tcp::socket socket(client_io_);
  // The overload with an error code is used because failure is what is expected: with the listener
  // closed, nothing answers on the port.
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), error);
  EXPECT_TRUE(error);
}

TEST_F(LoopbackTest, WaitsThatCannotServeEndClosed) {
  bind();
  start_future(io_.get_executor(), attempt_->cancel()).get();
  EXPECT_EQ(wait().get().error(), SignInAttemptFailure::Closed);  // cancelled before the wait

  // An expiry of zero has passed by the time the wait begins, so the attempt is too old to serve
  // even though its port was bound.
  bind(limits_with(&LoopbackLimits::expiry, 0ms));
  EXPECT_EQ(wait().get().error(), SignInAttemptFailure::Closed);  // begun after the expiry

  bind(limits_with(&LoopbackLimits::wait, 200ms));
  EXPECT_EQ(wait().get().error(), SignInAttemptFailure::Closed);  // no callback within the wait

  bind();
  auto first = wait();
  // The second wait is turned away at once and must not disturb the first, which still serves the
  // callback sent next.
  EXPECT_EQ(wait().get().error(), SignInAttemptFailure::Closed);  // a second wait
  EXPECT_TRUE(signed_in_page(send(callback())));
  EXPECT_TRUE(first.get());
}

}  // namespace
}  // namespace vz::account
