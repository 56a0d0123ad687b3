#include "chat/runs/launch/turn_launch.hpp"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agents/process/provider_spawn.hpp"
#include "agents/provider_accounts/account_attachments.hpp"
#include "agents/provider_accounts/account_test_support.hpp"
#include "agents/provider_accounts/fake_claude_support.hpp"
#include "agents/provider_accounts/sign_in/claude_sign_in.hpp"
#include "agents/usage/meter/usage_meter_attachments.hpp"
#include "agents/usage/meter/usage_meter_hub.hpp"
#include "chat/acp/general_turn_start.hpp"
#include "chat/runs/approval_wait.hpp"
#include "chat/runs/engine_event_reduction.hpp"
#include "chat/runs/failed_runs.hpp"
#include "chat/runs/launch/chat_workspace.hpp"
#include "chat/runs/launch/provider_turn_launch.hpp"
#include "chat/runs/launch/turn_usage_subject.hpp"
#include "chat/runs/provider_failures.hpp"
#include "chat/runs/run_control.hpp"
#include "chat/runs/run_update_reads.hpp"
#include "chat/service/chat_revision.hpp"
#include "domain/provider_failure.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/written_json.hpp"
#include "libs/process/child_reaper.hpp"
#include "persistence/chat/chat_store_test_support.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/workspaces/ssh_workspace.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::chat {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using domain::AgentEngine;
using domain::ProviderDiagnostic;
using StartOutcome = std::expected<ChatTurnStart, domain::ChatApplicationError>;

// A real chat service over a real database, with engine programs played by
// tests/fixtures/fake_engines/replay_engine.py through the real provider
// process backend. The service's clock is a manual one.
class TurnDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_);
    ASSERT_TRUE(opened.has_value());
    persistence_.emplace(std::move(*opened));
    service_ = std::make_shared<ChatService>(ChatService::Options{.persistence = *persistence_, .clock = clock_});
    fs::create_directories(dir_ / "work");
  }
  // Drivers still running end here, and the programs they followed.
  void TearDown() override {
    if (service_) vz::testing::run_to_completion(io_, service_->stop_tasks());
  }

  // The backend over a program that acts out `scenario`.
  std::shared_ptr<agents::ProviderProcessBackend> engine(const std::string& scenario,
                                                         std::optional<agents::ProviderProcessError> refusal = {},
                                                         std::shared_ptr<agents::ProgramAttachments> attachments = {},
                                                         const std::string& prelude = {}) {
    const std::string script = "#!/bin/sh\n" + prelude + "exec /usr/bin/python3 '" +
                               vz::testing::fixture_path("fake_engines/replay_engine.py").string() + "' '" +
                               (dir_ / "input.txt").string() + "' " + scenario + " -- \"$@\"\n";
    const fs::path program = dir_.write("bin/engine", script);
    fs::permissions(program, fs::perms::owner_all);
    agents::ProviderExecutable executable{.engine = AgentEngine::Codex,
                                          .canonical_path = fs::canonical(program),
                                          .launch_path = std::nullopt,
                                          .search_path = std::nullopt};
    return std::make_shared<agents::NativeProviderProcessBackend>(
        [executable, refusal](AgentEngine kind)
            -> asio::awaitable<std::expected<agents::ProviderExecutable, agents::ProviderProcessError>> {
          if (refusal) co_return std::unexpected(*refusal);
          auto found = executable;
          found.engine = kind;
          co_return found;
        },
        agents::ProviderProcessContext{reaper_.handle()}, runtime_.blocking(), std::move(attachments));
  }

  std::string fixture(std::string_view name) { return vz::testing::fixture_path(name).string(); }

  TurnPlan turn(const domain::ChatThread& thread, std::shared_ptr<agents::ProviderProcessBackend> backend,
                bool draft = false) {
    auto built = build_provider_launch_with_briefing(
        thread, "Fix it", *agents::ProviderWorkingDirectory::try_from_backend_path(dir_ / "work"), "BRIEF", {});
    EXPECT_TRUE(built);
    return TurnPlan{.thread = thread,
                    .from_general_draft = draft,
                    .prompt_text = "Fix it",
                    .claim = std::nullopt,
                    .launch = std::move(built->launch),
                    .provider_input = std::move(built->stdin_text),
                    .backend = std::move(backend),
                    .run_id = core::Uuid::v4(),
                    .thread_lock = {}};
  }

  StartOutcome start(TurnPlan resolved) {
    return vz::testing::run_to_completion(io_, launch_chat_turn(service_, std::move(resolved)));
  }

  // Runs the loop until `done` holds, waiting on real events (the engine's
  // output, the reaper) a bounded number of times.
  template <typename Done>
  bool pump_until(Done done) {
    return vz::testing::pump_until(io_, done);
  }

  std::shared_ptr<ActiveChatRun> run_of(const core::Uuid& thread_id, const core::Uuid& run_id) {
    auto found = vz::testing::run_to_completion(io_, service_->run_for_pair(thread_id, run_id));
    return found ? *found : nullptr;
  }
  bool finished(ActiveChatRun& active) {
    bool done = false;
    vz::testing::run_to_completion(io_, [&]() -> asio::awaitable<void> {
      auto state = co_await active.state.lock();
      done = state->finished;
    }());
    return done;
  }
  std::optional<domain::ChatThread> stored(const core::Uuid& id) {
    auto loaded = vz::testing::run_to_completion(io_, persistence::load_chat_thread(*persistence_, id));
    return loaded ? *loaded : std::nullopt;
  }
  static bool shows(const domain::ChatThread& thread, std::string_view text) {
    for (const auto& item : thread.items) {
      if (item.text.find(text) != std::string::npos) return true;
    }
    return false;
  }

  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  asio::io_context io_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(1'700'000'000'000);
  core::SystemClock reaper_clock_;
  pty::ChildReaper reaper_{reaper_clock_};
  core::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 2}};
  std::optional<persistence::PersistenceService> persistence_;
  std::shared_ptr<ChatService> service_;
};

TEST_F(TurnDriver, CodexTurnStreamsToItsEndAndIsStored) {
  const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
  auto started = start(turn(draft, engine("replay '" + fixture("codex_stream/turn.jsonl") + "' 0"), true));
  ASSERT_TRUE(started) << static_cast<int>(started.error().kind());
  auto active = run_of(draft.id, started->run_id);
  ASSERT_NE(active, nullptr);
  ASSERT_TRUE(pump_until([&] { return finished(*active); }));

  auto thread = stored(draft.id);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->status, domain::ChatThreadStatus::Idle);
  EXPECT_TRUE(shows(*thread, "Fixed the lint errors and filed ENG-42."));
  ASSERT_FALSE(thread->items.empty());
  EXPECT_EQ(thread->items.front().id, user_item_id(started->run_id));
  EXPECT_EQ(thread->items.front().text, "Fix it");
  EXPECT_EQ(thread->resume_cursor, "0199a213-81c0-7800-8aa1-bbab2a035a53");
  // The program got the briefing, the separator and the prompt, exactly.
  EXPECT_EQ(vz::testing::read_file(dir_ / "input.txt"), "BRIEF\n\n---\n\nFix it");
}

// Attachments that write down what each program attached and how it ended.
class RecordingAttachments final : public agents::ProgramAttachments {
 public:
  struct Hold final : agents::ProgramHold {
    explicit Hold(std::shared_ptr<std::vector<std::string>> log) : log(std::move(log)) {}
    void ended(std::optional<std::int32_t> exit_code) override {
      log->push_back("ended " + (exit_code ? std::to_string(*exit_code) : std::string("-")));
    }
    std::shared_ptr<std::vector<std::string>> log;
  };

  asio::awaitable<std::expected<agents::ProgramLife, agents::ProviderProcessError>> attach(
      agents::ProgramStart start) override {
    log->push_back("attach " + std::string(start.purpose == agents::ProgramPurpose::ChatTurn ? "turn" : "other") + " " +
                   (start.account ? start.account->to_string() : std::string("-")));
    if (refuse) co_return std::unexpected(agents::ProviderProcessError::ExecutableUnavailable);
    co_return agents::ProgramLife(std::make_unique<Hold>(log));
  }

  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  bool refuse = false;
};

asio::awaitable<void> nothing() { co_return; }

asio::awaitable<std::expected<void, domain::ChatApplicationError>> mark_answer(bool refuse) {
  if (refuse)
    co_return std::unexpected(domain::ChatApplicationError::plain(domain::ChatApplicationErrorKind::Conflict));
  co_return std::expected<void, domain::ChatApplicationError>{};
}

// Every source's marks come in one order around the one launch; a mark that
// refuses ends the start there: the program is ended, the later marks never
// come, the chat shows the refusal, and the turn still ends once.
TEST_F(TurnDriver, TheSourcesMarksComeInOrderAndARefusalEndsTheStart) {
  struct Row {
    std::string refusing;  // the mark that refuses, or none
    std::string marks;
  };
  const Row rows[] = {
      {"", "begun spawned written started finished"},
      {"spawned", "begun spawned finished"},
      {"written", "begun spawned written finished"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.refusing);
    const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
    auto marks = std::make_shared<std::string>();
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
    ASSERT_TRUE(started) << static_cast<int>(started.error().kind());
    auto active = run_of(draft.id, started->run_id);
    ASSERT_NE(active, nullptr);
    ASSERT_TRUE(pump_until([&] { return finished(*active); }));
    EXPECT_EQ(*marks, row.marks);
    auto thread = stored(draft.id);
    ASSERT_TRUE(thread);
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
    attachments->refuse = refuse;
    const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
    TurnPlan plan = turn(draft, engine("replay '" + fixture("codex_stream/turn.jsonl") + "' 0", {}, attachments), true);
    plan.account = account;
    auto started = start(std::move(plan));
    ASSERT_TRUE(started);
    auto active = run_of(draft.id, started->run_id);
    ASSERT_NE(active, nullptr);
    ASSERT_TRUE(pump_until([&] { return finished(*active); }));
    const std::vector<std::string> expected =
        refuse ? std::vector<std::string>{"attach turn " + account.to_string()}
               : std::vector<std::string>{"attach turn " + account.to_string(), "ended 0"};
    EXPECT_EQ(*attachments->log, expected);
    auto thread = stored(draft.id);
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->status, refuse ? domain::ChatThreadStatus::Error : domain::ChatThreadStatus::Idle);
    EXPECT_EQ(!fs::exists(dir_ / "input.txt"), refuse) << "a refused program never ran";
    fs::remove(dir_ / "input.txt");
  }
}

// A chat's turn runs under the provider account its chat resolves to: the
// first turn binds the chat, and the program gets the account's home.
TEST_F(TurnDriver, AChatTurnRunsInTheHomeOfItsChatsAccount) {
  fs::create_directories(dir_ / "data");
  auto codex =
      std::make_shared<agents::provider_accounts::CodexAccounts>(fs::canonical(dir_ / "data"), runtime_.blocking());
  const core::Uuid account = agents::provider_accounts::testing::connect_new_account(*codex);
  auto attachments = std::make_shared<agents::provider_accounts::ProviderAccountAttachments>(nullptr, codex);
  const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
  const std::string prelude = "echo \"$CODEX_HOME $*\" > '" + (dir_ / "placed.txt").string() + "'\n";
  auto started = start(
      turn(draft, engine("replay '" + fixture("codex_stream/turn.jsonl") + "' 0", {}, attachments, prelude), true));
  ASSERT_TRUE(started);
  auto active = run_of(draft.id, started->run_id);
  ASSERT_NE(active, nullptr);
  ASSERT_TRUE(pump_until([&] { return finished(*active); }));
  const fs::path home = codex->store()->root() / "homes" / account.to_string();
  EXPECT_EQ(vz::testing::read_file(dir_ / "placed.txt").rfind(home.string() + " -c cli_auth_credentials_store=", 0), 0u)
      << vz::testing::read_file(dir_ / "placed.txt");
  EXPECT_EQ((*codex->store()->read())->bindings,
            (std::vector<agents::provider_accounts::Binding>{{"chat:" + draft.id.to_string(), account}}));
}

TEST_F(TurnDriver, ANonZeroExitAndAChildLeftBehindStillEndTheTurn) {
  struct Row {
    std::string scenario;
    bool failed;
  };
  const Row rows[] = {
      {"replay '" + fixture("codex_stream/failed.jsonl") + "' 1", true},
      {"orphan '" + fixture("codex_stream/turn.jsonl") + "'", false},
  };
  for (const Row& row : rows) {
    const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
    auto started = start(turn(draft, engine(row.scenario), true));
    ASSERT_TRUE(started) << row.scenario;
    auto active = run_of(draft.id, started->run_id);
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
      if (*refuse_) co_return std::unexpected(agents::ProviderProcessError::OperationFailed);
      co_return co_await inner->terminate_process_tree();
    }
    std::shared_ptr<agents::ProviderProcess> inner;

   private:
    std::shared_ptr<bool> refuse_;
  };

  explicit UnendingBackend(std::shared_ptr<agents::ProviderProcessBackend> inner) : inner_(std::move(inner)) {}
  asio::awaitable<std::expected<std::shared_ptr<agents::ProviderProcess>, agents::ProviderProcessError>> spawn(
      agents::ProviderProcessLaunch launch) override {
    auto spawned = co_await inner_->spawn(std::move(launch));
    if (!spawned) co_return std::unexpected(spawned.error());
    last = std::make_shared<Process>(std::move(*spawned), refuse);
    co_return last;
  }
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
  void SetUp() override {
    TurnDriver::SetUp();
    fs::create_directories(dir_ / "data");
    claude_ =
        std::make_shared<agents::provider_accounts::ClaudeAccounts>(fs::canonical(dir_ / "data"), runtime_.blocking());
    account_ = agents::provider_accounts::testing::connect_new_account(*claude_);
    agents::provider_accounts::testing::write_fake_claude(
        dir_ / "claude-path", vz::testing::fixture_path("fake_engines/auth_claude.py"), dir_ / "claude-control");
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

  bool signed_out() {
    auto result = vz::testing::run_to_completion(io_, sign_in_->logout(account_));
    if (!result) {
      EXPECT_EQ(result.error().kind, agents::provider_accounts::AccountErrorKind::AccountBusy);
    }
    return result.has_value();
  }

  // Silent programs under the account that cannot be ended.
  std::shared_ptr<UnendingBackend> unending() {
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
  ASSERT_TRUE(pump_until([&] { return clock_->pending_waits() >= 1; }));
  clock_->advance(kTurnStartDeadline);
  ASSERT_TRUE(pump_until([&] { return finished(*active); }));
  ASSERT_NE(backend->last, nullptr);

  EXPECT_FALSE(signed_out()) << "the stalled program still runs under the account";
  // The program leaves by itself.
  ASSERT_TRUE(vz::testing::run_to_completion(io_, backend->last->inner->terminate_process_tree()));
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
  const core::Uuid run_id = plan.run_id;
  TurnHooks hooks{
      .on_spawned = [](ActiveChatRun&) -> asio::awaitable<std::expected<void, domain::ChatApplicationError>> {
        throw std::runtime_error("the start was abandoned");
      }};
  bool abandoned = false;
  asio::co_spawn(io_, launch_chat_turn(service_, std::move(plan), std::move(hooks)),
                 [&](std::exception_ptr error, StartOutcome) { abandoned = error != nullptr; });
  ASSERT_TRUE(pump_until([&] { return abandoned; }));
  std::shared_ptr<ActiveChatRun> active;
  ASSERT_TRUE(pump_until([&] { return (active = run_of(draft.id, run_id)) && finished(*active); }));
  auto thread = stored(draft.id);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->status, domain::ChatThreadStatus::Error);
  ASSERT_NE(backend->last, nullptr);

  EXPECT_FALSE(signed_out()) << "the abandoned start's program still runs under the account";
  ASSERT_TRUE(vz::testing::run_to_completion(io_, backend->last->inner->terminate_process_tree()));
  EXPECT_TRUE(vz::testing::pump_until(
      io_, [&] { return signed_out(); }, kSignOutBound));
}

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
    if (row.read_only_authority) resolved.authority = std::make_shared<RemoteAuthority>(true);
    auto started = start(std::move(resolved));
    ASSERT_TRUE(started);
    auto active = run_of(draft.id, started->run_id);
    ASSERT_TRUE(pump_until([&] { return finished(*active); }));
    auto thread = stored(draft.id);
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->status, row.status) << static_cast<int>(row.mode) << " " << row.read_only_authority;
    EXPECT_EQ(shows(*thread, domain::provider_diagnostic_sentence(ProviderDiagnostic::PermissionMismatch)),
              row.status == domain::ChatThreadStatus::Error);
    EXPECT_EQ(thread->resume_cursor, "5b0c8f3e-1f7a-4c2e-9d11-0a7e2b9c4d10");
  }
}

// An output line past the 16 MiB bound ends the turn with a sentence that
// says the line was too long, not that the program is old.
TEST_F(TurnDriver, AnOverLongLineEndsTheTurnSayingSo) {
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

TEST_F(TurnDriver, FailedStartsSettleTheChatWithTheirSentence) {
  const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::ClaudeCode, std::nullopt, 1'000);
  auto started = start(turn(draft, engine("silent", agents::ProviderProcessError::ExecutableUnavailable), true));
  ASSERT_TRUE(started);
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
  domain::ChatThread stale = saved;
  stale.title = "Renamed meanwhile";
  auto refused = start(turn(stale, engine("silent")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), domain::ChatApplicationErrorKind::Conflict);
  EXPECT_EQ(vz::testing::run_to_completion(io_, service_->active_run_for_thread(saved.id)), nullptr);
}

TEST_F(TurnDriver, StallsRunOnTheClock) {
  using Ready = std::function<bool(const ActiveChatRunState&)>;
  struct Row {
    const char* name;
    std::string scenario;
    Ready ready;                         // the driver has taken what the engine printed
    bool timed;                          // the driver waits on the clock
    std::chrono::seconds quiet_allowed;  // advanced first: still running
  };
  const Row rows[] = {
      {"never answered", "silent", [](const ActiveChatRunState&) { return true; }, true, std::chrono::seconds(179)},
      {"silent after output", "then-silent '" + fixture("fake_engines/codex_started.jsonl") + "'",
       [](const ActiveChatRunState& state) { return state.thread.resume_cursor.has_value(); }, true,
       std::chrono::seconds(1'799)},
      {"tool call open", "then-silent '" + fixture("fake_engines/codex_tool_open.jsonl") + "'",
       [](const ActiveChatRunState& state) {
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
      return seen && (!row.timed || clock_->pending_waits() >= 1);
    })) << row.name;
    clock_->advance(row.quiet_allowed);
    io_.restart();
    io_.poll();
    EXPECT_FALSE(finished(*active)) << row.name;
    if (!row.timed) {
      vz::testing::run_to_completion(io_, fail_run_with_diagnostic(*service_, active, kUnclassifiedFailure));
      continue;
    }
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
        if (item.title == kName) seen.text = item.text + (item.waiting_for_approval ? " (flag)" : "");
      }
      for (const auto& event : state->updates.events_after(after)) {
        if (const auto* upsert = std::get_if<ChatRuntimeEventView::Upsert>(&event->body);
            upsert && upsert->item.title == kName) {
          seen.updates.push_back(upsert->item.text);
        }
      }
      seen.next = state->updates.next_sequence();
      seen.waits = state->approval_waits.size();
    }());
    return seen;
  }
  ApprovalWaitMark mark(std::string label) {
    return vz::testing::run_to_completion(io_, mark_approval_wait(service_, thread_, std::move(label)));
  }

  static constexpr std::string_view kName = "Blender · execute_blender_code";
  static constexpr std::string_view kInProgress = "Operation: Blender · execute_blender_code\nStatus: In progress";
  static constexpr std::string_view kWaiting =
      "Operation: Blender · execute_blender_code\nStatus: Waiting for your approval";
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
  ASSERT_TRUE(pump_until([&] { return !shown().text.empty(); }));
  EXPECT_EQ(shown().text, kInProgress);

  // Another call's dialog changes nothing here.
  ApprovalWaitMark other = mark("Linear · create_issue");
  EXPECT_TRUE(other.holds());
  EXPECT_EQ(shown().text, kInProgress);

  const std::uint64_t before = shown().next;
  ApprovalWaitMark dialog = mark(std::string(kName));
  EXPECT_EQ(shown().text, std::string(kWaiting) + " (flag)");
  EXPECT_EQ(shown(before - 1).updates, std::vector<std::string>{std::string(kWaiting)});
  const std::uint64_t answered = shown().next;
  vz::testing::run_to_completion(io_, dialog.end());
  EXPECT_FALSE(dialog.holds());
  EXPECT_EQ(shown().text, kInProgress);
  EXPECT_EQ(shown(answered - 1).updates, std::vector<std::string>{std::string(kInProgress)});

  // The call was asked about once: a later dialog of its name waits for the
  // next such call, and a mark dropped unanswered ends in the background.
  {
    ApprovalWaitMark again = mark(std::string(kName));
    EXPECT_EQ(shown().text, kInProgress);
    EXPECT_EQ(shown().waits, 2u);
  }
  ASSERT_TRUE(pump_until([&] { return shown().waits == 1; }));

  // A wait open when the turn ends holds nothing afterwards.
  vz::testing::run_to_completion(io_, fail_run_with_diagnostic(*service_, active_, kUnclassifiedFailure));
  ASSERT_TRUE(pump_until([&] { return finished(*active_); }));
  EXPECT_EQ(shown().waits, 0u);
  vz::testing::run_to_completion(io_, other.end());
  EXPECT_FALSE(mark(std::string(kName)).holds());
}

TEST_F(TurnDriver, DriversAreTasksOfTheServiceAndEndWithThem) {
  const domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
  auto started = start(turn(draft, engine("then-silent '" + fixture("fake_engines/codex_started.jsonl") + "'"), true));
  ASSERT_TRUE(started);
  auto active = run_of(draft.id, started->run_id);
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(service_->running_tasks(), 1u);

  // At quit the driver is cancelled and joined, and its program ended.
  vz::testing::run_to_completion(io_, service_->stop_tasks());
  EXPECT_EQ(service_->running_tasks(), 0u);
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
      return seen && clock_->pending_waits() >= 1;
    })) << row.scenario;

    auto stopped =
        vz::testing::run_to_completion(io_, cancel_turn_for_owner(service_, std::nullopt, draft.id, started->run_id));
    ASSERT_TRUE(stopped) << row.scenario;
    if (row.exits_on_interrupt) {
      ASSERT_TRUE(pump_until([&] { return finished(*active); })) << row.scenario;
    } else {
      // Still there just before the grace ends; ended when it does.
      ASSERT_TRUE(pump_until([&] { return clock_->pending_waits() >= 2; })) << row.scenario;
      clock_->advance(kStopGrace - std::chrono::milliseconds(1));
      io_.restart();
      io_.poll();
      EXPECT_FALSE(finished(*active)) << row.scenario;
      clock_->advance(std::chrono::milliseconds(1));
      ASSERT_TRUE(pump_until([&] { return finished(*active); })) << row.scenario;
    }
    auto thread = stored(draft.id);
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->status, domain::ChatThreadStatus::Idle) << row.scenario;
    EXPECT_FALSE(shows(*thread, kGenericFailureSentence)) << row.scenario;
    // The grace of a turn that ended on its own ends nothing more.
    clock_->advance(kStopGrace);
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
  authority->revoke();
  ASSERT_TRUE(pump_until([&] { return finished(*active); }));
  auto thread = stored(draft.id);
  ASSERT_TRUE(thread);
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
  bool stop_requested = true;
  vz::testing::run_to_completion(io_, [&]() -> asio::awaitable<void> {
    auto state = co_await active->state.lock();
    stop_requested = state->stop_requested;
  }());
  EXPECT_FALSE(stop_requested);
}

TEST_F(TurnDriver, OnlyTheShownApprovalOfALiveGeneralRunIsAnswered) {
  const domain::ChatThread thread = persistence::chat_testing::general_thread(core::Uuid::v4());
  auto active = std::make_shared<ActiveChatRun>(core::Uuid::v4(), thread.id,
                                                ActiveChatRunState::create(thread, *thread_revision(thread), *clock_));
  vz::testing::run_to_completion(io_, [&]() -> asio::awaitable<void> {
    auto state = co_await active->state.lock();
    domain::PendingToolApproval approval;
    approval.id = "acp-perm-1";
    state->pending_approval = std::move(approval);
  }());
  vz::testing::run_to_completion(io_, service_->register_run(active));
  auto answer = [&](std::string request_id) {
    return vz::testing::run_to_completion(io_,
                                          respond_approval(*service_, thread.id, active->run_id, std::move(request_id),
                                                           domain::ToolApprovalDecision::AllowOnce));
  };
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
  GatedBackend(const core::ManualClock& clock, core::SteadyTime gate,
               std::shared_ptr<agents::ProviderProcessBackend> inner)
      : clock_(clock), gate_(gate), inner_(std::move(inner)) {}
  asio::awaitable<std::expected<std::shared_ptr<agents::ProviderProcess>, agents::ProviderProcessError>> spawn(
      agents::ProviderProcessLaunch launch) override {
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
  TurnPlan resolved =
      turn(draft,
           std::make_shared<GatedBackend>(*clock_, clock_->now_monotonic() + std::chrono::seconds(1), engine("silent")),
           true);
  const core::Uuid run_id = resolved.run_id;
  std::optional<StartOutcome> outcome;
  asio::co_spawn(io_, launch_chat_turn(service_, std::move(resolved)),
                 [&](std::exception_ptr, StartOutcome result) { outcome.emplace(std::move(result)); });
  // The run has begun and the spawn waits at the gate.
  ASSERT_TRUE(pump_until([&] { return clock_->pending_waits() >= 2; }));
  auto stopped = vz::testing::run_to_completion(io_, cancel_turn_for_owner(service_, std::nullopt, draft.id, run_id));
  ASSERT_TRUE(stopped);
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
  EXPECT_EQ(thread->status, domain::ChatThreadStatus::Idle);
  EXPECT_EQ(service_->running_tasks(), 0u);
}

// A backend whose program never starts: it waits on the test's clock.
class NeverStartingBackend final : public agents::ProviderProcessBackend {
 public:
  explicit NeverStartingBackend(const core::ManualClock& clock) : clock_(clock) {}
  asio::awaitable<std::expected<std::shared_ptr<agents::ProviderProcess>, agents::ProviderProcessError>> spawn(
      agents::ProviderProcessLaunch) override {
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
  asio::co_spawn(io_, launch_chat_turn(service_, std::move(resolved)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, StartOutcome) { ended = true; }));
  // The run has begun and the spawn waits.
  ASSERT_TRUE(pump_until([&] { return clock_->pending_waits() >= 2; }));
  auto active = run_of(draft.id, run_id);
  ASSERT_NE(active, nullptr);
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(pump_until([&] { return ended && finished(*active); }));
  auto thread = stored(draft.id);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->status, domain::ChatThreadStatus::Error);
  EXPECT_TRUE(shows(*thread, kGenericFailureSentence));
}

// The chat service as the application builds it: a provider backend, a
// folder for chats without a workspace, and workspace folders under a home.
class GeneralTurn : public TurnDriver {
 protected:
  void with_backend(std::shared_ptr<agents::ProviderProcessBackend> backend,
                    std::shared_ptr<const core::Clock> clock = {}) {
    fs::create_directories(dir_ / "chat");
    service_ = std::make_shared<ChatService>(
        ChatService::Options{.persistence = *persistence_,
                             .clock = clock ? std::move(clock) : clock_,
                             .provider_backend = std::move(backend),
                             .default_working_directory = std::make_shared<const agents::ProviderWorkingDirectory>(
                                 *agents::ProviderWorkingDirectory::try_from_backend_path(dir_ / "chat")),
                             .workspace_folder_base = home_.path()});
  }
  // A stored general chat; its revision.
  std::string store(const domain::ChatThread& thread) {
    EXPECT_TRUE(vz::testing::run_to_completion(
        io_, persistence::replace_chat_thread_if_unchanged(*persistence_, thread.id, std::nullopt, thread)));
    return *thread_revision(thread);
  }
  StartOutcome start_general(const domain::ChatThread& thread, std::string revision, std::string prompt = "Fix it") {
    return vz::testing::run_to_completion(
        io_, start_turn_with_attachments(service_, thread.id, std::move(revision), std::move(prompt), std::nullopt,
                                         std::nullopt));
  }
  std::expected<ChatTurnUpdates, domain::ChatApplicationError> read(const core::Uuid& thread, const core::Uuid& run,
                                                                    std::uint64_t after, RunOwner owner = {}) {
    return vz::testing::run_to_completion(
        io_, read_updates_for_owner(*service_, owner, thread, run, after, std::chrono::milliseconds(0)));
  }

  // A Claude Code turn on `scenario`, followed to its end by a reader that
  // long-polls as the window does (waits up to a second, then reads what
  // came): what it put together of each item by presentation id (a long
  // item's upsert comes without its text, and the deltas after it carry
  // what was added), its resyncs and the last reply's revision. Each event
  // must come once, in order.
  struct FollowedTurn {
    domain::ChatThread thread;
    std::map<std::string, std::string> texts;
    int resyncs = 0;
    std::optional<std::string> last_revision;
    bool finished = false;
  };
  FollowedTurn follow_claude_turn(const std::string& scenario) {
    with_backend(engine(scenario), std::make_shared<core::SystemClock>());
    FollowedTurn turn;
    turn.thread = persistence::chat_testing::general_thread(core::Uuid::v4());
    turn.thread.provider = AgentEngine::ClaudeCode;
    auto started = start_general(turn.thread, store(turn.thread));
    if (!started) {
      ADD_FAILURE() << "the turn did not start: " << static_cast<int>(started.error().kind());
      return turn;
    }
    auto follow = [&]() -> asio::awaitable<void> {
      std::uint64_t after = 0;
      std::uint64_t expected_sequence = 1;
      for (bool finished = false; !finished;) {
        auto updates = co_await read_updates_for_owner(*service_, RunOwner{}, turn.thread.id, started->run_id, after,
                                                       std::chrono::milliseconds(1'000));
        if (!updates) break;
        if (updates->resync_required) ++turn.resyncs;
        for (const auto& event : updates->events) {
          EXPECT_EQ(event->sequence, expected_sequence++);
          if (const auto* upsert = std::get_if<ChatRuntimeEventView::Upsert>(&event->body)) {
            auto [held, fresh] = turn.texts.try_emplace(upsert->item.id, upsert->item.text);
            if (!fresh && !(upsert->item.text.empty() && held->second.size() > kRuntimeTextChunkBytes)) {
              held->second = upsert->item.text;
            }
          } else if (const auto* delta = std::get_if<ChatRuntimeEventView::Delta>(&event->body)) {
            turn.texts[delta->item_id] += delta->text;
          }
        }
        after = updates->next_sequence;
        turn.last_revision = updates->revision;
        finished = updates->holds_finished() || updates->resync_required;
      }
      turn.finished = true;
    };
    asio::co_spawn(io_, follow(), asio::detached);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!turn.finished && std::chrono::steady_clock::now() < give_up) {
      if (io_.stopped()) io_.restart();
      io_.run_for(std::chrono::milliseconds(50));
    }
    return turn;
  }
  // The stored assistant texts of `turn`'s chat, and what its reader put
  // together of the same items, in the chat's order.
  std::pair<std::vector<std::string>, std::vector<std::string>> assistant_texts(const FollowedTurn& turn) {
    std::pair<std::vector<std::string>, std::vector<std::string>> texts;
    auto stored_thread = stored(turn.thread.id);
    EXPECT_TRUE(stored_thread);
    if (!stored_thread) return texts;
    for (const auto& item : stored_thread->items) {
      if (item.kind != domain::ChatItemKind::Assistant) continue;
      texts.first.push_back(item.text);
      const auto read = turn.texts.find(presentation_item_id(turn.thread.id, item.id));
      texts.second.push_back(read == turn.texts.end() ? std::string() : read->second);
    }
    return texts;
  }

  vz::testing::TempDir home_;
};

TEST_F(GeneralTurn, PromptRules) {
  // 262,144 bytes in 52,432 clusters: "a" with two combining accents is
  // one cluster of five bytes.
  std::string at_limit;
  for (int i = 0; i < 52'428; ++i) at_limit += "a\xcc\x81\xcc\x81";
  at_limit += "aaaa";
  struct Row {
    std::string prompt;
    bool attachments;
    std::optional<std::string> sent;  // none: refused
  };
  const Row rows[] = {
      {"  hello \n", false, "hello"},
      {"tab\there\r\nline", false, "tab\there\r\nline"},
      {" \n ", false, std::nullopt},
      {" \n ", true, std::string(kAttachmentsOnlyPrompt)},
      {at_limit, false, at_limit},
      {at_limit + "a", false, std::nullopt},
      {"next \xc2\x85 line", false, std::nullopt},
      {"bell \x07", false, std::nullopt},
      {std::string(64'000, 'b'), false, std::string(64'000, 'b')},
  };
  for (const Row& row : rows) {
    auto checked = checked_turn_prompt(row.prompt, row.attachments);
    ASSERT_EQ(checked.has_value(), row.sent.has_value()) << row.prompt.substr(0, 20);
    if (checked) {
      EXPECT_EQ(*checked, *row.sent);
    } else {
      EXPECT_EQ(checked.error().sentence(), "The chat prompt is invalid.");
    }
  }
  // 64,001 clusters of two bytes each stay under the byte limit.
  std::string clusters;
  for (int i = 0; i < 64'001; ++i) clusters += "\xc3\xa9";
  EXPECT_FALSE(checked_turn_prompt(clusters, false));
}

TEST_F(GeneralTurn, AStartFromTheChatToItsFinishedEvent) {
  with_backend(engine("replay '" + fixture("codex_stream/turn.jsonl") + "' 0"));
  const domain::ChatThread thread = persistence::chat_testing::general_thread(core::Uuid::v4());
  const std::string revision = store(thread);
  auto upper = revision;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto refused = start_general(thread, upper);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence(), "The chat revision is invalid.");

  auto started = start_general(thread, revision);
  ASSERT_TRUE(started) << static_cast<int>(started.error().kind());
  auto again = start_general(thread, revision);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), domain::ChatApplicationErrorKind::AlreadyRunning);

  // Follow the run as the window does, until its "finished" event.
  std::uint64_t after = 0;
  bool finished_seen = false;
  std::uint64_t expected_sequence = 1;
  ASSERT_TRUE(pump_until([&] {
    auto updates = read(thread.id, started->run_id, after);
    if (!updates) return true;
    EXPECT_FALSE(updates->resync_required);
    for (const auto& event : updates->events) EXPECT_EQ(event->sequence, expected_sequence++);
    after = updates->next_sequence;
    finished_seen = finished_seen || updates->holds_finished();
    return finished_seen;
  }));
  EXPECT_TRUE(finished_seen);
  auto stored_thread = stored(thread.id);
  ASSERT_TRUE(stored_thread);
  EXPECT_TRUE(shows(*stored_thread, "Fixed the lint errors and filed ENG-42."));

  // At the latest sequence with no wait: at once, nothing new; one past it
  // is refused; an Agent cannot read a general chat's run.
  auto idle = read(thread.id, started->run_id, after);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->events.empty());
  EXPECT_EQ(idle->next_sequence, after);
  auto beyond = read(thread.id, started->run_id, after + 1);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().sentence(), "The chat sequence is invalid.");
  auto foreign = read(thread.id, started->run_id, 0, core::Uuid::v4());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind(), domain::ChatApplicationErrorKind::NotFound);
}

TEST_F(GeneralTurn, AReaderBehindTheLogGetsAResync) {
  with_backend(engine("silent"));
  const domain::ChatThread thread = persistence::chat_testing::general_thread(core::Uuid::v4());
  auto revision = thread_revision(thread);
  auto active = std::make_shared<ActiveChatRun>(core::Uuid::v4(), thread.id,
                                                ActiveChatRunState::create(thread, *revision, *clock_));
  vz::testing::run_to_completion(io_, service_->register_run(active));
  vz::testing::run_to_completion(io_, [&]() -> asio::awaitable<void> {
    auto state = co_await active->state.lock();
    for (int i = 0; i < 2'049; ++i) {
      EXPECT_TRUE(state->updates.push(ChatRuntimeEventView::Status{domain::ChatThreadStatus::Running}));
    }
  }());
  auto behind = read(thread.id, active->run_id, 0);
  ASSERT_TRUE(behind);
  EXPECT_TRUE(behind->resync_required);
  ASSERT_TRUE(behind->snapshot);
  EXPECT_TRUE(behind->events.empty());
  EXPECT_EQ(behind->next_sequence, 2'049u);
  auto caught_up = read(thread.id, active->run_id, 1);
  ASSERT_TRUE(caught_up);
  EXPECT_FALSE(caught_up->resync_required);
  EXPECT_EQ(caught_up->events.size(), 2'048u);
}

// A transcript past the view limit, which no reply can carry whole: a
// reader behind the log gets the items changed since what it holds. From
// before an invalidation nothing tells which changed, and the refusal
// stands.
TEST_F(GeneralTurn, AReaderBehindALongTranscriptGetsTheItemsItMisses) {
  with_backend(engine("silent"));
  domain::ChatThread thread = persistence::chat_testing::general_thread(core::Uuid::v4());
  for (char c : {'a', 'b', 'c'}) {
    thread.items.push_back(persistence::chat_testing::chat_item(std::string("long-") + c, std::string(7u << 20, c)));
  }
  auto revision = thread_revision(thread);
  ASSERT_TRUE(revision);
  auto active = std::make_shared<ActiveChatRun>(core::Uuid::v4(), thread.id,
                                                ActiveChatRunState::create(thread, *revision, *clock_));
  vz::testing::run_to_completion(io_, service_->register_run(active));
  const std::string growing = presentation_item_id(thread.id, "long-c");
  const auto push = [&](auto change) {
    vz::testing::run_to_completion(io_, [&]() -> asio::awaitable<void> {
      auto state = co_await active->state.lock();
      change(*state);
    }());
  };
  push([&](ActiveChatRunState& state) {
    state.thread.items.back().text += "more";
    state.revision.reset();
    EXPECT_TRUE(state.updates.push(ChatRuntimeEventView::Delta{growing, "more"}));
    for (int i = 0; i < 2'048; ++i) {
      EXPECT_TRUE(state.updates.push(ChatRuntimeEventView::Status{domain::ChatThreadStatus::Running}));
    }
  });
  auto behind = read(thread.id, active->run_id, 0);
  ASSERT_TRUE(behind) << behind.error().sentence();
  EXPECT_TRUE(behind->resync_required);
  EXPECT_TRUE(behind->partial_snapshot);
  ASSERT_TRUE(behind->snapshot);
  ASSERT_EQ(behind->snapshot->items.size(), 1u);
  EXPECT_EQ(behind->snapshot->items[0].id, growing);
  EXPECT_EQ(behind->snapshot->items[0].text.size(), (7u << 20) + 4);
  EXPECT_EQ(behind->snapshot->revision, behind->revision);
  EXPECT_EQ(behind->next_sequence, 2'049u);
  const std::string reply_text(*core::written_json_text(chat_turn_updates_json(*behind)));
  EXPECT_NE(reply_text.find(R"("partialSnapshot":true)"), std::string::npos);

  push([&](ActiveChatRunState& state) { EXPECT_TRUE(state.invalidate_incremental_history()); });
  auto before_invalidation = read(thread.id, active->run_id, 2'049);
  ASSERT_FALSE(before_invalidation);
  EXPECT_EQ(before_invalidation.error().kind(), domain::ChatApplicationErrorKind::ReadOnly);
  auto after_it = read(thread.id, active->run_id, 2'050);
  ASSERT_TRUE(after_it) << after_it.error().sentence();
  EXPECT_FALSE(after_it->resync_required);
}

TEST_F(GeneralTurn, LiveRunLimitAndWorkspaces) {
  with_backend(engine("silent"));
  // Sixteen live runs: a seventeenth start is refused and starts nothing.
  for (int i = 0; i < 16; ++i) {
    const domain::ChatThread other = persistence::chat_testing::general_thread(core::Uuid::v4());
    auto state = ActiveChatRunState::create(other, *thread_revision(other), *clock_);
    vz::testing::run_to_completion(
        io_, service_->register_run(std::make_shared<ActiveChatRun>(core::Uuid::v4(), other.id, std::move(state))));
  }
  const domain::ChatThread thread = persistence::chat_testing::general_thread(core::Uuid::v4());
  auto refused = start_general(thread, store(thread));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), domain::ChatApplicationErrorKind::ProviderUnavailable);

  with_backend(engine("silent"));
  // A workspace whose folder is gone: the turn fails in the chat at once.
  fs::create_directories(home_ / "gone");
  auto added =
      vz::testing::run_to_completion(io_, persistence::add_workspace(*persistence_, home_ / "gone", home_.path()));
  ASSERT_TRUE(added);
  fs::remove_all(home_ / "gone");
  domain::ChatThread missing = persistence::chat_testing::general_thread(core::Uuid::v4());
  missing.workspace_id = added->summary.id;
  auto settled = start_general(missing, store(missing));
  ASSERT_TRUE(settled) << static_cast<int>(settled.error().kind());
  auto shown = stored(missing.id);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shows(*shown, domain::provider_diagnostic_sentence(ProviderDiagnostic::WorkspaceMissing)));

  // An SSH workspace runs Claude Code and Codex only.
  persistence::SshWorkspace remote{.host = "build.example",
                                   .username = "ann",
                                   .folder = "~/app",
                                   .port = 22,
                                   .identity_file = std::nullopt,
                                   .agents = {"claude", "codex"}};
  auto ssh = vz::testing::run_to_completion(io_, persistence::add_ssh_workspace(*persistence_, remote));
  ASSERT_TRUE(ssh);
  domain::ChatThread cursor = persistence::chat_testing::general_thread(core::Uuid::v4());
  cursor.provider = AgentEngine::Cursor;
  cursor.workspace_id = ssh->id;
  auto remote_refused = start_general(cursor, store(cursor));
  ASSERT_FALSE(remote_refused);
  EXPECT_EQ(remote_refused.error().sentence(), "SSH chat supports Claude Code and Codex.");
}

// A plan-usage meter over the test's folders: the user's own Codex home is
// "codex-home"; with `codex`, the meter knows the managed Codex accounts.
class ChatUsageMeter : public GeneralTurn {
 protected:
  std::shared_ptr<agents::meter::UsageMeterHub> usage_meter(
      std::shared_ptr<agents::provider_accounts::CodexAccounts> codex = {}) {
    fs::create_directories(dir_ / "codex-home");
    return agents::meter::UsageMeterHub::create({.executor = io_.get_executor(),
                                                 .clock = clock_,
                                                 .blocking = pool_,
                                                 .persistence = std::nullopt,
                                                 .claude_home = dir_ / "claude-home",
                                                 .codex_home = dir_ / "codex-home",
                                                 .codex_pull = {.accounts = std::move(codex)},
                                                 .claude_accounts = nullptr,
                                                 .display = nullptr});
  }
  // The meter's attachments over `inner`, as the application layers them.
  static std::shared_ptr<agents::meter::UsageMeterAttachments> metered(
      std::shared_ptr<agents::meter::UsageMeterHub> meter, std::shared_ptr<agents::ProgramAttachments> inner = {}) {
    return std::make_shared<agents::meter::UsageMeterAttachments>(std::move(meter), std::move(inner));
  }
};

TEST_F(ChatUsageMeter, ACodexChatsRateLimitNotificationsReachItsAccountsMeter) {
  auto meter = usage_meter();
  auto attachments = metered(meter);
  with_backend(engine("replay '" + fixture("usage_meter/codex_turn_with_limits.jsonl") + "' 0", {}, attachments));
  attachments->set_subjects(chat_turn_subjects(service_, meter));
  const domain::ChatThread thread = persistence::chat_testing::general_thread(core::Uuid::v4());
  auto started = start_general(thread, store(thread));
  ASSERT_TRUE(started);
  ASSERT_TRUE(pump_until([&] { return !meter->snapshot().readings.empty(); }));
  const auto reading = meter->snapshot().readings.at(0);
  EXPECT_EQ(reading.account, agents::meter::codex::external_key(dir_ / "codex-home"));
  EXPECT_EQ(reading.source, domain::UsageSource::Stream);
  ASSERT_EQ(reading.limits.windows.size(), 2u);
  EXPECT_EQ(reading.limits.windows[1].used_percent, 61.0);
  vz::testing::run_to_completion(io_, meter->stop());
}

// The owner of a chat turn's program feeds the meter with each output line
// it hands to the run's driver, while the run still runs, under the
// account the chat's subject names (a managed account once the launch was
// placed under it); a turn with no subject (its chat's workspace is not on
// this machine) feeds nothing, and neither does any turn while the chats
// have not told the meter which programs are theirs.
TEST_F(ChatUsageMeter, TheOwnerFeedsAChatTurnsLinesToItsSubjectsAccountWhileItRuns) {
  enum class Subject : std::uint8_t { UsersOwn, Managed, RemoteChat, NoLookup };
  struct Row {
    const char* name;
    Subject subject;
  };
  const Row rows[] = {
      {"a chat on the user's own Codex account", Subject::UsersOwn},
      {"a chat bound to a managed Codex account", Subject::Managed},
      {"a chat whose workspace is not on this machine", Subject::RemoteChat},
      {"no lookup given yet", Subject::NoLookup},
  };
  const std::string limits = fixture("usage_meter/codex_turn_with_limits.jsonl");
  auto ssh = vz::testing::run_to_completion(
      io_, persistence::add_ssh_workspace(*persistence_, persistence::SshWorkspace{.host = "build.example",
                                                                                   .username = "ann",
                                                                                   .folder = "~/app",
                                                                                   .port = 22,
                                                                                   .identity_file = std::nullopt,
                                                                                   .agents = {"claude", "codex"}}));
  ASSERT_TRUE(ssh);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path data = dir_ / ("data-" + std::to_string(static_cast<int>(row.subject)));
    fs::create_directories(data);
    auto codex = std::make_shared<agents::provider_accounts::CodexAccounts>(fs::canonical(data), runtime_.blocking());
    std::optional<core::Uuid> managed;
    if (row.subject == Subject::Managed) managed = agents::provider_accounts::testing::connect_new_account(*codex);
    auto meter = usage_meter(codex);
    auto attachments =
        metered(meter, std::make_shared<agents::provider_accounts::ProviderAccountAttachments>(nullptr, codex));
    if (row.subject != Subject::NoLookup) attachments->set_subjects(chat_turn_subjects(service_, meter));
    domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
    if (row.subject == Subject::RemoteChat) draft.workspace_id = ssh->id;
    const bool fed = row.subject == Subject::UsersOwn || row.subject == Subject::Managed;
    // A fed turn keeps running after its lines (the service's stop ends it);
    // the others exit once all of their lines were read.
    auto started = start(turn(
        draft, engine((fed ? "then-silent '" + limits + "'" : "replay '" + limits + "' 0"), {}, attachments), true));
    ASSERT_TRUE(started) << static_cast<int>(started.error().kind());
    auto active = run_of(draft.id, started->run_id);
    ASSERT_NE(active, nullptr);
    if (!fed) {
      ASSERT_TRUE(pump_until([&] { return finished(*active); }));
      EXPECT_TRUE(meter->snapshot().readings.empty());
    } else {
      ASSERT_TRUE(pump_until([&] { return !meter->snapshot().readings.empty(); }));
      EXPECT_FALSE(finished(*active)) << "the meter moves while the run runs";
      const auto reading = meter->snapshot().readings.at(0);
      EXPECT_EQ(reading.account, managed ? domain::UsageAccountKey::managed(AgentEngine::Codex, *managed)
                                         : agents::meter::codex::external_key(dir_ / "codex-home"));
      EXPECT_EQ(reading.source, domain::UsageSource::Stream);
      ASSERT_EQ(reading.limits.windows.size(), 2u);
      EXPECT_EQ(reading.limits.windows[1].used_percent, 61.0);
    }
    vz::testing::run_to_completion(io_, meter->stop());
  }
}

TEST_F(ChatUsageMeter, UsageSubjectsNameTheChatsAccountOrNone) {
  with_backend(engine("silent"));
  auto meter = usage_meter();
  auto subject_of = [&](const core::Uuid& id) {
    return vz::testing::run_to_completion(io_, resolve_usage_subject(*service_, *meter, id));
  };
  EXPECT_EQ(subject_of(core::Uuid{}), std::unexpected(UsageSubjectProblem::InvalidThread));
  EXPECT_EQ(subject_of(core::Uuid::v4()), std::unexpected(UsageSubjectProblem::Unavailable)) << "an unknown chat";
  const domain::ChatThread codex = persistence::chat_testing::general_thread(core::Uuid::v4());
  store(codex);
  auto found = subject_of(codex.id);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->agent, AgentEngine::Codex);
  EXPECT_EQ((*found)->account, agents::meter::codex::external_key(dir_ / "codex-home"));
  EXPECT_EQ((*found)->to_json().at("accountLabel"), core::Json());
  vz::testing::run_to_completion(io_, meter->stop());
}

TEST_F(GeneralTurn, UsageSubjectFactsFollowTheChat) {
  with_backend(engine("silent"));
  auto facts_of = [&](const core::Uuid& id) {
    return vz::testing::run_to_completion(io_, usage_subject_facts(*service_, id));
  };
  // An unsent draft: nothing said yet.
  domain::ChatThread draft = domain::ChatThread::new_general(AgentEngine::ClaudeCode, std::nullopt, 1'000);
  (*service_->session_lock())->store_general_draft(draft);
  EXPECT_EQ(facts_of(draft.id), (UsageSubjectFacts{AgentEngine::ClaudeCode, UsageLocality::Fresh}));
  // A stored chat with a transcript continues.
  const domain::ChatThread stored_chat = persistence::chat_testing::general_thread(core::Uuid::v4());
  store(stored_chat);
  EXPECT_EQ(facts_of(stored_chat.id), (UsageSubjectFacts{AgentEngine::Codex, UsageLocality::Continuing}));
  // A chat in an SSH workspace does not run here.
  auto ssh = vz::testing::run_to_completion(
      io_, persistence::add_ssh_workspace(*persistence_, persistence::SshWorkspace{.host = "build.example",
                                                                                   .username = "ann",
                                                                                   .folder = "~/app",
                                                                                   .port = 22,
                                                                                   .identity_file = std::nullopt,
                                                                                   .agents = {"claude", "codex"}}));
  ASSERT_TRUE(ssh);
  domain::ChatThread remote = persistence::chat_testing::general_thread(core::Uuid::v4());
  remote.workspace_id = ssh->id;
  store(remote);
  EXPECT_EQ(facts_of(remote.id),
            (UsageSubjectFacts{AgentEngine::Codex, UsageLocality::NotLocal, {"workspace:" + ssh->id.to_string()}}))
      << "the workspace's scope key, as its launch has it";
  // A chat that is nowhere.
  auto missing = facts_of(core::Uuid::v4());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), domain::ChatApplicationErrorKind::NotFound);
}

TEST_F(GeneralTurn, WorkspaceBriefingsFollowTheFolder) {
  const fs::path repo = home_ / "repo";
  fs::create_directories(repo);
  const std::string git = "git -C '" + repo.string() + "' ";
  ASSERT_EQ(
      std::system((git + "init -q && " + git + "-c user.email=a@b -c user.name=a commit -q --allow-empty -m x && " +
                   git + "worktree add -q '" + (repo / ".worktrees" / "side").string() + "'")
                      .c_str()),
      0);
  const std::string main_briefing = thread_briefing_for_root(repo);
  EXPECT_NE(main_briefing.find("belong to other sessions"), std::string::npos);
  const std::string linked = thread_briefing_for_root(repo / ".worktrees" / "side");
  EXPECT_NE(linked.find("This folder is a git worktree"), std::string::npos);
  fs::create_directories(home_ / "plain");
  EXPECT_EQ(thread_briefing_for_root(home_ / "plain"), thread_briefing_text(false, false));
  EXPECT_EQ(thread_briefing_text(false, false).find("worktree"), std::string::npos);
}

// Claude Code lines of `messages` streamed text messages, each of `deltas`
// pieces of 1 KiB; the texts of the messages, in order.
std::pair<std::string, std::vector<std::string>> long_claude_reply(int messages, int deltas) {
  const std::string session = "5b0c8f3e-1f7a-4c2e-9d11-0a7e2b9c4d10";
  auto event = [&](const core::Json& body) {
    return core::write_json(core::Json{
               {"type", "stream_event"}, {"event", body}, {"session_id", session}, {"parent_tool_use_id", nullptr}}) +
           "\n";
  };
  std::string lines = core::write_json(core::Json{{"type", "system"},
                                                  {"subtype", "init"},
                                                  {"session_id", session},
                                                  {"model", "claude-sonnet-4-5-20250929"},
                                                  {"permissionMode", "acceptEdits"}}) +
                      "\n";
  std::vector<std::string> texts;
  for (int m = 0; m < messages; ++m) {
    lines += event({{"type", "message_start"},
                    {"message",
                     {{"id", "msg_" + std::to_string(m)},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"content", core::Json::array()}}}});
    lines +=
        event({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    std::string text;
    for (int d = 0; d < deltas; ++d) {
      std::string piece = "message " + std::to_string(m) + " piece " + std::to_string(d) + " ";
      piece.resize(1'024, 'x');
      text += piece;
      lines +=
          event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece}}}});
    }
    lines += event({{"type", "content_block_stop"}, {"index", 0}});
    lines += event({{"type", "message_stop"}});
    texts.push_back(std::move(text));
  }
  lines += core::write_json(core::Json{{"type", "result"},
                                       {"subtype", "success"},
                                       {"is_error", false},
                                       {"session_id", session},
                                       {"usage", {{"input_tokens", 9}, {"output_tokens", 187}}}}) +
           "\n";
  return {std::move(lines), std::move(texts)};
}

// A reply longer than the run's update log, printed as fast as the engine
// can, followed by a reader that long-polls as the window does (waits up to
// a second, then reads what came): the driver flushes on its tick while
// output keeps coming, so no batch grows to the size of the log and the
// reader never falls behind it. Each event comes once, in order, and what
// the reader puts together is what was stored.
TEST_F(GeneralTurn, AReaderAtItsPaceFollowsALongFastReplyWithoutAResync) {
  // Messages over the batch bound (1 MiB), six in all.
  const auto [lines, texts] = long_claude_reply(6, 1'100);
  const fs::path reply = dir_.write("reply.jsonl", lines);
  const FollowedTurn turn = follow_claude_turn("replay '" + reply.string() + "' 0");
  ASSERT_TRUE(turn.finished);
  EXPECT_EQ(turn.resyncs, 0);
  const auto [stored_texts, read_texts] = assistant_texts(turn);
  EXPECT_TRUE(stored_texts == texts);
  EXPECT_TRUE(read_texts == texts);
  auto stored_thread = stored(turn.thread.id);
  ASSERT_TRUE(stored_thread && turn.last_revision);
  EXPECT_EQ(*turn.last_revision, *thread_revision(*stored_thread));
}

// A reply written at an engine's pace, a line every few milliseconds, so
// that lines keep coming as the driver's flush beats fall: every piece of
// it reaches a reader, in order, and no resync is needed.
TEST_F(GeneralTurn, EveryLineOfAPacedReplyReachesTheReader) {
  const auto [lines, texts] = long_claude_reply(1, 4'000);
  const fs::path reply = dir_.write("reply.jsonl", lines);
  const FollowedTurn turn = follow_claude_turn("paced '" + reply.string() + "' 5");
  ASSERT_TRUE(turn.finished);
  EXPECT_EQ(turn.resyncs, 0);
  const auto [stored_texts, read_texts] = assistant_texts(turn);
  EXPECT_TRUE(stored_texts == texts);
  ASSERT_EQ(read_texts.size(), 1u);
  EXPECT_EQ(read_texts[0].size(), texts[0].size());
  EXPECT_TRUE(read_texts[0] == texts[0]);
}

}  // namespace
}  // namespace vz::chat
