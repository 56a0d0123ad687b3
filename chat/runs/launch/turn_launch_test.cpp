/*
 * Launches chat turns against scripted engine programs and checks what the stored thread, the live
 * run and the source's hooks show afterwards. Most tests take the same path: a draft becomes a
 * TurnPlan, the start answers with a run id, the live run is looked up by that id, and the event
 * loop is pumped until the run is finished and its stored thread can be compared. Time stands
 * still until a test advances the manual clock, so a test that depends on a deadline first waits
 * until the code under test sleeps on that clock. Small backends and attachments defined here
 * replace the real ones where a spawn must be late, an end must fail, or an account must be held.
 */
#include "chat/runs/launch/turn_launch.hpp"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agents/process/provider_spawn.hpp"
#include "agents/provider_accounts/account_attachments.hpp"
#include "agents/provider_accounts/account_test_support.hpp"
#include "agents/provider_accounts/fake_claude_support.hpp"
#include "agents/provider_accounts/sign_in/claude_sign_in.hpp"
#include "chat/runs/approval_wait.hpp"
#include "chat/runs/engine_event_reduction.hpp"
#include "chat/runs/failed_runs.hpp"
#include "chat/runs/launch/provider_turn_launch.hpp"
#include "chat/runs/launch/turn_launch_test_fixture.hpp"
#include "chat/runs/provider_failures.hpp"
#include "chat/runs/run_control.hpp"
#include "chat/runs/run_update_reads.hpp"
#include "chat/service/chat_revision.hpp"
#include "domain/provider_failure.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "persistence/chat/chat_store_test_support.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/persistence_service.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::chat {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using domain::AgentEngine;
using domain::ProviderDiagnostic;
using turn_testing::StartOutcome;
using turn_testing::TurnDriver;

// The success path from end to end. The clock is not advanced here, so the turn has to end through
// the program's output and exit and not through a deadline.
TEST_F(TurnDriver, CodexTurnStreamsToItsEndAndIsStored) {
  const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
  auto started = start(turn(draft, engine("replay '" + fixture("codex_stream/turn.jsonl") + "' 0"), true));
  ASSERT_TRUE(started) << static_cast<int>(started.error().kind());
  auto active = run_of(draft.id, started->run_id);
  ASSERT_NE(active, nullptr);
  ASSERT_TRUE(pump_until([&] { return finished(*active); }));

  // The thread is read back from the store and not taken from the live run, so these checks also
  // prove that the end was written and not just reached in memory.
  auto thread = stored(draft.id);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->status, domain::ChatThreadStatus::Idle);
  EXPECT_TRUE(shows(*thread, "Fixed the lint errors and filed ENG-42."));
  ASSERT_FALSE(thread->items.empty());
  // The prompt has to be the first item, under the id derived from the run: "user-" and the first
  // 8 hex digits of the run id the start answered with.
  EXPECT_EQ(thread->items.front().id, user_item_id(started->run_id));
  EXPECT_EQ(thread->items.front().text, "Fix it");
  // The draft had no cursor, so this value can only come from the replayed output; it has to
  // change together with the recorded stream.
  EXPECT_EQ(thread->resume_cursor, "0199a213-81c0-7800-8aa1-bbab2a035a53");
  // The program got the briefing, the separator and the prompt, exactly.
  EXPECT_EQ(vz::testing::read_file(dir_ / "input.txt"), "BRIEF\n\n---\n\nFix it");
}

// The start's answer carries the chat as the run now holds it, with that
// copy's revision: the page sends it back with its next change of the chat.
TEST_F(TurnDriver, TheStartAnswersTheRunningChatWithItsRevision) {
  // The silent engine prints nothing, so the run's copy of the chat stays as the start left it and
  // the two revisions below can be compared without a race.
  const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
  auto started = start(turn(draft, engine("silent"), true));
  ASSERT_TRUE(started) << static_cast<int>(started.error().kind());
  auto active = run_of(draft.id, started->run_id);
  ASSERT_NE(active, nullptr);
  // Stays empty when the revision cannot be computed, which fails the assertion below instead of
  // comparing against a made-up value.
  std::optional<std::string> working;
  vz::testing::run_to_completion(io_, [&]() -> asio::awaitable<void> {
    // The working copy belongs to the run's state and is read under its lock; the driver uses the
    // same state while the event loop runs.
    auto state = co_await active->state.lock();
    auto revision = thread_revision(state->thread);
    if (revision) working = *revision;
  }());
  ASSERT_TRUE(working);
  auto view = vz::testing::run_to_completion(io_, started_thread_view(*started));
  ASSERT_TRUE(view) << static_cast<int>(view.error().kind());
  EXPECT_EQ(view->revision, *working);
  ASSERT_FALSE(view->items.empty());

  // This engine would not end the turn by itself, so the test stops the run and waits for its end
  // before the fixture is torn down.
  auto stopped =
      vz::testing::run_to_completion(io_, cancel_turn_for_owner(service_, std::nullopt, draft.id, started->run_id));
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(pump_until([&] { return finished(*active); }));
}

// Attachments that write down what each program attached and how it ended.
class RecordingAttachments final : public agents::ProgramAttachments {
 public:
  // One program's hold: created when the attachment is granted and told once that program has
  // ended. It shares the log and does not point back to the attachments, so it can report an end
  // whatever became of them.
  struct Hold final : agents::ProgramHold {
    explicit Hold(std::shared_ptr<std::vector<std::string>> log) : log(std::move(log)) {}
    void ended(std::optional<std::int32_t> exit_code) override {
      // An exit with code 0 is logged as "ended 0"; an end without an exit code is logged as
      // "ended -".
      log->push_back("ended " + (exit_code ? std::to_string(*exit_code) : std::string("-")));
    }
    std::shared_ptr<std::vector<std::string>> log;
  };

  asio::awaitable<std::expected<agents::ProgramLife, agents::ProviderProcessError>> attach(
      agents::ProgramStart start) override {
    // Logged before the refusal is looked at, so a refused program still leaves its "attach" line
    // and a test can tell a refusal from an attachment that was not asked for.
    log->push_back("attach " + std::string(start.purpose == agents::ProgramPurpose::ChatTurn ? "turn" : "other") + " " +
                   (start.account ? start.account->to_string() : std::string("-")));
    // Refusing returns before a Hold exists, which is why no "ended" line can follow a refused
    // attachment.
    if (refuse) co_return std::unexpected(agents::ProviderProcessError::ExecutableUnavailable);
    co_return agents::ProgramLife(std::make_unique<Hold>(log));
  }

  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  bool refuse = false;
};

// A finished answer for the hooks that return nothing. It lets a hook be a plain lambda that notes
// its mark when it is called and hands back an awaitable.
asio::awaitable<void> nothing() { co_return; }

// The answer of a mark hook: a Conflict when it refuses, else success. The flag is taken by value
// and so lives in the coroutine itself; the awaitable does not depend on the lambda that made it.
asio::awaitable<std::expected<void, domain::ChatApplicationError>> mark_answer(bool refuse) {
  if (refuse)
    co_return std::unexpected(domain::ChatApplicationError::plain(domain::ChatApplicationErrorKind::Conflict));
  co_return std::expected<void, domain::ChatApplicationError>{};
}

// Every source's marks come in one order around the one launch; a mark that
// refuses ends the start there: the program is ended, the later marks never
// come, the chat shows the refusal, and the turn still ends once.
TEST_F(TurnDriver, TheSourcesMarksComeInOrderAndARefusalEndsTheStart) {
  // One launch: which hook says no, and the marks expected from it in order, separated by single
  // spaces.
  struct Row {
    std::string refusing;  // the mark that refuses, or none
    std::string marks;
  };
  // "finished" closes all three rows because the run began in all of them and its end is stored
  // either way. "started" is in the first row alone, since a refusal at either mark keeps the
  // driver from starting.
  const Row rows[] = {
      {"", "begun spawned written started finished"},
      {"spawned", "begun spawned finished"},
      {"written", "begun spawned written finished"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.refusing);
    const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
    // Shared with the hooks and not captured by reference: the finishing hook belongs to the run
    // and is called after the start has already answered.
    auto marks = std::make_shared<std::string>();
    // Puts a space before each mark but the first, so "begun" followed by "spawned" gives "begun
    // spawned".
    const auto mark = [marks](std::string_view name) { *marks += (marks->empty() ? "" : " ") + std::string(name); };
    TurnHooks hooks{
        .on_begun = [mark](const ActiveChatRun&) { mark("begun"); },
        .on_spawned =
            [mark, refuse = row.refusing == "spawned"](ActiveChatRun&) {
              mark("spawned");
              return mark_answer(refuse);
            },
        .on_prompt_written =
            [mark, refuse = row.refusing == "written"](ActiveChatRun&) {
              mark("written");
              return mark_answer(refuse);
            },
        .on_started =
            [mark](std::shared_ptr<ActiveChatRun>) {
              mark("started");
              return nothing();
            },
        .on_finished =
            [mark](FinishedChatTurn) {
              mark("finished");
              return nothing();
            },
    };
    auto plan = turn(draft, engine("replay '" + fixture("codex_stream/turn.jsonl") + "' 0"), true);
    auto started = vz::testing::run_to_completion(io_, launch_chat_turn(service_, std::move(plan), std::move(hooks)));
    // A refusing row passes here too: the run had begun, so the start answers with the thread that
    // shows the refusal and not with an error.
    ASSERT_TRUE(started) << static_cast<int>(started.error().kind());
    auto active = run_of(draft.id, started->run_id);
    ASSERT_NE(active, nullptr);
    ASSERT_TRUE(pump_until([&] { return finished(*active); }));
    EXPECT_EQ(*marks, row.marks);
    auto thread = stored(draft.id);
    ASSERT_TRUE(thread);
    // A refusal from the source counts as a failed turn, so its thread ends in Error although the
    // engine itself did nothing wrong.
    EXPECT_EQ(thread->status, row.refusing.empty() ? domain::ChatThreadStatus::Idle : domain::ChatThreadStatus::Error);
  }
}

// The program of a turn attaches before it starts, under the plan's account,
// and its attachments end with its exit; a refused attachment fails the
// start before anything runs.
TEST_F(TurnDriver, AProgramAttachesBeforeItStartsAndEndsWithItsExit) {
  const core::Uuid account = core::Uuid::v4();
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse);
    auto attachments = std::make_shared<RecordingAttachments>();
    // Has to be set before the start, because attach reads it while the launch is under way.
    attachments->refuse = refuse;
    const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
    TurnPlan plan = turn(draft, engine("replay '" + fixture("codex_stream/turn.jsonl") + "' 0", {}, attachments), true);
    // Set on the plan directly, so the log has to show exactly this id; the resolving of a chat's
    // account is left to the next test.
    plan.account = account;
    auto started = start(std::move(plan));
    ASSERT_TRUE(started);
    auto active = run_of(draft.id, started->run_id);
    ASSERT_NE(active, nullptr);
    ASSERT_TRUE(pump_until([&] { return finished(*active); }));
    // The granted round logs two lines, the second with the exit code 0 that the replay was told
    // to end with. The refused round logs the attachment alone.
    const std::vector<std::string> expected =
        refuse ? std::vector<std::string>{"attach turn " + account.to_string()}
               : std::vector<std::string>{"attach turn " + account.to_string(), "ended 0"};
    EXPECT_EQ(*attachments->log, expected);
    auto thread = stored(draft.id);
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->status, refuse ? domain::ChatThreadStatus::Error : domain::ChatThreadStatus::Idle);
    // The scripted engine writes its input to this file, so the file's absence shows that it did
    // not run. The comparison checks both rounds: present when granted, absent when refused.
    EXPECT_EQ(!fs::exists(dir_ / "input.txt"), refuse) << "a refused program never ran";
    // The granted round runs first and leaves the file behind; without this removal the refused
    // round would find it and fail.
    fs::remove(dir_ / "input.txt");
  }
}

// A chat's turn runs under the provider account its chat resolves to: the
// first turn binds the chat, and the program gets the account's home.
TEST_F(TurnDriver, AChatTurnRunsInTheHomeOfItsChatsAccount) {
  // The folder has to exist before the next statement, because fs::canonical fails on a path that
  // is not there.
  fs::create_directories(dir_ / "data");
  auto codex =
      std::make_shared<agents::provider_accounts::CodexAccounts>(fs::canonical(dir_ / "data"), runtime_.blocking());
  const core::Uuid account = agents::provider_accounts::testing::connect_new_account(*codex);
  // The attachments take the Claude Code accounts first and the Codex accounts second; this test
  // has only the latter.
  auto attachments = std::make_shared<agents::provider_accounts::ProviderAccountAttachments>(nullptr, codex);
  const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
  // A shell line that the fake engine runs ahead of its scenario. It writes the CODEX_HOME it was
  // given and all its arguments, joined by spaces, into a file, so the test sees the environment
  // and the command line as the program did.
  const std::string prelude = "echo \"$CODEX_HOME $*\" > '" + (dir_ / "placed.txt").string() + "'\n";
  // The plan names no account here, so the one that shows up below must have been found by the
  // launch itself.
  auto started = start(
      turn(draft, engine("replay '" + fixture("codex_stream/turn.jsonl") + "' 0", {}, attachments, prelude), true));
  ASSERT_TRUE(started);
  auto active = run_of(draft.id, started->run_id);
  ASSERT_NE(active, nullptr);
  ASSERT_TRUE(pump_until([&] { return finished(*active); }));
  const fs::path home = codex->store()->root() / "homes" / account.to_string();
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test: the account's home, a space, then the credential option. What follows on the command
  // line is left open.
  EXPECT_EQ(vz::testing::read_file(dir_ / "placed.txt").rfind(home.string() + " -c cli_auth_credentials_store=", 0), 0u)
      << vz::testing::read_file(dir_ / "placed.txt");
  // Comparing the whole list also proves that the turn added one binding and no more, keyed by
  // "chat:" and the thread's id.
  EXPECT_EQ((*codex->store()->read())->bindings,
            (std::vector<agents::provider_accounts::Binding>{{"chat:" + draft.id.to_string(), account}}));
}

// The end of a turn has to hold up when the program fails and when it leaves a child process
// behind. Such a child can keep the output pipe open after the program is gone, so waiting for the
// output to close is not enough.
TEST_F(TurnDriver, ANonZeroExitAndAChildLeftBehindStillEndTheTurn) {
  struct Row {
    std::string scenario;
    bool failed;
  };
  // The first row exits with code 1 after a recorded failure and must show an error. The second
  // replays the same good turn as the success test, so the left-over child must not turn it into a
  // failure.
  const Row rows[] = {
      {"replay '" + fixture("codex_stream/failed.jsonl") + "' 1", true},
      {"orphan '" + fixture("codex_stream/turn.jsonl") + "'", false},
  };
  for (const Row& row : rows) {
    const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
    auto started = start(turn(draft, engine(row.scenario), true));
    ASSERT_TRUE(started) << row.scenario;
    auto active = run_of(draft.id, started->run_id);
    // The clock is not moved, so an end that needed a deadline to fire would not come and this
    // wait would fail.
    ASSERT_TRUE(pump_until([&] { return finished(*active); })) << row.scenario;
    auto thread = stored(draft.id);
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->status, row.failed ? domain::ChatThreadStatus::Error : domain::ChatThreadStatus::Idle)
        << row.scenario;
  }
}

// A backend whose programs cannot be ended while `refuse` holds: their end
// fails and leaves them running, as a program out of reach of its signals
// would.
class UnendingBackend final : public agents::ProviderProcessBackend {
 public:
  // Passes each call on to the real process except the one that ends it, so the turn runs as usual
  // up to the moment its program should be stopped.
  class Process final : public agents::ProviderProcess {
   public:
    Process(std::shared_ptr<agents::ProviderProcess> inner, std::shared_ptr<bool> refuse)
        : inner(std::move(inner)), refuse_(std::move(refuse)) {}
    core::Uuid id() const override { return inner->id(); }
    asio::awaitable<std::optional<agents::ProviderOutputReceiver>> take_output() override {
      return inner->take_output();
    }
    asio::awaitable<agents::ProviderResult> write_ndjson_frame(std::string frame) override {
      return inner->write_ndjson_frame(std::move(frame));
    }
    asio::awaitable<agents::ProviderResult> write_stdin_chunk(std::string chunk) override {
      return inner->write_stdin_chunk(std::move(chunk));
    }
    asio::awaitable<agents::ProviderResult> close_stdin() override { return inner->close_stdin(); }
    asio::awaitable<agents::ProviderResult> interrupt() override { return inner->interrupt(); }
    asio::awaitable<agents::ProviderResult> terminate_process_tree() override {
      // Read at each call and shared with the backend, so a change of the flag would also reach a
      // process that was spawned earlier.
      if (*refuse_) co_return std::unexpected(agents::ProviderProcessError::OperationFailed);
      co_return co_await inner->terminate_process_tree();
    }
    // Public so that a test can end the real program past the refusal, which stands for the
    // program leaving by itself.
    std::shared_ptr<agents::ProviderProcess> inner;

   private:
    std::shared_ptr<bool> refuse_;
  };

  explicit UnendingBackend(std::shared_ptr<agents::ProviderProcessBackend> inner) : inner_(std::move(inner)) {}
  asio::awaitable<std::expected<std::shared_ptr<agents::ProviderProcess>, agents::ProviderProcessError>> spawn(
      agents::ProviderProcessLaunch launch) override {
    auto spawned = co_await inner_->spawn(std::move(launch));
    if (!spawned) co_return std::unexpected(spawned.error());
    // Keeps a share of the newest process, so a test can still reach it after the run has let go
    // of its own. A second spawn would replace it.
    last = std::make_shared<Process>(std::move(*spawned), refuse);
    co_return last;
  }
  // The real backend's attachments are used, so the account is held just as it would be without
  // this wrapper.
  agents::ProgramAttachments& attachments() override { return inner_->attachments(); }

  std::shared_ptr<bool> refuse = std::make_shared<bool>(true);
  std::shared_ptr<Process> last;

 private:
  std::shared_ptr<agents::ProviderProcessBackend> inner_;
};

// How long a sign-out may be kept waiting: the bound the sign-in service
// gives the teardown of everything that runs for an account.
constexpr auto kSignOutBound = std::chrono::seconds(30);

// A managed Claude Code account, with the sign-in service that signs it
// out; a sign-out is refused while a program still runs under the account.
class TurnDriverAccount : public TurnDriver {
 protected:
  // The base class goes first because it provides the folder, the event loop, the clock and the
  // runtime that the accounts and the sign-in service are built from.
  void SetUp() override {
    TurnDriver::SetUp();
    fs::create_directories(dir_ / "data");
    claude_ =
        std::make_shared<agents::provider_accounts::ClaudeAccounts>(fs::canonical(dir_ / "data"), runtime_.blocking());
    account_ = agents::provider_accounts::testing::connect_new_account(*claude_);
    agents::provider_accounts::testing::write_fake_claude(
        dir_ / "claude-path", vz::testing::fixture_path("fake_engines/auth_claude.py"), dir_ / "claude-control");
    // The backend is created once, in the lambda's capture, and each call returns that same one.
    // It runs the fake Claude program written above, while turns use the scripted engine of their
    // own test.
    sign_in_ =
        std::make_shared<agents::provider_accounts::ClaudeSignIn>(agents::provider_accounts::ClaudeSignIn::Options{
            .accounts = claude_,
            .backend = [backend = std::make_shared<agents::NativeProviderProcessBackend>(
                            agents::provider_accounts::testing::claude_on_path(dir_ / "claude-path"),
                            agents::ProviderProcessContext{reaper_.handle()}, runtime_.blocking())]()
                -> std::shared_ptr<agents::ProviderProcessBackend> { return backend; },
            .clock = clock_,
            .executor = io_.get_executor()});
  }

  // Finds out whether the account is free by really signing it out, so a true answer changes the
  // account. A refusal has to be AccountBusy; another error fails the test but still counts as not
  // signed out.
  bool signed_out() {
    auto result = vz::testing::run_to_completion(io_, sign_in_->logout(account_));
    if (!result) {
      EXPECT_EQ(result.error().kind, agents::provider_accounts::AccountErrorKind::AccountBusy);
    }
    return result.has_value();
  }

  // Silent programs under the account that cannot be ended.
  std::shared_ptr<UnendingBackend> unending() {
    // The accounts handed to the attachments are the ones the sign-in service works on, which is
    // how a sign-out can see that a turn's program holds the account.
    return std::make_shared<UnendingBackend>(engine(
        "silent", {}, std::make_shared<agents::provider_accounts::ProviderAccountAttachments>(claude_, nullptr)));
  }

  std::shared_ptr<agents::provider_accounts::ClaudeAccounts> claude_;
  core::Uuid account_;
  std::shared_ptr<agents::provider_accounts::ClaudeSignIn> sign_in_;
};

// A Claude Code turn under a managed account holds the account until its
// program has exited, not until the turn ends: when ending the program
// fails after a stall, the account cannot be signed out while the program
// still runs under it, and can be once it has exited.
TEST_F(TurnDriverAccount, AProgramWhoseEndFailsHoldsItsAccountUntilItHasExited) {
  auto backend = unending();
  const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::ClaudeCode, std::nullopt, 1'000);
  auto started = start(turn(draft, backend, true));
  ASSERT_TRUE(started);
  auto active = run_of(draft.id, started->run_id);
  ASSERT_NE(active, nullptr);
  // The driver has to be waiting on the clock before time moves. A deadline set after the advance
  // would count from the later time and not fire.
  ASSERT_TRUE(pump_until([&] { return clock_->pending_waits() >= 1; }));
  // The program has printed nothing, so this deadline ends the turn; the attempt to end the
  // program then fails in the wrapper above.
  clock_->advance(kTurnStartDeadline);
  ASSERT_TRUE(pump_until([&] { return finished(*active); }));
  ASSERT_NE(backend->last, nullptr);

  // Asked after the run is finished, so a hold tied to the run instead of the program would
  // already be gone and the sign-out would succeed.
  EXPECT_FALSE(signed_out()) << "the stalled program still runs under the account";
  // The program leaves by itself.
  ASSERT_TRUE(vz::testing::run_to_completion(io_, backend->last->inner->terminate_process_tree()));
  // The hold ends once the exit has been noticed, which can take a few rounds of the event loop,
  // so the sign-out is tried again until it succeeds. The limit is real time, not the manual
  // clock's.
  EXPECT_TRUE(vz::testing::pump_until(
      io_, [&] { return signed_out(); }, kSignOutBound));
}

// A start abandoned once its program runs (its task failed under it) ends
// the run; when the program cannot be ended, the account stays held until
// the program has exited.
TEST_F(TurnDriverAccount, AStartAbandonedWhileItsProgramRunsHoldsTheAccountUntilTheExit) {
  auto backend = unending();
  const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::ClaudeCode, std::nullopt, 1'000);
  TurnPlan plan = turn(draft, backend, true);
  // Taken before the plan is moved away: this start ends in an exception and so has no answer to
  // read the id from.
  const core::Uuid run_id = plan.run_id;
  TurnHooks hooks{
      .on_spawned = [](ActiveChatRun&) -> asio::awaitable<std::expected<void, domain::ChatApplicationError>> {
        // This hook is called once the program runs and its output was taken. The exception
        // unwinds the launch while its TurnStartGuard is still armed, which is what hands the run
        // and the program to the settlement.
        throw std::runtime_error("the start was abandoned");
      }};
  bool abandoned = false;
  asio::co_spawn(io_, launch_chat_turn(service_, std::move(plan), std::move(hooks)),
                 [&](std::exception_ptr error, StartOutcome) { abandoned = error != nullptr; });
  ASSERT_TRUE(pump_until([&] { return abandoned; }));
  std::shared_ptr<ActiveChatRun> active;
  // The settlement runs in a task of its own after the start has failed, so both the lookup and
  // the check are repeated until the run is there and finished.
  ASSERT_TRUE(pump_until([&] { return (active = run_of(draft.id, run_id)) && finished(*active); }));
  auto thread = stored(draft.id);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->status, domain::ChatThreadStatus::Error);
  ASSERT_NE(backend->last, nullptr);

  // Settling the run must not release the account as long as the program could not be ended.
  EXPECT_FALSE(signed_out()) << "the abandoned start's program still runs under the account";
  ASSERT_TRUE(vz::testing::run_to_completion(io_, backend->last->inner->terminate_process_tree()));
  EXPECT_TRUE(vz::testing::pump_until(
      io_, [&] { return signed_out(); }, kSignOutBound));
}

// A turn continues only if the session reports the access mode the chat asked for; otherwise the
// program could act with other rights than the user chose.
TEST_F(TurnDriver, ClaudeCodeMustConfirmTheChatsAccessMode) {
  struct Row {
    domain::ChatRunMode mode;
    bool read_only_authority;
    domain::ChatThreadStatus status;
  };
  // The replayed session reports "acceptEdits"; a read-only remote
  // authority makes any chat's turn read-only.
  const Row rows[] = {{domain::ChatRunMode::AcceptEdits, false, domain::ChatThreadStatus::Idle},
                      {domain::ChatRunMode::ReadOnly, false, domain::ChatThreadStatus::Error},
                      {domain::ChatRunMode::AcceptEdits, true, domain::ChatThreadStatus::Error}};
  for (const Row& row : rows) {
    domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::ClaudeCode, std::nullopt, 1'000);
    draft.mode = row.mode;
    TurnPlan resolved = turn(draft, engine("replay '" + fixture("claude_stream/partial_messages.jsonl") + "' 0"), true);
    // The third row gives the chat AcceptEdits, which the session does report, but the authority
    // turns the wanted mode into read-only. The two then differ, and the turn fails as in the
    // second row.
    if (row.read_only_authority) resolved.authority = std::make_shared<RemoteAuthority>(true);
    auto started = start(std::move(resolved));
    ASSERT_TRUE(started);
    auto active = run_of(draft.id, started->run_id);
    ASSERT_TRUE(pump_until([&] { return finished(*active); }));
    auto thread = stored(draft.id);
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->status, row.status) << static_cast<int>(row.mode) << " " << row.read_only_authority;
    // An equality and not a plain check, so the sentence must appear in the failing rows and must
    // be absent from the good one.
    EXPECT_EQ(shows(*thread, domain::provider_diagnostic_sentence(ProviderDiagnostic::PermissionMismatch)),
              row.status == domain::ChatThreadStatus::Error);
    // The session id is kept in the failing rows as well: a mismatch ends the turn but does not
    // lose the conversation it belongs to.
    EXPECT_EQ(thread->resume_cursor, "5b0c8f3e-1f7a-4c2e-9d11-0a7e2b9c4d10");
  }
}

// An output line past the 16 MiB bound ends the turn with a sentence that
// says the line was too long, not that the program is old.
TEST_F(TurnDriver, AnOverLongLineEndsTheTurnSayingSo) {
  // The padding alone is 17 x 1,048,576 = 17,825,792 bytes, past the bound of 16,777,216. The line
  // is complete JSON with its line break, so its length is the one thing wrong with it.
  const fs::path lines =
      dir_.write("long.jsonl", R"({"type":"system","subtype":"note","pad":")" + std::string(17u << 20, 'x') + "\"}\n");
  const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::ClaudeCode, std::nullopt, 1'000);
  auto started = start(turn(draft, engine("replay '" + lines.string() + "' 0"), true));
  ASSERT_TRUE(started);
  auto active = run_of(draft.id, started->run_id);
  ASSERT_TRUE(pump_until([&] { return finished(*active); }));
  auto thread = stored(draft.id);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->status, domain::ChatThreadStatus::Error);
  EXPECT_TRUE(shows(*thread, domain::provider_diagnostic_sentence(ProviderDiagnostic::LineTooLong)));
}

// Covers the two sides of the point where a run begins: a failure after it is shown in the chat
// and answered as a start, a failure before it is an error and leaves no run.
TEST_F(TurnDriver, FailedStartsSettleTheChatWithTheirSentence) {
  const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::ClaudeCode, std::nullopt, 1'000);
  // The spawn is made to fail with this error. For a Claude Code chat it has to be shown as the
  // sentence about the missing program, not as the generic one.
  auto started = start(turn(draft, engine("silent", agents::ProviderProcessError::ExecutableUnavailable), true));
  ASSERT_TRUE(started);
  // No pumping is needed before this read: a failed start settles its chat before it answers.
  auto thread = stored(draft.id);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->status, domain::ChatThreadStatus::Error);
  EXPECT_TRUE(shows(*thread, domain::provider_diagnostic_sentence(ProviderDiagnostic::ClaudeNotInstalled)));
  auto active = run_of(draft.id, started->run_id);
  ASSERT_NE(active, nullptr);
  EXPECT_TRUE(finished(*active));

  // A stored thread that changed since it was loaded: nothing begins.
  domain::ChatThread saved = persistence::chat_testing::general_thread(core::Uuid::v4());
  ASSERT_TRUE(vz::testing::run_to_completion(
      io_, persistence::replace_chat_thread_if_unchanged(*persistence_, saved.id, std::nullopt, saved)));
  // The copy differs from the stored thread in its title alone. That is enough for the
  // compare-and-swap of the prompt to fail, so the run is not registered.
  domain::ChatThread stale = saved;
  stale.title = "Renamed meanwhile";
  auto refused = start(turn(stale, engine("silent")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), domain::ChatApplicationErrorKind::Conflict);
  EXPECT_EQ(vz::testing::run_to_completion(io_, service_->active_run_for_thread(saved.id)), nullptr);
}

// How long an engine may stay quiet depends on what it did last, and each limit is tested from
// both sides: still running one second before it, ended at it.
TEST_F(TurnDriver, StallsRunOnTheClock) {
  using Ready = std::function<bool(const ActiveChatRunState&)>;
  struct Row {
    const char* name;
    std::string scenario;
    Ready ready;                         // the driver has taken what the engine printed
    bool timed;                          // the driver waits on the clock
    std::chrono::seconds quiet_allowed;  // advanced first: still running
  };
  // Before its first output an engine gets 179 + 1 = 180 seconds, after some output 1,799 + 1 =
  // 1,800. With a tool call open there is no limit, so two hours of quiet must not end the turn.
  const Row rows[] = {
      {"never answered", "silent", [](const ActiveChatRunState&) { return true; }, true, std::chrono::seconds(179)},
      {"silent after output", "then-silent '" + fixture("fake_engines/codex_started.jsonl") + "'",
       [](const ActiveChatRunState& state) { return state.thread.resume_cursor.has_value(); }, true,
       std::chrono::seconds(1'799)},
      {"tool call open", "then-silent '" + fixture("fake_engines/codex_tool_open.jsonl") + "'",
       [](const ActiveChatRunState& state) {
         // The open call shows up as a Command item. Advancing before it was taken in would test
         // the limit for a silent engine instead.
         for (const auto& item : state.thread.items) {
           if (item.kind == domain::ChatItemKind::Command) return true;
         }
         return false;
       },
       false, std::chrono::seconds(7'200)},
  };
  for (const Row& row : rows) {
    const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
    auto started = start(turn(draft, engine(row.scenario), true));
    ASSERT_TRUE(started) << row.name;
    auto active = run_of(draft.id, started->run_id);
    ASSERT_TRUE(pump_until([&] {
      bool seen = false;
      vz::testing::run_to_completion(io_, [&]() -> asio::awaitable<void> {
        auto state = co_await active->state.lock();
        seen = row.ready(*state);
      }());
      // Two conditions: the output has been taken in, and the driver sleeps on the clock again.
      // The row without a limit has no sleep to wait for.
      return seen && (!row.timed || clock_->pending_waits() >= 1);
    })) << row.name;
    clock_->advance(row.quiet_allowed);
    // An io_context that ran out of work stays stopped until it is restarted, and poll would then
    // do nothing. Poll runs what is ready without waiting, so a deadline that fired too early
    // would show in the next check.
    io_.restart();
    io_.poll();
    EXPECT_FALSE(finished(*active)) << row.name;
    // No deadline will end this run, so the test settles it by hand and goes on with the next row.
    if (!row.timed) {
      vz::testing::run_to_completion(io_, fail_run_with_diagnostic(*service_, active, kUnclassifiedFailure));
      continue;
    }
    // Exactly the missing second, which shows that the limit lies here and not somewhere later.
    clock_->advance(std::chrono::seconds(1));
    ASSERT_TRUE(pump_until([&] { return finished(*active); })) << row.name;
    auto thread = stored(draft.id);
    ASSERT_TRUE(thread);
    EXPECT_TRUE(shows(*thread, domain::provider_diagnostic_sentence(ProviderDiagnostic::CodexStalled))) << row.name;
  }
}

// What a chat shows of a gateway call named `name` in a live run.
class GatewayCallWait : public TurnDriver {
 protected:
  // What one look at the run gathers. All of it is read under a single lock, so the text, the
  // updates and the counts belong to the same moment.
  struct Shown {
    std::string text;                  // in the run's view, " (flag)" added when marked waiting
    std::vector<std::string> updates;  // the texts of its upserts after `after`
    std::uint64_t next = 0;
    std::size_t waits = 0;
  };
  Shown shown(std::uint64_t after = 0) {
    Shown seen;
    vz::testing::run_to_completion(io_, [&]() -> asio::awaitable<void> {
      auto state = co_await active_->state.lock();
      auto view = state->view();
      EXPECT_TRUE(view);
      for (const ChatItemView& item : view->items) {
        // Items are matched by title, so the text stays empty until the engine's call has reached
        // the run. Tests use that to wait for it.
        if (item.title == kName) seen.text = item.text + (item.waiting_for_approval ? " (flag)" : "");
      }
      for (const auto& event : state->updates.events_after(after)) {
        // Other kinds of events and upserts of other items are passed over, so the list holds just
        // the changes a window would draw for this call.
        if (const auto* upsert = std::get_if<ChatRuntimeEventView::Upsert>(&event->body);
            upsert && upsert->item.title == kName) {
          seen.updates.push_back(upsert->item.text);
        }
      }
      // The number the next update will get. A test keeps it before an action and later asks for
      // the updates from that number on.
      seen.next = state->updates.next_sequence();
      seen.waits = state->approval_waits.size();
    }());
    return seen;
  }
  ApprovalWaitMark mark(std::string label) {
    return vz::testing::run_to_completion(io_, mark_approval_wait(service_, thread_, std::move(label)));
  }

  // Serves both as the title the call's item is found by and as the label of the dialog; the two
  // have to be equal for a wait to reach the call.
  static constexpr std::string_view kName = "Blender · execute_blender_code";
  static constexpr std::string_view kInProgress = "Operation: Blender · execute_blender_code\nStatus: In progress";
  static constexpr std::string_view kWaiting =
      "Operation: Blender · execute_blender_code\nStatus: Waiting for your approval";
  // Has to be set by the test before mark() is used, because marks are made for this thread.
  core::Uuid thread_;
  std::shared_ptr<ActiveChatRun> active_;
};

// A plugin call of the gateway shows its own name, and while its approval
// dialog is open, that the chat waits for the user: in the run's view and in
// the updates the window follows; once answered, its usual state again.
TEST_F(GatewayCallWait, ShowsThatTheCallWaitsWhileItsApprovalDialogIsOpen) {
  const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
  thread_ = draft.id;
  auto started =
      start(turn(draft, engine("then-silent '" + fixture("fake_engines/codex_gateway_call.jsonl") + "'"), true));
  ASSERT_TRUE(started);
  active_ = run_of(draft.id, started->run_id);
  ASSERT_NE(active_, nullptr);
  // The call arrives through the engine's output, so its item can appear some rounds after the
  // start has answered.
  ASSERT_TRUE(pump_until([&] { return !shown().text.empty(); }));
  EXPECT_EQ(shown().text, kInProgress);

  // Another call's dialog changes nothing here.
  ApprovalWaitMark other = mark("Linear · create_issue");
  // The mark is held although no call of that name is shown. It counts as a wait of the run, which
  // matters for the counts below.
  EXPECT_TRUE(other.holds());
  EXPECT_EQ(shown().text, kInProgress);

  // If the next number is 7, asking for the updates after 6 returns number 7 and later ones. That
  // is why 1 is taken off below, and why the result is exactly the one update the dialog caused.
  const std::uint64_t before = shown().next;
  ApprovalWaitMark dialog = mark(std::string(kName));
  EXPECT_EQ(shown().text, std::string(kWaiting) + " (flag)");
  EXPECT_EQ(shown(before - 1).updates, std::vector<std::string>{std::string(kWaiting)});
  const std::uint64_t answered = shown().next;
  vz::testing::run_to_completion(io_, dialog.end());
  EXPECT_FALSE(dialog.holds());
  // Once the dialog ends, both the text and the flag must go back, and the next check makes sure
  // that the window is told so too.
  EXPECT_EQ(shown().text, kInProgress);
  EXPECT_EQ(shown(answered - 1).updates, std::vector<std::string>{std::string(kInProgress)});

  // The call was asked about once: a later dialog of its name waits for the
  // next such call, and a mark dropped unanswered ends in the background.
  {
    ApprovalWaitMark again = mark(std::string(kName));
    EXPECT_EQ(shown().text, kInProgress);
    // The two waits are this one and the one for the other call's name, which is still open. The
    // answered dialog has left no wait behind.
    EXPECT_EQ(shown().waits, 2u);
  }
  // Dropping a mark cannot wait for the run's lock, so its wait disappears a little later and the
  // count is polled. The one left belongs to the other call.
  ASSERT_TRUE(pump_until([&] { return shown().waits == 1; }));

  // A wait open when the turn ends holds nothing afterwards.
  vz::testing::run_to_completion(io_, fail_run_with_diagnostic(*service_, active_, kUnclassifiedFailure));
  ASSERT_TRUE(pump_until([&] { return finished(*active_); }));
  EXPECT_EQ(shown().waits, 0u);
  // Ending a mark after its run is over must work without a run to update; the mark made next
  // finds no live run and so holds nothing.
  vz::testing::run_to_completion(io_, other.end());
  EXPECT_FALSE(mark(std::string(kName)).holds());
}

TEST_F(TurnDriver, DriversAreTasksOfTheServiceAndEndWithThem) {
  const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
  auto started = start(turn(draft, engine("then-silent '" + fixture("fake_engines/codex_started.jsonl") + "'"), true));
  ASSERT_TRUE(started);
  auto active = run_of(draft.id, started->run_id);
  ASSERT_NE(active, nullptr);
  // The one task is the driver of this run, so the count also shows that the start itself left no
  // task behind.
  EXPECT_EQ(service_->running_tasks(), 1u);

  // At quit the driver is cancelled and joined, and its program ended.
  vz::testing::run_to_completion(io_, service_->stop_tasks());
  EXPECT_EQ(service_->running_tasks(), 0u);
  // Starts as true, so the check below passes only if the slot was really read and found empty.
  bool holds_program = true;
  vz::testing::run_to_completion(io_, [&]() -> asio::awaitable<void> {
    auto slot = co_await active->process.lock();
    holds_program = *slot != nullptr;
  }());
  EXPECT_FALSE(holds_program);
  EXPECT_FALSE(finished(*active));  // the stored chat is settled at its next load

  // A turn started after that gets no driver: its program is ended and the
  // chat shows the failure.
  const domain::ChatThread later = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
  // The service has stopped its tasks, so the driver cannot be started. The start still succeeds
  // towards the caller because the run had already begun.
  auto refused = start(turn(later, engine("silent"), true));
  ASSERT_TRUE(refused);
  auto late_run = run_of(later.id, refused->run_id);
  ASSERT_NE(late_run, nullptr);
  EXPECT_TRUE(finished(*late_run));
  auto thread = stored(later.id);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->status, domain::ChatThreadStatus::Error);
  EXPECT_TRUE(shows(*thread, kGenericFailureSentence));
  EXPECT_EQ(service_->running_tasks(), 0u);
}

// A stop first interrupts the program and then gives it a grace period. Either way the turn ends
// as stopped by the user, not as failed.
TEST_F(TurnDriver, AStoppedTurnEndsWhenItsProgramDoesOrAtTheGrace) {
  struct Row {
    const char* scenario;
    bool exits_on_interrupt;
  };
  const Row rows[] = {{"until-interrupt", true}, {"ignore-interrupt", false}};
  for (const Row& row : rows) {
    const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
    auto started = start(turn(
        draft, engine(std::string(row.scenario) + " '" + fixture("fake_engines/codex_started.jsonl") + "'"), true));
    ASSERT_TRUE(started) << row.scenario;
    auto active = run_of(draft.id, started->run_id);
    // The program has printed (its interrupt handling is in place) and the
    // driver waits on the clock.
    ASSERT_TRUE(pump_until([&] {
      bool seen = false;
      vz::testing::run_to_completion(io_, [&]() -> asio::awaitable<void> {
        auto state = co_await active->state.lock();
        seen = state->thread.resume_cursor.has_value();
      }());
      // An interrupt sent before the program printed could meet a program that does not handle it
      // yet, and the two rows would no longer differ.
      return seen && clock_->pending_waits() >= 1;
    })) << row.scenario;

    auto stopped =
        vz::testing::run_to_completion(io_, cancel_turn_for_owner(service_, std::nullopt, draft.id, started->run_id));
    ASSERT_TRUE(stopped) << row.scenario;
    // This program exits on the interrupt, so its turn must end without the clock being moved at
    // all.
    if (row.exits_on_interrupt) {
      ASSERT_TRUE(pump_until([&] { return finished(*active); })) << row.scenario;
    } else {
      // Still there just before the grace ends; ended when it does.
      ASSERT_TRUE(pump_until([&] { return clock_->pending_waits() >= 2; })) << row.scenario;
      // The grace is tested to the millisecond: one short of it the run is still live, and the
      // last one ends it. The second wait counted above is the grace's own, next to the driver's.
      clock_->advance(kStopGrace - std::chrono::milliseconds(1));
      io_.restart();
      io_.poll();
      EXPECT_FALSE(finished(*active)) << row.scenario;
      clock_->advance(std::chrono::milliseconds(1));
      ASSERT_TRUE(pump_until([&] { return finished(*active); })) << row.scenario;
    }
    auto thread = stored(draft.id);
    ASSERT_TRUE(thread);
    // Idle and not Error: a stop the user asked for is a normal end and shows no failure sentence.
    EXPECT_EQ(thread->status, domain::ChatThreadStatus::Idle) << row.scenario;
    EXPECT_FALSE(shows(*thread, kGenericFailureSentence)) << row.scenario;
    // The grace of a turn that ended on its own ends nothing more.
    clock_->advance(kStopGrace);
    // Lets a grace wait that outlived its turn run out. No task may remain afterwards, neither the
    // driver nor the wait for the grace.
    ASSERT_TRUE(pump_until([&] { return service_->running_tasks() == 0; })) << row.scenario;

    // A second stop of the finished run changes nothing.
    auto again =
        vz::testing::run_to_completion(io_, cancel_turn_for_owner(service_, std::nullopt, draft.id, started->run_id));
    EXPECT_TRUE(again) << row.scenario;
  }
}

TEST_F(TurnDriver, ARevokedAuthorityEndsItsRun) {
  const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
  // A scripted authority: the test revokes it as the companion link would.
  auto authority = std::make_shared<RemoteAuthority>(false);
  TurnPlan resolved = turn(draft, engine("then-silent '" + fixture("fake_engines/codex_started.jsonl") + "'"), true);
  resolved.authority = authority;
  auto started = start(std::move(resolved));
  ASSERT_TRUE(started);
  auto active = run_of(draft.id, started->run_id);
  ASSERT_TRUE(pump_until([&] {
    bool seen = false;
    vz::testing::run_to_completion(io_, [&]() -> asio::awaitable<void> {
      auto state = co_await active->state.lock();
      seen = state->thread.resume_cursor.has_value();
    }());
    return seen && clock_->pending_waits() >= 1;
  }));
  EXPECT_FALSE(finished(*active));
  // The clock is not moved after this, so the run has to end through the revocation and not
  // through a deadline or a grace period.
  authority->revoke();
  ASSERT_TRUE(pump_until([&] { return finished(*active); }));
  auto thread = stored(draft.id);
  ASSERT_TRUE(thread);
  // Unlike a stop by the user, which leaves the chat Idle, a withdrawn authority counts as a
  // failure of the turn.
  EXPECT_EQ(thread->status, domain::ChatThreadStatus::Error);
  EXPECT_TRUE(shows(*thread, kGenericFailureSentence));
  bool holds_program = true;
  vz::testing::run_to_completion(io_, [&]() -> asio::awaitable<void> {
    auto slot = co_await active->process.lock();
    holds_program = *slot != nullptr;
  }());
  EXPECT_FALSE(holds_program);
  // Revoking a finished run changes nothing.
  vz::testing::run_to_completion(io_, revoke_remote_run(*service_, active));
  // The whole thread is compared with the copy read before, so a second settlement that appended
  // or changed an item would show.
  EXPECT_EQ(stored(draft.id), thread);
}

TEST_F(TurnDriver, StopsForNoLiveRunOfTheCallerAreRefused) {
  const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
  auto started = start(turn(draft, engine("then-silent '" + fixture("fake_engines/codex_started.jsonl") + "'"), true));
  ASSERT_TRUE(started);
  struct Row {
    const char* name;
    RunOwner owner;
    core::Uuid thread_id;
    core::Uuid run_id;
    const char* kind;
  };
  // Nil ids are turned away as an invalid request. A run id has to belong to the thread it is
  // given with, so a real run under another thread is as unknown as an invented one. An owner that
  // does not match gets "not found" for the chat itself.
  const Row rows[] = {
      {"nil run", std::nullopt, draft.id, core::Uuid(), "invalid: The chat run request is invalid."},
      {"nil thread", std::nullopt, core::Uuid(), started->run_id, "invalid: The chat run request is invalid."},
      {"unknown run", std::nullopt, draft.id, core::Uuid::v4(), "run_not_found"},
      {"another thread's run", std::nullopt, core::Uuid::v4(), started->run_id, "run_not_found"},
      {"an Agent's stop of a general chat", core::Uuid::v4(), draft.id, started->run_id, "not_found"},
  };
  for (const Row& row : rows) {
    auto refused =
        vz::testing::run_to_completion(io_, cancel_turn_for_owner(service_, row.owner, row.thread_id, row.run_id));
    ASSERT_FALSE(refused) << row.name;
    const auto& error = refused.error();
    std::string kind;
    // Turns the error into one string, with the sentence added for invalid requests alone, so a
    // row can state what it expects in a single value.
    switch (error.kind()) {
      case domain::ChatApplicationErrorKind::InvalidRequest:
        kind = "invalid: " + std::string(error.sentence());
        break;
      case domain::ChatApplicationErrorKind::RunNotFound:
        kind = "run_not_found";
        break;
      case domain::ChatApplicationErrorKind::NotFound:
        kind = "not_found";
        break;
      default:
        kind = "other";
    }
    EXPECT_EQ(kind, row.kind) << row.name;
  }
  // Nothing was stopped.
  auto active = run_of(draft.id, started->run_id);
  // Starts as true, so a skipped read cannot pass for a run that was left alone.
  bool stop_requested = true;
  vz::testing::run_to_completion(io_, [&]() -> asio::awaitable<void> {
    auto state = co_await active->state.lock();
    stop_requested = state->stop_requested;
  }());
  EXPECT_FALSE(stop_requested);
}

TEST_F(TurnDriver, OnlyTheShownApprovalOfALiveGeneralRunIsAnswered) {
  const domain::ChatThread thread = persistence::chat_testing::general_thread(core::Uuid::v4());
  // The run is built by hand, without a program or a driver, so nothing but the test changes its
  // state between the answers.
  auto active = std::make_shared<ActiveChatRun>(core::Uuid::v4(), thread.id,
                                                ActiveChatRunState::create(thread, *thread_revision(thread), *clock_));
  vz::testing::run_to_completion(io_, [&]() -> asio::awaitable<void> {
    auto state = co_await active->state.lock();
    domain::PendingToolApproval approval;
    approval.id = "acp-perm-1";
    state->pending_approval = std::move(approval);
  }());
  // An answer finds its run by thread and run id through the service, so the run has to be
  // registered before the first one is given.
  vz::testing::run_to_completion(io_, service_->register_run(active));
  auto answer = [&](std::string request_id) {
    return vz::testing::run_to_completion(io_,
                                          respond_approval(*service_, thread.id, active->run_id, std::move(request_id),
                                                           domain::ToolApprovalDecision::AllowOnce));
  };
  // The pending request is "acp-perm-1". An answer to "acp-perm-0" stands for a dialog that was
  // replaced in the meantime and must not decide about the new one.
  auto stale = answer("acp-perm-0");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().sentence(), "That approval is no longer pending.");
  auto empty = answer("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().sentence(), "The approval request is invalid.");
  // The agent's parked request lives in a protocol session, which this run
  // has none of.
  auto sessionless = answer("acp-perm-1");
  ASSERT_FALSE(sessionless);
  EXPECT_EQ(sessionless.error().kind(), domain::ChatApplicationErrorKind::RunNotFound);
  vz::testing::run_to_completion(io_, [&]() -> asio::awaitable<void> {
    auto state = co_await active->state.lock();
    // The run stays registered and its request stays pending; the flag alone has to make an answer
    // too late.
    state->finished = true;
  }());
  auto finished_run = answer("acp-perm-1");
  ASSERT_FALSE(finished_run);
  EXPECT_EQ(finished_run.error().kind(), domain::ChatApplicationErrorKind::RunNotFound);
}

// A backend that spawns its program only once the test's clock reaches the
// gate.
class GatedBackend final : public agents::ProviderProcessBackend {
 public:
  // The gate is a point in time on the test's clock, not a duration. The clock is held by
  // reference and must outlive the backend.
  GatedBackend(const core::ManualClock& clock, core::SteadyTime gate,
               std::shared_ptr<agents::ProviderProcessBackend> inner)
      : clock_(clock), gate_(gate), inner_(std::move(inner)) {}
  asio::awaitable<std::expected<std::shared_ptr<agents::ProviderProcess>, agents::ProviderProcessError>> spawn(
      agents::ProviderProcessLaunch launch) override {
    // The sleep counts among the clock's pending waits, which is how a test learns that the launch
    // has reached the spawn.
    co_await clock_.sleep_until(gate_);
    co_return co_await inner_->spawn(std::move(launch));
  }

 private:
  const core::ManualClock& clock_;
  core::SteadyTime gate_;
  std::shared_ptr<agents::ProviderProcessBackend> inner_;
};

TEST_F(TurnDriver, AStopWhileTheTurnStartsEndsItBeforeThePrompt) {
  const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
  // The gate lies one second ahead, which gives the test a moment when the run exists but its
  // program does not.
  TurnPlan resolved =
      turn(draft,
           std::make_shared<GatedBackend>(*clock_, clock_->now_monotonic() + std::chrono::seconds(1), engine("silent")),
           true);
  const core::Uuid run_id = resolved.run_id;
  std::optional<StartOutcome> outcome;
  // Spawned and not run to completion, because the test has to act while the start is still under
  // way.
  asio::co_spawn(io_, launch_chat_turn(service_, std::move(resolved)),
                 [&](std::exception_ptr, StartOutcome result) { outcome.emplace(std::move(result)); });
  // The run has begun and the spawn waits at the gate.
  ASSERT_TRUE(pump_until([&] { return clock_->pending_waits() >= 2; }));
  // There is no program to interrupt yet, so the stop can only be noted in the run; the launch has
  // to find it later.
  auto stopped = vz::testing::run_to_completion(io_, cancel_turn_for_owner(service_, std::nullopt, draft.id, run_id));
  ASSERT_TRUE(stopped);
  // Opens the gate: the program is spawned now, and the launch has to notice the stop before it
  // writes the prompt.
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(pump_until([&] { return outcome.has_value(); }));
  ASSERT_TRUE(*outcome);
  auto active = run_of(draft.id, run_id);
  ASSERT_NE(active, nullptr);
  EXPECT_TRUE(finished(*active));
  // The program was never prompted: nothing reached its input.
  EXPECT_TRUE(!fs::exists(dir_ / "input.txt") || vz::testing::read_file(dir_ / "input.txt").empty());
  auto thread = stored(draft.id);
  ASSERT_TRUE(thread);
  // A start ended by the user's stop is settled like a stopped turn, Idle and without an error;
  // the start also left no driver running.
  EXPECT_EQ(thread->status, domain::ChatThreadStatus::Idle);
  EXPECT_EQ(service_->running_tasks(), 0u);
}

// A backend whose program never starts: it waits on the test's clock.
class NeverStartingBackend final : public agents::ProviderProcessBackend {
 public:
  explicit NeverStartingBackend(const core::ManualClock& clock) : clock_(clock) {}
  asio::awaitable<std::expected<std::shared_ptr<agents::ProviderProcess>, agents::ProviderProcessError>> spawn(
      agents::ProviderProcessLaunch) override {
    // No test time reaches this moment, so the launch stays inside the spawn until it is
    // cancelled.
    co_await clock_.sleep_until(core::SteadyTime::max());
    co_return std::unexpected(agents::ProviderProcessError::OperationFailed);
  }

 private:
  const core::ManualClock& clock_;
};

TEST_F(TurnDriver, AStartAbandonedHalfWayLeavesTheRunFailed) {
  const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
  TurnPlan resolved = turn(draft, std::make_shared<NeverStartingBackend>(*clock_), true);
  const core::Uuid run_id = resolved.run_id;
  asio::cancellation_signal cancel;
  bool ended = false;
  // The completion handler carries the cancellation slot, so emitting the signal below cancels the
  // whole start from outside.
  asio::co_spawn(io_, launch_chat_turn(service_, std::move(resolved)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, StartOutcome) { ended = true; }));
  // The run has begun and the spawn waits.
  ASSERT_TRUE(pump_until([&] { return clock_->pending_waits() >= 2; }));
  auto active = run_of(draft.id, run_id);
  ASSERT_NE(active, nullptr);
  cancel.emit(asio::cancellation_type::terminal);
  // Two separate ends are awaited: the start's coroutine, and the settlement that its guard leaves
  // to a task of the service. The second may come after the first.
  ASSERT_TRUE(pump_until([&] { return ended && finished(*active); }));
  auto thread = stored(draft.id);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->status, domain::ChatThreadStatus::Error);
  EXPECT_TRUE(shows(*thread, kGenericFailureSentence));
}

}  // namespace
}  // namespace vz::chat
