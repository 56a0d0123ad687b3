/*
 * Checks the JSON forms of the shell choices by parsing literal text with json, passing it to a
 * read function and comparing the result with a value. Written output is compared as exact text,
 * so member order counts as part of the format. In the case tables a refused read becomes nullopt,
 * which lets one comparison cover both acceptance and refusal. The tests at the end drive
 * read_shell_choices through a JsonObjectReader, where a problem shows only once finish is called.
 */
#include "domain/shell/shell_choices.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "tests/support/json_text.hpp"

namespace vz::domain {
namespace {

using vz::testing::json;
using vz::testing::written;

// Each value is written, parsed again from text and read back, so an id that writer and reader
// spell differently fails here. The lists are typed by hand: a new enumerator stays uncovered
// until it is added to its list.
TEST(ShellEnumerations, EveryValueRoundTripsThroughItsId) {
  for (auto v : {WorkMode::Agent, WorkMode::Code, WorkMode::Chat}) {
    EXPECT_EQ(read_work_mode(json(written(to_json(v)))), v);
  }
  for (auto v : {AppearanceMode::Dark, AppearanceMode::Light}) {
    EXPECT_EQ(read_appearance_mode(json(written(to_json(v)))), v);
  }
  for (auto v : {DarkThemeId::VelmoraDark, DarkThemeId::TokyoNight, DarkThemeId::CatppuccinMocha, DarkThemeId::Nord,
                 DarkThemeId::Dracula}) {
    EXPECT_EQ(read_dark_theme_id(json(written(to_json(v)))), v);
  }
  for (auto v : {LightThemeId::VelmoraLight, LightThemeId::CatppuccinLatte, LightThemeId::SolarizedLight,
                 LightThemeId::GithubLight}) {
    EXPECT_EQ(read_light_theme_id(json(written(to_json(v)))), v);
  }
  for (auto v : {QuitBehavior::KeepSessionsRunning, QuitBehavior::EndSessions}) {
    EXPECT_EQ(read_quit_behavior(json(written(to_json(v)))), v);
  }
  for (auto v : {AppDestination::Tickets, AppDestination::Routines, AppDestination::Plugins, AppDestination::Skills}) {
    EXPECT_EQ(read_app_destination(json(written(to_json(v)))), v);
  }
  // A round trip would still pass if writer and reader changed an id together, so the spelling
  // itself is pinned for one camel-case id and one hyphenated id.
  EXPECT_EQ(written(to_json(QuitBehavior::KeepSessionsRunning)), R"("keepSessionsRunning")");
  EXPECT_EQ(written(to_json(LightThemeId::GithubLight)), R"("github-light")");
}

TEST(ShellEnumerations, ReadingMatchesIdsExactly) {
  // In the object form the id is the key and the value must be null, which is why {"light":{}} is
  // refused below.
  EXPECT_EQ(read_appearance_mode(json(R"({"light":null})")), AppearanceMode::Light);
  EXPECT_FALSE(read_appearance_mode(json(R"("Dark")")).has_value());
  EXPECT_FALSE(read_appearance_mode(json(R"("dark ")")).has_value());
  EXPECT_FALSE(read_appearance_mode(json(R"({"light":{}})")).has_value());
  EXPECT_FALSE(read_appearance_mode(json("1")).has_value());
  // The dark and light themes are separate id sets: an id that one reader takes is refused by the
  // other.
  EXPECT_TRUE(read_dark_theme_id(json(R"("velmora-dark")")).has_value());
  EXPECT_FALSE(read_light_theme_id(json(R"("velmora-dark")")).has_value());
  EXPECT_TRUE(read_light_theme_id(json(R"("catppuccin-latte")")).has_value());
  EXPECT_FALSE(read_dark_theme_id(json(R"("catppuccin-latte")")).has_value());

  auto unknown = read_work_mode(json(R"("Agent")"));
  ASSERT_FALSE(unknown.has_value());
  // The whole message is compared, so adding, renaming or reordering work modes means changing
  // this text too.
  EXPECT_EQ(unknown.error().message, "unknown variant `Agent`, expected one of `agent`, `code`, `chat`");
}

TEST(AppRoute, WritesKindFirstAndReadsEveryAcceptedForm) {
  const AppRoute skills{AppRoute::Destination{AppDestination::Skills}};
  EXPECT_EQ(written(to_json(skills)), R"({"kind":"destination","destination":"skills"})");
  EXPECT_EQ(written(to_json(AppRoute{AppRoute::Chat{}})), R"({"kind":"chat"})");

  struct Case {
    const char* text;
    // nullopt means that the read must fail.
    std::optional<AppRoute> expected;
  };
  // Variants without a payload tolerate extra members in the object form, while "destination"
  // refuses them. The array form is strict about length for both: ["agent",1] is too long and
  // ["destination"] too short. The id inside a route may also be written {"skills":{}}, a form
  // that read_appearance_mode refuses for its own ids.
  const Case cases[] = {
      {R"({"kind":"agent","extra":1})", AppRoute{AppRoute::Agent{}}},
      {R"({"kind":"workspace"})", AppRoute{AppRoute::Workspace{}}},
      {R"({"destination":"skills","kind":"destination"})", skills},
      {R"({"kind":"destination","destination":{"skills":{}}})", skills},
      {R"({"kind":"destination","destination":{"skills":null}})", skills},
      {R"({"kind":"destination","destination":"skills","extra":1})", std::nullopt},
      {R"({"kind":"destination"})", std::nullopt},
      {R"({"kind":"Workspace"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"kind":null})", std::nullopt},
      {R"(["destination","tickets"])", AppRoute{AppRoute::Destination{AppDestination::Tickets}}},
      {R"(["agent"])", AppRoute{AppRoute::Agent{}}},
      {R"(["agent",1])", std::nullopt},
      {R"(["destination"])", std::nullopt},
      {R"(["destination","tickets",1])", std::nullopt},
      {R"([])", std::nullopt},
      {R"("agent")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto route = read_app_route(json(c.text));
    EXPECT_EQ(route ? std::optional(*route) : std::nullopt, c.expected) << c.text;
  }
}

TEST(AppRoute, FailureOfANonRecordNamesTheType) {
  auto result = read_app_route(json("7"));
  ASSERT_FALSE(result.has_value());
  // Only the type name is searched for, which leaves the rest of the wording free to change.
  EXPECT_NE(result.error().message.find("AppRoute"), std::string::npos) << result.error().message;
  auto wrong_tag = read_terminal_preference(json("true"));
  ASSERT_FALSE(wrong_tag.has_value());
  EXPECT_NE(wrong_tag.error().message.find("TerminalPreference"), std::string::npos);
}

TEST(TerminalPreference, ReadsAndWritesItsVariants) {
  const TerminalPreference ubuntu{TerminalPreference::Wsl{"Ubuntu"}};
  EXPECT_EQ(written(to_json(ubuntu)), R"({"kind":"wsl","distribution":"Ubuntu"})");
  EXPECT_EQ(written(to_json(TerminalPreference{})), R"({"kind":"default"})");

  struct Case {
    const char* text;
    std::optional<TerminalPreference> expected;
  };
  // The variants treat "distribution" differently: "powerShell" ignores a stray one, while "wsl"
  // needs it, needs it to be a string and refuses further members. Tags match by case, so
  // "powershell" is no variant.
  const Case cases[] = {
      {R"({"distribution":"Ubuntu","kind":"wsl"})", ubuntu},
      {R"({"kind":"wsl"})", std::nullopt},
      {R"({"kind":"wsl","distribution":7})", std::nullopt},
      {R"({"kind":"wsl","distribution":"Ubuntu","x":1})", std::nullopt},
      {R"({"kind":"powerShell","distribution":"Ubuntu"})", TerminalPreference{TerminalPreference::PowerShell{}}},
      {R"({"kind":"commandPrompt"})", TerminalPreference{TerminalPreference::CommandPrompt{}}},
      {R"({"kind":"powershell"})", std::nullopt},
      {R"(["wsl","Debian"])", TerminalPreference{TerminalPreference::Wsl{"Debian"}}},
      {R"(["wsl"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto preference = read_terminal_preference(json(c.text));
    EXPECT_EQ(preference ? std::optional(*preference) : std::nullopt, c.expected) << c.text;
  }
}

TEST(ShellChoices, MissingOptionalMembersTakeTheirDefaults) {
  const core::Json preferences = json(R"({"workMode":"code","route":{"kind":"chat"},"appearance":"light"})");
  core::JsonObjectReader reader(preferences);
  ShellChoices choices = read_shell_choices(reader);
  // This comes before the comparisons because read_shell_choices returns a value even when a
  // member failed. With Refuse it also shows that the three members present were all consumed.
  ASSERT_TRUE(reader.finish(core::UnknownMembers::Refuse).has_value());
  EXPECT_EQ(choices.work_mode, WorkMode::Code);
  EXPECT_EQ(choices.route, AppRoute{AppRoute::Chat{}});
  EXPECT_EQ(choices.dark_theme, DarkThemeId::VelmoraDark);
  EXPECT_EQ(choices.light_theme, LightThemeId::VelmoraLight);
  EXPECT_EQ(choices.quit_behavior, QuitBehavior::KeepSessionsRunning);
  EXPECT_EQ(choices.terminal_preference, TerminalPreference{});
}

TEST(ShellChoices, RequiredOrWrongMembersFailTheRead) {
  struct Case {
    const char* text;
    const char* path;
  };
  // A missing member has no value to point at, so the error carries the path of the object, "$". A
  // member that is present but wrong is named, as in "$.darkTheme"; null counts as wrong there,
  // not as missing.
  const Case cases[] = {
      {R"({"workMode":"code","appearance":"light"})", "$"},
      {R"({"workMode":"code","route":{"kind":"chat"},"appearance":"light","darkTheme":null})", "$.darkTheme"},
      {R"({"workMode":"code","route":{"kind":"chat"},"appearance":"light","quitBehavior":"quit"})", "$.quitBehavior"},
  };
  for (const auto& c : cases) {
    const core::Json preferences = json(c.text);
    core::JsonObjectReader reader(preferences);
    (void)read_shell_choices(reader);
    // Unknown members are ignored so that a failure can come only from the members
    // read_shell_choices looks at.
    auto done = reader.finish(core::UnknownMembers::Ignore);
    ASSERT_FALSE(done.has_value()) << c.text;
    EXPECT_EQ(done.error().path, c.path) << c.text;
  }
}

}  // namespace
}  // namespace vz::domain
