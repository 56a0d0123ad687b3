/*
 * Runs the first-screen load against a real SQLite file in a temporary directory and checks the
 * resulting state or its JSON text. Most tests plant rows with raw SQL, load, and compare, so they
 * also pin how damaged, newer or partly known rows read. Helpers and checks reach the tables
 * through the same writer that the load takes, so a guard has to be gone before the next load
 * starts. The last tests drive the load through the persistence service instead, where a writer
 * poisoned by an exception has to come back as an error.
 */
#include "persistence/shell/bootstrap.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "persistence/persistence_service.hpp"
#include "persistence/persistence_test_support.hpp"
#include "persistence/settings_store_test_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence {
namespace {

using domain::AppErrorKind;
using testing::scalar;

// GoogleTest builds a new fixture for each test, so rows planted by one test are not there for the
// next. The tests call the blocking overload directly on this database, without a service or a
// pool.
class Bootstrap : public ::testing::Test {
 protected:
  // The fatal assertion ends the setup before the dereference, and GoogleTest then skips the test
  // body, so no test runs with an empty `database_`.
  void SetUp() override {
    auto opened = Database::open(dir_ / "velmora-zenth.sqlite3");
    ASSERT_TRUE(opened.has_value());
    database_.emplace(std::move(*opened));
  }

  // The guard lives until the helper returns, which frees the writer for the load that usually
  // follows. Calling this while the test itself holds a guard would ask for the same lock twice.
  void exec(const std::string& sql) {
    auto guard = database_->lock();
    testing::exec(**guard, sql);
  }

  // Replacing on a key conflict lets a loop plant one case after another under the same key. The
  // version is a parameter because several tests need a row whose text is fine but whose version
  // is too new to be used.
  void put_document(const std::string& key, std::int64_t version, const std::string& json) {
    auto guard = database_->lock();
    auto insert = (*guard)->prepare("INSERT OR REPLACE INTO documents VALUES (?1, ?2, ?3, 1)");
    ASSERT_TRUE(insert->bind(1, key).has_value());
    ASSERT_TRUE(insert->bind(2, version).has_value());
    ASSERT_TRUE(insert->bind(3, json).has_value());
    ASSERT_TRUE(insert->run().has_value());
  }

  // Throws rather than asserts, because GoogleTest's fatal assertions need a function returning
  // void. The exception fails the calling test with the load's own error text.
  BootstrapState load(const BootstrapSources& sources = default_bootstrap_sources()) {
    auto state = load_bootstrap(*database_, sources);
    if (!state) throw std::runtime_error(state.error().to_string());
    return std::move(*state);
  }

  // Declared before the database, so the file outlives its connections.
  vz::testing::TempDir dir_;
  // Empty until SetUp has opened the file, since the database comes out of a result that may be an
  // error.
  std::optional<Database> database_;
};

// Returns the member as JSON text, so a string keeps its quotes: the theme nord comes back as
// "nord" with the quotes included, and expectations have to add them.
std::string preferences_member(const BootstrapState& state, const char* name) {
  return core::write_json(domain::to_json(state.preferences)[name]);
}

// Compares the whole text, so a changed default, a renamed member or a different member order
// fails here. The three companion documents are absent too, which makes this the place where their
// defaults are pinned.
TEST_F(Bootstrap, AFreshDatabaseGivesTheDefaultFirstScreen) {
  const core::Json json = load().to_json();
  EXPECT_EQ(core::write_json(json),
            R"({"schemaVersion":1,"preferences":{"schemaVersion":1,"workMode":"agent","route":{"kind":"agent"},)"
            R"("selectedWorkspaceId":null,"selectedAgentId":null,"sidebarVisible":true,"appearance":"dark",)"
            R"("zoomPercent":100,"terminalPreference":{"kind":"default"},)"
            R"("usageMeter":{"showPlanUsage":true,"showPaneContext":true},"darkTheme":"velmora-dark",)"
            R"("lightTheme":"velmora-light","quitBehavior":"keepSessionsRunning"},"agents":[],"workspaces":[],)"
            R"("recoveryNotices":[],"persistenceReadOnly":false})");
}

// Unlike the themes, one bad member here discards the whole document. The shell preferences row is
// the one that can be quarantined; this companion stays where it is, however damaged.
TEST_F(Bootstrap, UsageMeterDocumentIsReadStrictlyAndNeverQuarantined) {
  struct Case {
    const char* json;
    std::int64_t version;
    bool plan;
    bool pane;
  };
  // A missing member keeps its default of true, so {"showPlanUsage":false} gives false and true.
  // An extra, repeated or wrongly typed member, or a second value after the object, brings both
  // back to true. The array form is positional and needs exactly two entries: [false,false] is
  // taken, three entries are not. The last case is a good text at row version 2, which is not
  // read.
  const Case cases[] = {
      {R"({"showPlanUsage":false})", 1, false, true},
      {R"({"showPaneContext":false,"showPlanUsage":false})", 1, false, false},
      {"{\"showPaneContext\":false}\n  ", 1, true, false},
      {R"({"showPlanUsage":false,"extra":true})", 1, true, true},
      {R"({"showPlanUsage":false,"showPlanUsage":false})", 1, true, true},
      {R"({"showPlanUsage":"false"})", 1, true, true},
      {R"({"showPlanUsage":null})", 1, true, true},
      {R"({"showPlanUsage":false} [])", 1, true, true},
      {R"([false,false])", 1, false, false},
      {R"([false,false,false])", 1, true, true},
      {R"({"showPlanUsage":false})", 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    put_document("usage-meter-preferences", c.version, c.json);
    const BootstrapState state = load();
    EXPECT_EQ(state.preferences.usage_meter, (domain::UsageMeterPreferences{c.plan, c.pane}));
    // Taken only after the load has returned the writer, and dropped at the end of each round so
    // that the next `put_document` can lock it.
    auto guard = database_->lock();
    // Compares the stored text byte for byte, trailing newline and spaces included, which shows
    // that the load neither rewrites nor tidies a document it could not use.
    EXPECT_EQ(testing::text_scalar(**guard,
                                   "SELECT document_json FROM documents "
                                   "WHERE key = 'usage-meter-preferences'"),
              c.json);
    EXPECT_EQ(scalar(**guard, "SELECT count(*) FROM quarantined_documents"), 0);
  }
}

// Here the fallback is per member: an unknown word loses only its own theme. Only a text that
// fails as a whole, or a row of another version, loses both.
TEST_F(Bootstrap, ThemeDocumentKeepsEachKnownThemeAndDefaultsTheRest) {
  struct Case {
    const char* json;
    std::int64_t version;
    const char* dark;
    const char* light;
  };
  // In the second case "midnight" is unknown, so dark falls back while github-light is kept. In
  // the third, velmora-light is a known name but not a dark theme, so it is refused for that
  // member. A repeated member, a truncated text, a third array entry or a bare string spoils the
  // whole document, and both defaults return.
  const Case cases[] = {
      {R"({"darkTheme":"nord","lightTheme":"github-light"})", 1, "nord", "github-light"},
      {R"({"darkTheme":"midnight","lightTheme":"github-light"})", 1, "velmora-dark", "github-light"},
      {R"({"darkTheme":"velmora-light"})", 1, "velmora-dark", "velmora-light"},
      {R"({"darkTheme":5,"lightTheme":"solarized-light","other":[1]})", 1, "velmora-dark", "solarized-light"},
      {R"({"darkTheme":"dracula","darkTheme":"nord"})", 1, "velmora-dark", "velmora-light"},
      {R"({"darkTheme":"nord")", 1, "velmora-dark", "velmora-light"},
      {R"({"darkTheme":"nord"})", 2, "velmora-dark", "velmora-light"},
      {R"(["tokyo-night","catppuccin-latte"])", 1, "tokyo-night", "catppuccin-latte"},
      {R"(["tokyo-night","catppuccin-latte",1])", 1, "velmora-dark", "velmora-light"},
      {R"("nord")", 1, "velmora-dark", "velmora-light"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    put_document("theme-preferences", c.version, c.json);
    const BootstrapState state = load();
    EXPECT_EQ(preferences_member(state, "darkTheme"), '"' + std::string(c.dark) + '"');
    EXPECT_EQ(preferences_member(state, "lightTheme"), '"' + std::string(c.light) + '"');
  }
}

// The second write replaces the first row, so the default seen afterwards comes from the unknown
// word "exit" and not from an absent document.
TEST_F(Bootstrap, QuitBehaviourComesFromItsDocumentOrTheDefault) {
  put_document("quit-preferences", 1, R"({"quitBehavior":"endSessions"})");
  EXPECT_EQ(load().preferences.quit_behavior, domain::QuitBehavior::EndSessions);
  put_document("quit-preferences", 1, R"({"quitBehavior":"exit"})");
  EXPECT_EQ(load().preferences.quit_behavior, domain::QuitBehavior::KeepSessionsRunning);
}

// The preferences load's state reaches the reply as it is, and the
// companions apply in every state.
TEST_F(Bootstrap, CarriesThePreferencesNoticesAndReadOnlyFlag) {
  struct Case {
    std::int64_t version;
    const char* text;
    const char* notices;
    bool read_only;
    const char* zoom;
  };
  // With row version 2 and zoom 140 the document is used as stored. The same text at version 3 is
  // from a newer build: defaults load, so zoom reads 100, and the state is read-only. Zoom 40 lies
  // below the minimum of 60, so the row counts as damaged; defaults load with a notice, but saving
  // stays possible.
  const Case cases[] = {
      {2,
       R"({"schemaVersion":1,"workMode":"agent","appearance":"dark","zoomPercent":140,)"
       R"("terminalPreference":{"kind":"default"}})",
       "[]", false, "140"},
      {3,
       R"({"schemaVersion":1,"workMode":"agent","appearance":"dark","zoomPercent":140,)"
       R"("terminalPreference":{"kind":"default"}})",
       R"([{"code":"future_schema","message":"Shell settings were created by a newer build and are read-only."}])",
       true, "100"},
      {2,
       R"({"schemaVersion":1,"workMode":"agent","appearance":"dark","zoomPercent":40,)"
       R"("terminalPreference":{"kind":"default"}})",
       R"([{"code":"state_recovered","message":"Shell settings were damaged. Velmora preserved them for recovery )"
       R"(and loaded safe defaults."}])",
       false, "100"},
  };
  // Planted once and left alone through the loop, so each round can check that the theme survives
  // even when the preferences themselves fell back to defaults.
  put_document("theme-preferences", 1, R"({"darkTheme":"nord"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    put_document("shell-preferences", c.version, c.text);
    const core::Json reply = load().to_json();
    // Collects the names in the order they are iterated, so the comparison covers the order of the
    // reply's members as well as their presence.
    std::vector<std::string> members;
    for (const auto& member : reply.items()) members.push_back(member.key());
    EXPECT_EQ(members, (std::vector<std::string>{"schemaVersion", "preferences", "agents", "workspaces",
                                                 "recoveryNotices", "persistenceReadOnly"}));
    EXPECT_EQ(core::write_json(reply["recoveryNotices"]), c.notices);
    EXPECT_EQ(reply["persistenceReadOnly"], c.read_only);
    EXPECT_EQ(core::write_json(reply["preferences"]["zoomPercent"]), c.zoom);
    EXPECT_EQ(reply["preferences"]["darkTheme"], "nord");
  }
}

// Seven rows go in and two come out. Old timer has no profile and is built from its columns; Scout
// has a profile that matches them. The others drop out one by one: an avatar of the wrong shape, a
// profile without an id, an id or a brief that differs from the row's, and an engine that is not
// known. Scout is inserted first but created at 30, so it follows Old timer, created at 10.
TEST_F(Bootstrap, ListsReadableAgentsInCreationOrder) {
  exec(R"sql(
    INSERT INTO agents (id, name, engine_json, purpose, created_at_unix_ms, profile_schema_version, profile_json)
    VALUES
      ('6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 'Scout', '"codex"', 'Watches CI.', 30, 1,
       '{"id":"6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40","name":"Scout","engine":"codex","brief":"Watches CI.",
         "avatar":{"form":"hex","swatch":3,"eyes":"dot"},"createdAtUnixMs":30,"places":[]}'),
      ('4b7e4d2f-8c61-4f0e-b3a2-91d5c6e7f812', 'Odd face', '"codex"', '', 27, 1,
       '{"id":"4b7e4d2f-8c61-4f0e-b3a2-91d5c6e7f812","name":"Odd face","avatar":{"kind":"emoji"},
         "createdAtUnixMs":27}'),
      ('0b7e4d2f-8c61-4f0e-b3a2-91d5c6e7f812', 'Old timer', '"gemini"', 'Before profiles.', 10, NULL, NULL),
      ('1b7e4d2f-8c61-4f0e-b3a2-91d5c6e7f812', 'Broken', '"codex"', '', 20, 1, '{"name":"Broken"}'),
      ('2b7e4d2f-8c61-4f0e-b3a2-91d5c6e7f812', 'Other id', '"codex"', '', 25, 1,
       '{"id":"6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40","name":"Other id","createdAtUnixMs":25}'),
      ('3b7e4d2f-8c61-4f0e-b3a2-91d5c6e7f812', 'Unknown engine', '"vim"', '', 26, NULL, NULL),
      ('5b7e4d2f-8c61-4f0e-b3a2-91d5c6e7f812', 'Disagrees', '"codex"', 'x', 28, 1,
       '{"id":"5b7e4d2f-8c61-4f0e-b3a2-91d5c6e7f812","name":"Disagrees","engine":"codex","brief":"y","createdAtUnixMs":28}');
  )sql");
  const BootstrapState state = load();
  ASSERT_EQ(state.agents.size(), 2u);
  EXPECT_EQ(core::write_json(domain::to_json(state.agents[0])),
            R"({"id":"0b7e4d2f-8c61-4f0e-b3a2-91d5c6e7f812","name":"Old timer","engine":"gemini",)"
            R"("purpose":"Before profiles.","createdAtUnixMs":10})");
  EXPECT_EQ(core::write_json(domain::to_json(state.agents[1])),
            R"({"id":"6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40","name":"Scout","engine":"codex",)"
            R"("purpose":"Watches CI.","avatar":{"form":"hex","swatch":3,"eyes":"dot"},"createdAtUnixMs":30})");
}

// The pinned row comes first, then the one with a rail order, then those with neither. Among the
// last, api precedes box although box was opened later (9 against 5), so recent use does not
// decide. The hidden row, the row with an unusable SSH text and the row whose id is no UUID are
// left out.
TEST_F(Bootstrap, ListsVisibleWorkspacesInRailOrderWithTheirAvailability) {
  // A directory apart from the database's own. Only api and web are created in it, so the path of
  // gone points at nothing and that workspace must be listed as unavailable instead of being
  // dropped.
  vz::testing::TempDir dir;
  std::filesystem::create_directory(dir / "api");
  std::filesystem::create_directory(dir / "web");
  exec(
      "INSERT INTO workspaces (id, display_name, canonical_root, created_at_unix_ms, last_opened_at_unix_ms, "
      "pinned, rail_order, custom_name, hidden_from_list, ssh_json) VALUES "
      "('00000000-0000-4000-8000-000000000001', 'api', '" +
      (dir / "api").string() +
      "', 1, 5, 0, NULL, NULL, 0, NULL),"
      "('00000000-0000-4000-8000-000000000002', 'web', '" +
      (dir / "web").string() +
      "', 2, 6, 1, NULL, 'Front', 0, NULL),"
      "('00000000-0000-4000-8000-000000000003', 'gone', '" +
      (dir / "gone").string() +
      "', 3, 7, 0, 0, NULL, 0, NULL),"
      "('00000000-0000-4000-8000-000000000004', 'hidden', '/h', 4, 8, 0, NULL, NULL, 1, NULL),"
      "('00000000-0000-4000-8000-000000000005', 'box', 'ssh-workspace:00000000-0000-4000-8000-000000000005', 5, 9, "
      "0, NULL, NULL, 0, "
      "'{\"host\":\"box\",\"username\":\"\",\"folder\":\"~/app\",\"port\":22,\"agents\":[\"codex\"]}'),"
      "('00000000-0000-4000-8000-000000000006', 'bad', 'ssh-workspace:6', 6, 9, 0, NULL, NULL, 0, '{\"host\":1}'),"
      "('not-a-uuid', 'odd', '/odd', 7, 9, 0, NULL, NULL, 0, NULL)");
  const BootstrapState state = load();
  std::vector<std::string> listed;
  for (const WorkspaceSummary& workspace : state.workspaces) {
    listed.push_back(core::write_json(domain::to_json(workspace)));
  }
  // A custom name wins over the display name, so web is listed as Front. The SSH workspace counts
  // as available without a local folder, and its empty username and port 22 are left out of the
  // JSON.
  EXPECT_EQ(listed, (std::vector<std::string>{
                        R"({"id":"00000000-0000-4000-8000-000000000002","displayName":"Front","createdAtUnixMs":2,)"
                        R"("lastOpenedAtUnixMs":6,"pinned":true,"available":true})",
                        R"({"id":"00000000-0000-4000-8000-000000000003","displayName":"gone","createdAtUnixMs":3,)"
                        R"("lastOpenedAtUnixMs":7,"pinned":false,"available":false})",
                        R"({"id":"00000000-0000-4000-8000-000000000001","displayName":"api","createdAtUnixMs":1,)"
                        R"("lastOpenedAtUnixMs":5,"pinned":false,"available":true})",
                        R"({"ssh":{"host":"box","folder":"~/app","agents":["codex"]},)"
                        R"("id":"00000000-0000-4000-8000-000000000005","displayName":"box","createdAtUnixMs":5,)"
                        R"("lastOpenedAtUnixMs":9,"pinned":false,"available":true})",
                    }));
}

// Without the rollback, the damaged row would already be set aside after the failed attempt, and
// the user would lose the notice about it: the next load would find no row and report nothing.
TEST_F(Bootstrap, AFailedLoadRollsBackWhatThePreferencesLoaderQuarantined) {
  put_document("shell-preferences", 2, "{");
  BootstrapSources failing = default_bootstrap_sources();
  // Only the Agent loader is swapped. The preferences loader stays the real one, because its
  // quarantine is what has to be undone.
  failing.agents = [](Connection&) -> DbResult<std::vector<AgentSummary>> {
    return std::unexpected(AppError::database("agents unreadable"));
  };
  auto failed = load_bootstrap(*database_, failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().detail(), "agents unreadable");
  {
    // Scoped to its own block so the guard is released before the second load below.
    auto guard = database_->lock();
    ASSERT_TRUE(guard.has_value());  // released and not poisoned
    EXPECT_FALSE((*guard)->in_transaction());
    EXPECT_EQ(scalar(**guard, "SELECT count(*) FROM documents WHERE key = 'shell-preferences'"), 1);
    EXPECT_EQ(scalar(**guard, "SELECT count(*) FROM quarantined_documents"), 0);
  }
  // The row is back in place, so this load meets the same damage again, succeeds this time and
  // commits: the document moves to quarantine for good and its notice reaches the state.
  const BootstrapState state = load();
  ASSERT_EQ(state.recovery_notices.size(), 1u);
  EXPECT_EQ(state.recovery_notices[0].code, "state_recovered");
  EXPECT_FALSE(state.persistence_read_only);
  auto guard = database_->lock();
  EXPECT_EQ(scalar(**guard, "SELECT count(*) FROM documents WHERE key = 'shell-preferences'"), 0);
  EXPECT_EQ(scalar(**guard, "SELECT count(*) FROM quarantined_documents"), 1);
}

TEST_F(Bootstrap, APoisonedWriterFailsTheLoad) {
  try {
    auto guard = database_->lock();
    // Thrown while the guard is alive, so the guard is destroyed during stack unwinding. That is
    // what marks the writer as poisoned; a guard released normally, as in the helpers, does not.
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  auto state = load_bootstrap(*database_);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().kind(), AppErrorKind::PersistenceLock);
}

// A persistence service over a new main database file, on its own pool.
using BootstrapService = testing::SettingsStoreTest;

// The first screen through the persistence service, on its blocking pool.
TEST_F(BootstrapService, LoadsTheFirstScreen) {
  // `run` drives the awaitable to its end and hands back the result, so the assertions below stay
  // on the test's thread.
  auto state = run(load_bootstrap(service()));
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->agents.empty());
  EXPECT_EQ(state->preferences.quit_behavior, domain::QuitBehavior::KeepSessionsRunning);
}

// The load takes the writer itself, so a writer left poisoned by a body
// that threw refuses it as it refuses every write.
TEST_F(BootstrapService, AWriterLeftByAThrowingBodyFailsTheFirstScreen) {
  auto throwing = [](Connection&) -> DbResult<int> { throw std::runtime_error("store bug"); };
  // The service turns the exception into a failed result instead of letting it escape, but the
  // writer it was thrown under stays poisoned for the load that follows.
  ASSERT_FALSE(run(service().write(std::move(throwing))).has_value());
  auto state = run(load_bootstrap(service()));
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().kind(), AppErrorKind::PersistenceLock);
}

}  // namespace
}  // namespace vz::persistence
