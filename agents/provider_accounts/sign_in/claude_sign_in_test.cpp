// Claude Code account sign-in and sign-out through the commands' bodies,
// with Claude Code played by tests/fixtures/fake_engines/auth_claude.py,
// found as "claude" on a temporary search path and started through the
// real provider process backend over real registry files and homes. The
// sign-in's clock is a manual one, so the session's lease check ticks only
// when the test says.

#include "agents/provider_accounts/sign_in/claude_sign_in.hpp"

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
#include "agents/provider_accounts/account_attachments.hpp"
#include "agents/provider_accounts/account_commands.hpp"
#include "agents/provider_accounts/fake_claude_support.hpp"
#include "libs/core/json/json.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/pty_host/native_pty_session.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/process_gone.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents::provider_accounts {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The expected answers keep their JSON quotes because outcome() returns a failure as its dumped
// JSON, which for these errors is a quoted string. A success is the bare text ok, so the two can't
// be confused in a comparison.
constexpr std::string_view kSaidSignInRequired = R"("Sign in to Velmora before managing Claude accounts.")";
constexpr std::string_view kSaidInvalid = R"("The Claude account request is invalid.")";
constexpr std::string_view kSaidUnavailable =
    R"("The selected Claude account is unavailable. Choose a connected account in Settings → Agents.")";
constexpr std::string_view kSaidFailed = R"("Claude sign-in could not be completed. Try again.")";
constexpr std::string_view kSaidBusy =
    R"("Close active Claude chats and terminal sessions before signing out of this account.")";
constexpr std::string_view kSaidInProgress =
    R"("Another Claude sign-in is still in progress. Finish it in your browser, or try again in a few minutes.")";
constexpr std::string_view kSaidCancelled = R"("Claude sign-in was cancelled.")";
// What page() must return both before a sign-in starts and after a cancelled one is over.
const ClaudeSignInPageView kNoSignIn{.schema_version = 1, .signing_in = false, .address = std::nullopt};
constexpr std::string_view kSaidDifferent =
    R"("Claude signed in as a different account than this one. Switch to this account at https://claude.ai in )"
    R"(your browser, then reconnect — or use Add account for the other login.")";

// Each test drives the command bodies through outcome(), connect() and disconnect(), then compares
// three records: the registry as document() reads it, the files in an account's home, and the log
// of runs as calls() reads it. Nothing proceeds by itself, because io_ runs only inside the
// helpers that pump or poll it. Members are destroyed in reverse order, so sign_in_ and backend_
// go before the loop, the pool and the reaper they were built with, and the temporary directory
// goes last.
class ClaudeSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Symbolic links in the temporary path are resolved first, because tests compare home() as
    // text with the directories that the runs report.
    data_ = fs::canonical(dir_.path());
    testing::write_fake_claude(data_ / "path", vz::testing::fixture_path("fake_engines/auth_claude.py"), control_);
    accounts_ = std::make_shared<ClaudeAccounts>(data_, blocking_);
    ASSERT_FALSE(accounts_->failed());
    // Every run takes its account's lease through the backend's
    // attachments, as the application's backend does.
    backend_ = std::make_shared<NativeProviderProcessBackend>(
        testing::claude_on_path(data_ / "path"), ProviderProcessContext{reaper_.handle()}, blocking_,
        std::make_shared<ProviderAccountAttachments>(accounts_, nullptr));
    // The program is real but the time is not: timeouts and lease checks follow clock_, which
    // stands still until a test advances it. The follow-up after a connection only counts itself,
    // so a test can tell a recorded connection from a failed one.
    sign_in_ = std::make_shared<ClaudeSignIn>(ClaudeSignIn::Options{
        .accounts = accounts_,
        .backend = [backend = backend_]() -> std::shared_ptr<ProviderProcessBackend> { return backend; },
        .clock = clock_,
        .executor = io_.get_executor(),
        .after_connected = [this]() -> asio::awaitable<void> {
          ++connections_followed_;
          co_return;
        }});
  }
  // Every test therefore also checks for leftover processes, even if its own body never asks.
  void TearDown() override { EXPECT_TRUE(all_runs_ended()); }

  void control(std::string_view name, std::string_view text) { dir_.write("control/" + std::string(name), text); }

  // Runs the loop until the command has answered, so it suits commands that finish without the
  // manual clock being advanced. For a sign-in that has to stay open, start_adding() is used
  // instead.
  std::string outcome(asio::awaitable<std::expected<void, domain::CommandFailure>> command) {
    auto result = vz::testing::run_to_completion(io_, std::move(command));
    return result ? std::string("ok") : domain::to_json(result.error()).dump();
  }
  // No account means adding a new one. The version is a parameter only so that a test can send one
  // that is refused.
  std::string connect(std::optional<core::Uuid> account, std::uint16_t version = 1) {
    return outcome(connect_claude_account_body(session_, sign_in_, {version, account}));
  }
  // A new account's sign-in started on the loop; `answer` is set when it
  // answers.
  void start_adding(std::optional<std::string>& answer) {
    // This only queues the command; the caller has to pump io_ before anything runs. The
    // completion handler writes through the reference, so the caller's optional must stay alive
    // until the answer has arrived or the loop is no longer run.
    asio::co_spawn(io_, connect_claude_account_body(session_, sign_in_, {1, std::nullopt}),
                   [&answer](std::exception_ptr, std::expected<void, domain::CommandFailure> result) {
                     answer = result ? std::string("ok") : domain::to_json(result.error()).dump();
                   });
  }
  // "ok", with what Claude Code said beside it when it said something.
  std::string disconnect(std::optional<core::Uuid> account) {
    // The request version is fixed at 1 here, so a test of another version has to call the command
    // body itself.
    auto result = vz::testing::run_to_completion(io_, disconnect_claude_account_body(session_, sign_in_, {1, account}));
    if (!result) return domain::to_json(result.error()).dump();
    return result->notice ? "ok: " + *result->notice : "ok";
  }

  // The sign-in page command's answer.
  ClaudeSignInPageView page() {
    // A failed answer is reported by the expectation, and the default view then lets the test go
    // on to its own comparison instead of reading a missing value.
    auto result = vz::testing::run_to_completion(io_, claude_sign_in_page_body(session_, sign_in_));
    EXPECT_TRUE(result.has_value());
    return result.value_or(ClaudeSignInPageView{});
  }

  // The fake program's runs so far.
  std::vector<core::Json> calls() const {
    // The log is read afresh at each call, one JSON value per line. Before the first run there is
    // no file, the stream fails at once and the list is empty, which is how a test shows that
    // nothing was started.
    std::vector<core::Json> all;
    std::ifstream log(control_ / "calls.jsonl");
    for (std::string line; std::getline(log, line);) all.push_back(core::Json::parse(line));
    return all;
  }
  std::vector<std::string> arguments(std::size_t call) const {
    // Runs are numbered from 0 in the order they were logged, status checks included. After a
    // connect, a disconnect and a second connect, 0 is login, 1 status, 2 logout, 3 login and 4
    // status. An index past the log throws from at(), which fails the test.
    return calls().at(call)["arguments"].get<std::vector<std::string>>();
  }
  // Every run's process group ended, the helpers they left included.
  bool all_runs_ended() {
    // The ends still in progress are awaited first, since they need the loop to run. Only then are
    // the process ids gathered, once, and watched until they are gone.
    if (!vz::testing::pump_until(io_, [&] { return sign_in_->ending_runs() == 0; })) return false;
    std::vector<int> pids;
    for (const core::Json& call : calls()) pids.push_back(call["pid"].get<int>());
    // When no helper was recorded this file is absent, the first extraction fails and the loop
    // adds nothing.
    std::ifstream lingering(control_ / "lingering");
    for (int pid = 0; lingering >> pid;) pids.push_back(pid);
    // With no ids at all the condition holds at once, so a test that started no program passes
    // without waiting. Otherwise the real processes get up to ten seconds of real time,
    // independent of clock_.
    return vz::testing::pump_until(
        io_,
        [&] { return std::all_of(pids.begin(), pids.end(), [](int pid) { return vz::testing::process_gone(pid); }); },
        std::chrono::seconds(10));
  }
  // Returns a copy, so a document taken before a command stays as it was and can serve as the
  // baseline for a later comparison.
  Document document() { return **accounts_->store()->read(); }
  // The directory layout is spelled out here and not asked of the store, so a change of where
  // homes are kept shows up as a failing test.
  fs::path home(const core::Uuid& id) const { return data_ / "ClaudeAccounts" / "homes" / id.to_string(); }

  vz::testing::TempDir dir_;
  fs::path data_;
  // Initialised from dir_, so it must stay declared after it.
  fs::path control_ = dir_ / "control";
  asio::io_context io_;
  core::BlockingPool blocking_{2};
  core::SystemClock system_clock_;
  pty::ChildReaper reaper_{system_clock_};
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  // Kept beside session_, which holds the same object, so that a test can revoke the lease while a
  // command is using the session.
  std::shared_ptr<account::LocalSession> local_ = account::LocalSession::create();
  std::shared_ptr<account::SignedInSession> session_ = std::make_shared<account::SignedInSession>(
      account::SignedInSession{local_, std::make_shared<account::AuthenticatedResources>()});
  std::shared_ptr<ClaudeAccounts> accounts_;
  std::shared_ptr<NativeProviderProcessBackend> backend_;
  std::shared_ptr<ClaudeSignIn> sign_in_;
  // Raised once for each recorded connection: 1 after an account is added, 2 after it has signed
  // in again.
  int connections_followed_ = 0;
};

// Follows one account through its whole life: added, refused while connected, signed out, signed
// in again. The indexes given to arguments() rely on this exact order, so an extra command in
// between shifts those after it.
TEST_F(ClaudeSignInTest, AddingSigningOutAndSigningInAgainRunClaudeCodeInTheAccountsOwnHome) {
  control("linger", "");
  ASSERT_EQ(connect(std::nullopt), "ok");
  Document added = document();
  ASSERT_EQ(added.accounts.size(), 1u);
  const Account& account = added.accounts[0];
  // The id is taken from the account itself because it is new in each run; every other field is
  // compared with a fixed value.
  EXPECT_EQ(
      account,
      (Account{.id = account.id, .name = "Claude 1", .email = "user@example.com", .plan = "max", .connected = true}));
  EXPECT_EQ(connections_followed_, 1);
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_EQ(arguments(0), (std::vector<std::string>{"auth", "login"})) << "a new account has no email to give";
  EXPECT_EQ(arguments(1), (std::vector<std::string>{"auth", "status"}));
  for (const core::Json& call : calls()) {
    EXPECT_EQ(call["home"], home(account.id).string());
    EXPECT_EQ(call["cwd"], home(account.id).string());
    EXPECT_EQ(call["pgid"], call["pid"]) << "each run leads a process group of its own";
  }
  auto onboarding = core::parse_json(vz::testing::read_file(home(account.id) / ".claude.json"));
  ASSERT_TRUE(onboarding);
  // Compared as parsed JSON, so spacing and the order of members don't matter.
  EXPECT_EQ(*onboarding, core::Json::parse(R"({"hasCompletedOnboarding":true,"theme":"dark"})"));
  EXPECT_TRUE(all_runs_ended()) << "also after runs that succeeded";

  // Made the default only so that the sign-out has something to clear; without this step the later
  // check for no default would hold anyway.
  ASSERT_TRUE(accounts_->store()->set_default(account.id));
  // The refusal comes before any run: the next logged run, number 2, is the logout below.
  EXPECT_EQ(connect(account.id), kSaidUnavailable) << "a connected account cannot sign in again";
  ASSERT_EQ(disconnect(account.id), "ok");
  EXPECT_EQ(arguments(2), (std::vector<std::string>{"auth", "logout"}));
  EXPECT_FALSE(fs::exists(home(account.id) / ".fake-signed-in"));
  Document signed_out = document();
  // Signing out keeps the name and the email, which the next sign-in needs, and drops the plan.
  EXPECT_EQ(signed_out.accounts[0], (Account{.id = account.id,
                                             .name = "Claude 1",
                                             .email = "user@example.com",
                                             .plan = std::nullopt,
                                             .connected = false}));
  EXPECT_EQ(signed_out.default_account_id, std::nullopt);

  // The stored email, in other capitals: the same account.
  control("identity", "User@Example.COM");
  ASSERT_EQ(connect(account.id), "ok");
  EXPECT_EQ(arguments(3), (std::vector<std::string>{"auth", "login", "--email=user@example.com"}))
      << "the email is one argument of its own";
  EXPECT_TRUE(document().accounts[0].connected);
  EXPECT_EQ(document().accounts[0].name, "Claude 1");
  EXPECT_EQ(connections_followed_, 2);
}

// The stored email reaches Claude Code as one argument of its own, never
// through a shell: what a shell would run or split arrives as it is.
TEST_F(ClaudeSignInTest, TheStoredEmailIsOneArgumentThatNoShellInterprets) {
  // Holds command substitution in both forms, blanks, a semicolon and both kinds of quote. The
  // program reports it as the identity first, so it enters the registry by the ordinary path and
  // comes back as an argument at the second sign-in.
  const std::string email = "$(touch pwned) `touch pwned` a b;touch pwned'\"@example.com";
  control("identity", email);
  ASSERT_EQ(connect(std::nullopt), "ok");
  const core::Uuid id = document().accounts[0].id;
  EXPECT_EQ(document().accounts[0].email, email);
  ASSERT_EQ(disconnect(id), "ok");
  ASSERT_EQ(connect(id), "ok");
  EXPECT_EQ(arguments(3), (std::vector<std::string>{"auth", "login", "--email=" + email}));
  // A relative touch would create its file in the directory a shell ran in. The runs work in the
  // account's home, so that is the first place to look, and the data directory is the second.
  EXPECT_FALSE(fs::exists(home(id) / "pwned"));
  EXPECT_FALSE(fs::exists(data_ / "pwned"));
}

// The mismatch can be known only after login and status have run, so the wrong login is already in
// the home and needs a logout of its own.
TEST_F(ClaudeSignInTest, AnotherAccountSignedInOnReSignInIsSignedOutAgainAndChangesNothing) {
  ASSERT_EQ(connect(std::nullopt), "ok");
  const core::Uuid id = document().accounts[0].id;
  ASSERT_EQ(disconnect(id), "ok");
  // Taken after the sign-out, so the final comparison also proves that the account is still
  // disconnected and kept its stored email.
  const Document before = document();
  control("identity", "someone.else@example.com");
  EXPECT_EQ(connect(id), kSaidDifferent);
  const std::vector<core::Json> runs = calls();
  // Login, status and logout from the first round, then login, status and the logout that undoes
  // the wrong login.
  ASSERT_EQ(runs.size(), 6u);
  EXPECT_EQ(arguments(5), (std::vector<std::string>{"auth", "logout"}));
  EXPECT_FALSE(fs::exists(home(id) / ".fake-signed-in")) << "the other login is gone from the home";
  EXPECT_EQ(document(), before);
  EXPECT_TRUE(fs::exists(home(id))) << "an existing account is never removed";
}

TEST_F(ClaudeSignInTest, FailedRunsRemoveTheAccountTheyAddedAndKeepAnExistingOne) {
  // One control file, named and filled by `file` and `text`, steers the program; `answer` is what
  // the command must then say.
  struct Case {
    std::string name;
    std::string file;
    std::string text;
    std::string_view answer;
  };
  // The cases part two kinds of failure: a well-formed status saying that nobody is signed in
  // makes the account unavailable, while a failed exit, too much output or an unusable email is a
  // failed sign-in. The long text has 70,000 characters against a limit of 65,536 bytes. In the
  // tab case the backslash and t are a JSON escape, so the tab appears only once the output is
  // parsed.
  const std::vector<Case> cases = {
      {"auth login exits 1", "login", "fail", kSaidFailed},
      {"auth status says nobody is signed in", "status",
       R"({"loggedIn":false,"authMethod":"none"})"
       "\n",
       kSaidUnavailable},
      {"auth status prints an identity and exits 1", "status-exit", "1", kSaidFailed},
      {"auth status prints over 64 KiB", "status", std::string(70'000, 'x') + "\n", kSaidFailed},
      {"auth status prints an email with a tab", "status",
       R"({"loggedIn":true,"email":"a\tb@example.com"})"
       "\n",
       kSaidFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the directory removes both the previous case's control file and the log of runs, so
    // calls().at(0) below is this case's own login.
    fs::remove_all(control_);
    fs::create_directories(control_);
    control(c.file, c.text);
    EXPECT_EQ(connect(std::nullopt), c.answer);
    EXPECT_TRUE(document().accounts.empty()) << "the added account is removed";
    // The home's path comes from the logged run, because the account and its id are already gone
    // from the registry.
    EXPECT_FALSE(fs::exists(calls().at(0)["home"].get<std::string>())) << "with its home";
    EXPECT_EQ(connections_followed_, 0);
  }
  // An existing account that fails to sign in again stays.
  fs::remove_all(control_);
  fs::create_directories(control_);
  ASSERT_EQ(connect(std::nullopt), "ok");
  const core::Uuid id = document().accounts[0].id;
  // The account has to be signed out first, since a connected one would be refused before the
  // failing login was tried.
  ASSERT_EQ(disconnect(id), "ok");
  control("login", "fail");
  EXPECT_EQ(connect(id), kSaidFailed);
  EXPECT_EQ(document().accounts.size(), 1u);
  EXPECT_TRUE(fs::exists(home(id)));
}

// A sign-in that nobody finishes in the browser ends after 300 seconds of
// the sign-in's clock, its program ended and its account removed; a home
// that cannot be prepared for Claude Code's first start is the storage
// error.
TEST_F(ClaudeSignInTest, AnUnfinishedBrowserSignInTimesOutAndAnUnpreparableHomeIsAStorageError) {
  control("login", "hang");
  std::optional<std::string> answer;
  start_adding(answer);
  // The clock may be advanced only once the program is known to run; otherwise the simulated time
  // could pass before the wait had begun.
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return calls().size() == 1; }));
  clock_->advance(std::chrono::seconds(299));
  // poll() runs only what is ready and never blocks. The repeated calls give a timeout that fires
  // too early the chance to show itself at 299 seconds, before one more second makes the full 300.
  for (int i = 0; i < 50; ++i) io_.poll();
  EXPECT_FALSE(answer);
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, kSaidFailed);
  EXPECT_TRUE(document().accounts.empty());
  EXPECT_TRUE(all_runs_ended());

  // Without this file the next login no longer hangs and runs to its end.
  fs::remove(control_ / "login");
  ASSERT_EQ(connect(std::nullopt), "ok");
  const core::Uuid id = document().accounts[0].id;
  ASSERT_EQ(disconnect(id), "ok");
  fs::remove(home(id) / ".claude.json");
  // The target doesn't exist, so if the preparation wrote through the link it would create
  // elsewhere.json, which the last check would find.
  fs::create_symlink(data_ / "elsewhere.json", home(id) / ".claude.json");
  EXPECT_EQ(connect(id), R"("Claude account settings are unavailable. Check local storage.")");
  EXPECT_FALSE(document().accounts[0].connected);
  EXPECT_FALSE(fs::exists(data_ / "elsewhere.json")) << "the link is not followed";
}

TEST_F(ClaudeSignInTest, BadRequestsAreRefusedBeforeAnythingRuns) {
  const core::Uuid nil;
  // A wrong version and a nil id make the request itself invalid, whereas a well-formed id that
  // isn't in the registry is an unavailable account. A missing id is fine for connect, where it
  // means a new account, but invalid for disconnect.
  EXPECT_EQ(connect(std::nullopt, 2), kSaidInvalid);
  EXPECT_EQ(connect(nil), kSaidInvalid);
  EXPECT_EQ(connect(core::Uuid::v4()), kSaidUnavailable);
  EXPECT_EQ(disconnect(std::nullopt), kSaidInvalid);
  EXPECT_EQ(disconnect(nil), kSaidInvalid);
  // The id is unknown as well, yet the answer is the invalid request and not the unavailable
  // account, so the version is judged before the account is looked up.
  EXPECT_EQ(domain::to_json(vz::testing::run_to_completion(
                                io_, disconnect_claude_account_body(session_, sign_in_, {2, core::Uuid::v4()}))
                                .error())
                .dump(),
            kSaidInvalid);
  EXPECT_EQ(disconnect(core::Uuid::v4()), kSaidUnavailable) << "an unknown account has no home";
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(document().accounts.empty());
}

// The session lease is checked at once and then every second of the
// sign-in's clock; a lost session ends the waiting Claude Code at the next
// tick. While it waits, a second sign-in and a sign-out are refused at once.
TEST_F(ClaudeSignInTest, ASessionLostDuringTheBrowserPartEndsClaudeCodeAtTheNextTick) {
  control("login", "hang");
  control("linger", "");
  std::optional<std::string> answer;
  start_adding(answer);
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return calls().size() == 1; }));
  // The account is already in the registry while its login still waits, which is why it can be
  // named in a sign-out and found again later.
  const core::Uuid pending = document().accounts.at(0).id;
  EXPECT_EQ(connect(std::nullopt), kSaidInProgress);
  EXPECT_EQ(disconnect(pending), kSaidBusy);
  clock_->advance(std::chrono::seconds(1));
  for (int i = 0; i < 50; ++i) io_.poll();
  EXPECT_FALSE(answer) << "a valid lease lets the sign-in go on";

  // The test doesn't look up which number the session's lease has, so it revokes 1 to 99. Nothing
  // is noticed until the clock moves to the next tick.
  for (std::uint64_t lease = 1; lease < 100; ++lease) local_->revoke_lease(lease);
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, kSaidSignInRequired);
  EXPECT_TRUE(all_runs_ended()) << "the waiting program's process group is gone";
  EXPECT_EQ(document().accounts.size(), 1u) << "an abandoned sign-in cleans nothing up";

  // The abandoned account is the next new sign-in's, so such attempts never
  // pile up.
  fs::remove(control_ / "login");
  // Getting the same id back shows that the entry was reused and not replaced by a fresh one.
  ASSERT_EQ(connect(std::nullopt), "ok");
  ASSERT_EQ(document().accounts.size(), 1u);
  EXPECT_EQ(document().accounts[0].id, pending);
  EXPECT_TRUE(document().accounts[0].connected);
}

// While Claude Code waits for the browser, the address it printed is
// offered; cancelling ends it, removes the account it was adding and gives
// the slot back at once.
TEST_F(ClaudeSignInTest, AWaitingSignInOffersItsPageAndCanBeCancelled) {
  control("login", "hang");
  control("linger", "");
  EXPECT_EQ(sign_in_->sign_in_page().signing_in, false);
  EXPECT_EQ(page(), kNoSignIn);
  std::optional<std::string> answer;
  start_adding(answer);
  // Waits for the address and not merely for the run, since the program starts before its output
  // has been read.
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return sign_in_->sign_in_page().address.has_value(); }));
  EXPECT_EQ(page(), (ClaudeSignInPageView{.schema_version = 1,
                                          .signing_in = true,
                                          .address = "https://claude.ai/oauth/authorize?code=true&state=fake-state"}));
  // The cancel command and the sign-in are separate tasks; the sign-in's own answer may still need
  // the loop after the cancel has returned.
  ASSERT_TRUE(vz::testing::run_to_completion(io_, cancel_claude_sign_in_body(session_, sign_in_)));
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, kSaidCancelled);
  EXPECT_TRUE(document().accounts.empty()) << "the account it was adding is gone";
  EXPECT_EQ(page(), kNoSignIn);
  EXPECT_TRUE(all_runs_ended());
  // Nothing to cancel changes nothing; the next sign-in runs as usual.
  ASSERT_TRUE(vz::testing::run_to_completion(io_, cancel_claude_sign_in_body(session_, sign_in_)));
  fs::remove(control_ / "login");
  EXPECT_EQ(connect(std::nullopt), "ok");
}

// A sign-out that Claude Code did on this computer alone says so beside
// its success.
TEST_F(ClaudeSignInTest, ASignOutTheProviderDidNotConfirmSaysSo) {
  ASSERT_EQ(connect(std::nullopt), "ok");
  const core::Uuid id = document().accounts[0].id;
  // Set only after the account was added, so that just the sign-out is affected. The notice
  // doesn't turn the result into a failure: the account still ends up disconnected.
  control("logout", "unconfirmed");
  EXPECT_EQ(disconnect(id),
            "ok: Logged out on this computer, but Anthropic didn't confirm the login was revoked. It may still work "
            "until you revoke it at https://claude.ai/settings.");
  EXPECT_FALSE(document().accounts[0].connected);
}

TEST_F(ClaudeSignInTest, SignOutWaitsForNothingWhileATerminalHoldsTheAccount) {
  ASSERT_EQ(connect(std::nullopt), "ok");
  const core::Uuid id = document().accounts[0].id;
  // A Claude Code terminal of the account, as the terminal manager starts
  // one: its lease first, then the program in a pseudo-terminal.
  ProviderAccountAttachments attachments(accounts_, std::make_shared<CodexAccounts>(data_, blocking_));
  // This attachments object is separate from the backend's, but both are built over the same
  // accounts_, which sign_in_ uses too. The lease is held until ended() is called below.
  auto attached = vz::testing::run_to_completion(io_, attachments.attach({.purpose = ProgramPurpose::AgentTerminal,
                                                                          .engine = domain::AgentEngine::ClaudeCode,
                                                                          .id = core::Uuid::v4(),
                                                                          .account = id}));
  ASSERT_TRUE(attached);
  // The shell stands in for the program and blocks in read until it gets a line, so the terminal
  // stays open exactly as long as the test wants.
  pty::NativePtyBackend terminals({.reaper = reaper_.handle(), .blocking = blocking_});
  auto terminal =
      vz::testing::run_to_completion(io_, terminals.spawn({.executable = "/bin/sh",
                                                           .arguments = {"-c", "read line"},
                                                           .working_directory = home(id).string(),
                                                           .environment = {{"CLAUDE_CONFIG_DIR", home(id).string()}},
                                                           .columns = 80,
                                                           .rows = 24}));
  ASSERT_TRUE(terminal);
  // Counted before the refused sign-out, so that an unchanged count proves no logout was started.
  const std::size_t runs = calls().size();
  EXPECT_EQ(disconnect(id), kSaidBusy);
  EXPECT_EQ(calls().size(), runs) << "Claude Code is not asked";
  EXPECT_TRUE(document().accounts[0].connected);

  // The newline completes the read and the shell exits. Only after that exit is the lease given
  // back, and the same sign-out then succeeds.
  ASSERT_TRUE(vz::testing::run_to_completion(io_, (*terminal)->write(core::Bytes{'\n'})));
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return (*terminal)->process_exited(); }));
  attached->ended(0);
  EXPECT_EQ(disconnect(id), "ok");
  EXPECT_FALSE(document().accounts[0].connected);
}

TEST_F(ClaudeSignInTest, ASignOutClaudeCodeRefusesLeavesTheAccountConnected) {
  ASSERT_EQ(connect(std::nullopt), "ok");
  const core::Uuid id = document().accounts[0].id;
  // A logout that fails must change neither the registry nor the home, or the account would look
  // signed out while its login still existed.
  control("logout", "fail");
  EXPECT_EQ(disconnect(id), kSaidFailed);
  EXPECT_TRUE(document().accounts[0].connected);
  EXPECT_TRUE(fs::exists(home(id) / ".fake-signed-in"));
  fs::remove(control_ / "logout");
  EXPECT_EQ(disconnect(id), "ok") << "the slot and the account's gate were given back";
}

TEST_F(ClaudeSignInTest, TheSixtyFourthAccountIsAddedAndTheSixtyFifthRefused) {
  RegistryStore& store = *accounts_->store();
  // Fills 63 places straight through the store, which is quicker than 63 pairs of program runs.
  // Each entry is begun and then recorded as connected under its own address, n1 to n63, so none
  // is left pending for the next sign-in to take over.
  for (int n = 1; n < 64; ++n) {
    auto pending = store.begin_login(std::nullopt);
    ASSERT_TRUE(pending);
    ASSERT_TRUE(store.connected(pending->id, "n" + std::to_string(n) + "@example.com", std::nullopt));
  }
  // Number 64 goes through the full command and takes the last place; the one after it is refused
  // and the count stays at 64.
  EXPECT_EQ(connect(std::nullopt), "ok");
  EXPECT_EQ(document().accounts.back().name, "Claude 64");
  EXPECT_EQ(connect(std::nullopt), kSaidInvalid);
  EXPECT_EQ(document().accounts.size(), 64u);
}

}  // namespace
}  // namespace vz::agents::provider_accounts
