/*
 * Pins down the canonical forms of places and plugin ids with tables of inputs and results.
 * Accepted places are normalized a second time and must not change, because profile validation
 * relies on that comparison. Refusals are matched by their full sentence, so a reworded message
 * fails here as well.
 */
#include "domain/agent/agent_places.hpp"

#include <gtest/gtest.h>

#include "tests/support/error_of.hpp"

namespace vz::domain {
namespace {

using vz::testing::error_of;

using Places = std::vector<std::string>;

// One call of normalize_agent_places. The type held by `expected` tells the loop whether the call
// must succeed or fail.
struct PlaceCase {
  Places input;
  std::optional<std::string_view> home;
  std::variant<Places, std::string_view> expected;  // the places, or the refusal sentence
};

TEST(AgentPlaces, NormalizationTable) {
  // The rows run from POSIX cleaning through roots, drive and network paths and home expansion to
  // refusals. As a worked case, `d:\a/b\\c\..\` splits into a, b, an empty component, c and `..`;
  // the empty one is skipped, `..` removes c, and the result is `D:\a\b`. The last row has two bad
  // entries and expects the sentence of the first.
  const PlaceCase cases[] = {
      {{"  /home/ada/work/  "}, std::nullopt, Places{"/home/ada/work"}},
      {{"/home/ada/./work/../src//"}, std::nullopt, Places{"/home/ada/src"}},
      {{"/", "/..", "C:\\", "\\\\server\\share", "\\\\server\\share\\", "  ", ""}, std::nullopt, Places{}},
      {{"/../../etc"}, std::nullopt, Places{"/etc"}},
      {{"/a\\b/c"}, std::nullopt, Places{"/a\\b/c"}},
      {{"/\\"}, std::nullopt, Places{}},
      {{"c:/Users/Ada"}, std::nullopt, Places{"C:\\Users\\Ada"}},
      {{"C:\\Users\\Ada", "c:\\users\\ada"}, std::nullopt, Places{"C:\\Users\\Ada"}},
      {{"d:\\a/b\\\\c\\..\\"}, std::nullopt, Places{"D:\\a\\b"}},
      {{"\\\\nas\\team\\src", "\\\\NAS\\Team\\SRC\\"}, std::nullopt, Places{"\\\\nas\\team\\src"}},
      {{"\\\\\\/nas//team/a"}, std::nullopt, Places{"\\\\nas\\team\\a"}},
      {{"/home/Ada", "/home/ada", "/home/Ada/"}, std::nullopt, Places{"/home/Ada", "/home/ada"}},
      {{"~/src"}, "/home/ada/", Places{"/home/ada/src"}},
      {{"~\\src"}, "C:\\Users\\ada", Places{"C:\\Users\\ada\\src"}},
      {{"~/src"}, "\\\\nas\\home\\ada", Places{"\\\\nas\\home\\ada\\src"}},
      {{"~"}, "/home/ada/", Places{"/home/ada"}},
      {{"~/"}, "/home/ada", Places{"/home/ada"}},
      {{"~/src"}, std::nullopt, "A legacy home-relative place needs an explicit home directory."},
      {{"~"}, std::nullopt, "A legacy home-relative place needs an explicit home directory."},
      {{"~ada/src"}, "/home/ada", "Agent place grants must be absolute paths."},
      {{"~/src"}, "relative", "Agent place grants must be absolute paths."},
      {{"src/app"}, std::nullopt, "Agent place grants must be absolute paths."},
      {{"\\single"}, std::nullopt, "Agent place grants must be absolute paths."},
      {{"C:"}, std::nullopt, "Agent place grants must be absolute paths."},
      {{"C:Users"}, std::nullopt, "Agent place grants must be absolute paths."},
      {{"\\\\..\\share\\a"}, std::nullopt, "An agent place grant is invalid."},
      {{"\\\\server"}, std::nullopt, "An agent place grant is invalid."},
      {{"\\\\server\\.\\a"}, std::nullopt, "An agent place grant is invalid."},
      {{"/tmp/a\tb"}, std::nullopt, "An agent place grant is invalid."},
      {{"/tmp/a\u0085b"}, std::nullopt, "An agent place grant is invalid."},
      {{"/ok", "relative", "~/x"}, std::nullopt, "Agent place grants must be absolute paths."},
  };
  for (const PlaceCase& c : cases) {
    // The input is copied into the call, so the row stays intact for the messages below.
    auto result = normalize_agent_places(c.input, c.home);
    const std::string what = c.input.empty() ? "" : c.input.front();
    // get_if gives null when the row holds a sentence, which selects the refusal branch.
    if (const auto* places = std::get_if<Places>(&c.expected)) {
      ASSERT_TRUE(result.has_value()) << what << ": " << result.error().sentence();
      EXPECT_EQ(*result, *places) << what;
      // The normalized form is a fixed point: validation normalizes again and compares.
      EXPECT_EQ(normalize_agent_places(*result, std::nullopt).value_or(Places{"<failed>"}), *result) << what;
    } else {
      ASSERT_FALSE(result.has_value()) << what;
      EXPECT_EQ(result.error().kind(), AppErrorKind::InvalidRequest);
      EXPECT_EQ(result.error().sentence(), std::get<std::string_view>(c.expected)) << what;
    }
  }
}

TEST(AgentPlaces, Limits) {
  // The slash and 4,095 letters make exactly 4,096 bytes, the longest accepted place; one more
  // letter is refused.
  const std::string at_limit = "/" + std::string(4'095, 'a');
  EXPECT_TRUE(normalize_agent_places({at_limit}, std::nullopt).has_value());
  EXPECT_EQ(error_of(normalize_agent_places({at_limit + "a"}, std::nullopt)).sentence(),
            "An agent place grant is invalid.");
  // The expanded place is checked again.
  EXPECT_EQ(error_of(normalize_agent_places({"~/" + std::string(4'000, 'a')}, "/" + std::string(200, 'h'))).sentence(),
            "An agent place grant is invalid.");

  // 64 equal entries are within the limit and merge into one.
  Places many(64, "/same");
  EXPECT_EQ(normalize_agent_places(many, std::nullopt)->size(), 1u);
  many.push_back("");  // counted before blank entries are dropped
  EXPECT_EQ(error_of(normalize_agent_places(many, std::nullopt)).sentence(), "An agent may grant at most 64 places.");
}

TEST(AgentPluginGrants, SortedUniqueAndChecked) {
  EXPECT_EQ(*normalize_plugin_grants({"slack", "github", "slack"}), (Places{"github", "slack"}));
  // Byte order puts capitals before small letters, and ids that differ in case stay separate.
  EXPECT_EQ(*normalize_plugin_grants({"github", "Slack"}), (Places{"Slack", "github"}));
  EXPECT_EQ(*normalize_plugin_grants({}), Places{});
  // Unlike a blank place, which is dropped, an empty id fails the whole call. So does one bad id
  // next to a good one.
  for (const char* bad : {" slack", "-slack", "sl ack", "", "slack!", "ünicode"}) {
    auto result = normalize_plugin_grants({"github", bad});
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_EQ(result.error().sentence(), "An agent plugin grant is invalid.");
  }
  Places many;
  // Makes p0 to p64, which is 65 distinct ids and one too many. Removing the last leaves 64, and
  // all of them are kept.
  for (int i = 0; i < 65; ++i) many.push_back("p" + std::to_string(i));
  EXPECT_EQ(error_of(normalize_plugin_grants(many)).sentence(), "An agent may grant at most 64 plugins.");
  many.pop_back();
  EXPECT_EQ(normalize_plugin_grants(many)->size(), 64u);
}

// Covers both ends of the length range and the first character, which is held to a stricter rule:
// "_" and "." may follow a letter or digit but not lead.
TEST(AgentPluginGrants, Identifiers) {
  EXPECT_TRUE(valid_identifier("reasoning_effort"));
  EXPECT_TRUE(valid_identifier("9lives.v2-beta"));
  EXPECT_TRUE(valid_identifier(std::string(64, 'a')));
  EXPECT_FALSE(valid_identifier(std::string(65, 'a')));
  EXPECT_FALSE(valid_identifier("_private"));
  EXPECT_FALSE(valid_identifier(".hidden"));
  EXPECT_FALSE(valid_identifier("a/b"));
}

}  // namespace
}  // namespace vz::domain
