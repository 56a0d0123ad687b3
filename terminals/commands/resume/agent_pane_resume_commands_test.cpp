// The pane menu's conversation commands over a real main database file and
// continuity sink: the history lists archived conversations newest first
// without their ids, a choice brings one back or answers that it is gone,
// and bad requests change nothing.

#include "terminals/commands/resume/agent_pane_resume_commands.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "account/session/authenticated_resources.hpp"
#include "account/session/local_session.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/pty_host/pty_test_support.hpp"
#include "persistence/agents/agent_pane_continuity.hpp"
#include "persistence/database.hpp"
#include "persistence/persistence_test_support.hpp"
#include "terminals/manager/agents/continuity_sink.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::terminals::agent_pane_resume_commands_test {
namespace {

using pty::testing::block_on;

const core::Uuid kWorkspace = *core::Uuid::parse("0190c4f2-5a3b-7c1d-8e9f-0000000000a1");
// Never inserted into the database, so requests naming it pass the nil check and fail only at the
// workspace lookup.
const core::Uuid kUnknownWorkspace = *core::Uuid::parse("0190c4f2-5a3b-7c1d-8e9f-0000000000a2");
const core::Uuid kPane = *core::Uuid::parse("0190c4f2-5a3b-7c1d-8e9f-0000000000b1");
// The id given to the pane's conversation, compared later with what the store holds once it is
// brought back.
constexpr std::string_view kFirst = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Each test gets its own folder, database file, runtime and sink, so nothing archived or marked in
// one test is seen by another.
class AgentPaneResumeCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The workspace row below stores this as its canonical root, so links in the temporary path
    // are resolved first.
    root_ = std::filesystem::canonical(dir_.path());
    auto opened = persistence::Database::open(dir_.path() / "velmora-zenth.sqlite3", {.clock = clock_});
    ASSERT_TRUE(opened.has_value()) << opened.error().detail();
    database_.emplace(std::move(*opened));
    persistence_ = std::make_shared<persistence::PersistenceService>(*database_, runtime_.blocking());
    sink_ = ContinuitySink::create({.executor = runtime_.executor(),
                                    .clock = *clock_,
                                    .blocking = runtime_.blocking(),
                                    .persistence = *persistence_,
                                    .claude_home = root_ / "claude",
                                    .codex_home = root_ / "codex"});
    // Without this row the choice body would refuse every request as naming an unknown workspace.
    auto guard = database_->lock();
    ASSERT_TRUE(guard.has_value());
    persistence::testing::exec(**guard,
                               "INSERT INTO workspaces(id, display_name, canonical_root, created_at_unix_ms, "
                               "last_opened_at_unix_ms) VALUES ('" +
                                   kWorkspace.to_string() + "', 'w', '" + root_.string() + "', 1, 1)");
  }
  // Runs before the members are destroyed, so the sink stops while the runtime and the database it
  // was given still exist.
  void TearDown() override { sink_->stop(); }

  // Pane, workspace and engine must agree with what the short `history()` and `choose()` helpers
  // send; a record that differed in workspace or engine would be listed as empty.
  ContinuityContext context() const {
    return ContinuityContext{.root = root_.string(),
                             .directory = std::nullopt,
                             .pane = kPane,
                             .workspace = kWorkspace,
                             .account = persistence::AgentPaneAccount::external(),
                             .origin = persistence::AgentPaneOrigin::Native,
                             .engine = domain::AgentEngine::ClaudeCode};
  }
  // The pane ran one conversation that the user then left for a fresh start.
  void archive_one() {
    // The pane needs a conversation before the fresh start, or there would be nothing to archive
    // and `changed` could not be expected to be true. A failed ASSERT here leaves only this
    // helper, not the test that called it.
    auto assigned = block_on(runtime_.executor(), sink_->assign(context(), std::string(kFirst), {}, false));
    ASSERT_TRUE(assigned.has_value());
    auto fresh = choose(PaneChoiceRequest{PaneChoiceRequest::StartFresh{}});
    ASSERT_TRUE(fresh.has_value());
    EXPECT_TRUE(fresh->changed);
  }
  // Runs the real command body on the runtime and blocks the test thread until it answers, so
  // tests read as plain sequences.
  std::expected<AgentPaneHistoryView, domain::CommandFailure> history(AgentPaneHistoryRequest request) {
    return block_on(runtime_.executor(), agent_pane_history_body(persistence_, session_, request));
  }
  // A valid request for the fixture's pane, for tests that do not vary its fields.
  std::expected<AgentPaneHistoryView, domain::CommandFailure> history() {
    return history(
        {.schema_version = 1, .workspace_id = kWorkspace, .pane_id = kPane, .engine = domain::AgentEngine::ClaudeCode});
  }
  // Fills in the valid fields around a choice; the overload below takes a whole request, for cases
  // where one of those fields is wrong.
  std::expected<AgentPaneResumeChoiceView, domain::CommandFailure> choose(PaneChoiceRequest choice,
                                                                          core::Uuid workspace = kWorkspace) {
    return choose({.schema_version = 1,
                   .workspace_id = workspace,
                   .pane_id = kPane,
                   .engine = domain::AgentEngine::ClaudeCode,
                   .choice = std::move(choice)});
  }
  std::expected<AgentPaneResumeChoiceView, domain::CommandFailure> choose(AgentPaneResumeChoiceRequest request) {
    return block_on(runtime_.executor(),
                    agent_pane_resume_choice_body(persistence_, resources_, session_, sink_, std::move(request)));
  }

  // Members are destroyed in reverse order, so the references to sink and service go before the
  // runtime whose executor and pool they were given, and the folder outlives the database inside
  // it.
  vz::testing::TempDir dir_;
  std::filesystem::path root_;
  // Stands still, as no test moves it, so a time stamped during a test equals `now_unix_ms()`
  // afterwards.
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(1'700'000'000'000);
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  std::optional<persistence::Database> database_;
  std::shared_ptr<persistence::PersistenceService> persistence_;
  std::shared_ptr<ContinuitySink> sink_;
  std::shared_ptr<account::AuthenticatedResources> resources_ = std::make_shared<account::AuthenticatedResources>();
  std::shared_ptr<const account::SessionLeases> session_ = account::LocalSession::create();
};

// Follows one conversation through the whole round: no record, archived, listed, brought back, and
// then kept by a resume choice.
TEST_F(AgentPaneResumeCommandsTest, AnArchivedConversationIsListedAndCanBeBroughtBackOnce) {
  auto empty = history();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->conversations.empty()) << "a pane without a record";
  archive_one();
  auto listed = history();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->conversations.size(), 1u);
  // `archive_one` assigns the conversation but never confirms it, so the view has no start time to
  // show.
  EXPECT_FALSE(listed->conversations[0].started_at_unix_ms) << "never confirmed";
  EXPECT_EQ(listed->conversations[0].archived_at_unix_ms, clock_->now_unix_ms());
  // Same pane and workspace, only the engine differs: the record exists but does not match, and
  // the answer is an empty success, not an error.
  auto other_engine = history(
      {.schema_version = 1, .workspace_id = kWorkspace, .pane_id = kPane, .engine = domain::AgentEngine::Codex});
  ASSERT_TRUE(other_engine.has_value());
  EXPECT_TRUE(other_engine->conversations.empty()) << "a record of another engine";

  const core::Uuid key = listed->conversations[0].key;
  // A random key matches no archived entry. The sink answers false, which the body turns into a
  // failure for this kind of choice only.
  auto gone = choose(PaneChoiceRequest{PaneChoiceRequest::Previous{core::Uuid::v4()}});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().error.code, "agent_conversation_not_found");
  auto back = choose(PaneChoiceRequest{PaneChoiceRequest::Previous{key}});
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->changed);
  // Reads the store directly, since the views leave out conversation ids and could not show which
  // one came back.
  auto stored = persistence::load_agent_pane_continuity(*database_, kPane);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  ASSERT_TRUE((*stored)->conversation);
  EXPECT_EQ((*stored)->conversation->id, kFirst);
  // The restored conversation is already current, so keeping it changes nothing; unlike an unknown
  // key above, that false is passed on as a success.
  auto resumed = choose(PaneChoiceRequest{PaneChoiceRequest::Resume{}});
  ASSERT_TRUE(resumed.has_value());
  EXPECT_FALSE(resumed->changed) << "nothing to clear still succeeds";
}

// Archives a conversation first so that there is a stored record to compare before and after the
// refusals.
TEST_F(AgentPaneResumeCommandsTest, BadRequestsAreRefusedAndChangeNothing) {
  archive_one();
  struct Case {
    const char* name;
    AgentPaneResumeChoiceRequest request;
    std::string_view code;
  };
  const PaneChoiceRequest fresh{PaneChoiceRequest::StartFresh{}};
  // Each row is a valid request with one thing wrong. The first four fail in the check made before
  // the session is touched; the unknown workspace gets past it and is refused by the database
  // lookup, with the same code as an invalid pane.
  const Case cases[] = {
      {"schema 2", {2, kWorkspace, kPane, domain::AgentEngine::ClaudeCode, fresh}, "unsupported_schema"},
      {"terminal", {1, kWorkspace, kPane, domain::AgentEngine::Terminal, fresh}, "invalid_request"},
      {"nil pane", {1, kWorkspace, core::Uuid{}, domain::AgentEngine::ClaudeCode, fresh}, "invalid_request"},
      {"nil workspace", {1, core::Uuid{}, kPane, domain::AgentEngine::ClaudeCode, fresh}, "invalid_request"},
      {"unknown workspace", {1, kUnknownWorkspace, kPane, domain::AgentEngine::ClaudeCode, fresh}, "invalid_request"},
  };
  // Holds the whole record, history included, so a change to any compared part of it would show in
  // the check after the loop.
  const auto before = persistence::load_agent_pane_continuity(*database_, kPane).value();
  for (const Case& bad : cases) {
    // Names the row in a failure message, as the assertions are shared by all rows.
    SCOPED_TRACE(bad.name);
    auto refused = choose(bad.request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error.code, bad.code);
  }
  EXPECT_EQ(persistence::load_agent_pane_continuity(*database_, kPane).value(), before);
  // The history command goes through the same check, so a wrong version gets the same refusal
  // there; this time the sentence is compared instead of the code.
  auto schema = history(
      {.schema_version = 2, .workspace_id = kWorkspace, .pane_id = kPane, .engine = domain::AgentEngine::ClaudeCode});
  ASSERT_FALSE(schema.has_value());
  EXPECT_EQ(schema.error().error.message, "This state was written by a newer Velmora build.");
}

TEST_F(AgentPaneResumeCommandsTest, RequestsReadTheirTaggedChoiceAndRefuseExtraKeys) {
  const std::string pane = kPane.to_string();
  const std::string workspace = kWorkspace.to_string();
  // The parse result is used without a check, so the texts passed in must be well-formed JSON;
  // only their shape may be wrong.
  auto read = [](const std::string& text) {
    return read_agent_pane_resume_choice_request(*core::parse_json(text), "$");
  };
  // Stops right after the "choice" name, so each case adds the choice object and then the brace
  // that closes the request.
  const std::string base = R"({"schemaVersion":1,"workspaceId":")" + workspace + R"(","paneId":")" + pane +
                           R"(","engine":"claude-code","choice":)";
  // The pane's id serves as the key here only because reading needs some valid UUID; no archive is
  // looked up.
  auto previous = read(base + R"({"kind":"previous","key":")" + pane + R"("}})");
  ASSERT_TRUE(previous.has_value()) << previous.error().message;
  EXPECT_EQ(previous->choice, PaneChoiceRequest{PaneChoiceRequest::Previous{kPane}});
  // The choice object is already closed before "extra", so the unknown key belongs to the request
  // itself.
  EXPECT_FALSE(read(base + R"({"kind":"resume"},"extra":1})").has_value());
  // Well-formed, but "later" is not among the known kinds, so reading fails instead of falling
  // back to a default choice.
  EXPECT_FALSE(read(base + R"({"kind":"later"}})").has_value());
}

}  // namespace
}  // namespace vz::terminals::agent_pane_resume_commands_test

namespace vz::terminals::agent_pane_resume_commands_test {
namespace {

// Only the first fresh start of a named Agent in this run says so; a join
// or a start that restored something never does, and does not use it up.
TEST_F(AgentPaneResumeCommandsTest, OnlyTheFirstFreshStartOfANamedAgentSaysSo) {
  // A new id, so the sink has not yet noted a start for this Agent when the first row runs.
  const core::Uuid agent = core::Uuid::v4();
  const TerminalRestoreOutcome resumed{.kind = TerminalRestoreOutcome::Kind::Resumed};
  const TerminalRestoreOutcome named{.kind = TerminalRestoreOutcome::Kind::StartedFresh,
                                     .reason = FreshStartReason::NamedAgent};
  struct Case {
    const char* what;
    TerminalStartResult start;
    std::optional<TerminalRestoreOutcome> restore;
  };
  const auto start = [](bool attached, std::optional<TerminalRestoreOutcome> restore) {
    return TerminalStartResult{
        .session_id = core::Uuid::v4(), .attached_to_existing = attached, .restore = restore, .host = {}};
  };
  // The rows share one sink and one Agent, so their order is part of the test. The join and the
  // restored start return before the sink is asked; the third row is then the first to be noted
  // and gets the named outcome, and the fourth finds the Agent already noted and stays empty.
  const Case cases[] = {
      {"a join", start(true, std::nullopt), std::nullopt},
      {"a restored start", start(false, resumed), resumed},
      {"the first fresh start", start(false, std::nullopt), named},
      {"a second fresh start", start(false, std::nullopt), std::nullopt},
  };
  for (const Case& entry : cases) {
    // A copy, because the rows are const and the call writes into the result. Inside the loop it
    // hides the `start` lambda, which is used again afterwards.
    TerminalStartResult start = entry.start;
    mark_named_agent_start(*sink_, agent, start);
    EXPECT_EQ(start.restore, entry.restore) << entry.what;
  }
  // The sink keeps track by Agent id, so the first Agent's used-up report does not silence this
  // one.
  TerminalStartResult other = start(false, std::nullopt);
  mark_named_agent_start(*sink_, core::Uuid::v4(), other);
  EXPECT_EQ(other.restore, named) << "another Agent's first start";
}

}  // namespace
}  // namespace vz::terminals::agent_pane_resume_commands_test
