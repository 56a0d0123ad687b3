/*
 * Plants raw rows in the documents table, calls the shell preferences store, and then checks both
 * the returned value and what SQL finds in documents and quarantined_documents. Planting text
 * directly lets the tests cover damaged, older and newer rows that a save would not produce. The
 * load tests go through a writer guard, while tests of the Database and pool overloads let those
 * functions take the writer themselves. Later tests follow a save or a held notice into
 * load_bootstrap, which shows what the window would receive.
 */
#include "persistence/shell/shell_preferences_store.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "persistence/settings_store_test_fixture.hpp"
#include "persistence/shell/bootstrap.hpp"

namespace vz::persistence {
namespace {

using domain::AppErrorKind;
using domain::AppRoute;
using domain::ShellPreferences;
using domain::TerminalPreference;

// The two identifiers differ so that swapping workspace and agent would fail a comparison. The
// save test expects this exact spelling back in the stored text, so they must stay in the form the
// writer prints.
constexpr const char* kWorkspaceId = "6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40";
constexpr const char* kAgentId = "0b7e4d2f-8c61-4f0e-b3a2-91d5c6e7f812";

// Notices are compared whole, code and sentence together, so rewording either sentence in the
// store means changing it here too.
const RecoveryNotice kFuture{"future_schema", "Shell settings were created by a newer build and are read-only."};
const RecoveryNotice kRecovered{
    "state_recovered", "Shell settings were damaged. Velmora preserved them for recovery and loaded safe defaults."};

// A version-2 text with the members a case varies.
std::string v2_text(const std::string& schema, const std::string& zoom, const std::string& terminal) {
  // The arguments are pasted in as raw JSON, so a number comes without quotes and the terminal as
  // a complete object. The schema argument is the schemaVersion inside the text, which is separate
  // from the row version given to put: a row at version 2 normally holds schemaVersion 1.
  return R"({"schemaVersion":)" + schema + R"(,"workMode":"code","selectedWorkspaceId":")" + kWorkspaceId +
         R"(","selectedAgentId":null,"appearance":"light","zoomPercent":)" + zoom + R"(,"terminalPreference":)" +
         terminal + "}";
}

std::string wsl(const std::string& distribution) {
  return R"({"kind":"wsl","distribution":")" + distribution + R"("})";
}

// A version-1 text in the window's full form, with the given route.
std::string v1_full(const std::string& route, const std::string& rest = "") {
  // The rest argument lands just before the closing brace and so must begin with a comma. The
  // sidebar, theme, quit and usage members hold values other than the defaults, so a loader that
  // kept them instead of dropping them would fail the comparison.
  return R"({"schemaVersion":1,"workMode":"agent","route":)" + route +
         R"(,"sidebarVisible":false,"appearance":"light","zoomPercent":100,"darkTheme":"nord",)"
         R"("quitBehavior":"endSessions","usageMeter":{"showPlanUsage":false})" +
         rest + "}";
}

// Adds a load through the writer connection, which is needed because loading a damaged row also
// moves it.
class ShellPreferencesStore : public testing::SettingsStoreTest {
 protected:
  // The guard is released on return, so a test can go on to call Database functions, which take
  // the writer themselves and would otherwise block on it.
  DbResult<ShellPreferencesLoad> load() {
    auto guard = writer();
    return load_shell_preferences_from_connection(*guard);
  }
};

// The outcomes differ in what happens to the row as well as in the value: Usable and ReadOnly
// leave it in place, while Recovered moves it to quarantined_documents.
enum class Outcome { Usable, ReadOnly, Recovered };

TEST_F(ShellPreferencesStore, LoadsLiftsRefusesOrSetsAsideEachStoredForm) {
  // This is what v2_text("1", "150", wsl("Ubuntu")) must load as. That text names no route, so the
  // Workspace route here is derived from the work mode Code.
  ShellPreferences ubuntu;
  ubuntu.work_mode = domain::WorkMode::Code;
  ubuntu.route = AppRoute{AppRoute::Workspace{}};
  ubuntu.selected_workspace_id = core::Uuid::parse(kWorkspaceId);
  ubuntu.appearance = domain::AppearanceMode::Light;
  ubuntu.zoom_percent = 150;
  ubuntu.terminal_preference = TerminalPreference{TerminalPreference::Wsl{"Ubuntu"}};
  // The distribution limit is counted in bytes and is inclusive: 256 loads, and the table's
  // 257-byte case is set aside. The zoom values below pin both ends of 60..200 in the same way,
  // against 59 and 201.
  ShellPreferences long_name = ubuntu;
  long_name.terminal_preference = TerminalPreference{TerminalPreference::Wsl{std::string(256, 'u')}};
  ShellPreferences zoom_60 = ubuntu;
  zoom_60.zoom_percent = 60;
  ShellPreferences zoom_200 = ubuntu;
  zoom_200.zoom_percent = 200;

  // Appearance and terminal preference are left untouched: the six-field text says "dark", which
  // is the default, and names no terminal. The Chat route again comes from the work mode.
  ShellPreferences six_fields;
  six_fields.work_mode = domain::WorkMode::Chat;
  six_fields.route = AppRoute{AppRoute::Chat{}};
  six_fields.selected_agent_id = core::Uuid::parse(kAgentId);
  six_fields.zoom_percent = 80;

  // A full-form row keeps only what the current form stores: its route,
  // sidebar, usage switches, themes and quit behaviour are dropped.
  ShellPreferences full_form;
  // Light appearance is the one difference from the defaults, because the text of v1_full
  // otherwise names the default work mode and zoom or members that are dropped.
  full_form.appearance = domain::AppearanceMode::Light;
  // The matching text pairs work mode "code" with a stored chat route. Expecting Workspace proves
  // that the stored route is read for validity but does not decide the result.
  ShellPreferences code_full_form = full_form;
  code_full_form.work_mode = domain::WorkMode::Code;
  code_full_form.route = AppRoute{AppRoute::Workspace{}};
  code_full_form.terminal_preference = TerminalPreference{TerminalPreference::PowerShell{}};

  struct Case {
    const char* name;
    std::int64_t version;
    std::string text;
    Outcome outcome;
    // Filled in for the Usable cases alone; the other two outcomes are compared with default
    // preferences.
    ShellPreferences expected = {};
  };
  // The row version is judged before the text: "{" at version 2 is damage, but the same text at
  // version 65535 is a newer build's row and stays where it is. At version 1, naming a terminal
  // preference rules out the six-field form, so the text must then carry the route and sidebar of
  // the full form. Member order within an object does not matter, but an extra key in the
  // dashboard route does.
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
    // The checks below count rows in the whole of both tables, so documents and quarantined rows
    // left by the previous case would spoil them.
    clear_documents();
    put("shell-preferences", c.version, c.text);
    auto loaded = load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    switch (c.outcome) {
      case Outcome::Usable:
        EXPECT_TRUE(loaded->notices.empty());
        EXPECT_EQ(loaded->value, c.expected);
        break;
      case Outcome::ReadOnly:
        EXPECT_EQ(loaded->notices, std::vector<RecoveryNotice>{kFuture});
        EXPECT_EQ(loaded->value, ShellPreferences{});
        break;
      case Outcome::Recovered:
        EXPECT_EQ(loaded->notices, std::vector<RecoveryNotice>{kRecovered});
        EXPECT_EQ(loaded->value, ShellPreferences{});
        break;
    }
    // A recovered load is not read-only: the damaged row has gone from documents, so nothing stops
    // a later save from storing new preferences.
    EXPECT_EQ(loaded->read_only, c.outcome == Outcome::ReadOnly);
    if (c.outcome == Outcome::Recovered) {
      EXPECT_EQ(count("SELECT count(*) FROM documents"), 0);
      // The quarantined row keeps the stored version rather than the current one, so damage in a
      // lifted row reads "shell-preferences 1 invalid_document". The check after it requires the
      // original text unchanged, which is what makes recovery possible.
      EXPECT_EQ(text("SELECT source_key || ' ' || schema_version || ' ' || reason_code FROM quarantined_documents"),
                "shell-preferences " + std::to_string(c.version) + " invalid_document");
      EXPECT_EQ(text("SELECT document_json FROM quarantined_documents"), c.text);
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
  EXPECT_EQ(loaded->value, ShellPreferences{});
}

TEST_F(ShellPreferencesStore, ADamagedDocumentIsReportedOnlyOnce) {
  // An empty array is valid JSON but lacks the positional members, so it counts as damage. The
  // first load moves the row away; the second finds no row, which is the ordinary default case and
  // carries no notice.
  put("shell-preferences", 2, "[]");
  auto first = load();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->notices, std::vector<RecoveryNotice>{kRecovered});
  auto second = load();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->notices.empty());
  EXPECT_EQ(count("SELECT count(*) FROM quarantined_documents"), 1);
}

TEST_F(ShellPreferencesStore, AnUnreadableVersionFailsTheLoadAndSetsNothingAside) {
  // 70000 does not fit the 16-bit row version. Cutting it down would give 70000 - 65536 = 4464,
  // which would pass for a newer build's row, so the load has to fail instead, and the row is left
  // alone.
  put("shell-preferences", 70000, v2_text("1", "150", wsl("Ubuntu")));
  auto loaded = load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), AppErrorKind::Database);
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM quarantined_documents"), 0);
}

TEST_F(ShellPreferencesStore, AFailedMoveFailsTheLoadAndLeavesTheDocument) {
  put("shell-preferences", 2, "{");
  // With its destination table gone the row cannot be moved. The load must report that error
  // rather than return defaults, since defaults would hide that the damaged row is still stored.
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
  // This reader is looser than the main document's in one way: an unknown member is ignored. It
  // still refuses trailing text, a repeated member and an array with a second element. A version-2
  // row gives the default even when its text would be valid at version 1.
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
    // The same key is planted on each pass without clearing first, so this relies on put replacing
    // the row.
    put("quit-preferences", c.version, c.text);
    auto guard = writer();
    EXPECT_EQ(load_quit_preferences(*guard), c.expected);
  }
  // A missing row must give the same answer as an unusable one.
  exec("DELETE FROM documents");
  auto guard = writer();
  EXPECT_EQ(load_quit_preferences(*guard), QuitBehavior::KeepSessionsRunning);
}

TEST_F(ShellPreferencesStore, CompanionsThatCannotBeReadLeaveThePreferencesAlone) {
  // Starting from values away from the defaults makes a kept member distinguishable from one that
  // was reset.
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
  expected.quit_behavior = domain::QuitBehavior::KeepSessionsRunning;
  EXPECT_EQ(merged, expected);
}

TEST_F(ShellPreferencesStore, TheTerminalPreferenceLoadsAloneDirectlyAndOnThePoolOnlyWhenOneIsStored) {
  struct Case {
    std::optional<std::int64_t> version;  // no row when none
    std::string text;
    std::optional<TerminalPreference> expected;
    // A damaged row is moved aside by the lookup and leaves 0 rows; a newer build's row or one
    // without a terminal preference stays, leaving 1.
    std::int64_t rows_after;
  };
  const TerminalPreference powershell{TerminalPreference::PowerShell{}};
  // An empty optional means that no choice is stored, which is different from a stored "default"
  // kind. In the version-1 array form the terminal preference is the ninth element, so the
  // eight-element array is usable but names none.
  const Case cases[] = {
      {std::nullopt, "", std::nullopt, 0},
      {2, v2_text("1", "150", wsl("Debian")), TerminalPreference{TerminalPreference::Wsl{"Debian"}}, 1},
      // The default, chosen and stored, is a stored preference like any other.
      {2, v2_text("1", "150", R"({"kind":"default"})"), TerminalPreference{}, 1},
      {2, v2_text("1", "150", wsl("-Debian")), std::nullopt, 0},
      {3, v2_text("1", "150", wsl("Debian")), std::nullopt, 1},
      {1, R"({"schemaVersion":1,"workMode":"chat","appearance":"dark","zoomPercent":80})", std::nullopt, 1},
      {1, v1_full(R"({"kind":"chat"})"), std::nullopt, 1},
      {1, v1_full(R"({"kind":"chat"})", R"(,"terminalPreference":{"kind":"powerShell"})"), powershell, 1},
      {1, std::string(R"([1,"code",{"kind":"chat"},null,null,true,"dark",100])"), std::nullopt, 1},
      {1, std::string(R"([1,"code",{"kind":"chat"},null,null,true,"dark",100,{"kind":"powerShell"}])"), powershell, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    clear_documents();
    if (c.version) put("shell-preferences", *c.version, c.text);
    // Both overloads run against the same planted row. For the damaged one, this first call moves
    // it aside and the pooled call then finds no row; the two must still agree that there is no
    // preference.
    auto direct = load_terminal_preference(service().database());
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(*direct, c.expected);
    auto pooled = run(load_terminal_preference(service()));
    ASSERT_TRUE(pooled.has_value());
    EXPECT_EQ(*pooled, c.expected);
    EXPECT_EQ(count("SELECT count(*) FROM documents"), c.rows_after);
  }
}

// Every member a save keeps, and every companion member, away from its
// default.
ShellPreferences chosen_preferences() {
  // The Skills route and hidden sidebar are chosen because a save drops them, so a test that reads
  // the preferences back has to expect different values for these two.
  ShellPreferences p;
  p.work_mode = domain::WorkMode::Code;
  p.route = AppRoute{AppRoute::Destination{domain::AppDestination::Skills}};
  p.selected_workspace_id = core::Uuid::parse(kWorkspaceId);
  p.selected_agent_id = core::Uuid::parse(kAgentId);
  p.sidebar_visible = false;
  p.appearance = domain::AppearanceMode::Light;
  p.zoom_percent = 175;
  p.terminal_preference = TerminalPreference{TerminalPreference::Wsl{"Ubuntu"}};
  p.usage_meter = domain::UsageMeterPreferences{false, true};
  p.dark_theme = domain::DarkThemeId::Nord;
  p.light_theme = domain::LightThemeId::GithubLight;
  p.quit_behavior = domain::QuitBehavior::EndSessions;
  return p;
}

TEST_F(ShellPreferencesStore, VersionZeroAndNewerVersionsAreNeverReadAsPreferences) {
  // One text is used for all the versions, so the version number alone can explain why it is
  // accepted at 2 and refused at 0, 3 and 65535.
  const std::string text = v2_text("1", "150", wsl("Ubuntu"));
  EXPECT_TRUE(read_stored_shell_preferences(2, text).has_value());
  for (std::uint16_t version : {0, 3, 65535}) {
    SCOPED_TRACE(version);
    EXPECT_FALSE(read_stored_shell_preferences(version, text).has_value());
  }
}

TEST_F(ShellPreferencesStore, ASaveWritesFourDocumentsThatTheFirstScreenReadsBack) {
  const ShellPreferences chosen = chosen_preferences();
  ASSERT_TRUE(save_shell_preferences(service().database(), chosen).has_value());
  // The stored text is compared character by character, so member order and spelling are fixed
  // here as well as the values. The main row is at version 2 while its text says schemaVersion 1,
  // and the companions are at version 1.
  EXPECT_EQ(rows(),
            "quit-preferences 1 {\"quitBehavior\":\"endSessions\"}\n"
            "shell-preferences 2 {\"schemaVersion\":1,\"workMode\":\"code\",\"selectedWorkspaceId\":\"" +
                std::string(kWorkspaceId) + "\",\"selectedAgentId\":\"" + kAgentId +
                "\",\"appearance\":\"light\",\"zoomPercent\":175,"
                "\"terminalPreference\":{\"kind\":\"wsl\",\"distribution\":\"Ubuntu\"}}\n"
                "theme-preferences 1 {\"darkTheme\":\"nord\",\"lightTheme\":\"github-light\"}\n"
                "usage-meter-preferences 1 {\"showPlanUsage\":false,\"showPaneContext\":true}");
  // The bound catches a timestamp written in the wrong unit: a present-day clock in seconds is
  // about a thousand times too small to pass.
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE updated_at_unix_ms < 1600000000000"), 0);

  // The route follows the work mode and the sidebar shows: neither is kept.
  ShellPreferences expected = chosen;
  expected.route = AppRoute{AppRoute::Workspace{}};
  expected.sidebar_visible = true;
  // Going through load_bootstrap rather than the bare load brings the companions in, so themes,
  // usage switches and quit behaviour are checked on the way back too.
  auto first_screen = load_bootstrap(service().database());
  ASSERT_TRUE(first_screen.has_value());
  EXPECT_EQ(first_screen->preferences, expected);
  EXPECT_TRUE(first_screen->recovery_notices.empty());
}

TEST_F(ShellPreferencesStore, ASaveRefusesABrokenValueBeforeWritingAnything) {
  struct Case {
    const char* name;
    // Each change starts from a fresh valid value and spoils one member, so the refusal can have
    // no other cause. The lambdas capture nothing, which is what lets them convert to plain
    // function pointers.
    void (*change)(ShellPreferences&);
    AppErrorKind kind;
    std::string_view sentence;
  };
  constexpr std::string_view kZoom = "Zoom must be between 60 and 200 percent.";
  constexpr std::string_view kTerminal = "The terminal preference is invalid.";
  const Case cases[] = {
      {"value version 2", [](ShellPreferences& p) { p.schema_version = 2; }, AppErrorKind::UnsupportedSchema, ""},
      {"value version 0", [](ShellPreferences& p) { p.schema_version = 0; }, AppErrorKind::UnsupportedSchema, ""},
      {"zoom 59", [](ShellPreferences& p) { p.zoom_percent = 59; }, AppErrorKind::InvalidRequest, kZoom},
      {"zoom 201", [](ShellPreferences& p) { p.zoom_percent = 201; }, AppErrorKind::InvalidRequest, kZoom},
      {"257-byte distribution",
       [](ShellPreferences& p) { p.terminal_preference.value = TerminalPreference::Wsl{std::string(257, 'd')}; },
       AppErrorKind::InvalidRequest, kTerminal},
      {"option-like distribution",
       [](ShellPreferences& p) { p.terminal_preference.value = TerminalPreference::Wsl{"-d"}; },
       AppErrorKind::InvalidRequest, kTerminal},
      {"tab in distribution",
       [](ShellPreferences& p) { p.terminal_preference.value = TerminalPreference::Wsl{"Ubu\tntu"}; },
       AppErrorKind::InvalidRequest, kTerminal},
      {"empty distribution", [](ShellPreferences& p) { p.terminal_preference.value = TerminalPreference::Wsl{""}; },
       AppErrorKind::InvalidRequest, kTerminal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellPreferences broken = chosen_preferences();
    c.change(broken);
    // Both saves, the blocking and the pooled one, run while this list is built, before the first
    // check in the body.
    for (auto saved :
         {save_shell_preferences(service().database(), broken), run(save_shell_preferences(service(), broken))}) {
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error().kind(), c.kind);
      EXPECT_EQ(saved.error().sentence(), c.sentence);
    }
    // Carrying preferences over must apply the same checks, although it is a separate path to the
    // same rows. The row count after it covers the three attempts together.
    auto carried = save_shell_preferences_if_absent(service().database(), broken);
    ASSERT_FALSE(carried.has_value());
    EXPECT_EQ(carried.error().kind(), c.kind);
    EXPECT_EQ(count("SELECT count(*) FROM documents"), 0);
  }
  // The limits themselves are accepted.
  for (std::uint16_t zoom : {60, 200}) {
    ShellPreferences edge = chosen_preferences();
    edge.zoom_percent = zoom;
    edge.terminal_preference.value = TerminalPreference::Wsl{std::string(256, 'd')};
    EXPECT_TRUE(save_shell_preferences(service().database(), edge).has_value());
  }
}

TEST_F(ShellPreferencesStore, ANewerDocumentStaysReadOnlyAndRefusesEverySave) {
  // The text means nothing to this build, so the refusal has to rest on version 3 alone. The theme
  // row is at version 1 and would normally be rewritten by a save, so finding it unchanged shows
  // that the refusal covers the companions too.
  put("shell-preferences", 3, "{\"from\":\"the future\"}");
  put("theme-preferences", 1, R"({"darkTheme":"dracula"})");
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->read_only);
  auto saved = run(save_shell_preferences(service(), chosen_preferences()));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), AppErrorKind::UnsupportedSchema);
  // Planted rows carry the timestamp 1, so including it in the comparison would reveal even a
  // rewrite with identical text.
  EXPECT_EQ(text("SELECT group_concat(key || ' ' || schema_version || ' ' || document_json || ' ' || "
                 "updated_at_unix_ms, char(10)) FROM (SELECT * FROM documents ORDER BY key)"),
            "shell-preferences 3 {\"from\":\"the future\"} 1\n"
            "theme-preferences 1 {\"darkTheme\":\"dracula\"} 1");
}

TEST_F(ShellPreferencesStore, ASaveLeavesANewerBuildsCompanionAsItIs) {
  // The two planted companions sit on either side of the rule: version 2 must keep its text and
  // timestamp, while version 1 is replaced with the new themes. The save as a whole still
  // succeeds.
  put("quit-preferences", 2, R"({"quitBehavior":"exit"})");
  put("theme-preferences", 1, R"({"darkTheme":"dracula"})");
  ASSERT_TRUE(save_shell_preferences(service().database(), chosen_preferences()).has_value());
  EXPECT_EQ(text("SELECT schema_version || ' ' || document_json || ' ' || updated_at_unix_ms FROM documents "
                 "WHERE key = 'quit-preferences'"),
            R"(2 {"quitBehavior":"exit"} 1)");
  EXPECT_EQ(text("SELECT document_json FROM documents WHERE key = 'theme-preferences'"),
            R"({"darkTheme":"nord","lightTheme":"github-light"})");
  // A version-2 companion is not read either.
  auto guard = writer();
  EXPECT_EQ(load_quit_preferences(*guard), domain::QuitBehavior::KeepSessionsRunning);
}

TEST_F(ShellPreferencesStore, ASaveThatFailsAtItsLastWriteChangesNoneOfTheFour) {
  // The save would turn showPlanUsage to false, so the planted true tells whether the companion
  // write was undone. The shell row must exist beforehand because the trigger below fires on an
  // update and not on a plain insert.
  put("usage-meter-preferences", 1, R"({"showPlanUsage":true})");
  put("shell-preferences", 1, R"({"schemaVersion":1,"workMode":"chat","appearance":"dark","zoomPercent":80})");
  // The shell row is written last, so the refusal arrives after the companions have been written.
  // In SQLite, RAISE(ABORT) undoes the failing statement but leaves the transaction open, so the
  // save has to roll back the earlier writes itself.
  exec(
      "CREATE TRIGGER refuse_shell BEFORE UPDATE ON documents WHEN NEW.key = 'shell-preferences' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto saved = save_shell_preferences(service().database(), chosen_preferences());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), AppErrorKind::Database);
  EXPECT_EQ(text("SELECT group_concat(key || ' ' || document_json, char(10)) FROM "
                 "(SELECT * FROM documents ORDER BY key)"),
            "shell-preferences {\"schemaVersion\":1,\"workMode\":\"chat\",\"appearance\":\"dark\",\"zoomPercent\":80}\n"
            "usage-meter-preferences {\"showPlanUsage\":true}");
  // A transaction left open on the shared writer would make the next BEGIN on it fail, so the
  // rollback is checked directly as well as through the rows.
  auto guard = writer();
  EXPECT_FALSE(guard->in_transaction());
}

TEST_F(ShellPreferencesStore, CarriedOverPreferencesAreWrittenOnlyIntoAnEmptyStore) {
  auto first = save_shell_preferences_if_absent(service().database(), chosen_preferences());
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  // No quit-preferences row appears even though the carried value says EndSessions, because this
  // path does not write that document.
  EXPECT_EQ(text("SELECT group_concat(key || ' ' || schema_version, ', ') FROM (SELECT * FROM documents ORDER BY "
                 "key)"),
            "shell-preferences 2, theme-preferences 1, usage-meter-preferences 1");

  // Removing the companions shows that the existing shell row decides alone: the second call must
  // not fill in the missing ones either. The remaining zoom of 175, not 90, proves that the first
  // value was kept.
  exec("DELETE FROM documents WHERE key <> 'shell-preferences'");
  ShellPreferences other;
  other.zoom_percent = 90;
  auto second = run(save_shell_preferences_if_absent(service(), other));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 1);
  EXPECT_EQ(count("SELECT json_extract(document_json, '$.zoomPercent') FROM documents"), 175);
}

TEST_F(ShellPreferencesStore, ATerminalStartThatSetsDamageAsideLeavesItsNoticeToTheNextFirstScreen) {
  put("shell-preferences", 2, v2_text("1", "150", wsl("-Debian")));
  // The terminal result has no place for a notice, yet this call is the one that moves the damaged
  // row. Without the held notice the next load would find no row and the user would hear nothing.
  auto terminal = run(load_terminal_preference(service()));
  ASSERT_TRUE(terminal.has_value());
  EXPECT_EQ(*terminal, std::nullopt) << "the damaged row holds no choice";
  EXPECT_EQ(count("SELECT count(*) FROM quarantined_documents"), 1);

  auto first = run(load_bootstrap(service()));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->recovery_notices, std::vector<RecoveryNotice>{kRecovered});
  EXPECT_FALSE(first->persistence_read_only);
  // The held notice is handed over once, and the row it concerned is already gone, so a second
  // first-screen load has nothing to report.
  auto second = run(load_bootstrap(service()));
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->recovery_notices.empty());

  // A newer build's row is still there for the first screen to find: no
  // notice is held for it, so it is told once, by that load.
  put("shell-preferences", 3, "{}");
  ASSERT_TRUE(load_terminal_preference(service().database()).has_value());
  auto newer = load_bootstrap(service().database());
  ASSERT_TRUE(newer.has_value());
  EXPECT_EQ(newer->recovery_notices, std::vector<RecoveryNotice>{kFuture});
  EXPECT_TRUE(newer->persistence_read_only);
}

TEST_F(ShellPreferencesStore, APoisonedWriterFailsTheTerminalPreferenceLoad) {
  try {
    // The exception destroys the guard while the stack unwinds, and that marks the writer as
    // poisoned. Catching the exception does not undo this, so the later load must return a
    // PersistenceLock error instead of using the connection.
    auto guard = writer();
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  auto loaded = load_terminal_preference(service().database());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), AppErrorKind::PersistenceLock);
}

}  // namespace
}  // namespace vz::persistence
