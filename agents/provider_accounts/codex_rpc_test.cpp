// The Codex app-server client against tests/fixtures/fake_engines/
// codex_app_server.py, found as "codex" on a temporary search path and
// started through the real provider process backend. Limits run on a
// manual clock, so a wait of 20 seconds passes when the test says.

#include "agents/provider_accounts/codex_rpc.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "agents/process/provider_spawn.hpp"
#include "agents/provider_accounts/fake_claude_support.hpp"
#include "libs/process/child_reaper.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/process_gone.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents::provider_accounts {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using Answer = std::expected<core::Json, AccountError>;
constexpr AccountError kCodexSignInFailed{AccountProvider::Codex, AccountErrorKind::SignInFailed};
constexpr AccountError kStorage{AccountProvider::Codex, AccountErrorKind::Storage};

class CodexRpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::canonical(dir_.path());
    testing::write_fake_program(data_ / "path", "codex", vz::testing::fixture_path("fake_engines/codex_app_server.py"),
                                control_);
    fs::create_directories(data_ / "homes" / "one");
    home_ = *CodexHome::create(data_ / "homes", data_ / "homes" / "one");
    backend_ = std::make_shared<NativeProviderProcessBackend>(
        testing::program_on_path(data_ / "path", domain::AgentEngine::Codex, "codex"),
        ProviderProcessContext{reaper_.handle()}, blocking_);
    context_ = CodexRpcContext{.backend = backend_, .clock = clock_, .ends = ends_};
  }
  void TearDown() override { EXPECT_TRUE(all_ended()); }

  void control(std::string_view name, std::string_view text) { dir_.write("control/" + std::string(name), text); }
  std::vector<std::string> lines(std::string_view name) const { return testing::control_lines(control_, name); }
  std::vector<core::Json> calls() const { return testing::control_calls(control_); }
  bool all_ended() {
    if (!vz::testing::pump_until(io_, [&] { return ends_->running() == 0; })) return false;
    const std::vector<int> pids = testing::control_pids(control_);
    return vz::testing::pump_until(
        io_, [&] { return std::ranges::all_of(pids, [](int pid) { return vz::testing::process_gone(pid); }); },
        std::chrono::seconds(10));
  }

  Rpc open() {
    auto opened = vz::testing::run_to_completion(io_, Rpc::open(context_, *home_));
    EXPECT_TRUE(opened);
    return std::move(*opened);
  }
  Answer ask(Rpc& rpc, std::string method, core::Json params = core::Json::object()) {
    return vz::testing::run_to_completion(io_, rpc.request(std::move(method), std::move(params)));
  }
  // A request started on the loop; `answer` is set when it answers.
  void start_asking(Rpc& rpc, std::string method, std::optional<Answer>& answer) {
    asio::co_spawn(io_, rpc.request(std::move(method), core::Json::object()),
                   [&answer](std::exception_ptr, Answer result) { answer = std::move(result); });
  }

  vz::testing::TempDir dir_;
  fs::path data_;
  fs::path control_ = dir_ / "control";
  asio::io_context io_;
  core::BlockingPool blocking_{2};
  core::SystemClock system_clock_;
  pty::ChildReaper reaper_{system_clock_};
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<core::TaskSet> ends_ = std::make_shared<core::TaskSet>(io_.get_executor());
  std::optional<CodexHome> home_;
  std::shared_ptr<NativeProviderProcessBackend> backend_;
  CodexRpcContext context_;
};

TEST_F(CodexRpcTest, OpensInTheHomeWithTheKeyringSettingAndNumbersRequestsFromOne) {
  {
    Rpc rpc = open();
    EXPECT_EQ(ask(rpc, "account/logout"), Answer(core::Json::object()));
  }
  ASSERT_EQ(calls().size(), 1u);
  const core::Json call = calls()[0];
  EXPECT_EQ(call["arguments"],
            core::Json::parse(R"(["-c", "cli_auth_credentials_store=\"keyring\"", "app-server"])"));
  EXPECT_EQ(call["home"], home_->path().string());
  EXPECT_EQ(call["cwd"], home_->path().string());
  EXPECT_EQ(call["pgid"], call["pid"]) << "the app-server leads a process group of its own";
  EXPECT_EQ(lines("received.jsonl"),
            (std::vector<std::string>{
                R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"velmora-zenth","version":"1.0.0"}}})",
                R"({"method":"initialized"})", R"({"id":2,"method":"account/logout","params":{}})"}));
}

TEST_F(CodexRpcTest, OpenInStartsWithoutACodexHomeOfOurs) {
  {
    auto folder = ProviderWorkingDirectory::try_from_backend_path(data_);
    ASSERT_TRUE(folder);
    auto opened = vz::testing::run_to_completion(io_, Rpc::open_in(context_, std::move(*folder)));
    ASSERT_TRUE(opened);
    EXPECT_TRUE(ask(*opened, "account/rateLimits/read"));
  }
  EXPECT_EQ(calls()[0]["arguments"], core::Json::parse(R"(["app-server"])"));
  EXPECT_EQ(calls()[0]["cwd"], data_.string());
}

// How one request ends for each way the app-server may answer it, and what
// the completion notification on the way leaves behind.
TEST_F(CodexRpcTest, ARequestTakesOnlyTheResponseWithItsIdAndAResult) {
  const std::string noise(200, 'n');
  std::string stderr_noise;
  for (int i = 0; i < 300; ++i) stderr_noise += "STDERR " + noise + "\n";
  struct Case {
    std::string name;
    std::string script;
    Answer answer;
    std::optional<bool> login_outcome = std::nullopt;
    // The process layer ends a program whose output breaks its framing.
    bool usable_after = true;
  };
  const std::vector<Case> cases{
      {"null result", R"({"id":$ID,"result":null})", Answer(nullptr)},
      {"result and error", R"({"id":$ID,"result":{},"error":{}})", std::unexpected(kCodexSignInFailed)},
      {"error null", R"({"id":$ID,"error":null})", std::unexpected(kCodexSignInFailed)},
      {"no result", R"({"id":$ID})", std::unexpected(kCodexSignInFailed)},
      {"other ids and values first",
       "{\"id\":99,\"result\":1}\n[1]\n\"text\"\n{\"id\":-2,\"result\":1}\n"
       "{\"result\":1}\n{\"id\":$ID,\"result\":2}",
       Answer(2)},
      {"standard error noise", stderr_noise + R"({"id":$ID,"result":"after noise"})", Answer("after noise")},
      {"completion while waiting",
       "{\"method\":\"account/login/completed\",\"params\":{\"success\":true}}\n{\"id\":$ID,\"result\":3}", Answer(3),
       true},
      {"completion with text success",
       "{\"method\":\"account/login/completed\",\"params\":{\"success\":\"true\"}}\n{\"id\":$ID,\"result\":4}",
       Answer(4), false},
      {"completion without params", "{\"method\":\"account/login/completed\"}\n{\"id\":$ID,\"result\":5}", Answer(5),
       false},
      {"a banner line", "Codex app-server ready\n{\"id\":$ID,\"result\":6}", std::unexpected(kCodexSignInFailed),
       std::nullopt, false},
      {"a line over 1 MiB", "BIG 1048577\n{\"id\":$ID,\"result\":7}", std::unexpected(kCodexSignInFailed)},
      {"a line of 1 MiB", "BIG 1048576\n{\"id\":$ID,\"result\":8}", Answer(8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control("reply-account_read", c.script);
    Rpc rpc = open();
    EXPECT_EQ(ask(rpc, "account/read"), c.answer);
    EXPECT_EQ(rpc.login_outcome(), c.login_outcome);
    // A failed request leaves the client usable, unless the output is over.
    control("reply-account_read", R"({"id":$ID,"result":"again"})");
    EXPECT_EQ(ask(rpc, "account/read"), c.usable_after ? Answer("again") : Answer(std::unexpected(kCodexSignInFailed)));
  }
}

TEST_F(CodexRpcTest, IdsWrittenAsTextOrFractionNeverMatchAndTheRequestEndsAfterTwentySeconds) {
  control("reply-account_read",
          "{\"id\":\"2\",\"result\":1}\n{\"id\":2.0,\"result\":1}\n"
          "{\"method\":\"account/login/completed\",\"params\":{\"success\":true}}");
  Rpc rpc = open();
  std::optional<Answer> answer;
  start_asking(rpc, "account/read", answer);
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return rpc.login_outcome().has_value(); }));
  clock_->advance(std::chrono::seconds(19));
  EXPECT_FALSE(vz::testing::pump_until(io_, [&] { return answer.has_value(); }, std::chrono::milliseconds(100)));
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, Answer(std::unexpected(kCodexSignInFailed)));

  // A late answer to the timed-out request is passed over by the next one.
  control("reply-account_read", R"({"id":2,"result":"late"})" "\n" R"({"id":$ID,"result":"mine"})");
  EXPECT_EQ(ask(rpc, "account/read"), Answer("mine"));
}

TEST_F(CodexRpcTest, AnExitFailsTheRequestAndEveryLaterOneAtOnce) {
  control("reply-account_read", "EXIT 3");
  Rpc rpc = open();
  EXPECT_EQ(ask(rpc, "account/read"), Answer(std::unexpected(kCodexSignInFailed)));
  EXPECT_EQ(ask(rpc, "account/logout"), Answer(std::unexpected(kCodexSignInFailed)));
  EXPECT_EQ(vz::testing::run_to_completion(io_, rpc.next()), std::nullopt);
}

TEST_F(CodexRpcTest, OpeningFailsWhenTheAppServerCannotBeStartedOrInitialized) {
  control("reply-initialize", R"({"id":$ID,"error":{"message":"no"}})");
  EXPECT_EQ(vz::testing::run_to_completion(io_, Rpc::open(context_, *home_)).error(), kCodexSignInFailed);
  control("reply-initialize", "EXIT 0");
  EXPECT_EQ(vz::testing::run_to_completion(io_, Rpc::open(context_, *home_)).error(), kCodexSignInFailed);
  EXPECT_EQ(calls().size(), 2u);

  fs::remove(data_ / "path" / "codex");
  EXPECT_EQ(vz::testing::run_to_completion(io_, Rpc::open(context_, *home_)).error(), kCodexSignInFailed);
  fs::remove_all(home_->path());
  EXPECT_EQ(vz::testing::run_to_completion(io_, Rpc::open(context_, *home_)).error(), kStorage)
      << "a home that is gone is a storage failure";
  EXPECT_EQ(calls().size(), 2u);
}

// A backend whose spawn never finishes.
class StuckBackend final : public ProviderProcessBackend {
 public:
  explicit StuckBackend(std::shared_ptr<const core::Clock> clock) : clock_(std::move(clock)) {}
  asio::awaitable<std::expected<std::shared_ptr<ProviderProcess>, ProviderProcessError>> spawn(
      ProviderProcessLaunch) override {
    co_await clock_->wait_until(clock_->now_monotonic() + std::chrono::hours(1000));
    co_return std::unexpected(ProviderProcessError::OperationFailed);
  }

 private:
  std::shared_ptr<const core::Clock> clock_;
};

TEST_F(CodexRpcTest, ASpawnThatTakesOverTwentySecondsFails) {
  CodexRpcContext stuck{.backend = std::make_shared<StuckBackend>(clock_), .clock = clock_, .ends = ends_};
  std::optional<std::expected<Rpc, AccountError>> opened;
  asio::co_spawn(io_, Rpc::open(stuck, *home_),
                 [&](std::exception_ptr, std::expected<Rpc, AccountError> result) { opened.emplace(std::move(result)); });
  ASSERT_FALSE(vz::testing::pump_until(io_, [&] { return opened.has_value(); }, std::chrono::milliseconds(50)));
  clock_->advance(std::chrono::seconds(20));
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return opened.has_value(); }));
  EXPECT_EQ(opened->error(), kCodexSignInFailed);
}

TEST_F(CodexRpcTest, DroppingTheClientWhileARequestWaitsEndsTheAppServersProcessGroup) {
  control("reply-account_read", "STDERR waiting");
  control("linger", "");
  asio::cancellation_signal cancel;
  bool ended = false;
  auto owner = [this]() -> asio::awaitable<void> {
    auto opening = Rpc::open(context_, *home_);
    auto opened = co_await std::move(opening);
    if (!opened) co_return;
    auto asking = opened->request("account/read", core::Json::object());
    (void)co_await std::move(asking);
  };
  asio::co_spawn(io_, owner(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return lines("received.jsonl").size() == 3; }));
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return lines("lingering").size() == 1; }));
  const int pid = calls()[0]["pid"];
  const int helper = std::stoi(lines("lingering")[0]);
  EXPECT_FALSE(vz::testing::process_gone(pid));
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return ended; }));
  EXPECT_TRUE(vz::testing::pump_until(
      io_, [&] { return vz::testing::process_gone(pid) && vz::testing::process_gone(helper); },
      std::chrono::seconds(10)))
      << "the whole process group ends, the helper it left included";
}

// Attachments that write down each app-server they attach, with the
// account it runs under, and how its life ended.
class RecordingAttachments final : public ProgramAttachments {
 public:
  struct Hold final : ProgramHold {
    explicit Hold(std::shared_ptr<std::vector<std::string>> log) : log(std::move(log)) {}
    void ended(std::optional<std::int32_t> exit_code) override {
      log->push_back(exit_code ? "ended " + std::to_string(*exit_code) : "ended");
    }
    std::shared_ptr<std::vector<std::string>> log;
  };
  asio::awaitable<std::expected<ProgramLife, ProviderProcessError>> attach(ProgramStart start) override {
    log->push_back(std::string(start.purpose == ProgramPurpose::CodexAppServer ? "app-server" : "other") + " " +
                   (start.account ? start.account->to_string() : "-"));
    co_return ProgramLife(std::make_unique<Hold>(log));
  }
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
};

TEST_F(CodexRpcTest, AnAppServersLifeEndsWithItsExitOrWithItsEndNeverWithTheClient) {
  struct Row {
    const char* name;
    const char* reply;               // to "account/read"; none: the made-up answer
    std::vector<std::string> held;   // the log once the client is dropped
    std::vector<std::string> ended;  // the log once the app-server is ended
  };
  const Row rows[] = {
      {"its exit ends it with its code", "EXIT 3", {"app-server -", "ended 3"}, {"app-server -", "ended 3"}},
      {"a dropped client holds it until the app-server's end", nullptr, {"app-server -"}, {"app-server -", "ended"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(control_ / "reply-account_read");
    if (row.reply != nullptr) control("reply-account_read", row.reply);
    auto attachments = std::make_shared<RecordingAttachments>();
    const CodexRpcContext attached{.backend = std::make_shared<NativeProviderProcessBackend>(
                                       testing::program_on_path(data_ / "path", domain::AgentEngine::Codex, "codex"),
                                       ProviderProcessContext{reaper_.handle()}, blocking_, attachments),
                                   .clock = clock_,
                                   .ends = ends_};
    {
      auto opened = vz::testing::run_to_completion(io_, Rpc::open(attached, *home_));
      ASSERT_TRUE(opened);
      EXPECT_EQ(*attachments->log, std::vector<std::string>{"app-server -"}) << "held while it runs";
      EXPECT_EQ(ask(*opened, "account/read").has_value(), row.reply == nullptr);
    }
    EXPECT_EQ(*attachments->log, row.held);
    ASSERT_TRUE(all_ended());
    EXPECT_EQ(*attachments->log, row.ended);
  }
}

// Sign-in addresses: only https on one of the two allowed hosts, as a
// browser would read them.
TEST(CodexLoginUrl, AcceptsOnlyHttpsOnAnAllowedHostWithoutUserOrPort) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"https://auth.openai.com/oauth/authorize?client_id=x&state=y", true},
      {"https://chatgpt.com/", true},
      {"https://AUTH.OpenAI.com/oauth", true},
      {"https://auth.openai.com:443/oauth", true},
      {"HTTPS://auth.openai.com/oauth", true},
      {"http://auth.openai.com/oauth", false},
      {"ftp://auth.openai.com/", false},
      {"javascript:alert(1)", false},
      {"https://user@auth.openai.com/", false},
      {"https://user:pass@auth.openai.com/", false},
      {"https://:pass@auth.openai.com/", false},
      {"https://auth.openai.com:8443/", false},
      {"https://auth.openai.com:80/", false},
      {"https://evil.auth.openai.com/", false},
      {"https://auth.openai.com.evil.com/", false},
      {"https://authxopenai.com/", false},
      {"https://auth.openai.com./", false},
      {"https://evil.com#auth.openai.com", false},
      {"https://evil.com\\@auth.openai.com/", false},
      {"https://auth.openai.com\\@evil.com/", false},
      {"https://evil.com/\\auth.openai.com", false},
      {" https://auth.openai.com/", false},
      {"https://auth.openai.com/ ", false},
      {"https://auth.openai.com/\tx", false},
      {"https://auth.open\nai.com/", false},
      {std::string("https://auth.openai.com/\0x", 26), false},
      {"https://auth.openai.com/\x7f", false},
      {"//auth.openai.com/", false},
      {"auth.openai.com", false},
      {"https:auth.openai.com", false},
      {"https:///auth.openai.com", false},
      {"https://104.18.0.1/", false},
      {"https://[::1]/", false},
      {"", false},
  };
  for (const auto& [text, accepted] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(login_url(text).has_value(), accepted);
  }
  EXPECT_EQ(login_url("https://AUTH.openai.com:443/x")->serialized, "https://auth.openai.com/x");
  EXPECT_EQ(login_url("https://sign-in.example/", CodexSignInHosts{{"sign-in.example", "other.example"}}).has_value(),
            true);
  EXPECT_EQ(login_url("http://auth.openai.com/").error(), kCodexSignInFailed);
}

}  // namespace
}  // namespace vz::agents::provider_accounts
