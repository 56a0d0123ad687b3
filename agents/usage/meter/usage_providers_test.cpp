// The usage providers against the texts and files the agent programs
// write: Claude Code status lines (a recorded one and a table of edited
// ones), Codex session logs in temporary folders, settings files, and a
// fake Codex app-server found as "codex" on a temporary search path.

#include "agents/usage/meter/usage_providers.hpp"

#include <fstream>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "agents/process/provider_spawn.hpp"
#include "agents/provider_accounts/codex_rpc.hpp"
#include "agents/provider_accounts/provider_accounts.hpp"
#include "agents/usage/meter/meter_test_support.hpp"
#include "domain/usage/codex_usage.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/process/child_reaper.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents::meter {
namespace {

namespace fs = std::filesystem;
using domain::LimitEvidence;
using domain::UsageWindowKind;

// Providers hold no mutable state, so a fresh temporary for each text answers as a shared one
// would.
std::optional<domain::ProviderReading> status(std::string_view text) { return ClaudeUsageProvider{}.status_line(text); }

// Follows one recorded text through to a reading. Window lengths are in minutes (300 is 5 hours,
// 10,080 is 7 x 24 x 60) and reset times in milliseconds.
TEST(ClaudeStatusLine, ARecordedStatusLineGivesContextWindowsAndSession) {
  auto reading = status(vz::testing::read_file(vz::testing::fixture_path("usage_meter/claude_status_line.json")));
  ASSERT_TRUE(reading);
  EXPECT_FALSE(reading->observed_at) << "the hub stamps the time";
  ASSERT_TRUE(reading->context);
  EXPECT_EQ(reading->context->used_percent, 23.5);
  EXPECT_EQ(reading->context->window_tokens, 200'000u);
  EXPECT_FALSE(reading->context->used_tokens);
  const auto* limits = std::get_if<domain::UsageLimits>(&reading->limits.value);
  ASSERT_NE(limits, nullptr);
  ASSERT_EQ(limits->windows.size(), 2u);
  EXPECT_EQ(limits->windows[0].kind, UsageWindowKind::FiveHour);
  EXPECT_EQ(limits->windows[0].window_minutes, 300u);
  EXPECT_EQ(limits->windows[0].resets_at, 1'760'000'000'000);
  EXPECT_EQ(limits->windows[1].kind, UsageWindowKind::Weekly);
  EXPECT_EQ(limits->windows[1].window_minutes, 10'080u);
  EXPECT_EQ(limits->windows[1].resets_at, 1'760'256'000'000);
  EXPECT_FALSE(limits->plan);
  ASSERT_TRUE(reading->session);
  EXPECT_EQ(reading->session->cost_usd, 0.4182);
  EXPECT_EQ(reading->session->model, "Opus 4.1");
  EXPECT_TRUE(reading->session->cost_is_estimate);
  EXPECT_FALSE(reading->session->tokens);
}

// A value that cannot be used costs only its own field: each row still yields a reading.
// Percentages are clamped (132.5 to 100, -3 to 0) and a fractional size is cut (200000.7 to
// 200,000), while a size of 0 or a cost of 2e9 is dropped.
TEST(ClaudeStatusLine, OddValuesAreClampedOrIgnored) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<double> used_percent;
    std::optional<std::uint64_t> window_tokens;
    int evidence;  // 0 limits, 1 no plan limits, 2 unknown
    bool session;
  };
  // The evidence column turns on two things. A usable percentage without `rate_limits` is read as
  // no plan limits (1), while a text percentage or an empty `rate_limits` object proves nothing
  // and gives unknown (2). Rows 8 and 9, counted from 0, are looked up again below, so new rows
  // belong after them.
  const Case cases[] = {
      {"above 100", R"({"context_window":{"used_percentage":132.5}})", 100.0, std::nullopt, 1, false},
      {"below 0", R"({"context_window":{"used_percentage":-3}})", 0.0, std::nullopt, 1, false},
      {"text percentage", R"({"context_window":{"used_percentage":"12"}})", std::nullopt, std::nullopt, 2, false},
      {"fractional size", R"({"context_window":{"context_window_size":200000.7}})", std::nullopt, 200'000u, 2, false},
      {"zero size", R"({"context_window":{"context_window_size":0}})", std::nullopt, std::nullopt, 2, false},
      {"negative size", R"({"context_window":{"context_window_size":-5}})", std::nullopt, std::nullopt, 2, false},
      {"huge cost", R"({"cost":{"total_cost_usd":2e9}})", std::nullopt, std::nullopt, 2, false},
      {"empty limits", R"({"context_window":{"used_percentage":12},"rate_limits":{}})", 12.0, std::nullopt, 2, false},
      {"exhausted window", R"({"rate_limits":{"five_hour":{"used_percentage":100,"resets_at":1760000000}}})",
       std::nullopt, std::nullopt, 0, false},
      {"model only", R"({"model":{"display_name":"  Sonnet\u0007 4.5 "}})", std::nullopt, std::nullopt, 2, true},
  };
  for (const Case& c : cases) {
    auto reading = status(c.text);
    ASSERT_TRUE(reading) << c.name;
    // A missing context and a context without the value compare alike here, so a row cannot tell
    // them apart.
    EXPECT_EQ(reading->context ? reading->context->used_percent : std::nullopt, c.used_percent) << c.name;
    EXPECT_EQ(reading->context ? reading->context->window_tokens : std::nullopt, c.window_tokens) << c.name;
    // The numbers are positions in the evidence variant; reordering its alternatives would break
    // the table without a compile error.
    EXPECT_EQ(reading->limits.value.index(), static_cast<std::size_t>(c.evidence)) << c.name;
    EXPECT_EQ(reading->session.has_value(), c.session) << c.name;
  }
  auto exhausted = status(cases[8].text);
  const auto& window = std::get<domain::UsageLimits>(exhausted->limits.value).windows.at(0);
  EXPECT_TRUE(window.exhausted);
  EXPECT_EQ(window.resets_at, 1'760'000'000'000);
  EXPECT_EQ(status(cases[9].text)->session->model, "Sonnet 4.5");
  for (const char* bad : {"", "[1]", "not json", "\"text\""}) EXPECT_FALSE(status(bad)) << bad;
}

// A Codex sessions folder with rollout files of given sizes.
class RolloutTail : public ::testing::Test {
 protected:
  // The canonical form keeps a temporary folder that is itself reached through a link from
  // upsetting the path checks under test.
  void SetUp() override {
    sessions_ = fs::canonical(dir_.path()) / "sessions";
    fs::create_directories(sessions_ / "2025" / "09");
  }
  // A log of `size` bytes whose last line is a token count.
  fs::path log(std::string_view name, std::size_t size, const fs::path& folder = {}) {
    // Only this line carries data: 5,000 tokens used of a 100,000 window. The filler before it is
    // not JSON and has to be skipped.
    const std::string last =
        R"({"timestamp":1758362421,"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"total_tokens":5000},"model_context_window":100000}}})"
        "\n";
    // `size` must exceed the length of the last line: below it the unsigned subtraction wraps, and
    // at equality `text.back()` has no byte to write.
    std::string text(size - last.size(), 'x');
    // Filler lines are 1,000 bytes with their newline, so a read starting at byte 37,856 lands
    // inside the line that runs from 37,000 to 37,999.
    for (std::size_t at = 999; at < text.size(); at += 1000) text[at] = '\n';
    text.back() = '\n';
    text += last;
    const fs::path path = (folder.empty() ? sessions_ / "2025" / "09" : folder) / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::optional<domain::ProviderReading> read(const fs::path& path, std::string id = kSession) {
    return read_rollout_tail(sessions_, path.string(), id);
  }

  static constexpr const char* kSession = "5973b6c0-94b8-487b-a530-2aeb6098ae0e";
  const std::string name_ = std::string("rollout-2025-09-20T10-00-00-") + kSession + ".jsonl";
  vz::testing::TempDir dir_;
  fs::path sessions_;
};

// Checks both sides of the limit, a log of exactly 262,144 bytes and a longer one. Both have the
// same name, so the second replaces the first.
TEST_F(RolloutTail, ReadsTheLastQuarterMebibyteAndSaysWhenItCut) {
  const fs::path whole = log(name_, 262'144);
  auto first = read(whole);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->context->used_tokens, 5000u);
  // 300,000 bytes: read from 37,856; the first (cut) line goes, the rest reads.
  const fs::path longer = log(name_, 300'000);
  auto tail = read(longer);
  ASSERT_TRUE(tail);
  std::ifstream in(longer, std::ios::binary);
  in.seekg(37'856);
  std::string expected((std::istreambuf_iterator<char>(in)), {});
  // The expected value comes from parsing the same bytes directly, with `true` for a text whose
  // start was cut off.
  EXPECT_EQ(tail, domain::parse_codex_rollout_tail(expected, true));
  // The file name holds the id in lower case without braces, so this matches only if the id is
  // normalised before it is compared.
  EXPECT_EQ(read(longer, "{5973B6C0-94B8-487B-A530-2AEB6098AE0E}"), tail) << "any form of the id";
}

TEST_F(RolloutTail, RefusesFilesOutsideTheFolderWrongNamesAndLinks) {
  const fs::path outside = log(name_, 2'000, dir_.path());
  EXPECT_FALSE(read(outside));
  EXPECT_FALSE(read(log("rollout-2025-09-20-other.jsonl", 2'000)));
  EXPECT_FALSE(read(log(std::string("session-") + kSession + ".jsonl", 2'000)));
  const fs::path good = log(name_, 2'000);
  EXPECT_FALSE(read(good, "5973b6c0-94b8-487b-a530-2aeb6098ae0f")) << "another session";
  EXPECT_FALSE(read_rollout_tail(sessions_, "2025/09/" + name_, kSession)) << "relative path";
  // The link's own name satisfies the naming rule, which leaves its target to decide.
  const fs::path link = sessions_ / ("rollout-link-" + std::string(kSession) + ".jsonl");
  fs::create_symlink(outside, link);
  EXPECT_FALSE(read(link)) << "a link to a file outside";
  fs::remove(link);
  fs::create_symlink(good, link);
  EXPECT_TRUE(read(link)) << "a link resolved inside the folder reads the file itself";
  // The name is valid and inside the folder, so only the regular-file check can refuse it.
  fs::create_directory(sessions_ / ("rollout-dir-" + std::string(kSession) + ".jsonl"));
  EXPECT_FALSE(read(sessions_ / ("rollout-dir-" + std::string(kSession) + ".jsonl")));
}

// The transcript and id are valid in each call, so a refusal comes from the event name or the
// missing folder alone. No pull context is passed, so its `accounts` is null and supports_pull()
// is false.
TEST_F(RolloutTail, TheCodexHookActsOnSessionStartAndStopWithASessionsFolder) {
  boost::asio::io_context io;
  core::BlockingPool blocking{1};
  CodexUsageProvider provider(dir_.path(), blocking);
  const fs::path file = log(name_, 2'000);
  auto hook = [&](std::string event, std::optional<fs::path> folder) {
    core::Json body{{"hook_event_name", event}, {"transcript_path", file.string()}, {"session_id", kSession}};
    return vz::testing::run_to_completion(io, provider.hook(std::move(folder), std::move(body))).has_value();
  };
  EXPECT_TRUE(hook("Stop", sessions_));
  EXPECT_TRUE(hook("SessionStart", sessions_));
  EXPECT_FALSE(hook("UserPromptSubmit", sessions_));
  EXPECT_FALSE(hook("Stop", std::nullopt));
  EXPECT_FALSE(provider.supports_pull());
}

// The steps share one home and rewrite its settings file, so their order matters: the user's
// command is first read with a project that has no settings, and only then does the project's file
// appear.
TEST(StatusLineSettings, TheProjectWinsThenTheUsersCommandIsCheckedAndTrimmed) {
  vz::testing::TempDir dir;
  const fs::path home = dir / "claude";
  const fs::path project = dir / "project";
  auto user = [&](std::string line) { dir.write("claude/settings.json", R"({"statusLine":)" + line + "}"); };
  user(R"({"type":"command","command":"  ~/bin/line.sh  ","padding":2})");
  EXPECT_EQ(claude::resolve_builder_status_line(home, project),
            claude::BuilderStatusLine(claude::StatusLineCommand{"~/bin/line.sh", 2}));
  // A type other than "command" still counts here: for a project the presence of the key decides,
  // not whether it could be run.
  dir.write("project/.claude/settings.local.json", R"({"statusLine":{"type":"static"}})");
  EXPECT_EQ(claude::resolve_builder_status_line(home, project), claude::BuilderStatusLine(claude::ProjectDefined{}));
  // The project's file is still on disk; leaving the project out of the call brings the user's
  // command back.
  EXPECT_EQ(claude::resolve_builder_status_line(home, std::nullopt),
            claude::BuilderStatusLine(claude::StatusLineCommand{"~/bin/line.sh", 2}));
  struct Case {
    std::string line;
    std::optional<claude::BuilderStatusLine> expected;
  };
  // A bad command voids the whole status line, while bad padding is dropped and the command kept.
  // The rows sit on the edges: 8,192 bytes pass and 8,193 do not, and 65,536 is one more than
  // sixteen bits can hold.
  const Case cases[] = {
      {R"({"type":"command","command":"   "})", std::nullopt},
      {R"({"type":"command","command":")" + std::string(8'193, 'a') + "\"}", std::nullopt},
      {R"({"type":"command","command":")" + std::string(8'192, 'a') + "\"}",
       claude::StatusLineCommand{std::string(8'192, 'a'), std::nullopt}},
      {R"({"type":"command","command":"x","padding":65536})", claude::StatusLineCommand{"x", std::nullopt}},
      {R"({"type":"command","command":"x","padding":-1})", claude::StatusLineCommand{"x", std::nullopt}},
      {R"({"type":"other","command":"x"})", std::nullopt},
      {R"("x")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    user(c.line);
    EXPECT_EQ(claude::resolve_builder_status_line(home, std::nullopt), c.expected) << c.line.substr(0, 60);
  }
  // The key is present and not null, and the spaces alone fill 1 MiB, so the few bytes around them
  // push the file over the limit.
  dir.write("big/settings.json", R"({"statusLine":1,"pad":")" + std::string(1'048'576, ' ') + "\"}");
  EXPECT_FALSE(claude::read_status_line_key(dir / "big/settings.json")) << "over 1 MiB";
  EXPECT_FALSE(claude::read_status_line_key(dir / "missing.json"));
}

TEST(ExternalKeys, AHomeReachedThroughALinkIsOneAccount) {
  vz::testing::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_EQ(codex::external_key(dir / "link"), codex::external_key(fs::canonical(dir / "real")));
  EXPECT_EQ(claude::external_key(dir / "link"), claude::external_key(fs::canonical(dir / "real")));
  // The agent is part of a key; without it, one folder used by both programs would merge two
  // accounts.
  EXPECT_NE(codex::external_key(dir / "real"), claude::external_key(dir / "real"));
  // A path that cannot be resolved is kept as written, so a home can have a key before it exists.
  EXPECT_EQ(codex::external_key(dir / "missing"),
            domain::UsageAccountKey::external(domain::AgentEngine::Codex, (dir / "missing").native()));
}

// Pulls through a fake app-server: the user's own Codex home and a
// managed account's home.
class CodexPull : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::canonical(dir_.path());
    fs::create_directories(data_ / "codex-home");
    backend_ = testing::fake_codex_backend(data_, control_, reaper_.handle(), blocking_);
    accounts_ = std::make_shared<provider_accounts::CodexAccounts>(data_, blocking_);
  }
  // App-servers are ended by tasks that run on `io_`. These must finish before the fixture's
  // members go away, so the loop is driven until none is running.
  void TearDown() override {
    vz::testing::pump_until(io_, [&] { return ends_->running() == 0; });
  }
  CodexUsageProvider provider() {
    // The backend is passed as a function, so the provider can ask for the current one at the
    // pull. The lambda captures the fixture, which must outlive the provider.
    return CodexUsageProvider(data_ / "codex-home", blocking_,
                              {.accounts = accounts_, .backend = [this] { return backend_; }, .clock = clock_, .ends = ends_});
  }
  PullOutcome pull(const domain::UsageAccountKey& key) {
    auto p = provider();
    return vz::testing::run_to_completion(io_, p.pull(key));
  }
  // Counts app-server starts by the calls the fake recorded in the control folder; zero shows that
  // no process was made.
  std::size_t started() const { return provider_accounts::testing::control_calls(control_).size(); }

  // Declaration order matters: `control_` is built from `dir_`, `reaper_` from `system_clock_` and
  // `ends_` from the executor of `io_`, and destruction runs the other way round.
  vz::testing::TempDir dir_;
  fs::path data_;
  fs::path control_ = dir_ / "control";
  boost::asio::io_context io_;
  core::BlockingPool blocking_{2};
  core::SystemClock system_clock_;
  pty::ChildReaper reaper_{system_clock_};
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<core::TaskSet> ends_ = std::make_shared<core::TaskSet>(io_.get_executor());
  std::shared_ptr<NativeProviderProcessBackend> backend_;
  std::shared_ptr<provider_accounts::CodexAccounts> accounts_;
};

TEST_F(CodexPull, TheUsersOwnHomeIsPulledThroughTheAppServer) {
  EXPECT_TRUE(provider().supports_pull());
  auto outcome = pull(codex::external_key(data_ / "codex-home"));
  const auto* evidence = std::get_if<domain::LimitEvidence>(&outcome);
  ASSERT_NE(evidence, nullptr);
  const auto* limits = std::get_if<domain::UsageLimits>(&evidence->value);
  ASSERT_NE(limits, nullptr);
  ASSERT_EQ(limits->windows.size(), 1u);
  EXPECT_EQ(limits->windows[0].used_percent, 12.0);
  ASSERT_EQ(started(), 1u);
  EXPECT_EQ(provider_accounts::testing::control_calls(control_)[0]["cwd"], (data_ / "codex-home").string());
}

// Each key is wrong in a different way, and the start count at the end covers them all: a refusal
// must not cost a process.
TEST_F(CodexPull, AnotherHomeAClaudeKeyOrAnUnknownAccountFailsWithoutAnAppServer) {
  fs::create_directories(data_ / "other");
  EXPECT_EQ(pull(codex::external_key(data_ / "other")), PullOutcome(PullFailure{}));
  EXPECT_EQ(pull(domain::UsageAccountKey::managed(domain::AgentEngine::ClaudeCode, core::Uuid::v4())),
            PullOutcome(PullFailure{}));
  // The path is the provider's own home, so only the agent in the key can cause the refusal.
  EXPECT_EQ(pull(claude::external_key(data_ / "codex-home")), PullOutcome(PullFailure{}));
  EXPECT_EQ(pull(domain::UsageAccountKey::managed(domain::AgentEngine::Codex, core::Uuid::v4())),
            PullOutcome(PullFailure{}));
  EXPECT_EQ(started(), 0u);
}

TEST_F(CodexPull, AHomeNotThereYetIsNotAskedAndNotAFailure) {
  // external_key() keeps an unresolvable path as given, which still equals the provider's home, so
  // the pull gets as far as finding the folder missing.
  const CodexUsageProvider unmade(data_ / "not-yet", blocking_,
                                  {.accounts = accounts_, .backend = [this] { return backend_; }, .clock = clock_, .ends = ends_});
  EXPECT_EQ(vz::testing::run_to_completion(io_, unmade.pull(codex::external_key(data_ / "not-yet"))),
            PullOutcome(PullNoHome{}));
  dir_.write("not-a-folder", "");
  const CodexUsageProvider file(data_ / "not-a-folder", blocking_,
                                {.accounts = accounts_, .backend = [this] { return backend_; }, .clock = clock_, .ends = ends_});
  EXPECT_EQ(vz::testing::run_to_completion(io_, file.pull(codex::external_key(data_ / "not-a-folder"))),
            PullOutcome(PullFailure{}))
      << "a home that is there but no folder";
  EXPECT_EQ(started(), 0u);
}

TEST_F(CodexPull, AnAnswerWithoutRateLimitsIsNothingAndAnErrorAFailure) {
  // The file replaces the fake's answer to this method. An answer that arrives without limits is a
  // result, not a failure.
  dir_.write("control/reply-account_rateLimits_read", R"({"id":$ID,"result":{"other":1}})");
  EXPECT_EQ(pull(codex::external_key(data_ / "codex-home")), PullOutcome(PullNothing{}));
  dir_.write("control/reply-account_rateLimits_read", R"({"id":$ID,"error":{"code":-32600,"message":"no"}})");
  EXPECT_EQ(pull(codex::external_key(data_ / "codex-home")), PullOutcome(PullFailure{}));
}

TEST(PullGuard, OneAccountIsPulledOnceAtATime) {
  auto in_flight = std::make_shared<UsagePullGuard::InFlight>();
  const auto key = domain::UsageAccountKey::managed(domain::AgentEngine::Codex, core::Uuid::v4());
  {
    // The block bounds the life of `first`: while it lives the key stays in the set, and its
    // destructor at the closing brace frees the key for the last claim.
    auto first = UsagePullGuard::try_claim(in_flight, key);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(UsagePullGuard::try_claim(in_flight, key), nullptr);
    EXPECT_NE(UsagePullGuard::try_claim(in_flight, codex::external_key("/nowhere")), nullptr);
  }
  EXPECT_NE(UsagePullGuard::try_claim(in_flight, key), nullptr);
}

}  // namespace
}  // namespace vz::agents::meter
