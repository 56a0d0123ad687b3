// The usage meter's layer of a program's attachments: which lives feed the
// meter, under which account, and that the life below is kept whole.

#include "agents/usage/meter/usage_meter_attachments.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents::meter {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using domain::AgentEngine;

// Attachments that place every launch under `placed_under`, refuse when
// told, and write down how each life ended.
class InnerAttachments final : public ProgramAttachments {
 public:
  // Has no output watch of its own, so a watch seen on the finished life can come only from the
  // meter's layer.
  struct Hold final : ProgramHold {
    explicit Hold(std::shared_ptr<std::vector<std::string>> log) : log(std::move(log)) {}
    void ended(std::optional<std::int32_t> exit_code) override {
      // An end without an exit code would be logged as "ended -1".
      log->push_back("ended " + std::to_string(exit_code.value_or(-1)));
    }
    std::shared_ptr<std::vector<std::string>> log;
  };
  asio::awaitable<std::expected<ProgramLife, ProviderProcessError>> attach(ProgramStart) override {
    if (refuse) co_return std::unexpected(ProviderProcessError::OperationFailed);
    co_return ProgramLife(std::make_unique<Hold>(log));
  }
  asio::awaitable<std::expected<PlacedLaunch, ProviderProcessError>> attach_launch(ProviderProcessLaunch launch,
                                                                                   ProgramStart start) override {
    // The caller's account is overwritten, which lets the test tell a lookup made with the placed
    // account from one made with the account first asked for.
    start.account = placed_under;
    auto attached = co_await attach(start);
    if (!attached) co_return std::unexpected(attached.error());
    co_return PlacedLaunch{.launch = std::move(launch), .life = std::move(*attached), .account = placed_under};
  }
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  bool refuse = false;
  // Made once for each instance, so the test can build the expected account key before anything is
  // attached.
  core::Uuid placed_under = core::Uuid::v4();
};

// A valid launch for the calls to carry; no process is started from it, as `InnerAttachments`
// merely hands it back.
ProviderProcessLaunch codex_launch() {
  return *ProviderProcessLaunch::try_new_with_additional_directories(
      AgentEngine::Codex, {"exec"}, *ProviderWorkingDirectory::try_from_backend_path("/tmp"),
      ProviderInputMode::StdinChunk);
}

// A coroutine of its own, so the subject lives in its frame as a parameter and the lookup lambda
// can stay an ordinary function whose captures are not needed after it returns.
asio::awaitable<std::optional<UsageSubject>> answer(std::optional<UsageSubject> subject) { co_return subject; }

TEST(UsageMeterAttachments, OnlyALifeWhoseSubjectNamesAnAccountFeedsTheMeterAndTheLifeBelowStaysWhole) {
  // `None` is a lookup that answers with no subject; `NotGiven` means `set_subjects` is not called
  // at all. Both must leave the life without a feed, but just the first is asked.
  enum class Lookup : std::uint8_t { Account, NoAccount, None, NotGiven };
  struct Row {
    const char* name;
    Lookup lookup;
    bool refuse = false;
  };
  const Row rows[] = {
      {"a subject with an account feeds its account", Lookup::Account},
      {"a subject without an account feeds nothing", Lookup::NoAccount},
      {"no subject feeds nothing", Lookup::None},
      {"no lookup given feeds nothing", Lookup::NotGiven},
      {"a refused program is not looked up", Lookup::Account, true},
  };
  // A real notification with one five-hour window (300 minutes) at 25 %, so a life that does feed
  // the hub leaves a reading behind.
  const std::string limits =
      R"({"method":"account/rateLimits/updated","params":{"rateLimits":{"primary":{"usedPercent":25,)"
      R"("windowDurationMins":300,"resetsAt":1760018400}}}})";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vz::testing::TempDir dir;
    asio::io_context io;
    core::BlockingPool blocking{1};
    auto hub = UsageMeterHub::create({.executor = io.get_executor(),
                                      .clock = std::make_shared<core::ManualClock>(1'760'000'000'000),
                                      .blocking = blocking,
                                      .persistence = std::nullopt,
                                      .claude_home = dir / "claude",
                                      .codex_home = dir / "codex",
                                      .codex_pull = {},
                                      .claude_accounts = nullptr,
                                      .display = nullptr});
    auto inner = std::make_shared<InnerAttachments>();
    inner->refuse = row.refuse;
    UsageMeterAttachments attachments(hub, inner);
    // The key is built from the account the inner layer places under, not from `start`, which
    // names none.
    const domain::UsageAccountKey key = domain::UsageAccountKey::managed(AgentEngine::Codex, inner->placed_under);
    auto asked = std::make_shared<std::vector<ProgramStart>>();
    if (row.lookup != Lookup::NotGiven) {
      attachments.set_subjects([asked, key, lookup = row.lookup](ProgramStart start) {
        asked->push_back(start);
        std::optional<UsageSubject> subject;
        // For `NoAccount` the subject stays like this: an engine, but no account to credit.
        if (lookup != Lookup::None) subject = UsageSubject{.agent = AgentEngine::Codex, .account = std::nullopt};
        if (lookup == Lookup::Account) subject->account = key;
        return answer(std::move(subject));
      });
    }
    const ProgramStart start{.purpose = ProgramPurpose::ChatTurn, .engine = AgentEngine::Codex, .id = core::Uuid::v4()};
    // The outer optional tells whether the coroutine got to its end, the inner expected whether
    // the program was accepted.
    std::optional<std::expected<PlacedLaunch, ProviderProcessError>> placed;
    // The lambda is a temporary that lives to the end of this statement; its reference captures
    // are good for the coroutine because the call waits for it to finish.
    vz::testing::run_to_completion(io, [&]() -> asio::awaitable<void> {
      placed.emplace(co_await attachments.attach_launch(codex_launch(), start));
    }());
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->has_value(), !row.refuse);
    // A refusal comes back before `metered` is reached, so the lookup must not have been called
    // even though one was set.
    if (row.refuse || row.lookup == Lookup::NotGiven) {
      EXPECT_TRUE(asked->empty());
    } else {
      // One start means one lookup, not one for each line of output.
      ASSERT_EQ(asked->size(), 1u);
      EXPECT_EQ(asked->front().account, inner->placed_under) << "looked up as placed";
    }
    // A refused launch has no life, so there is nothing to feed or end.
    if (row.refuse) continue;
    std::shared_ptr<ProgramOutputWatch> watch = (*placed)->life.output_watch();
    EXPECT_EQ(watch != nullptr, row.lookup == Lookup::Account);
    // The watch is called directly, in place of the owner that would hand on the program's output.
    if (watch) watch->line(limits);
    const auto readings = hub->snapshot().readings;
    if (row.lookup == Lookup::Account) {
      ASSERT_EQ(readings.size(), 1u);
      EXPECT_EQ(readings[0].account, key);
      EXPECT_EQ(readings[0].source, domain::UsageSource::Stream);
    } else {
      EXPECT_TRUE(readings.empty());
    }
    (*placed)->life.ended(0);
    // Exactly one entry: the wrapper must pass the end on once, with its exit code, whether or not
    // the life was metered.
    EXPECT_EQ(*inner->log, std::vector<std::string>{"ended 0"});
    // Stopped inside the loop, while this row's io context and pool still stand.
    vz::testing::run_to_completion(io, hub->stop());
  }
}

}  // namespace
}  // namespace vz::agents::meter
