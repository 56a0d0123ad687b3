// Agent panes carried over from the older Mac application, through the
// program's dispatcher over a real main database, the real provider account
// registries and stand-in agent programs: the workspace's resume list with
// its checks, and a carried pane reopening its conversation on its account
// in its folder, or saying why it cannot.

#include <filesystem>
#include <fstream>

#include "agents/provider_accounts/account_test_support.hpp"
#include "agents/provider_accounts/provider_accounts.hpp"
#include "agents/provider_accounts/provider_accounts_module.hpp"
#include "app/terminals/terminal_commands_test_fixture.hpp"
#include "persistence/agents/agent_pane_continuity.hpp"
#include "persistence/legacy_import/legacy_agent_panes.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/manager/terminal_manager.hpp"

namespace vz::app::terminal_commands::testing {
namespace {

// Every carried pane and stored record in this file names this one conversation. Tests therefore
// tell list entries apart by pane id, time and title, and the start test looks for this text after
// `--resume`.
constexpr std::string_view kCarriedSession = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

class CarriedPanes : public TerminalCommandsTest {
 protected:
  void SetUp() override {
    // Says where it runs, on which account and with what, then waits.
    programs_.emplace(dir_.path(), std::initializer_list<const char*>{"claude", "codex"},
                      "printf 'agent:%s dir:%s cfg:%s' \"$(basename \"$0\")\" \"$(pwd)\" \"$CLAUDE_CONFIG_DIR\"\n"
                      "printf ' [%s]' \"$@\"\nprintf ' <end>\\n'\nread line\n");
    TerminalCommandsTest::SetUp();
  }
  void TearDown() override { programs_.reset(); }

  // A failed write and a `false` result both end in a failure here, so each test must carry a
  // given pane id only once.
  void carry(core::Uuid pane, persistence::LegacyAgentPane record) {
    ASSERT_TRUE(persistence::save_legacy_agent_pane_if_absent(database(), pane, record).value_or(false));
  }
  // Builds the record without storing it. Account, directory and saved flag stay at their
  // defaults, and tests that need them set them before calling `carry`.
  persistence::LegacyAgentPane carried(domain::AgentEngine engine, std::int64_t updated,
                                       std::optional<std::string> title = std::nullopt) const {
    persistence::LegacyAgentPane pane;
    pane.workspace_id = workspace_;
    pane.engine = engine;
    pane.provider_session = std::string(kCarriedSession);
    pane.updated_at_unix_ms = updated;
    pane.title = std::move(title);
    return pane;
  }
  // Stored as it is, with its own time (a write through the store stamps
  // the record now).
  void record(core::Uuid pane, bool saved, std::int64_t updated, std::string title) {
    persistence::AgentPaneContinuity stored;
    stored.workspace_id = workspace_;
    stored.engine = domain::AgentEngine::Codex;
    stored.conversation = persistence::AgentConversation::confirmed(std::string(kCarriedSession), 1);
    stored.saved = saved;
    stored.updated_at_unix_ms = updated;
    stored.title = std::move(title);
    // The raw insert below bypasses the store, so the record is checked by hand first. Otherwise a
    // malformed one could make a list test fail for the wrong reason.
    ASSERT_TRUE(stored.validate().has_value());
    // The guard holds the database until this helper returns, so nothing in here may call a
    // command that needs the database too.
    auto guard = database().lock();
    ASSERT_TRUE(guard.has_value());
    auto insert = (*guard)->prepare(
        "INSERT INTO documents (key, schema_version, document_json, updated_at_unix_ms) VALUES (?1, 2, ?2, ?3)");
    ASSERT_TRUE(insert.has_value());
    // The same time goes into the document and the row's own column, so the two cannot disagree
    // whichever one a reader uses.
    ASSERT_TRUE(insert->bind_all(persistence::agent_pane_continuity::key(pane),
                                 persistence::agent_pane_continuity::encode(stored), updated)
                    .has_value());
    ASSERT_TRUE(insert->run().has_value());
  }

  // `label` is the surface the call claims to come from. Only the refusal test passes anything but
  // "main".
  shell::CommandReply sessions(core::Json body, std::string label = "main") {
    return call("legacy_agent_sessions", request(std::move(body)), std::move(label));
  }
  core::Json sessions_request() const {
    return core::Json{{"schemaVersion", 1}, {"workspaceId", workspace_.to_string()}};
  }

  // Optional because it is built in `SetUp`, not together with the fixture.
  std::optional<FakeAgentPrograms> programs_;
};

TEST_F(CarriedPanes, TheResumeListChecksItsRequest) {
  // The body is valid here, so the surface label alone can cause the refusal.
  EXPECT_EQ(sessions(sessions_request(), "secondary"),
            std::unexpected(error("invalid_request", "This request is not allowed from this surface.")));
  EXPECT_EQ(sessions(core::Json{{"schemaVersion", 2}, {"workspaceId", workspace_.to_string()}}),
            std::unexpected(error("unsupported_schema", "This state was written by a newer Velmora build.")));
  // A default-constructed id still prints as an id, and it gets an exact message. The malformed
  // text "nope" below is only held to the error code.
  EXPECT_EQ(sessions(core::Json{{"schemaVersion", 1}, {"workspaceId", core::Uuid().to_string()}}),
            std::unexpected(error("invalid_request", "The workspace is invalid.")));
  // One fault per body: an unknown key, a missing workspace, and an id that does not parse. Each
  // body is printed on failure, to tell which one slipped through.
  for (const core::Json& bad :
       {core::Json{{"schemaVersion", 1}, {"workspaceId", workspace_.to_string()}, {"extra", 1}},
        core::Json{{"schemaVersion", 1}}, core::Json{{"schemaVersion", 1}, {"workspaceId", "nope"}}}) {
    auto refused = sessions(bad);
    ASSERT_FALSE(refused.has_value()) << bad.dump();
    EXPECT_EQ(refused.error().value("code", ""), "invalid_request") << bad.dump();
  }
  // A workspace with nothing to resume gets a successful reply with an empty array, not an error.
  EXPECT_EQ(sessions(sessions_request()), (core::Json{{"schemaVersion", 1}, {"sessions", core::Json::array()}}));
}

// The expected order is latest time first, then lower pane id first. `newest` (90) has the highest
// of the three fixed ids and `tie_high` is carried before `tie_low`, so sorting by id alone or
// keeping insertion order would both fail.
TEST_F(CarriedPanes, TheResumeListMergesCarriedPanesWithThisApplicationsOwn) {
  const core::Uuid newest = *core::Uuid::parse("00000000-0000-4000-8000-000000000003");
  const core::Uuid tie_low = *core::Uuid::parse("00000000-0000-4000-8000-000000000001");
  const core::Uuid tie_high = *core::Uuid::parse("00000000-0000-4000-8000-000000000002");
  const core::Uuid kept = core::Uuid::v4();
  const core::Uuid shadowed = core::Uuid::v4();
  carry(tie_high, carried(domain::AgentEngine::ClaudeCode, 50, "Second"));
  carry(tie_low, carried(domain::AgentEngine::ClaudeCode, 50));
  // At 99 this would head the list if it were not hidden, so a leak shows up at once.
  carry(shadowed, carried(domain::AgentEngine::ClaudeCode, 99, "Hidden"));
  auto fresh = carried(domain::AgentEngine::Codex, 70);
  // Without a provider session there is no conversation to reopen, so the pane must be left out
  // although its time, 70, beats both tied panes.
  fresh.provider_session.reset();
  carry(core::Uuid::v4(), fresh);  // nothing to resume
  auto elsewhere = carried(domain::AgentEngine::ClaudeCode, 80);
  // Only the workspace differs from a listable pane, which pins the filter by workspace.
  elsewhere.workspace_id = core::Uuid::v4();
  carry(core::Uuid::v4(), elsewhere);
  record(newest, true, 90, "Kept here");
  record(kept, false, 95, "Still open");  // not kept for a reopening
  // This record is unsaved, so it is not listed itself, and it still suppresses the carried pane
  // with the same id. Its time, 10, is older than the carried 99, so hiding does not depend on
  // which is newer.
  record(shadowed, false, 10, "Open");     // its own record hides the carried pane
  // `title` is a Json value so that `nullptr` gives an explicit null. An untitled pane keeps its
  // `title` key.
  const auto entry = [](core::Uuid pane, std::string engine, core::Json title, std::int64_t at) {
    return core::Json{{"paneId", pane.to_string()}, {"engine", engine}, {"title", title}, {"updatedAtUnixMs", at}};
  };
  const core::Json expected{{"schemaVersion", 1},
                            {"sessions",
                             {entry(newest, "codex", "Kept here", 90), entry(tie_low, "claude-code", nullptr, 50),
                              entry(tie_high, "claude-code", "Second", 50)}}};
  auto listed = sessions(sessions_request());
  ASSERT_TRUE(listed.has_value()) << listed.error().dump();
  // Comparing the dumped text makes the order of the keys part of the check.
  EXPECT_EQ(listed->dump(), expected.dump()) << "keys in order";
}

TEST_F(CarriedPanes, TheResumeListKeepsTwoHundred) {
  // Times run from 0 to 200, one pane over the limit. All 201 share one conversation id, so the
  // count of 200 also shows that panes are not merged by conversation. Which pane falls out is not
  // checked.
  for (int i = 0; i < 201; ++i) carry(core::Uuid::v4(), carried(domain::AgentEngine::ClaudeCode, i));
  auto listed = sessions(sessions_request());
  ASSERT_TRUE(listed.has_value()) << listed.error().dump();
  EXPECT_EQ((*listed)["sessions"].size(), 200u);
}

TEST_F(CarriedPanes, ACarriedPaneReopensItsConversationOnItsAccountInItsFolder) {
  agents::provider_accounts::ClaudeAccounts& claude = *services_->provider_accounts->claude_accounts;
  const core::Uuid account = agents::provider_accounts::testing::connect_new_account(claude, false);
  auto home = claude.store()->home(account, false);
  ASSERT_TRUE(home.has_value());
  // The conversation's transcript lies in that account's home.
  std::filesystem::create_directories(home->path() / "projects" / "carried");
  // The temporary stream closes at the end of this statement, so the transcript is on disk before
  // the pane starts. The file is named after the conversation id.
  std::ofstream(home->path() / "projects" / "carried" / (std::string(kCarriedSession) + ".jsonl")) << "{}\n";
  // The folder has to exist before the start, and `canonical` below throws for a missing path.
  std::filesystem::create_directories(project_ / "src");

  const core::Uuid pane = core::Uuid::v4();
  auto record = carried(domain::AgentEngine::ClaudeCode, 5, "Carried");
  record.account = persistence::AgentPaneAccount::managed(account);
  // Relative to the project: `src` here is expected to become `project_ / "src"` as the agent's
  // working folder.
  record.directory = {"src"};
  record.saved = true;
  carry(pane, record);

  const core::Uuid session = core::Uuid::v4();
  // The owner names just the engine and the pane. Account, folder and conversation can only come
  // from the carried record, which is what the three checks at the end rely on.
  const core::Json owner = pane_owner("claude-code", pane);
  auto started = call("start_terminal", start_request(session, owner));
  ASSERT_TRUE(started.has_value()) << started.error().dump();
  const std::string text = read_until(session, owner, "<end>");
  // The path is resolved first because a temporary folder reached through a symbolic link would
  // not match by its plain name.
  EXPECT_NE(text.find("dir:" + std::filesystem::canonical(project_ / "src").string()), std::string::npos) << text;
  EXPECT_NE(text.find("cfg:" + home->path().string()), std::string::npos) << text;
  // Matching both brackets together proves that the id directly follows `--resume` as a separate
  // argument.
  EXPECT_NE(text.find("[--resume] [" + std::string(kCarriedSession) + "]"), std::string::npos) << text;
}

TEST_F(CarriedPanes, ACarriedPaneWhoseAccountCannotServeStartsNothing) {
  agents::provider_accounts::CodexAccounts& codex = *services_->provider_accounts->codex_accounts;
  const core::Uuid signed_out = core::Uuid::v4();
  // The account is known to the registry but was never signed in, unlike the random id of the
  // first case, which the registry has not seen. The two must give different refusals.
  ASSERT_TRUE(codex.store()->import_legacy({signed_out, "Old", std::nullopt}));
  struct Case {
    std::string name;
    core::Uuid account;
    core::Json refusal;
  };
  const std::vector<Case> cases = {
      {"an account that never carried over", core::Uuid::v4(),
       error("terminal_account_not_carried",
             "This pane's Codex account didn't carry over from the Mac app, so its conversation can't reopen here. "
             "Start fresh to begin a new one.")},
      {"a signed-out account", signed_out,
       error("terminal_account_signed_out",
             "This pane's Codex account isn't signed in here. Sign it in under Settings → Agents, then Retry — the "
             "conversation only runs on that account.")},
  };
  for (const Case& c : cases) {
    // Each case needs its own pane, since `carry` fails for an id that already has a record.
    const core::Uuid pane = core::Uuid::v4();
    auto record = carried(domain::AgentEngine::Codex, 5);
    record.account = persistence::AgentPaneAccount::managed(c.account);
    carry(pane, record);
    const core::Uuid session = core::Uuid::v4();
    EXPECT_EQ(call("start_terminal", start_request(session, pane_owner("codex", pane))), std::unexpected(c.refusal))
        << c.name;
    // The refusal alone would not show that the session was left out, so the manager is asked for
    // that id as well.
    EXPECT_EQ(services_->terminals->terminal_manager->admitted(session), nullptr) << c.name << ": nothing started";
  }
}

}  // namespace
}  // namespace vz::app::terminal_commands::testing
