/*
 * Exercises the shell preferences loads against a real database file in a temporary directory,
 * opened through the persistence service. The tests write raw rows into the documents table, run a
 * load, then check both the returned preferences and what the load did to the tables. A
 * table-driven test covers the main document in its stored forms, and smaller ones cover a missing
 * row, a repeated load, an out-of-range version and a failed move. The rest cover the quit
 * document, unreadable companions, the terminal preference read directly and through the pool, a
 * poisoned writer and the JSON form of a notice.
 */
#include "persistence/shell_preferences_store.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "persistence/persistence_service.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/json_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence {
namespace {

using domain::AppErrorKind;
using domain::AppRoute;
using domain::ShellPreferences;
using domain::TerminalPreference;
using testing::scalar;
using testing::text_scalar;

// These texts are spliced into the stored JSON and also parsed for the expected values, so both
// sides of a comparison come from one constant.
constexpr const char* kWorkspaceId = "6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40";
constexpr const char* kAgentId = "0b7e4d2f-8c61-4f0e-b3a2-91d5c6e7f812";

// The notice texts are spelled out again because the store keeps its own constants private to its
// source file; rewording a notice there fails the comparisons here.
const RecoveryNotice kFuture{"future_schema", "Shell settings were created by a newer build and are read-only."};
const RecoveryNotice kRecovered{
    "state_recovered", "Shell settings were damaged. Velmora preserved them for recovery and loaded safe defaults."};

// A version-2 text with the members a case varies.
std::string v2_text(const std::string& schema, const std::string& zoom, const std::string& terminal) {
  // The arguments are pasted in as raw JSON, not quoted: schema and zoom are number tokens and
  // terminal is a complete value, so "60" yields "zoomPercent":60. There is no route or sidebar
  // member, because the version-2 form rejects members it does not know.
  return R"({"schemaVersion":)" + schema + R"(,"workMode":"code","selectedWorkspaceId":")" + kWorkspaceId +
         R"(","selectedAgentId":null,"appearance":"light","zoomPercent":)" + zoom + R"(,"terminalPreference":)" +
         terminal + "}";
}

std::string wsl(const std::string& distribution) {
  return R"({"kind":"wsl","distribution":")" + distribution + R"("})";
}

// A version-1 text in the window's full form, with the given route.
std::string v1_full(const std::string& route, const std::string& rest = "") {
  // A non-empty rest must begin with a comma, since it is appended directly after the last member
  // and before the closing brace.
  return R"({"schemaVersion":1,"workMode":"agent","route":)" + route +
         R"(,"sidebarVisible":false,"appearance":"light","zoomPercent":100,"darkTheme":"nord",)"
         R"("quitBehavior":"endSessions","usageMeter":{"showPlanUsage":false})" +
         rest + "}";
}

class ShellPreferencesStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opening happens here and not in a constructor because ASSERT_TRUE needs a function returning
    // void. A fatal failure in SetUp also keeps the test body from running, so the tests may
    // dereference service_ unchecked.
    auto opened = PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_);
    ASSERT_TRUE(opened.has_value());
    service_.emplace(std::move(*opened));
  }

  // value() throws if the lock is refused, which ends the test at once. The helpers below take a
  // guard and drop it on return; tests that need their own guard take it after calling them, so
  // two guards never overlap.
  ConnectionGuard writer() { return service_->database().lock().value(); }

  void exec(const std::string& sql) {
    auto guard = writer();
    testing::exec(*guard, sql);
  }

  // The version is 64-bit so that a test can store one that does not fit the loader's 16-bit type.
  // INSERT OR REPLACE lets a later call overwrite the row of the same key. A failed ASSERT here
  // leaves put, not the test that called it.
  void put(const std::string& key, std::int64_t version, const std::string& text) {
    auto guard = writer();
    auto insert = guard->prepare("INSERT OR REPLACE INTO documents VALUES (?1, ?2, ?3, 1)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind(1, key).has_value());
    ASSERT_TRUE(insert->bind(2, version).has_value());
    ASSERT_TRUE(insert->bind(3, text).has_value());
    ASSERT_TRUE(insert->run().has_value());
  }

  // The guard lives until the load has returned, because the load may move a damaged row on this
  // same connection.
  DbResult<ShellPreferencesLoad> load() {
    auto guard = writer();
    return load_shell_preferences_from_connection(*guard);
  }

  std::int64_t count(const std::string& sql) {
    auto guard = writer();
    return scalar(*guard, sql);
  }

  std::string text(const std::string& sql) {
    auto guard = writer();
    return text_scalar(*guard, sql);
  }

  // Declaration order matters: members are destroyed in reverse, so the service goes before the
  // pool it was opened with, and the directory holding the database file goes last.
  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  boost::asio::io_context io_;
  std::optional<PersistenceService> service_;
};

enum class Outcome { Usable, ReadOnly, Recovered };

// Rows of all versions run through one loop, so that the result and the state of both tables are
// checked together for every outcome.
TEST_F(ShellPreferencesStore, LoadsLiftsRefusesOrSetsAsideEachStoredForm) {
  ShellPreferences ubuntu;
  ubuntu.work_mode = domain::WorkMode::Code;
  // The stored text has no route; this one is derived from the work mode "code" when the stored
  // members become runtime preferences.
  ubuntu.route = AppRoute{AppRoute::Workspace{}};
  ubuntu.selected_workspace_id = core::Uuid::parse(kWorkspaceId);
  ubuntu.appearance = domain::AppearanceMode::Light;
  ubuntu.zoom_percent = 150;
  ubuntu.terminal_preference = TerminalPreference{TerminalPreference::Wsl{"Ubuntu"}};
  ShellPreferences long_name = ubuntu;
  long_name.terminal_preference = TerminalPreference{TerminalPreference::Wsl{std::string(256, 'u')}};
  ShellPreferences zoom_60 = ubuntu;
  zoom_60.zoom_percent = 60;
  ShellPreferences zoom_200 = ubuntu;
  zoom_200.zoom_percent = 200;

  // The six-field form has no terminal preference, so that member stays at its default. Appearance
  // is not set here either, so the "dark" in the text has to equal the default.
  ShellPreferences six_fields;
  six_fields.work_mode = domain::WorkMode::Chat;
  six_fields.route = AppRoute{AppRoute::Chat{}};
  six_fields.selected_agent_id = core::Uuid::parse(kAgentId);
  six_fields.zoom_percent = 80;

  // A full-form row keeps only what the current form stores: its route,
  // sidebar, usage switches, themes and quit behaviour are dropped.
  ShellPreferences full_form;
  // Only appearance is set, so the case also relies on work mode "agent" and zoom 100 being the
  // defaults.
  full_form.appearance = domain::AppearanceMode::Light;
  ShellPreferences code_full_form = full_form;
  code_full_form.work_mode = domain::WorkMode::Code;
  // The document says route "chat" with work mode "code"; the workspace route is expected because
  // the stored route is dropped and the work mode decides.
  code_full_form.route = AppRoute{AppRoute::Workspace{}};
  code_full_form.terminal_preference = TerminalPreference{TerminalPreference::PowerShell{}};

  // expected is compared for Usable alone; the other two outcomes are compared with default
  // preferences, so their rows leave it out.
  struct Case {
    const char* name;
    std::int64_t version;
    std::string text;
    Outcome outcome;
    ShellPreferences expected = {};
  };
  // Limits are tested from both sides: zoom 59 and 60, 200 and 201, names of 256 and 257 bytes.
  // The dashboard route with an extra key has three members, so it is not replaced by the agent
  // route and the document fails to read. Version 65535 holds broken JSON yet is read-only,
  // because a newer version is recognised before the text is parsed.
  const Case cases[] = {
      {"v2", 2, v2_text("1", "150", wsl("Ubuntu")), Outcome::Usable, ubuntu},
      {"v2 array", 2, std::string(R"([1,"code",")") + kWorkspaceId + R"(",null,"light",150,["wsl","Ubuntu"]])",
       Outcome::Usable, ubuntu},
      {"v2 white space after", 2, v2_text("1", "150", wsl("Ubuntu")) + " \n\t\r", Outcome::Usable, ubuntu},
      {"v2 zoom 60", 2, v2_text("1", "60", wsl("Ubuntu")), Outcome::Usable, zoom_60},
      {"v2 zoom 200", 2, v2_text("1", "200", wsl("Ubuntu")), Outcome::Usable, zoom_200},
      {"v2 256-byte distribution", 2, v2_text("1", "150", wsl(std::string(256, 'u'))), Outcome::Usable, long_name},
      {"v2 value version 2", 2, v2_text("2", "150", wsl("Ubuntu")), Outcome::Recovered},
      {"v2 zoom 59", 2, v2_text("1", "59", wsl("Ubuntu")), Outcome::Recovered},
      {"v2 zoom 201", 2, v2_text("1", "201", wsl("Ubuntu")), Outcome::Recovered},
      {"v2 distribution with dash", 2, v2_text("1", "150", wsl("-Ubuntu")), Outcome::Recovered},
      {"v2 257-byte distribution", 2, v2_text("1", "150", wsl(std::string(257, 'u'))), Outcome::Recovered},
      {"v2 empty distribution", 2, v2_text("1", "150", wsl("")), Outcome::Recovered},
      {"v2 control in distribution", 2, v2_text("1", "150", wsl("Ubu\\u0007ntu")), Outcome::Recovered},
      {"v2 text after", 2, v2_text("1", "150", wsl("Ubuntu")) + " x", Outcome::Recovered},
      {"v2 unknown member", 2,
       R"({"schemaVersion":1,"workMode":"code","appearance":"light","zoomPercent":150,)"
       R"("terminalPreference":{"kind":"default"},"sidebarVisible":true})",
       Outcome::Recovered},
      {"v2 without terminal", 2, R"({"schemaVersion":1,"workMode":"code","appearance":"light","zoomPercent":150})",
       Outcome::Recovered},
      {"v2 not json", 2, "{", Outcome::Recovered},
      {"v1 six fields", 1,
       std::string(R"({"schemaVersion":1,"workMode":"chat","selectedWorkspaceId":null,)") + R"("selectedAgentId":")" +
           kAgentId + R"(","appearance":"dark","zoomPercent":80})",
       Outcome::Usable, six_fields},
      {"v1 six fields zoom 300", 1, R"({"schemaVersion":1,"workMode":"chat","appearance":"dark","zoomPercent":300})",
       Outcome::Recovered},
      {"v1 dashboard route", 1, v1_full(R"({"kind":"destination","destination":"dashboard"})"), Outcome::Usable,
       full_form},
      {"v1 dashboard route, members swapped", 1, v1_full(R"({"destination":"dashboard","kind":"destination"})"),
       Outcome::Usable, full_form},
      {"v1 dashboard route with extra key", 1, v1_full(R"({"kind":"destination","destination":"dashboard","x":1})"),
       Outcome::Recovered},
      {"v1 other destination", 1, v1_full(R"({"kind":"destination","destination":"skills"})"), Outcome::Usable,
       full_form},
      {"v1 route follows work mode", 1,
       R"({"schemaVersion":1,"workMode":"code","route":{"kind":"chat"},"sidebarVisible":true,)"
       R"("appearance":"light","zoomPercent":100,"terminalPreference":{"kind":"powerShell"}})",
       Outcome::Usable, code_full_form},
      {"v1 terminal but no route or sidebar", 1,
       R"({"schemaVersion":1,"workMode":"agent","appearance":"dark","zoomPercent":100,)"
       R"("terminalPreference":{"kind":"default"}})",
       Outcome::Recovered},
      {"v1 full form, bad distribution", 1, v1_full(R"({"kind":"agent"})", R"(,"terminalPreference":)" + wsl("-x")),
       Outcome::Recovered},
      {"v1 full form, value version 2", 1,
       R"({"schemaVersion":2,"workMode":"agent","route":{"kind":"agent"},"sidebarVisible":true,)"
       R"("appearance":"dark","zoomPercent":100})",
       Outcome::Recovered},
      {"v1 not json", 1, "not json", Outcome::Recovered},
      {"v3", 3, v2_text("1", "150", wsl("Ubuntu")), Outcome::ReadOnly},
      {"v65535 garbage", 65535, "{", Outcome::ReadOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are emptied, since a row quarantined by an earlier case would upset the counts
    // and single-value queries below.
    exec("DELETE FROM documents; DELETE FROM quarantined_documents");
    put("shell-preferences", c.version, c.text);
    auto loaded = load();
    // Setting a damaged row aside still counts as a successful load; an error here would mean that
    // a query or the move itself failed.
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    switch (c.outcome) {
      case Outcome::Usable:
        EXPECT_TRUE(loaded->notices.empty());
        EXPECT_EQ(loaded->preferences, c.expected);
        break;
      case Outcome::ReadOnly:
        EXPECT_EQ(loaded->notices, std::vector<RecoveryNotice>{kFuture});
        // The version-3 row carries a text that would load as version 2, so this shows that
        // nothing from a newer row is used.
        EXPECT_EQ(loaded->preferences, ShellPreferences{});
        break;
      case Outcome::Recovered:
        EXPECT_EQ(loaded->notices, std::vector<RecoveryNotice>{kRecovered});
        EXPECT_EQ(loaded->preferences, ShellPreferences{});
        break;
    }
    EXPECT_EQ(loaded->read_only, c.outcome == Outcome::ReadOnly);
    if (c.outcome == Outcome::Recovered) {
      EXPECT_EQ(count("SELECT count(*) FROM documents"), 0);
      // Joining the three columns checks key, version and reason in one comparison. The version
      // must be that of the row, 1 or 2 in these cases, not the one this build writes.
      EXPECT_EQ(text("SELECT source_key || ' ' || schema_version || ' ' || reason_code FROM quarantined_documents"),
                "shell-preferences " + std::to_string(c.version) + " invalid_document");
      // The text has to survive byte for byte, broken JSON included, or the user's data could not
      // be recovered from it.
      EXPECT_EQ(text("SELECT document_json FROM quarantined_documents"), c.text);
      // The time depends on when the move ran, so it is only required to be positive.
      EXPECT_GT(count("SELECT quarantined_at_unix_ms FROM quarantined_documents"), 0);
    } else {
      // Loading never rewrites: the row keeps its version and text.
      EXPECT_EQ(count("SELECT schema_version FROM documents WHERE key = 'shell-preferences'"), c.version);
      EXPECT_EQ(text("SELECT document_json FROM documents WHERE key = 'shell-preferences'"), c.text);
      EXPECT_EQ(count("SELECT count(*) FROM quarantined_documents"), 0);
    }
  }
}

TEST_F(ShellPreferencesStore, NoRowIsTheDefaultsWithoutNotice) {
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->notices.empty());
  EXPECT_FALSE(loaded->read_only);
  EXPECT_EQ(loaded->preferences, ShellPreferences{});
}

TEST_F(ShellPreferencesStore, ADamagedDocumentIsReportedOnlyOnce) {
  // An empty array is valid JSON, so the damage lies in the missing fields and not in the syntax.
  put("shell-preferences", 2, "[]");
  auto first = load();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->notices, std::vector<RecoveryNotice>{kRecovered});
  // The first load moved the row away, so this one takes the path for a missing row and has
  // nothing to report.
  auto second = load();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->notices.empty());
  EXPECT_EQ(count("SELECT count(*) FROM quarantined_documents"), 1);
}

TEST_F(ShellPreferencesStore, AnUnreadableVersionFailsTheLoadAndSetsNothingAside) {
  // 70000 is above the 16-bit limit of 65535. Narrowed without the range check it would become
  // 4464, which is above 2 and would pass for a newer build's document instead of a database
  // error.
  put("shell-preferences", 70000, v2_text("1", "150", wsl("Ubuntu")));
  auto loaded = load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), AppErrorKind::Database);
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM quarantined_documents"), 0);
}

TEST_F(ShellPreferencesStore, AFailedMoveFailsTheLoadAndLeavesTheDocument) {
  put("shell-preferences", 2, "{");
  // Without its target table the move fails. The load must then return that error and not the
  // defaults, while the damaged row stays in place.
  exec("DROP TABLE quarantined_documents");
  auto loaded = load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), AppErrorKind::Database);
  EXPECT_EQ(text("SELECT document_json FROM documents WHERE key = 'shell-preferences'"), "{");
}

TEST_F(ShellPreferencesStore, QuitBehaviourIsEndSessionsOnlyWhenItsDocumentSaysSo) {
  using domain::QuitBehavior;
  struct Case {
    std::int64_t version;
    const char* text;
    QuitBehavior expected;
  };
  // An array is read by position and may hold one field at most, so the two-element one gives
  // nothing. Trailing text and a repeated member make the whole document unusable, even though
  // both copies say "endSessions". A version-2 row is refused before its text is looked at.
  const Case cases[] = {
      {1, R"({"quitBehavior":"endSessions"})", QuitBehavior::EndSessions},
      {1, R"({"quitBehavior":"endSessions","other":[1]})", QuitBehavior::EndSessions},
      {1, R"(["endSessions"])", QuitBehavior::EndSessions},
      {1, "{\"quitBehavior\":\"endSessions\"}\n ", QuitBehavior::EndSessions},
      {1, R"({"quitBehavior":"keepSessionsRunning"})", QuitBehavior::KeepSessionsRunning},
      {1, R"({"quitBehavior":"exit"})", QuitBehavior::KeepSessionsRunning},
      {1, R"({"quitBehavior":null})", QuitBehavior::KeepSessionsRunning},
      {1, R"({})", QuitBehavior::KeepSessionsRunning},
      {1, R"(["endSessions","x"])", QuitBehavior::KeepSessionsRunning},
      {1, R"({"quitBehavior":"endSessions"} x)", QuitBehavior::KeepSessionsRunning},
      {1, R"({"quitBehavior":"endSessions","quitBehavior":"endSessions"})", QuitBehavior::KeepSessionsRunning},
      {2, R"({"quitBehavior":"endSessions"})", QuitBehavior::KeepSessionsRunning},
      {2, R"({"quitBehavior":"exit"})", QuitBehavior::KeepSessionsRunning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Replacing the row under the same key makes clearing the table between cases unnecessary.
    put("quit-preferences", c.version, c.text);
    auto guard = writer();
    EXPECT_EQ(load_quit_preferences(*guard), c.expected);
  }
  // With no row left at all, the last check covers the missing document.
  exec("DELETE FROM documents");
  auto guard = writer();
  EXPECT_EQ(load_quit_preferences(*guard), QuitBehavior::KeepSessionsRunning);
}

TEST_F(ShellPreferencesStore, CompanionsThatCannotBeReadLeaveThePreferencesAlone) {
  ShellPreferences chosen;
  chosen.usage_meter = domain::UsageMeterPreferences{false, false};
  chosen.dark_theme = domain::DarkThemeId::Dracula;
  chosen.light_theme = domain::LightThemeId::SolarizedLight;
  chosen.quit_behavior = domain::QuitBehavior::EndSessions;
  // Without the table every companion query fails: nothing is reported and
  // nothing but the quit behaviour, whose failure is its default, changes.
  exec("DROP TABLE documents");
  ShellPreferences merged = chosen;
  auto guard = writer();
  merge_shell_preference_companions(*guard, merged);
  ShellPreferences expected = chosen;
  // The merge assigns the quit behaviour unconditionally, so a failed query turns the chosen
  // EndSessions back into KeepSessionsRunning, whereas the meter and themes are assigned only when
  // a value was read.
  expected.quit_behavior = domain::QuitBehavior::KeepSessionsRunning;
  EXPECT_EQ(merged, expected);
}

TEST_F(ShellPreferencesStore, TheTerminalPreferenceLoadsAloneDirectlyAndOnThePool) {
  struct Case {
    std::int64_t version;
    std::string text;
    TerminalPreference expected;
    // Tells a row that was set aside (0 left) from one that was kept (1 left), which the returned
    // value cannot do: the damaged, newer and six-field cases all give the default.
    std::int64_t rows_after;
  };
  const Case cases[] = {
      {2, v2_text("1", "150", wsl("Debian")), TerminalPreference{TerminalPreference::Wsl{"Debian"}}, 1},
      {2, v2_text("1", "150", wsl("-Debian")), TerminalPreference{}, 0},
      {3, v2_text("1", "150", wsl("Debian")), TerminalPreference{}, 1},
      {1, R"({"schemaVersion":1,"workMode":"chat","appearance":"dark","zoomPercent":80})", TerminalPreference{}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    exec("DELETE FROM documents; DELETE FROM quarantined_documents");
    put("shell-preferences", c.version, c.text);
    // For the damaged row this call does the move, so the pooled load after it finds no row and
    // reaches the same default by another path.
    auto direct = load_terminal_preference(service_->database());
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(*direct, c.expected);
    // The coroutine does nothing until it is driven, so the helper runs io_ until the result is
    // there.
    auto pooled = vz::testing::run_to_completion(io_, load_terminal_preference(*service_));
    ASSERT_TRUE(pooled.has_value());
    EXPECT_EQ(*pooled, c.expected);
    EXPECT_EQ(count("SELECT count(*) FROM documents"), c.rows_after);
  }
}

TEST_F(ShellPreferencesStore, APoisonedWriterFailsTheTerminalPreferenceLoad) {
  // The exception unwinds through the live guard, which leaves the writer poisoned. It is caught
  // here so that the test can go on and try to lock again.
  try {
    auto guard = writer();
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  auto loaded = load_terminal_preference(service_->database());
  ASSERT_FALSE(loaded.has_value());
  // The lock's own error is passed on unchanged, so its kind differs from the Database kind of a
  // failed query.
  EXPECT_EQ(loaded.error().kind(), AppErrorKind::PersistenceLock);
}

// Comparing the written text, not the parsed object, fixes the member order as well as the values.
TEST(RecoveryNotice, WritesCodeThenMessage) {
  EXPECT_EQ(core::write_json(to_json(RecoveryNotice{"future_schema", "Read only."})),
            R"({"code":"future_schema","message":"Read only."})");
}

}  // namespace
}  // namespace vz::persistence
