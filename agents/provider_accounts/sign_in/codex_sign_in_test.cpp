// Codex account sign-in through the command's body, with Codex's app-server
// played by tests/fixtures/fake_engines/codex_app_server.py, found as
// "codex" on a temporary search path and started through the real provider
// process backend over real registry files and homes. The browser is a
// recording one that, once asked, lets the fake report the sign-in's end;
// the sign-in's clock is a manual one.

#include "agents/provider_accounts/sign_in/codex_sign_in.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "account/session/authenticated_resources.hpp"
#include "account/session/local_session.hpp"
#include "account/session/signed_in_session.hpp"
#include "agents/process/provider_spawn.hpp"
#include "agents/provider_accounts/account_commands.hpp"
#include "agents/provider_accounts/fake_claude_support.hpp"
#include "libs/process/child_reaper.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/process_gone.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents::provider_accounts::codex_sign_in_cases {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// These sentences are compared as `connect` returns them, which is the failure's JSON dumped to
// text. That is why the quotation marks are part of each constant.
constexpr std::string_view kSaidSignInRequired = R"("Sign in to Velmora before managing Codex accounts.")";
constexpr std::string_view kSaidInvalid = R"("The Codex account request is invalid.")";
constexpr std::string_view kSaidUnavailable =
    R"("The selected Codex account is unavailable. Choose a connected account in Settings → Agents.")";
constexpr std::string_view kSaidFailed = R"("Codex sign-in could not be completed. Try again.")";
constexpr std::string_view kSaidInProgress =
    R"("Another Codex sign-in is still in progress. Finish it in your browser, or try again in a few minutes.")";
constexpr std::string_view kSaidDifferent =
    R"("Codex signed in as a different account than this one. Switch to this account at https://chatgpt.com in )"
    R"(your browser, then reconnect — or use Add account for the other login.")";
// `success` must be the JSON value true: a case below sends the text "true" instead and expects
// the sign-in to fail.
constexpr std::string_view kCompleted = R"({"method":"account/login/completed","params":{"success":true}})";

// Records the addresses it is asked to open; once asked, it writes the
// fake app-server's completion line, when it has one.
class RecordingBrowser final : public platform::SystemBrowser {
 public:
  explicit RecordingBrowser(fs::path control) : control_(std::move(control)) {}
  asio::awaitable<platform::SystemBrowserResult> open_system_browser(std::string address) override {
    // Recorded before the failure check, so a browser that refuses still counts as asked; the
    // failing-browser case expects one entry.
    opened.push_back(std::move(address));
    if (fails) co_return std::unexpected(platform::SystemBrowserFailure{});
    // The temporary stream closes at the end of this statement, so the line is fully written
    // before the sign-in learns that the browser opened. An empty completion writes no file, and
    // the login stays open.
    if (!completion.empty()) std::ofstream(control_ / "complete") << completion << "\n";
    co_return platform::SystemBrowserResult{};
  }

  std::vector<std::string> opened;
  // By default a sign-in completes as soon as the browser is asked; clear it to keep one waiting.
  std::string completion{kCompleted};
  bool fails = false;

 private:
  fs::path control_;
};

// Holds one whole sign-in setup over a temporary folder. Nothing on `io_` moves unless a test
// pumps or polls it, and the sign-in's time stands still until a test advances `clock_`.
class CodexSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolves symbolic links first: tests compare the home and working folder that the fake
    // reports with these paths as text, and a linked temporary folder would make them differ.
    data_ = fs::canonical(dir_.path());
    control_ = data_ / "control";
    testing::write_fake_program(data_ / "path", "codex", vz::testing::fixture_path("fake_engines/codex_app_server.py"),
                                control_);
    accounts_ = std::make_shared<CodexAccounts>(data_, blocking_);
    ASSERT_FALSE(accounts_->failed());
    backend_ = std::make_shared<NativeProviderProcessBackend>(
        testing::program_on_path(data_ / "path", domain::AgentEngine::Codex, "codex"),
        ProviderProcessContext{reaper_.handle()}, blocking_);
    browser_ = std::make_shared<RecordingBrowser>(control_);
    // The sign-in gets the fixture's own collaborators, and its callbacks capture the fixture, so
    // it must not outlive it.
    sign_in_ = std::make_shared<CodexSignIn>(CodexSignIn::Options{
        .accounts = accounts_,
        .backend = [backend = backend_]() -> std::shared_ptr<ProviderProcessBackend> { return backend; },
        .clock = clock_,
        .executor = io_.get_executor(),
        .browser = browser_,
        .after_connected = [this]() -> asio::awaitable<void> {
          // Lets a test see that the follow-up ran, and how many times.
          ++connections_followed_;
          co_return;
        },
        .keyring_answers = [this]() -> asio::awaitable<bool> { co_return keyring_answers_; }});
  }
  // Every test must leave no run ending and no fake process alive, whichever way its sign-in came
  // out.
  void TearDown() override { EXPECT_TRUE(all_ended()); }

  void control(std::string_view name, std::string_view text) { dir_.write("control/" + std::string(name), text); }
  std::vector<std::string> lines(std::string_view name) const { return testing::control_lines(control_, name); }
  std::vector<core::Json> calls() const { return testing::control_calls(control_); }
  // The methods the app-servers were asked, in order.
  std::vector<std::string> methods() const {
    std::vector<std::string> all;
    // The fake logs one JSON message to a line, and each is expected to have a "method".
    for (const std::string& line : lines("received.jsonl")) all.push_back(core::Json::parse(line)["method"]);
    return all;
  }
  // Waits in two steps: first for the sign-in's own runs to finish, then up to ten seconds for the
  // processes to go. The pids are read between the two, once no run is left to end. With no pids
  // the second wait succeeds at once, so tests that start nothing pass too.
  bool all_ended() {
    if (!vz::testing::pump_until(io_, [&] { return sign_in_->ending_runs() == 0; })) return false;
    const std::vector<int> pids = testing::control_pids(control_);
    return vz::testing::pump_until(
        io_, [&] { return std::ranges::all_of(pids, [](int pid) { return vz::testing::process_gone(pid); }); },
        std::chrono::seconds(10));
  }

  // Runs the command to its end and gives "ok" or the failure as dumped JSON. No account means a
  // new one; `version` is there for the test that sends an unsupported one.
  std::string connect(std::optional<core::Uuid> account, std::uint16_t version = 1) {
    auto result =
        vz::testing::run_to_completion(io_, connect_codex_account_body(session_, sign_in_, {version, account}));
    return result ? std::string("ok") : domain::to_json(result.error()).dump();
  }
  // Starts the command without waiting for it. `answer` is held by reference and stays empty until
  // the command ends, so the caller must keep it alive and pump `io_` to see it filled.
  void start_adding(std::optional<std::string>& answer) {
    asio::co_spawn(io_, connect_codex_account_body(session_, sign_in_, {1, std::nullopt}),
                   [&answer](std::exception_ptr, std::expected<void, domain::CommandFailure> result) {
                     answer = result ? std::string("ok") : domain::to_json(result.error()).dump();
                   });
  }
  // A new sign-in, started, waiting in the browser part.
  void start_waiting(std::optional<std::string>& answer) {
    // Without a completion line the app-server has no login end to report, so the sign-in stays in
    // its wait.
    browser_->completion.clear();
    start_adding(answer);
    // Counts from an empty list, so this must be the first sign-in of the test to reach the
    // browser.
    ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return browser_->opened.size() == 1; }));
  }
  // Reads the registry anew on each call, so a test that wants several looks at one state must
  // keep the returned copy.
  Document document() { return **accounts_->store()->read(); }
  fs::path homes() const { return data_ / "CodexAccounts" / "homes"; }
  fs::path home(const core::Uuid& id) const { return homes() / id.to_string(); }

  // Members are destroyed from the bottom up, so the order matters: the sign-in goes before the
  // browser, backend and accounts it uses, those before the reaper, pool and io_context, and the
  // folder goes last.
  vz::testing::TempDir dir_;
  fs::path data_;
  fs::path control_;
  asio::io_context io_;
  core::BlockingPool blocking_{2};
  core::SystemClock system_clock_;
  // Is built from `system_clock_`, which therefore has to be declared above it.
  pty::ChildReaper reaper_{system_clock_};
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<account::LocalSession> local_ = account::LocalSession::create();
  std::shared_ptr<account::SignedInSession> session_ = std::make_shared<account::SignedInSession>(
      account::SignedInSession{local_, std::make_shared<account::AuthenticatedResources>()});
  std::shared_ptr<CodexAccounts> accounts_;
  std::shared_ptr<NativeProviderProcessBackend> backend_;
  // Kept under its own type so that tests can change its answers and read `opened`, while the
  // sign-in sees just a system browser.
  std::shared_ptr<RecordingBrowser> browser_;
  std::shared_ptr<CodexSignIn> sign_in_;
  int connections_followed_ = 0;
  // Read when the sign-in asks, not when it is built, so a test can change it between two
  // attempts.
  bool keyring_answers_ = true;
};

// Codex keeps an account's sign-in in the desktop keyring: without one the
// sign-in says so before Codex starts, and adds no account.
TEST_F(CodexSignInTest, WithoutAKeyringTheSignInSaysSoBeforeCodexStarts) {
  keyring_answers_ = false;
  EXPECT_EQ(connect(std::nullopt),
            R"("Codex keeps its sign-in in the desktop keyring, and no keyring answers on this desktop session. )"
            R"(Start the keyring (Secret Service), then try again.")");
  EXPECT_TRUE(calls().empty()) << "no app-server was started";
  EXPECT_TRUE(browser_->opened.empty());
  EXPECT_TRUE(document().accounts.empty());
  // The same sign-in object succeeds now: the earlier "no" was not remembered.
  keyring_answers_ = true;
  EXPECT_EQ(connect(std::nullopt), "ok");
}

TEST_F(CodexSignInTest, AddingRunsTheAppServerInTheNewAccountsHomeAndOpensItsAddress) {
  ASSERT_EQ(connect(std::nullopt), "ok");
  const Document added = document();
  ASSERT_EQ(added.accounts.size(), 1u);
  const Account& account = added.accounts[0];
  // The id is made at run time, so it is taken from the account itself; the comparison covers the
  // other fields.
  EXPECT_EQ(
      account,
      (Account{.id = account.id, .name = "Codex 1", .email = "user@example.com", .plan = "plus", .connected = true}));
  EXPECT_EQ(connections_followed_, 1);
  EXPECT_EQ(browser_->opened, (std::vector<std::string>{"https://auth.openai.com/oauth/authorize?client=fake"}));
  ASSERT_EQ(calls().size(), 1u);
  // The account's home is both the home the app-server is given and the folder it runs in.
  EXPECT_EQ(calls()[0]["home"], home(account.id).string());
  EXPECT_EQ(calls()[0]["cwd"], home(account.id).string());
  const std::vector<std::string> received = lines("received.jsonl");
  // Exactly four messages: two come before the login's start, then the start and the read. A
  // further message, such as a sign-out, would fail this.
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[2], R"({"id":2,"method":"account/login/start","params":{"type":"chatgpt"}})");
  EXPECT_EQ(received[3], R"({"id":3,"method":"account/read","params":{"refreshToken":true}})");
  EXPECT_TRUE(all_ended()) << "the app-server ends after a sign-in that succeeded";

  EXPECT_EQ(connect(account.id), kSaidUnavailable) << "a connected account cannot sign in again";
  EXPECT_EQ(calls().size(), 1u) << "no app-server is started for it";
}

// Each way a new account's sign-in can fail answers the sign-in-failed
// sentence and removes the account it added, with its home.
TEST_F(CodexSignInTest, AFailedSignInOfANewAccountRemovesItWithItsHome) {
  struct Case {
    std::string name;
    std::string file;
    std::string text;
    // How often the browser must have been asked: 0 when the start answer is already refused, 1
    // when the failure comes after the address was accepted.
    std::size_t browser_opens = 1;
    bool browser_fails = false;
  };
  // A reply file is named after its method with "_" in place of "/", so this one answers
  // "account/login/start".
  const std::string start = "reply-account_login_start";
  // The cases follow the order of a sign-in's steps only loosely, but each breaks one thing. The
  // host auth.openai.com.evil.com begins with an accepted name and must still be refused, so
  // comparing just the start of the host would not do.
  const std::vector<Case> cases{
      {"success false", "complete", R"({"method":"account/login/completed","params":{"success":false}})"},
      {"success as text", "complete", R"({"method":"account/login/completed","params":{"success":"true"}})"},
      {"no authUrl", start, R"({"id":$ID,"result":{"loginId":"x"}})", 0},
      {"authUrl a number", start, R"({"id":$ID,"result":{"authUrl":7}})", 0},
      {"result not an object", start, R"({"id":$ID,"result":"https://auth.openai.com/"})", 0},
      {"authUrl over http", start, R"({"id":$ID,"result":{"authUrl":"http://auth.openai.com/x"}})", 0},
      {"authUrl on another host", start, R"({"id":$ID,"result":{"authUrl":"https://auth.openai.com.evil.com/"}})", 0},
      {"the browser cannot open it", "unused", "", 1, true},
      {"no email", "reply-account_read", R"({"id":$ID,"result":{"account":{"planType":"plus"}}})"},
      {"email not text", "reply-account_read", R"({"id":$ID,"result":{"account":{"email":null}}})"},
      {"an exit while waiting", start,
       "{\"id\":$ID,\"result\":{\"authUrl\":\"https://chatgpt.com/a\"}}\nSLEEP 0.1\nEXIT 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty control folder; a reply or completion file left from the case
    // before would answer this one.
    fs::remove_all(control_);
    fs::create_directories(control_);
    if (c.file == "complete") {
      // Written by the browser once it is asked, not now, so the login's end cannot come before
      // the address.
      browser_->completion = c.text;
    } else {
      // Restored each time because an earlier case may have replaced it. Otherwise a later case
      // could fail through the old completion text and not through the fault it is meant to test.
      browser_->completion = std::string(kCompleted);
      control(c.file, c.text);
    }
    browser_->opened.clear();
    browser_->fails = c.browser_fails;
    EXPECT_EQ(connect(std::nullopt), kSaidFailed);
    EXPECT_EQ(browser_->opened.size(), c.browser_opens);
    EXPECT_TRUE(document().accounts.empty());
    // Either form is fine: no folder for homes at all, or one with nothing in it.
    EXPECT_TRUE(!fs::exists(homes()) || fs::is_empty(homes()));
    // Checked inside the loop because the next case wipes the control folder that holds the pids.
    EXPECT_TRUE(all_ended());
  }
}

TEST_F(CodexSignInTest, ABrowserPartUnfinishedAfterThreeHundredSecondsFails) {
  std::optional<std::string> answer;
  start_waiting(answer);
  // One second short of the limit: 299 must leave the sign-in waiting, and the single second added
  // below makes 300 and ends it.
  clock_->advance(std::chrono::seconds(299));
  // Runs whatever is ready without blocking. Proving that nothing happens needs a bounded number
  // of turns, since there is no event to wait for.
  for (int i = 0; i < 50; ++i) io_.poll();
  EXPECT_FALSE(answer);
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, kSaidFailed);
  EXPECT_TRUE(document().accounts.empty());
}

// The session lease is checked every second of the sign-in's clock; a lost
// session ends the waiting app-server at the next tick and leaves its
// account for the next new sign-in.
TEST_F(CodexSignInTest, ASessionLostInTheBrowserPartEndsTheAppServerAtTheNextTick) {
  control("linger", "");
  std::optional<std::string> answer;
  start_waiting(answer);
  const core::Uuid pending = document().accounts.at(0).id;
  // A second sign-in is refused while one waits in the browser, and the waiting one goes on
  // undisturbed.
  EXPECT_EQ(connect(std::nullopt), kSaidInProgress);
  clock_->advance(std::chrono::seconds(1));
  for (int i = 0; i < 50; ++i) io_.poll();
  EXPECT_FALSE(answer) << "a valid lease lets the sign-in go on";

  // The test does not know which lease number the command holds, so it revokes 1 to 99.
  for (std::uint64_t lease = 1; lease < 100; ++lease) local_->revoke_lease(lease);
  // Revoking alone does not end the sign-in; the check at this tick notices it.
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, kSaidSignInRequired);
  EXPECT_TRUE(all_ended()) << "the app-server's process group is gone";
  // Unlike a failed sign-in, which removes the account it added, a lost session leaves it in the
  // registry.
  EXPECT_EQ(document().accounts.size(), 1u) << "an abandoned sign-in cleans nothing up";
}

TEST_F(CodexSignInTest, AnAbandonedAccountWithoutEmailIsTheNextNewSignInsAccount) {
  // Stands in for an abandoned sign-in: the account exists, without an email and not connected.
  auto pending = accounts_->store()->begin_login(std::nullopt);
  ASSERT_TRUE(pending);
  ASSERT_EQ(connect(std::nullopt), "ok");
  ASSERT_EQ(document().accounts.size(), 1u);
  // The id shows that the pending account was taken over, not removed and replaced by another.
  EXPECT_EQ(document().accounts[0].id, pending->id);
  EXPECT_TRUE(document().accounts[0].connected);
}

// Signing in again an account that holds an email: the same address in
// other capitals is that account; another one signs the home out again.
TEST_F(CodexSignInTest, SigningInAgainAsAnotherAccountSignsTheHomeOutAndChangesNothing) {
  ASSERT_EQ(connect(std::nullopt), "ok");
  const core::Uuid id = document().accounts[0].id;
  // A connected account is refused a new sign-in, so it has to be disconnected first; it keeps its
  // email, which is what the next sign-in is compared with.
  ASSERT_TRUE(accounts_->store()->disconnect(id));
  // Removes the completion of the sign-in before, so that the next login ends when the browser is
  // asked and not at once.
  fs::remove(control_ / "complete");
  control("reply-account_read", R"({"id":$ID,"result":{"account":{"email":"someone@example.com"}}})");
  EXPECT_EQ(connect(id), kSaidDifferent);
  // The sign-out is the last thing asked, after the read showed another email.
  EXPECT_EQ(methods().back(), "account/logout");
  EXPECT_FALSE(document().accounts[0].connected);
  EXPECT_EQ(document().accounts[0].email, "user@example.com");
  EXPECT_TRUE(fs::exists(home(id))) << "an existing account is never removed";

  fs::remove(control_ / "complete");
  // The reply to "account/read" written above is still in place, so Codex reports the other
  // account again, and this time the sign-out is refused too.
  control("reply-account_logout", R"({"id":$ID,"error":{"message":"no"}})");
  EXPECT_EQ(connect(id), kSaidDifferent) << "a failed sign-out is only logged";

  fs::remove(control_ / "complete");
  control("reply-account_read", R"({"id":$ID,"result":{"account":{"email":"User@Example.COM"}}})");
  ASSERT_EQ(connect(id), "ok");
  EXPECT_TRUE(document().accounts[0].connected);
  // The first sign-in stored "plus". This answer has no plan, and the stored one is cleared rather
  // than carried over.
  EXPECT_EQ(document().accounts[0].plan, std::nullopt) << "no plan reported, none kept";
}

// The desktop's own browser contract, the portal left out: "xdg-open" (a
// fake here) gets the accepted address as its only argument.
TEST_F(CodexSignInTest, TheNativeSystemBrowserStartsTheOpenerWithTheAcceptedAddress) {
  const fs::path opener = data_ / "xdg-open";
  // The script writes its argument count and first argument on two lines, then the completion
  // line, which plays the part of a user who finishes in the browser. "$1" is quoted, so the
  // address is written unsplit.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << (control_ / "opened").string()
                        << "'\nprintf '%s\\n' '" << kCompleted << "' > '" << (control_ / "complete").string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  // With the portal off, the opener given here is the one that runs.
  auto native = platform::make_native_system_browser(reaper_.handle(), blocking_, system_clock_,
                                                     {.use_portal = false, .opener = opener.string()});
  // A sign-in of its own, since the fixture's uses the recording browser. It sets neither a
  // follow-up nor a keyring check, and the login works without them.
  CodexSignIn signing_in(CodexSignIn::Options{
      .accounts = accounts_,
      .backend = [backend = backend_]() -> std::shared_ptr<ProviderProcessBackend> { return backend; },
      .clock = clock_,
      .executor = io_.get_executor(),
      .browser = native});
  auto logged_in = vz::testing::run_to_completion(io_, signing_in.login(std::nullopt));
  ASSERT_TRUE(logged_in);
  EXPECT_EQ(logged_in->identity.email, "user@example.com");
  // The count "1" shows that the address came as one argument and nothing was added to it.
  EXPECT_EQ(lines("opened"), (std::vector<std::string>{"1", "https://auth.openai.com/oauth/authorize?client=fake"}));
  // TearDown watches the fixture's sign-in, not this local one, so its runs must be waited for
  // before it goes out of scope.
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return signing_in.ending_runs() == 0; }));
}

TEST_F(CodexSignInTest, BadRequestsAndAFullRegistryAreRefusedBeforeAnythingRuns) {
  EXPECT_EQ(connect(std::nullopt, 2), kSaidInvalid);
  // A nil id makes the request itself invalid, while a well-formed id that no account has is
  // answered as unavailable.
  EXPECT_EQ(connect(core::Uuid()), kSaidInvalid);
  EXPECT_EQ(connect(core::Uuid::v4()), kSaidUnavailable);
  for (int i = 0; i < 64; ++i) {
    auto added = accounts_->store()->begin_login(std::nullopt);
    ASSERT_TRUE(added);
    // Each account must be connected before the next is begun: one still without an email would be
    // handed out again by the next new sign-in, and the registry would not fill up.
    ASSERT_TRUE(accounts_->store()->connected(added->id, "user" + std::to_string(i) + "@example.com", std::nullopt));
  }
  // The registry now holds 64 accounts, and the 65th is refused.
  EXPECT_EQ(connect(std::nullopt), kSaidInvalid);
  // Covers all the refusals above at once: not one started an app-server or asked the browser.
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(browser_->opened.empty());
}

}  // namespace
}  // namespace vz::agents::provider_accounts::codex_sign_in_cases
