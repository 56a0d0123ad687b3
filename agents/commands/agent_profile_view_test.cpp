/*
 * Checks the display names, the view as value and as text, the listing with its kept texts, and
 * the profile's own JSON. Most expected texts come from the description-built JSON, so these tests
 * mainly hold the direct writers to it instead of spelling out literal output. The listing test
 * depends on the order of its calls, because each one leaves the record the next one starts from.
 */
#include "agents/commands/agent_profile_view.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vz::agent_commands {
namespace {

// Every call uses the same id, name, brief and time, so two results differ only in their places
// until a test changes more. The places are set afterwards because they are not among the
// arguments of create.
domain::AgentProfile profile_with_places(std::vector<std::string> places) {
  auto profile = domain::AgentProfile::create(*core::Uuid::parse("0190c4f2-5a3b-7c1d-8e9f-000000000001"), "Scout",
                                              domain::AgentEngine::Codex, "Reads the logs.", 1'718'000'000'000);
  EXPECT_TRUE(profile.has_value());
  profile->places = std::move(places);
  return std::move(*profile);
}

// Gives the names in the order the value holds them, so a comparison checks position as well as
// presence.
std::vector<std::string> keys(const core::Json& json) {
  std::vector<std::string> out;
  for (const auto& [key, value] : json.items()) out.push_back(key);
  return out;
}

TEST(PlaceDisplayName, LastFolderNameWhicheverSeparator) {
  const std::string long_name(300, 'x');
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "\u00e9";
  // The last two cases tell characters from bytes: 300 one-byte letters are cut to 255 bytes,
  // while 300 two-byte letters are cut to 255 letters, which is 510 bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Folder"},
      {"/", "Folder"},
      {"///\\\\", "Folder"},
      {"/home/ann/project", "project"},
      {"/home/ann/project//\\/", "project"},
      {"C:\\Users\\Ann\\Code\\app", "app"},
      {"C:/Users\\Ann/app\\", "app"},
      {"relative", "relative"},
      {"/srv/" + long_name + "/", std::string(255, 'x')},
      {"/srv/" + accented, accented.substr(0, 255 * 2)},
  };
  for (const auto& [place, name] : cases) EXPECT_EQ(place_display_name(place), name) << place;
}

TEST(AgentProfileView, ThePlacesBecomeTheirNamesInTheSamePosition) {
  const domain::AgentProfile profile = profile_with_places({"/home/ann/work/api", "C:\\src\\web\\"});
  // The profile is const, so the view is made from a copy and the original still has its places
  // for the comparison below.
  const AgentProfileView view = AgentProfileView::from(profile);
  EXPECT_EQ(view.place_display_names, (std::vector<std::string>{"api", "web"}));
  const core::Json json = to_json(view);
  EXPECT_EQ(keys(json), (std::vector<std::string>{"id", "name", "engine", "brief", "createdAtUnixMs", "defaultMode",
                                                  "defaultPlan", "defaultModel", "defaultProviderOptions",
                                                  "placeDisplayNames", "memoryBudget", "disabledPluginIDs",
                                                  "reflectionMode", "allowAgentScheduling", "allowAgentMessaging"}))
      << "no avatar member at all without an avatar";
  EXPECT_EQ(json["placeDisplayNames"], core::Json::array({"api", "web"}));
  EXPECT_TRUE(json["defaultMode"].is_null());
  EXPECT_TRUE(json["memoryBudget"].is_null());
  // Searches the whole text, so the path would be found in any member it slipped into.
  EXPECT_EQ(json.dump().find("/home/ann"), std::string::npos) << "no full path reaches the window";
  // The profile's own JSON is the reference: every member except the places must pass into the
  // view unchanged.
  core::Json expected = domain::to_json(profile);
  for (const auto& [key, value] : expected.items()) {
    if (key != "places") {
      EXPECT_EQ(json[key], value) << key;
    }
  }
}

TEST(AgentProfileView, ItsTextIsTheTextOfItsValue) {
  // Fills the optional members and puts a quote, a newline, a tab and characters outside ASCII
  // into the brief, so that escaping is exercised too. The place "/" brings in the "Folder"
  // fallback.
  domain::AgentProfile busy = profile_with_places({"/home/ann/work/api", "C:\\src\\w\u00e9b\\", "/"});
  busy.brief = "Line one\nline \"two\"\ttab \u00e9 \U0001F600";
  busy.avatar = domain::AgentAvatarChoice{domain::AgentAvatarForm::Hex, 3, domain::AgentAvatarEyes::Dot};
  busy.default_mode = domain::ChatRunMode::ReadOnly;
  busy.default_plan = true;
  busy.memory_budget = 4'000;
  busy.disabled_plugin_ids = {"github", "slack"};
  // Copied only after `busy` is filled, so what is not set again below, such as the plugin list,
  // stays in use.
  domain::AgentProfile other = busy;
  other.engine = domain::AgentEngine::ClaudeCode;
  other.avatar.reset();
  other.default_mode.reset();
  other.default_model = "sonnet \"4\"";
  // Two options of different kinds, text and boolean, so the hand-written array needs its comma.
  other.default_provider_options = {{"effort", std::string("high")}, {"thinking", true}};
  other.reflection_mode = domain::AgentReflectionMode::Off;
  other.allow_agent_scheduling = false;
  other.allow_agent_messaging = false;
  // Zero is a budget that is present, and must come out as 0 and not as null.
  other.memory_budget = 0;
  // A long plain run and then characters that JSON escapes, the control character and the
  // backslash, so the writer has to switch from copying to escaping.
  other.brief = std::string(5'000, 'b') + "\u2028 \x01 \\ end";
  domain::AgentProfile asks = profile_with_places({});
  asks.reflection_mode = domain::AgentReflectionMode::Ask;
  asks.disabled_plugin_ids = {"x"};
  const std::vector<std::pair<const char*, domain::AgentProfile>> cases = {
      {"no places", profile_with_places({})},
      {"every member in use", busy},
      {"other engine, model and options, no avatar or mode, permissions off", other},
      {"asks before reflecting", asks},
  };
  for (const auto& [what, profile] : cases) {
    SCOPED_TRACE(what);
    const AgentProfileView view = AgentProfileView::from(profile);
    // Compares exact text, so member order, spacing and the form of each escape all count.
    EXPECT_EQ(write_agent_profile_view(view), core::write_json(to_json(view)));
  }
}

// The listing's writer keeps each profile object's text for the next call;
// what it answers must always be the array of the views as they are now.
TEST(AgentProfileViews, AListIsTheArrayOfItsViewsWhicheverObjectsItHolds) {
  using Shared = std::shared_ptr<const domain::AgentProfile>;
  // Each call makes a new object, even for equal contents, much as an edited row arrives under a
  // new address.
  const auto shared = [](domain::AgentProfile profile) {
    return std::make_shared<const domain::AgentProfile>(profile);
  };
  // Builds the array from values, apart from the listing's record, so a stale text would show up
  // as a difference.
  const auto expected = [](const std::vector<Shared>& profiles) {
    core::Json array = core::Json::array();
    for (const Shared& profile : profiles) array.push_back(to_json(AgentProfileView::from(*profile)));
    return core::write_json(array);
  };
  domain::AgentProfile second = profile_with_places({});
  second.id = *core::Uuid::parse("0190c4f2-5a3b-7c1d-8e9f-000000000002");
  second.name = "Second";
  second.brief = "Line one\nline \"two\"";
  std::vector<Shared> listed = {shared(profile_with_places({"/srv/books"})), shared(second)};
  EXPECT_EQ(*write_agent_profile_views(listed), expected(listed));
  EXPECT_EQ(*write_agent_profile_views(listed), expected(listed)) << "the same objects again";
  // Besides its own answer, this replaces the record with an empty one, so the next call must
  // write both texts again.
  EXPECT_EQ(*write_agent_profile_views(std::vector<Shared>{}), "[]");
  EXPECT_EQ(*write_agent_profile_views(listed), expected(listed)) << "after a listing that kept nothing";
  // The order no longer matches, so the array is put together anew, but both texts are still found
  // by address.
  std::swap(listed[0], listed[1]);
  EXPECT_EQ(*write_agent_profile_views(listed), expected(listed)) << "the same objects in another order";

  // An edited profile is another object: its text is written anew.
  second.name = "Renamed";
  // After the swap, index 1 holds the books profile. The list now has the old "Second" and its
  // renamed copy side by side under one id, which shows that texts are kept by object and not by
  // id.
  listed[1] = shared(second);
  EXPECT_EQ(*write_agent_profile_views(listed), expected(listed));
  // Objects nobody else holds any more, replaced by new ones of other
  // contents, never answer the texts of the old ones.
  for (int round = 0; round < 3; ++round) {
    second.brief += " more";
    // The assignment drops the test's hold on the previous objects and leaves the record as their
    // owner. Without that hold, a new profile could be given a freed address and be answered with
    // the old text.
    listed = {shared(second), shared(profile_with_places({"/srv/round-" + std::to_string(round)}))};
    EXPECT_EQ(*write_agent_profile_views(listed), expected(listed)) << round;
  }
}

TEST(AgentProfileJson, CompactTextOfTheSixteenMembers) {
  domain::AgentProfile profile = profile_with_places({"/home/ann/work"});
  profile.avatar = domain::AgentAvatarChoice{domain::AgentAvatarForm::Hex, 200, domain::AgentAvatarEyes::Squint};
  const std::string text = write_agent_profile(profile);
  // "Reads" has five letters, so the first blank in the whole text must be the one right after it.
  EXPECT_EQ(text.find_first_of(" \n"), text.find("Reads the logs.") + 5) << "only the brief's own space";
  auto parsed = core::parse_json(text);
  ASSERT_TRUE(parsed.has_value());
  // The avatar set above is needed for this count: the view without one has fifteen members.
  EXPECT_EQ(keys(*parsed).size(), 16u);
  EXPECT_EQ((*parsed)["avatar"], core::Json::parse(R"({"form":"hex","swatch":200,"eyes":"squint"})"));
  // The full path stays here, where the view would show only "work".
  EXPECT_EQ((*parsed)["places"], core::Json::array({"/home/ann/work"}));
}

}  // namespace
}  // namespace vz::agent_commands
