/*
 * Drives the save command from JSON text through to the database and the live settings. The tests
 * look at the answer, at the number of stored documents, and at the usage meter and terminal
 * background that the live settings act on. The background starts dark and the sample preferences
 * ask for light, so its value shows whether a save got as far as applying them.
 */
#include "app/shell_state_command.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "persistence/settings_store_test_fixture.hpp"
#include "tests/support/json_text.hpp"

namespace vz::app {
namespace {

using domain::CommandError;
using domain::ShellPreferences;
using vz::testing::json;

// The window's full preferences form with `members` spliced in after the
// required ones.
std::string preferences_text(const std::string& zoom = "100", const std::string& more = "") {
  // The zoom goes in as raw text, and `more` follows it directly, so it must bring its own leading
  // comma.
  return R"({"schemaVersion":1,"workMode":"code","route":{"kind":"chat"},"sidebarVisible":false,)"
         R"("appearance":"light","zoomPercent":)" +
         zoom + more + "}";
}

// The name is not escaped, so callers pass text that is ready for JSON: the literal "Ubu\\tntu"
// puts a backslash and a t into the document, which the parser turns into one tab.
std::string wsl(const std::string& distribution) {
  return R"(,"terminalPreference":{"kind":"wsl","distribution":")" + distribution + R"("})";
}

class SaveShellState : public persistence::testing::SettingsStoreTest {
 protected:
  // Runs the command as the command table does: read the request, then the body.
  std::expected<void, CommandError> call(const std::string& request_text) {
    auto request = read_save_shell_state_request(json(request_text));
    if (!request) {
      ADD_FAILURE() << "request refused: " << request.error().to_string();
      // ADD_FAILURE records the failure without leaving the function, so an error with empty
      // fields is returned to end the call.
      return std::unexpected(CommandError{"", ""});
    }
    return run(save_shell_state(service(), live_, std::move(*request)));
  }
  std::expected<void, CommandError> call_with(const std::string& preferences) {
    return call(R"({"preferences":)" + preferences + "}");
  }
  std::int64_t documents() { return count("SELECT count(*) FROM documents"); }

  domain::UsageMeterDisplay usage_meter_;
  platform::TerminalBackground background_;
  // Declared after the two objects it is built from, since members are constructed in the order of
  // their declaration.
  ShellLiveSettings live_{usage_meter_, background_};
};

TEST_F(SaveShellState, TheRequestHoldsThePreferencesAndNothingElse) {
  EXPECT_TRUE(read_save_shell_state_request(json(R"({"preferences":)" + preferences_text() + "}")).has_value());
  EXPECT_TRUE(read_save_shell_state_request(json("[" + preferences_text() + "]")).has_value());
  // Refused in turn: no preferences, an unknown member beside them, an unknown member inside them,
  // and preferences without their required members.
  for (const std::string refused : {std::string("{}"), R"({"preferences":)" + preferences_text() + R"(,"x":1})",
                                    R"({"preferences":)" + preferences_text("100", R"(,"x":1)") + "}",
                                    std::string(R"({"preferences":{"schemaVersion":1}})")}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(read_save_shell_state_request(json(refused)).has_value());
  }
}

TEST_F(SaveShellState, BrokenPreferencesAreAnsweredBeforeAnythingIsWritten) {
  const CommandError zoom{"invalid_request", "Zoom must be between 60 and 200 percent."};
  const CommandError terminal{"invalid_request", "The terminal preference is invalid."};
  const CommandError newer{"unsupported_schema", "This state was written by a newer Velmora build."};
  struct Case {
    const char* name;
    std::string preferences;
    std::optional<CommandError> answer;
  };
  // The limits are tried from both sides: zoom 60 and 200 pass where 59 and 201 fail, and a
  // 256-byte distribution name passes where 257 bytes fail.
  const Case cases[] = {
      {"zoom 60", preferences_text("60"), std::nullopt},
      {"zoom 200", preferences_text("200"), std::nullopt},
      {"256-byte distribution", preferences_text("100", wsl(std::string(256, 'u'))), std::nullopt},
      {"zoom 59", preferences_text("59"), zoom},
      {"zoom 201", preferences_text("201"), zoom},
      {"257-byte distribution", preferences_text("100", wsl(std::string(257, 'u'))), terminal},
      {"option-like distribution", preferences_text("100", wsl("-d")), terminal},
      {"tab in distribution", preferences_text("100", wsl("Ubu\\tntu")), terminal},
      {"value version 2",
       R"({"schemaVersion":2,"workMode":"code","route":{"kind":"chat"},"sidebarVisible":false,)"
       R"("appearance":"light","zoomPercent":100})",
       newer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted case leaves documents and a light background behind. Both are reset, or the
    // checks of a later refused case would see them.
    exec("DELETE FROM documents");
    background_.set(domain::AppearanceMode::Dark);
    auto answered = call_with(c.preferences);
    if (!c.answer) {
      EXPECT_TRUE(answered.has_value());
      EXPECT_EQ(documents(), 4);
      EXPECT_EQ(background_.current(), domain::AppearanceMode::Light);
      continue;
    }
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error(), *c.answer);
    EXPECT_EQ(documents(), 0);
    EXPECT_EQ(background_.current(), domain::AppearanceMode::Dark);
  }
}

TEST_F(SaveShellState, ASavedStateIsWhatTheNextFirstScreenLoadsAndTheLiveValuesFollowIt) {
  ASSERT_TRUE(call_with(preferences_text("125", R"(,"usageMeter":{"showPlanUsage":false,"showPaneContext":true},)"
                                                R"("darkTheme":"dracula","quitBehavior":"endSessions")"))
                  .has_value());
  EXPECT_FALSE(usage_meter_.shows_plan_usage());
  EXPECT_TRUE(usage_meter_.shows_pane_context());
  EXPECT_EQ(background_.current(), domain::AppearanceMode::Light);

  auto first_screen = run(service().load_bootstrap());
  ASSERT_TRUE(first_screen.has_value());
  // The text is not an echo of the request: the chat route comes back as workspace and the hidden
  // sidebar as visible, while zoom 125 and the dracula theme return as sent. Members the request
  // left out, such as lightTheme, are filled in.
  EXPECT_EQ(core::write_json(domain::to_json(first_screen->preferences)),
            R"({"schemaVersion":1,"workMode":"code","route":{"kind":"workspace"},"selectedWorkspaceId":null,)"
            R"("selectedAgentId":null,"sidebarVisible":true,"appearance":"light","zoomPercent":125,)"
            R"("terminalPreference":{"kind":"default"},"usageMeter":{"showPlanUsage":false,"showPaneContext":true},)"
            R"("darkTheme":"dracula","lightTheme":"velmora-light","quitBehavior":"endSessions"})");
}

TEST_F(SaveShellState, AFailedSaveLeavesTheLiveValuesAsTheyWere) {
  // The request itself is valid here. The refusal comes from the document already stored, so it
  // arises in the save and not in the check of the values.
  put("shell-preferences", 3, "{}");
  auto newer = call_with(preferences_text());
  ASSERT_FALSE(newer.has_value());
  EXPECT_EQ(newer.error(), (CommandError{"unsupported_schema", "This state was written by a newer Velmora build."}));
  EXPECT_EQ(background_.current(), domain::AppearanceMode::Dark);

  // Deleting the stored document removes the first cause of failure. The trigger then aborts each
  // insert into the table, which gives a database error in place of a refusal.
  exec(
      "DELETE FROM documents; CREATE TRIGGER refuse BEFORE INSERT ON documents "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = call_with(preferences_text("100", R"(,"usageMeter":{"showPlanUsage":false})"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), (CommandError{"internal_error", "Velmora could not complete that operation."}));
  // The request asked for plan usage to be hidden and for a light background, so the old values
  // show that nothing was applied.
  EXPECT_TRUE(usage_meter_.shows_plan_usage());
  EXPECT_EQ(background_.current(), domain::AppearanceMode::Dark);
  EXPECT_EQ(documents(), 0);
}

}  // namespace
}  // namespace vz::app
