/*
 * Checks the preferences record and its stored forms against literal JSON, and the rules for
 * routes and WSL distribution names against tables of cases. everything_set supplies a record far
 * from the defaults, used for the exact text, for the round trips and to show what a stored
 * document drops. Readers are tested through tables in which nullopt stands for a refused read.
 * The stored-form table runs both readers on the same text and lifts the older result, so that
 * both are compared as the current form.
 */
#include "domain/shell/shell_preferences.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/json_text.hpp"

namespace vz::domain {
namespace {

using vz::testing::json;
using vz::testing::written;

// The two ids differ so that swapping workspace and agent would show. They are in lower case
// because the writer produces lower case and the expected texts repeat them literally.
constexpr const char* kPreferencesWorkspaceId = "6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40";
constexpr const char* kPreferencesAgentId = "0b7e4d2f-8c61-4f0e-b3a2-91d5c6e7f812";

// Every member away from its default.
ShellPreferences everything_set() {
  ShellPreferences p;
  p.work_mode = WorkMode::Code;
  // This is not the route that route_for gives for Code, so the tests can tell a route that was
  // kept from one that was derived.
  p.route = AppRoute{AppRoute::Destination{AppDestination::Routines}};
  p.selected_workspace_id = core::Uuid::parse(kPreferencesWorkspaceId);
  p.selected_agent_id = core::Uuid::parse(kPreferencesAgentId);
  p.sidebar_visible = false;
  p.appearance = AppearanceMode::Light;
  p.zoom_percent = 125;
  p.terminal_preference = TerminalPreference{TerminalPreference::Wsl{"Ubuntu-22.04"}};
  // The two switches differ, so exchanging them would change the written text.
  p.usage_meter = UsageMeterPreferences{false, true};
  p.dark_theme = DarkThemeId::Nord;
  p.light_theme = LightThemeId::GithubLight;
  p.quit_behavior = QuitBehavior::EndSessions;
  return p;
}

TEST(ShellPreferences, WritesItsThirteenMembersInOrder) {
  // The defaults show that absent ids are written as null and not left out. The order matters
  // beyond looks, because the array form relies on it.
  EXPECT_EQ(written(to_json(ShellPreferences{})),
            R"({"schemaVersion":1,"workMode":"agent","route":{"kind":"agent"},"selectedWorkspaceId":null,)"
            R"("selectedAgentId":null,"sidebarVisible":true,"appearance":"dark","zoomPercent":100,)"
            R"("terminalPreference":{"kind":"default"},"usageMeter":{"showPlanUsage":true,"showPaneContext":true},)"
            R"("darkTheme":"velmora-dark","lightTheme":"velmora-light","quitBehavior":"keepSessionsRunning"})");
  EXPECT_EQ(written(to_json(everything_set())),
            R"({"schemaVersion":1,"workMode":"code","route":{"kind":"destination","destination":"routines"},)"
            R"("selectedWorkspaceId":"6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40",)"
            R"("selectedAgentId":"0b7e4d2f-8c61-4f0e-b3a2-91d5c6e7f812","sidebarVisible":false,)"
            R"("appearance":"light","zoomPercent":125,)"
            R"("terminalPreference":{"kind":"wsl","distribution":"Ubuntu-22.04"},)"
            R"("usageMeter":{"showPlanUsage":false,"showPaneContext":true},"darkTheme":"nord",)"
            R"("lightTheme":"github-light","quitBehavior":"endSessions"})");
}

TEST(ShellPreferences, RoundTripsAsObjectAndAsArray) {
  for (const ShellPreferences& original : {ShellPreferences{}, everything_set()}) {
    const core::Json object = json(written(to_json(original)));
    EXPECT_EQ(read_shell_preferences(object), original) << object;
    core::Json array = core::Json::array();
    // The array takes the values in the order they were written, so it reads back only if the
    // positional order equals the written order. This depends on the parsed object keeping its
    // member order: sorted by name, the array would begin with "appearance".
    for (const auto& member : object.items()) array.push_back(member.value());
    EXPECT_EQ(read_shell_preferences(array), original) << array;
  }
}

TEST(ShellPreferences, ReadsOptionalMembersAndRefusesWhatItDoesNotKnow) {
  // Just the members that must be present, without braces, so that each case can append its own
  // member and close the object.
  const std::string required = R"("schemaVersion":1,"workMode":"chat","route":{"kind":"chat"},"sidebarVisible":true,)"
                               R"("appearance":"light","zoomPercent":90)";
  // Members not set here stay at their defaults, which is what the reader must supply for those
  // missing from the text.
  ShellPreferences minimal;
  minimal.work_mode = WorkMode::Chat;
  minimal.route = AppRoute{AppRoute::Chat{}};
  minimal.appearance = AppearanceMode::Light;
  minimal.zoom_percent = 90;
  // The expected id comes from lower-case text while its case below spells it in upper case, so
  // the two must read as the same id.
  ShellPreferences upper_id = minimal;
  upper_id.selected_agent_id = core::Uuid::parse(kPreferencesAgentId);
  // Only one switch is given in the matching case; the missing one must come back as true.
  ShellPreferences half_meter = minimal;
  half_meter.usage_meter.show_pane_context = false;

  struct Case {
    std::string text;
    std::optional<ShellPreferences> expected;
  };
  // Zoom 65536 is one more than a 16-bit unsigned member can hold, and version -1 is below its
  // range; both fail on the member's type, not on the zoom limits, which this reader does not
  // apply. Of the arrays, the one with eight elements ends at the zoom and is accepted, the one
  // with seven is too short, and the one with fourteen has one more than the record has members.
  const Case cases[] = {
      {"{" + required + "}", minimal},
      {"{" + required + R"(,"selectedWorkspaceId":null,"selectedAgentId":null})", minimal},
      {"{" + required + R"(,"selectedAgentId":"0B7E4D2F-8C61-4F0E-B3A2-91D5C6E7F812"})", upper_id},
      {"{" + required + R"(,"usageMeter":{"showPaneContext":false}})", half_meter},
      {"{" + required + R"(,"usageMeter":{"showPaneContext":false,"other":true}})", std::nullopt},
      {"{" + required + R"(,"extra":1})", std::nullopt},
      {"{" + required + R"(,"selectedWorkspaceId":"not-a-uuid"})", std::nullopt},
      {"{" + required + R"(,"terminalPreference":null})", std::nullopt},
      {"{" + required + R"(,"darkTheme":"velmora-light"})", std::nullopt},
      {R"({"schemaVersion":1,"workMode":"chat","sidebarVisible":true,"appearance":"light","zoomPercent":90})",
       std::nullopt},
      {R"({"schemaVersion":1,"workMode":"chat","route":{"kind":"chat"},"appearance":"light","zoomPercent":90})",
       std::nullopt},
      {R"({"schemaVersion":1,"workMode":"chat","route":{"kind":"chat"},"sidebarVisible":true,"appearance":"light"})",
       std::nullopt},
      {R"({"schemaVersion":1,"workMode":"chat","route":{"kind":"chat"},"sidebarVisible":true,)"
       R"("appearance":"light","zoomPercent":65536})",
       std::nullopt},
      {R"({"schemaVersion":-1,"workMode":"chat","route":{"kind":"chat"},"sidebarVisible":true,)"
       R"("appearance":"light","zoomPercent":90})",
       std::nullopt},
      // The array form may stop after the zoom, never before it.
      {R"([1,"chat",{"kind":"chat"},null,null,true,"light",90])", minimal},
      {R"([1,"chat",{"kind":"chat"},null,null,true,"light"])", std::nullopt},
      {R"([1,"chat",{"kind":"chat"},null,null,true,"light",90,{"kind":"default"},[true,true],)"
       R"("velmora-dark","velmora-light","keepSessionsRunning",1])",
       std::nullopt},
      {R"("preferences")", std::nullopt},
  };
  for (const Case& c : cases) {
    // The error is dropped, so this table proves that a text is refused but not for which reason.
    auto read = read_shell_preferences(json(c.text));
    EXPECT_EQ(read ? std::optional(*read) : std::nullopt, c.expected) << c.text;
  }
}

TEST(ShellPreferences, RouteFollowsTheWorkMode) {
  // These three pairs are also what a loaded document opens on, since to_runtime calls route_for.
  EXPECT_EQ(route_for(WorkMode::Agent), AppRoute{AppRoute::Agent{}});
  EXPECT_EQ(route_for(WorkMode::Code), AppRoute{AppRoute::Workspace{}});
  EXPECT_EQ(route_for(WorkMode::Chat), AppRoute{AppRoute::Chat{}});
}

TEST(TerminalPreferenceRule, RefusesUnusableWslDistributions) {
  struct Case {
    std::string distribution;
    bool valid;
  };
  // The 256 and 257 byte names sit on either side of the limit, and "a-" beside "-d" shows that a
  // hyphen matters only at the front. The name with an embedded NUL is built with an explicit
  // length of 7, because construction from the bare literal would stop after "Ub" and give a valid
  // name. The second byte of U+00DC is 9C, inside the C1 byte range, yet the name is valid because
  // its lead byte is C3, not C2.
  const Case cases[] = {
      {"Ubuntu", true},
      {"Ubuntu-22.04", true},
      {std::string(256, 'd'), true},
      {std::string(257, 'd'), false},
      {"", false},
      {"-d", false},
      {"--exec", false},
      {"a-", true},
      {"Ubu\tntu", false},
      {std::string("Ub\0untu", 7), false},
      {"Ubuntu\x7f", false},
      {"Ubuntu\u0085", false},  // NEXT LINE, a C1 control
      {"Ubuntu\u009f", false},
      {"Ubuntu\u00a0", true},  // the first code point after the C1 block
      {"Übuntu", true},
      // 128 two-byte characters: 256 bytes, well under 256 characters.
      {vz::testing::repeat("é", 128), true},
      {vz::testing::repeat("é", 128) + "x", false},
  };
  for (const Case& c : cases) {
    // The message gives the size and not the name, since some names hold NUL or other control
    // characters.
    EXPECT_EQ(terminal_preference_is_valid(TerminalPreference{TerminalPreference::Wsl{c.distribution}}), c.valid)
        << c.distribution.size() << " bytes";
  }
  // The remaining variants carry no text, so there is nothing in them to refuse.
  EXPECT_TRUE(terminal_preference_is_valid(TerminalPreference{}));
  EXPECT_TRUE(terminal_preference_is_valid(TerminalPreference{TerminalPreference::PowerShell{}}));
  EXPECT_TRUE(terminal_preference_is_valid(TerminalPreference{TerminalPreference::CommandPrompt{}}));
}

TEST(StoredShellPreferences, KeepOnlyTheWindowStateProper) {
  // The source record has a Destination route, a hidden sidebar, other themes and EndSessions, so
  // each loss shows in the comparisons that follow.
  const StoredShellPreferencesV2 stored = StoredShellPreferencesV2::from_runtime(everything_set());
  EXPECT_EQ(written(to_json(stored)),
            R"({"schemaVersion":1,"workMode":"code","selectedWorkspaceId":"6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40",)"
            R"("selectedAgentId":"0b7e4d2f-8c61-4f0e-b3a2-91d5c6e7f812","appearance":"light","zoomPercent":125,)"
            R"("terminalPreference":{"kind":"wsl","distribution":"Ubuntu-22.04"}})");
  // Back in memory: the route follows the work mode and everything the
  // document does not keep is at its default.
  ShellPreferences expected;
  expected.work_mode = WorkMode::Code;
  expected.route = AppRoute{AppRoute::Workspace{}};
  expected.selected_workspace_id = core::Uuid::parse(kPreferencesWorkspaceId);
  expected.selected_agent_id = core::Uuid::parse(kPreferencesAgentId);
  expected.appearance = AppearanceMode::Light;
  expected.zoom_percent = 125;
  expected.terminal_preference = TerminalPreference{TerminalPreference::Wsl{"Ubuntu-22.04"}};
  // Comparing whole records also catches a dropped member that came back with its old value, for
  // example the Nord theme.
  EXPECT_EQ(stored.to_runtime(), expected);
}

TEST(StoredShellPreferences, ReadStrictlyInBothVersions) {
  StoredShellPreferencesV2 ubuntu;
  ubuntu.work_mode = WorkMode::Code;
  ubuntu.zoom_percent = 110;
  ubuntu.terminal_preference = TerminalPreference{TerminalPreference::Wsl{"Ubuntu"}};
  // Only the agent is set, so the matching cases show that a missing or null workspace id reads as
  // none while the agent id beside it is kept.
  StoredShellPreferencesV2 with_agent;
  with_agent.selected_agent_id = core::Uuid::parse(kPreferencesAgentId);

  struct Case {
    const char* text;
    std::optional<StoredShellPreferencesV2> v2;
    std::optional<StoredShellPreferencesV2> v1_lifted;
  };
  // No text here is accepted by both readers: the terminal preference is required by one and
  // refused by the other. The array [1,"code",null,"dark",110,...] has six elements, the length of
  // the older form, but "dark" falls in the place of the agent id and is no id; for the current
  // form it is one element short. "sidebarVisible" belongs to the runtime record alone, so both
  // stored readers refuse it.
  const Case cases[] = {
      {R"({"schemaVersion":1,"workMode":"code","appearance":"dark","zoomPercent":110,)"
       R"("terminalPreference":{"kind":"wsl","distribution":"Ubuntu"}})",
       ubuntu, std::nullopt},
      {R"([1,"code",null,null,"dark",110,{"kind":"wsl","distribution":"Ubuntu"}])", ubuntu, std::nullopt},
      {R"({"schemaVersion":1,"workMode":"agent","selectedAgentId":"0b7e4d2f-8c61-4f0e-b3a2-91d5c6e7f812",)"
       R"("appearance":"dark","zoomPercent":100})",
       std::nullopt, with_agent},
      {R"([1,"agent",null,"0b7e4d2f-8c61-4f0e-b3a2-91d5c6e7f812","dark",100])", std::nullopt, with_agent},
      {R"({"schemaVersion":1,"workMode":"agent","appearance":"dark","zoomPercent":100,)"
       R"("terminalPreference":{"kind":"default"},"sidebarVisible":true})",
       std::nullopt, std::nullopt},
      {R"({"schemaVersion":1,"workMode":"agent","appearance":"dark","terminalPreference":{"kind":"default"}})",
       std::nullopt, std::nullopt},
      {R"([1,"code",null,"dark",110,{"kind":"default"}])", std::nullopt, std::nullopt},
      {R"({"schemaVersion":1,"workMode":"agent","appearance":"dim","zoomPercent":100})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto v2 = read_stored_shell_preferences_v2(json(c.text));
    EXPECT_EQ(v2 ? std::optional(*v2) : std::nullopt, c.v2) << c.text;
    auto v1 = read_stored_shell_preferences_v1(json(c.text));
    // Lifting adds the default terminal preference, which is why with_agent can serve as the
    // expected value for text that has none.
    EXPECT_EQ(v1 ? std::optional(v1->lift()) : std::nullopt, c.v1_lifted) << c.text;
  }
  // The value goes straight from the writer to the reader, with no text in between.
  EXPECT_EQ(read_stored_shell_preferences_v2(to_json(ubuntu)), ubuntu);
}

}  // namespace
}  // namespace vz::domain
