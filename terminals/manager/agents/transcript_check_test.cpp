// The transcript check over real "projects" and "sessions" trees, on the
// manual clock: which files count as transcripts, the scan budget, and the
// check's answers within and beyond its 300 ms and for a stale index.

#include "terminals/manager/agents/transcript_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <latch>

#include <gtest/gtest.h>

#include "domain/agent/agent_resume.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/pty_host/pty_test_support.hpp"
#include "persistence/database.hpp"
#include "terminals/manager/agents/agent_launch_plan.hpp"
#include "terminals/manager/agents/continuity_sink.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::terminals::transcript_check_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The same id in both cases. Trees and names below often carry the upper-case form while the
// expected sets hold the lower-case one, so a scan that kept a name's case would fail.
constexpr std::string_view kId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kUpperId = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

// Makes the parent folders first, because an ofstream does not create folders and would fail
// without throwing, leaving a test with no file.
void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "{}\n";
}

// Gives a 70-byte name: 28 bytes up to the dash before the id, 36 for the id and 6 for ".jsonl".
std::string rollout(std::string_view id) { return "rollout-2026-01-02T03-04-05-" + std::string(id) + ".jsonl"; }

// Every file that must be left out has its own first digits (1a to 5a, 7a, 8a), so a wrong extra
// entry in the compared set tells which rule let it in.
TEST(TranscriptScan, TakesOnlyEachLayoutsFiles) {
  vz::testing::TempDir dir;
  const fs::path claude = dir.path() / "claude";
  touch(claude / "projects" / "-home-me-app" / (std::string(kUpperId) + ".jsonl"));
  touch(claude / "projects" / "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.jsonl");              // not in a sub-folder
  touch(claude / "projects" / "a" / "b" / "2a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.jsonl");  // two levels down
  touch(dir.path() / "outside" / "3a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.jsonl");
  // The linked folder holds a well-named file at the right depth, so only the link itself can keep
  // 3a out of the result.
  fs::create_directory_symlink(dir.path() / "outside", claude / "projects" / "linked");
  // This link sits beside its target, in a folder that counts, and its target is a real
  // transcript; 4a must still be missing from the result.
  fs::create_symlink(claude / "projects" / "-home-me-app" / (std::string(kUpperId) + ".jsonl"),
                     claude / "projects" / "-home-me-app" / "4a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.jsonl");
  EXPECT_EQ(scan_transcripts(TranscriptProvider::ClaudeCode, claude), TranscriptIds{std::string(kId)});

  const fs::path codex = dir.path() / "codex";
  const fs::path day = codex / "sessions" / "2026" / "01" / "02";
  touch(day / rollout(kUpperId));
  touch(day / ("rollout-" + std::string("5a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d") + ".jsonl"));  // 50 bytes
  // The length and the dashes are right; the final "x" is not a hex digit.
  touch(day / rollout("5a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4x"));                                // no UUID
  // Pins the depth limit from both sides: a rollout in the sixth folder below "sessions" is found,
  // and the next one, a folder deeper, is not.
  touch(codex / "sessions" / "1" / "2" / "3" / "4" / "5" / "6" / rollout("6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"));
  touch(codex / "sessions" / "1" / "2" / "3" / "4" / "5" / "6" / "7" / rollout("7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"));
  touch(dir.path() / "elsewhere" / rollout("8a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"));
  fs::create_directory_symlink(dir.path() / "elsewhere", codex / "sessions" / "linked");
  EXPECT_EQ(scan_transcripts(TranscriptProvider::Codex, codex),
            (TranscriptIds{std::string(kId), "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}));
  // A home that does not exist gives an empty set, not an error.
  EXPECT_TRUE(scan_transcripts(TranscriptProvider::Codex, dir.path() / "missing").empty());
}

TEST(TranscriptScan, StopsAtItsEntryBudget) {
  vz::testing::TempDir dir;
  const fs::path folder = dir.path() / "projects" / "p";
  fs::create_directories(folder);
  // 200,001 entries in all: the folder "p" and 200,000 transcripts in it.
  char name[64];
  // The counter fills the first eight hex digits, so names never repeat: the last one, 199,999,
  // begins with 00030d3f. Each name takes 42 bytes plus the terminator, well within the buffer.
  for (int i = 0; i < 200'000; ++i) {
    std::snprintf(name, sizeof name, "%08x-0000-4000-8000-000000000000.jsonl", static_cast<unsigned>(i));
    // The descriptor is closed again in each round, so the loop does not run into the open file
    // limit. A failed open ends the test at once, as one file fewer would change the count checked
    // below.
    const int fd = ::open((folder / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // With a budget of 200,000 entries, "p" takes one and 199,999 are left for files, so exactly one
  // transcript goes uncounted.
  EXPECT_EQ(scan_transcripts(TranscriptProvider::ClaudeCode, dir.path()).size(), 199'999u)
      << "the folder itself uses one entry of the budget";
}

// The accepted names have something between "rollout-" and the dash before the UUID, be it a date
// or just "x". The refused ones each break one part: that middle, the dash, the ending, the prefix
// or a dash inside the UUID.
TEST(TranscriptNames, CodexRolloutIdsTable) {
  const struct {
    std::string_view name;
    std::optional<std::string> id;
  } cases[] = {
      {"rollout-2026-01-02T03-04-05-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.jsonl", std::string(kId)},
      {"rollout-x-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.jsonl", std::string(kId)},
      {"rollout-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.jsonl", std::nullopt},    // 50 bytes
      {"rollout-xx0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.jsonl", std::nullopt},  // no "-" before the UUID
      {"rollout-x-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.json", std::nullopt},
      {"session-x-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.jsonl", std::nullopt},
      {"rollout-x-0a1b2c3d04e5f-4a6b-8c7d-9e0f1a2b3c4d.jsonl", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_rollout_id(c.name), c.id) << c.name;
}

// Joins a real database, a sink and its scan pool on one manual clock. Tests fill the "claude" or
// "codex" folder under the temp dir, build a decision with resuming() and pass it to check(),
// which also drives the clock.
class TranscriptCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database has to be open before the sink is made, since the sink's persistence service is
    // built on it. If opening fails, the assertion ends the set-up and the test body is not run.
    auto opened = persistence::Database::open(dir_.path() / "velmora-zenth.sqlite3", {.clock = clock_});
    ASSERT_TRUE(opened.has_value());
    database_.emplace(std::move(*opened));
    sink_ = ContinuitySink::create({.executor = runtime_.executor(),
                                    .clock = *clock_,
                                    .blocking = scans_,
                                    .persistence = persistence::PersistenceService(*database_, runtime_.blocking()),
                                    .claude_home = dir_.path() / "claude",
                                    .codex_home = dir_.path() / "codex"});
  }

  // Builds a decision that reopens a saved conversation. The arguments are dereferenced unchecked,
  // so the engine must be one that has resume arguments for the id.
  static ResumeDecision resuming(domain::AgentEngine engine, std::string_view id = kId) {
    ResumeDecision decision;
    decision.args = *domain::resume_arguments(engine, id);
    decision.conversation = std::string(id);
    decision.reopening = true;
    return decision;
  }

  // Runs the check, moving the clock 10 ms at a time while it waits; also
  // counts how far the clock moved.
  std::optional<domain::CommandError> check(ResumeDecision& decision, domain::AgentEngine engine, bool strict,
                                            std::chrono::milliseconds* waited = nullptr) {
    // The check runs on the runtime's workers, which leaves this thread free to move the clock.
    auto future = vz::testing::start_future(runtime_.executor(), check_transcript(*sink_, decision, engine, strict));
    std::chrono::milliseconds moved{0};
    // The 2 ms are real time and give the workers a chance to run; only the steps of the manual
    // clock count as waiting.
    while (future.wait_for(2ms) != std::future_status::ready) {
      // The clock stands still until something waits on it. Moving it earlier would add time to
      // the count before the check had set its timer.
      if (clock_->pending_waits() == 0) continue;
      clock_->advance(10ms);
      moved += 10ms;
    }
    if (waited) *waited = moved;
    return future.get();
  }

  // Members are destroyed in reverse order: the sink goes first, then the database, pools and
  // clock it was given, and the folder last. Keep that order when adding a member.
  vz::testing::TempDir dir_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  // A single thread, so one blocking task is enough to hold back every scan.
  core::BlockingPool scans_{1};
  std::optional<persistence::Database> database_;
  std::shared_ptr<ContinuitySink> sink_;
};

TEST_F(TranscriptCheckTest, APresentTranscriptInEitherCaseLetsTheResumeGoAhead) {
  touch(dir_.path() / "claude" / "projects" / "p" / (std::string(kUpperId) + ".jsonl"));
  for (std::string_view id : {kId, kUpperId}) {
    ResumeDecision decision = resuming(domain::AgentEngine::ClaudeCode, id);
    const ResumeDecision before = decision;
    // Strict mode would return an error for a miss, so an empty answer means that the transcript
    // was found or the check gave up waiting; the untouched decision then resumes as planned.
    EXPECT_FALSE(check(decision, domain::AgentEngine::ClaudeCode, true));
    EXPECT_EQ(decision, before);
  }
}

TEST_F(TranscriptCheckTest, AMissTurnsStrictIntoARefusalAndLooseIntoAFreshStart) {
  // An empty "sessions" folder lets the scan finish and report a miss.
  fs::create_directories(dir_.path() / "codex" / "sessions");
  ResumeDecision decision = resuming(domain::AgentEngine::Codex);
  const auto refused = check(decision, domain::AgentEngine::Codex, true);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "terminal_transcript_missing");
  EXPECT_EQ(refused->message,
            "This conversation isn't saved in the Codex account this pane uses. Sign in to the account it ran on and "
            "Retry, or start fresh.");
  EXPECT_FALSE(decision.args.empty()) << "a refusal leaves the decision";

  // The decision refused above is used again, now loosely: the miss is no error, but the decision
  // is rewritten in place to start without resume arguments.
  EXPECT_FALSE(check(decision, domain::AgentEngine::Codex, false));
  EXPECT_TRUE(decision.args.empty());
  EXPECT_FALSE(decision.conversation);
  EXPECT_TRUE(decision.empty_conversation);
  EXPECT_EQ(decision.reason, FreshStartReason::NoMessages);
  // Carries the rewritten decision into the launch plan, which must report the same reason for the
  // fresh start.
  const AgentLaunchPlan plan = plan_agent_launch(true, domain::AgentEngine::Codex, decision);
  EXPECT_EQ(plan.restore,
            (TerminalRestoreOutcome{TerminalRestoreOutcome::Kind::StartedFresh, FreshStartReason::NoMessages}));

  ResumeDecision claude = resuming(domain::AgentEngine::ClaudeCode);
  // This folder is never created, nor is the sink's "claude" home, so a home that does not exist
  // counts as a miss.
  claude.account_home = dir_.path() / "account-home";
  const auto claude_refused = check(claude, domain::AgentEngine::ClaudeCode, true);
  ASSERT_TRUE(claude_refused);
  EXPECT_EQ(claude_refused->message,
            "This conversation isn't saved in the Claude account this pane uses. Sign in to the account it ran on and "
            "Retry, or start fresh.");
}

// The homes are empty and the check is strict, so a lookup would end in a refusal. An empty answer
// with the clock unmoved shows that none was made.
TEST_F(TranscriptCheckTest, OtherEnginesAndFreshStartsAreNotLookedAt) {
  ResumeDecision gemini = resuming(domain::AgentEngine::Gemini);
  std::chrono::milliseconds waited{};
  EXPECT_FALSE(check(gemini, domain::AgentEngine::Gemini, true, &waited));
  EXPECT_EQ(waited, 0ms);
  ResumeDecision fresh;
  EXPECT_FALSE(check(fresh, domain::AgentEngine::ClaudeCode, true, &waited));
  EXPECT_EQ(waited, 0ms);
}

TEST_F(TranscriptCheckTest, AScanBeyondThreeHundredMillisecondsLetsTheResumeGoAhead) {
  // The scan pool is busy, so the first scan of the home cannot finish.
  std::latch release(1);
  // Takes the pool's only thread until the latch opens. The task refers to the local latch, so the
  // test must reach count_down; the checks before it are EXPECTs, which do not return early.
  boost::asio::post(scans_.executor(), [&] { release.wait(); });
  ResumeDecision decision = resuming(domain::AgentEngine::Codex);
  std::chrono::milliseconds waited{};
  EXPECT_FALSE(check(decision, domain::AgentEngine::Codex, true, &waited));
  EXPECT_GE(waited, 300ms);
  // The clock moves in steps of 10 ms, so up to two steps beyond the limit are allowed.
  EXPECT_LE(waited, 320ms);
  EXPECT_FALSE(decision.args.empty());
  release.count_down();
  // The scan goes on and serves the next check: missing now.
  EXPECT_TRUE(check(decision, domain::AgentEngine::Codex, true));
}

TEST_F(TranscriptCheckTest, AStaleIndexIsScannedOnceMoreAndAFreshOneIsNot) {
  fs::create_directories(dir_.path() / "codex" / "sessions");
  ResumeDecision decision = resuming(domain::AgentEngine::Codex);
  ASSERT_TRUE(check(decision, domain::AgentEngine::Codex, true)) << "first scan: missing";
  // The file appears after the first scan, so the answers below depend only on whether the index
  // is read again or rebuilt.
  touch(dir_.path() / "codex" / "sessions" / "2026" / rollout(kId));
  EXPECT_TRUE(check(decision, domain::AgentEngine::Codex, true)) << "an index built moments ago is not scanned again";
  // Age counts in whole seconds: 1.9 s is still one. Stopping 100 ms short leaves room for the
  // steps check() may add.
  clock_->advance(1900ms);
  EXPECT_TRUE(check(decision, domain::AgentEngine::Codex, true)) << "one whole second old: still fresh";
  // Brings the age to at least 2.1 s, which counts as two and makes the next check scan again.
  clock_->advance(200ms);
  EXPECT_FALSE(check(decision, domain::AgentEngine::Codex, true)) << "two seconds old: scanned again, found";
}

}  // namespace
}  // namespace vz::terminals::transcript_check_test
