/*
 * Checks agent profiles from creation through validation, normalization, chats, the rail summary,
 * the stored JSON form and import from the older application. Most cases start from one small
 * valid profile and change a single thing, so a refusal can be traced to that change. Refusals are
 * compared by their exact sentence, which makes the wording and the order of the rules part of
 * what is checked. Two patterns recur: validation refuses a value that breaks a rule, while
 * normalization first repairs or drops what it can and then validates. The JSON cases read text
 * into the wire form and then turn that into a profile, so a failure can belong to either step.
 */
#include "domain/agent/agent_profile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "domain/shell/workspace_summary.hpp"
#include "libs/core/try.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/json_text.hpp"

namespace vz::domain {
namespace {

using vz::testing::error_of;

// The JSON texts further down spell out this same id, so a change here has to be made in them too.
const core::Uuid kAgentId = *core::Uuid::parse("5b1a3d9e-7c2f-4a8b-9d0e-1f2a3b4c5d6e");

using vz::testing::repeat;

// Uses EXPECT rather than ASSERT because an ASSERT may only stand in a function that returns void.
// If creation fails, the test is marked failed and goes on with a default profile, whose name is
// empty.
AgentProfile base_profile(AgentEngine engine = AgentEngine::ClaudeCode) {
  auto profile = AgentProfile::create(kAgentId, "Scout", engine, "Finds things.", 1'700'000'000'000);
  EXPECT_TRUE(profile.has_value());
  return profile.value_or(AgentProfile{});
}

// Folds success and failure into one text so a table can compare both with a single EXPECT_EQ. The
// marker in brackets keeps an accepted profile apart from every refusal sentence.
std::string_view refusal(const std::expected<void, AppError>& result) {
  return result ? std::string_view("(accepted)") : result.error().sentence();
}

// The name ends in U+3000, the ideographic space, so trimming has to know Unicode white space and
// not just ASCII. The brief keeps its outer spaces and its line break. A name of three spaces
// trims to nothing and then fails the lower limit of 1.
TEST(AgentProfileCreate, TrimsTheNameAndSetsNewAgentValues) {
  auto profile = AgentProfile::create(kAgentId, "  Scout \u3000", AgentEngine::Codex, "  kept as is\n", 5);
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->name, "Scout");
  EXPECT_EQ(profile->brief, "  kept as is\n");
  EXPECT_FALSE(profile->avatar.has_value());
  EXPECT_FALSE(profile->default_mode.has_value());
  EXPECT_FALSE(profile->memory_budget.has_value());
  EXPECT_EQ(profile->reflection_mode, AgentReflectionMode::Ask);
  EXPECT_TRUE(profile->allow_agent_scheduling);
  EXPECT_TRUE(profile->allow_agent_messaging);
  EXPECT_EQ(error_of(AgentProfile::create(kAgentId, "   ", AgentEngine::Codex, "", 5)).sentence(),
            "Agent names must be 1 to 80 visible characters.");
}

TEST(AgentProfileValidate, RulesInOrder) {
  // The emoji below is three code points and one cluster.
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(AgentProfile&);
    std::string_view sentence;  // empty: accepted
  };
  // Limits are tried on both sides and count clusters, not bytes: 80 emoji are 240 code points and
  // 880 bytes, yet pass as 80. The brief of 2,000 times "a\n" is exactly 4,000 clusters, and 2,000
  // times "a\t" plus "b" is 4,001. Line breaks and tabs count towards the brief's length, while a
  // form feed is refused at any length.
  const Case cases[] = {
      {"unchanged", [](AgentProfile&) {}, ""},
      {"negative time", [](AgentProfile& p) { p.created_at_unix_ms = -1; },
       "Agent creation time must not be negative."},
      {"time checked first",
       [](AgentProfile& p) {
         // Both the time and the name break a rule here. Getting the time sentence shows that the
         // time is looked at before the name.
         p.created_at_unix_ms = -1;
         p.name = "";
       },
       "Agent creation time must not be negative."},
      {"leading space", [](AgentProfile& p) { p.name = " Scout"; }, "Agent names must be 1 to 80 visible characters."},
      {"empty name", [](AgentProfile& p) { p.name = ""; }, "Agent names must be 1 to 80 visible characters."},
      {"80 emoji", [](AgentProfile& p) { p.name = repeat("\U0001F468\u200D\U0001F4BB", 80); }, ""},
      {"81 emoji", [](AgentProfile& p) { p.name = repeat("\U0001F468\u200D\U0001F4BB", 81); },
       "Agent names must be 1 to 80 visible characters."},
      {"control in name", [](AgentProfile& p) { p.name = "Sc\x7Fout"; },
       "Agent names must be 1 to 80 visible characters."},
      {"4,000-cluster brief with line breaks", [](AgentProfile& p) { p.brief = repeat("a\n", 2'000); }, ""},
      {"4,001-cluster brief", [](AgentProfile& p) { p.brief = repeat("a\t", 2'000) + "b"; },
       "Agent briefs must be at most 4,000 visible characters."},
      {"form feed in the brief", [](AgentProfile& p) { p.brief = "page\fbreak"; },
       "Agent briefs must be at most 4,000 visible characters."},
      {"swatch 11",
       [](AgentProfile& p) {
         p.avatar = AgentAvatarChoice{AgentAvatarForm::Hex, 11, AgentAvatarEyes::Dot};
       },
       ""},
      {"swatch 12",
       [](AgentProfile& p) {
         // Swatch 11 is the last one accepted, so a new colour moves both this case and the one
         // before it.
         p.avatar = AgentAvatarChoice{AgentAvatarForm::Hex, 12, AgentAvatarEyes::Dot};
       },
       "That agent face uses a colour this version does not have."},
      {"65 places", [](AgentProfile& p) { p.places.assign(65, "/a"); }, "An agent may grant at most 64 places."},
      {"unnormalized place", [](AgentProfile& p) { p.places = {"/a/"}; },
       "Agent place grants must be normalized and unique."},
      {"repeated place",
       [](AgentProfile& p) {
         // Each path is normalized on its own, so only the repetition can fail. The case of 65
         // places also repeats "/a" but gives the count sentence, which means the count is checked
         // before uniqueness.
         p.places = {"/a", "/a"};
       },
       "Agent place grants must be normalized and unique."},
      {"home-relative place", [](AgentProfile& p) { p.places = {"~/src"}; },
       "A legacy home-relative place needs an explicit home directory."},
      {"relative place", [](AgentProfile& p) { p.places = {"src"}; }, "Agent place grants must be absolute paths."},
      {"65 opt-outs",
       [](AgentProfile& p) {
         // Starting at 100 gives every id three digits, "p100" to "p164", so the order of
         // insertion is also string order. Counting from 0 would put "p10" after "p9" and break
         // the sorting rule as well as the count.
         for (int i = 0; i < 65; ++i) p.disabled_plugin_ids.push_back("p" + std::to_string(100 + i));
       },
       "An agent may disable at most 64 plugins."},
      {"unsorted opt-outs",
       [](AgentProfile& p) {
         // Both ids are well formed and differ, so the order alone is at fault.
         p.disabled_plugin_ids = {"slack", "github"};
       },
       "Agent plugin opt-outs must be sorted and unique."},
      {"bad opt-out", [](AgentProfile& p) { p.disabled_plugin_ids = {"-x"}; }, "An agent plugin grant is invalid."},
      {"zero budget", [](AgentProfile& p) { p.memory_budget = 0; },
       "Agent memory budgets must be positive character counts."},
      {"budget of one", [](AgentProfile& p) { p.memory_budget = 1; }, ""},
      {"empty model", [](AgentProfile& p) { p.default_model = ""; },
       "The agent's default model identifier is invalid."},
      {"257-cluster model", [](AgentProfile& p) { p.default_model = std::string(257, 'm'); },
       "The agent's default model identifier is invalid."},
      {"33 options",
       [](AgentProfile& p) {
         // The ids "o0" to "o32" are valid and unique, leaving the count of 33 as the only broken
         // rule.
         for (int i = 0; i < 33; ++i) p.default_provider_options.push_back({"o" + std::to_string(i), true});
       },
       "An agent may store at most 32 provider options."},
      {"repeated option id",
       [](AgentProfile& p) {
         // The two selections differ in value and even in value type, but uniqueness goes by id
         // alone.
         p.default_provider_options = {{"effort", "high"}, {"effort", true}};
       },
       "An agent provider option is invalid."},
      {"empty option value",
       [](AgentProfile& p) {
         p.default_provider_options = {{"effort", ""}};
       },
       "An agent provider option is invalid."},
      {"bad option id",
       [](AgentProfile& p) {
         p.default_provider_options = {{"_effort", true}};
       },
       "An agent provider option is invalid."},
  };
  for (const Case& c : cases) {
    // A fresh profile for each case keeps one change from leaking into the next.
    AgentProfile profile = base_profile();
    c.change(profile);
    auto result = AgentProfile::validate(profile);
    // An empty sentence in the table stands for acceptance and is mapped to the marker that
    // refusal() gives.
    EXPECT_EQ(refusal(result), c.sentence.empty() ? "(accepted)" : c.sentence) << c.what;
    if (!result) {
      EXPECT_EQ(result.error().kind(), AppErrorKind::InvalidRequest);
    }
  }
}

TEST(AgentProfileEngines, CapabilitiesTable) {
  struct Case {
    AgentEngine engine;
    bool full_access;
    bool plan;
    // Also the expected answer for provider options: in this table an engine either takes both a
    // default model and options or neither.
    bool model;
  };
  const Case cases[] = {
      {AgentEngine::ClaudeCode, true, true, true}, {AgentEngine::Codex, false, false, true},
      {AgentEngine::OpenCode, true, false, true},  {AgentEngine::Cursor, true, false, true},
      {AgentEngine::Grok, true, false, true},      {AgentEngine::Gemini, true, false, false},
      {AgentEngine::Aider, true, false, false},    {AgentEngine::Terminal, true, false, false},
  };
  // Each probe sets one default and undoes the one before it, so a refusal belongs to the default
  // under test.
  for (const Case& c : cases) {
    const std::string name(agent_engine_id(c.engine));
    AgentProfile profile = base_profile(c.engine);
    profile.default_mode = ChatRunMode::FullAccess;
    EXPECT_EQ(AgentProfile::validate_engine_capabilities(profile).has_value(), c.full_access) << name;
    // Full access has to go before plan is tried. Codex refuses full access, and leaving it set
    // would make the plan probe fail whatever the plan rule said.
    profile.default_mode = ChatRunMode::ReadOnly;
    profile.default_plan = true;
    EXPECT_EQ(AgentProfile::validate_engine_capabilities(profile).has_value(), c.plan) << name;
    profile.default_plan = false;
    profile.default_model = "some-model";
    EXPECT_EQ(AgentProfile::validate_engine_capabilities(profile).has_value(), c.model) << name;
    // With the model cleared, the options are judged by themselves.
    profile.default_model.reset();
    profile.default_provider_options = {{"effort", "high"}};
    EXPECT_EQ(AgentProfile::validate_engine_capabilities(profile).has_value(), c.model) << name;
    // The profile still holds the option set above. Everything else in it is valid, so full
    // validation gets as far as the engine rule, which comes last, and gives that rule's sentence.
    if (!c.model) {
      EXPECT_EQ(error_of(AgentProfile::validate(profile)).sentence(),
                "The agent defaults are not supported by its engine.");
    }
  }
}

TEST(AgentProfileNormalize, BringsTheProfileIntoShape) {
  AgentProfile codex = base_profile(AgentEngine::Codex);
  codex.name = "  Scout  ";
  codex.default_mode = ChatRunMode::FullAccess;
  codex.default_plan = true;
  codex.default_model = "  gpt-5  ";
  // "~/src" expands to "/home/ada/src". " /srv/app/ " loses its spaces and its trailing slash and
  // then equals the third entry, so three places become two.
  codex.places = {"~/src", " /srv/app/ ", "/srv/app"};
  codex.disabled_plugin_ids = {"slack", "github", "slack"};
  // Shows that the input really is invalid, so the success below is the work of normalization.
  EXPECT_FALSE(AgentProfile::validate(codex).has_value());
  auto normalized = AgentProfile::normalize_and_validate(codex, "/home/ada");
  ASSERT_TRUE(normalized.has_value()) << normalized.error().sentence();
  EXPECT_EQ(normalized->name, "Scout");
  // Codex does not take full access. The mode is lowered to accepting edits, not cleared and not
  // refused.
  EXPECT_EQ(normalized->default_mode, ChatRunMode::AcceptEdits);
  EXPECT_FALSE(normalized->default_plan);
  EXPECT_EQ(normalized->default_model, "gpt-5");
  EXPECT_EQ(normalized->places, (std::vector<std::string>{"/home/ada/src", "/srv/app"}));
  EXPECT_EQ(normalized->disabled_plugin_ids, (std::vector<std::string>{"github", "slack"}));
  // The result passes validation on its own, so a normalized profile can be handed to code that
  // only validates.
  EXPECT_TRUE(AgentProfile::validate(*normalized).has_value());

  // Validation refuses a model or options on Gemini, as the capabilities table shows.
  // Normalization clears them instead, along with plan, and succeeds. No home is needed because
  // the profile has no places.
  AgentProfile gemini = base_profile(AgentEngine::Gemini);
  gemini.default_model = "gemini-pro";
  gemini.default_provider_options = {{"effort", "high"}};
  gemini.default_plan = true;
  auto cleared = AgentProfile::normalize_and_validate(gemini, std::nullopt);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_FALSE(cleared->default_model.has_value());
  EXPECT_TRUE(cleared->default_provider_options.empty());
  EXPECT_FALSE(cleared->default_plan);

  AgentProfile blank_model = base_profile();
  // White space alone trims to nothing and the model becomes absent. Left as an empty string it
  // would fail the model rule.
  blank_model.default_model = " \t ";
  EXPECT_FALSE(AgentProfile::normalize_and_validate(blank_model, std::nullopt)->default_model.has_value());

  AgentProfile tilde = base_profile();
  // Without a home "~" cannot be expanded, and normalization reports that instead of dropping the
  // place.
  tilde.places = {"~"};
  EXPECT_EQ(error_of(AgentProfile::normalize_and_validate(tilde, std::nullopt)).sentence(),
            "A legacy home-relative place needs an explicit home directory.");
}

TEST(AgentProfileChats, ProviderDefaultsFollowTheEngineModelFirst) {
  AgentProfile profile = base_profile(AgentEngine::ClaudeCode);
  // This model belongs to another engine and is dropped. The option is not dropped with it:
  // "reasoningEffort" comes back under the id "effort" with its value "high" kept. The model is
  // settled first because the options are then fitted to whatever model is left, here none.
  profile.default_model = "gpt-6-sol";
  profile.default_provider_options = {{"reasoningEffort", std::string("high")}};
  normalize_agent_profile_provider_defaults(profile);
  EXPECT_EQ(profile.default_model, std::nullopt) << "another engine's model is dropped";
  EXPECT_EQ(profile.default_provider_options,
            (std::vector<ChatProviderOptionSelection>{{"effort", std::string("high")}}));
}

TEST(AgentProfileChats, ChatsTakeOnlyFromAValidProfile) {
  AgentProfile profile = base_profile(AgentEngine::Codex);
  // Deliberately not in alphabetical order, so the comparison below would notice if the places
  // were sorted on the way to the chat.
  profile.places = {"/srv/app", "/home/ada/src"};
  profile.default_mode = ChatRunMode::ReadOnly;
  profile.default_model = "gpt-5";
  auto chat = agent_chat_profile(profile);
  ASSERT_TRUE(chat.has_value()) << chat.error().sentence();
  EXPECT_EQ(chat->id, profile.id);
  EXPECT_EQ(chat->engine, AgentEngine::Codex);
  EXPECT_EQ(chat->places, profile.places) << "in the profile's order";
  EXPECT_EQ(chat->default_mode, ChatRunMode::ReadOnly);
  EXPECT_EQ(chat->default_model, "gpt-5");

  AgentProfile unnamed = profile;
  // An empty name has no bearing on the engine or the places, yet the chat profile is refused,
  // because the whole profile is validated first. The sentence is compared with the one from
  // validate() so the two cannot drift apart.
  unnamed.name = "";
  auto refused = agent_chat_profile(unnamed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().sentence(), error_of(AgentProfile::validate(unnamed)).sentence())
      << "the profile's own failure comes first";
}

TEST(AgentProfileSummary, CopiesTheRailFields) {
  AgentProfile profile = base_profile(AgentEngine::Amp);
  const AgentSummary plain = AgentProfile::summary(profile);
  EXPECT_EQ(plain.id, kAgentId);
  EXPECT_EQ(plain.name, "Scout");
  EXPECT_EQ(plain.engine, AgentEngine::Amp);
  // The summary carries the profile's brief under the name purpose.
  EXPECT_EQ(plain.purpose, "Finds things.");
  EXPECT_FALSE(plain.avatar.has_value());
  EXPECT_EQ(plain.created_at_unix_ms, 1'700'000'000'000);
  profile.avatar = AgentAvatarChoice{AgentAvatarForm::Drop, 7, AgentAvatarEyes::Oval};
  EXPECT_EQ(AgentProfile::summary(profile).avatar, profile.avatar);
}

// Text that does not parse and JSON of the wrong shape both come back as a JsonError, so callers
// cannot tell from success or failure alone which step refused.
std::expected<AgentProfileWire, core::JsonError> read_wire(std::string_view text) {
  auto json = VZ_TRY(core::parse_json(text));
  return read_agent_profile_wire(json);
}

// The first comparison pins the complete text, including the order of the members, and shows that
// an absent avatar has no key while other absent values are written as null. The second half fills
// in the optional fields and takes the profile through text and back.
TEST(AgentProfileJson, WritesTheStoredForm) {
  AgentProfile profile = base_profile();
  EXPECT_EQ(core::write_json(to_json(profile)),
            R"({"id":"5b1a3d9e-7c2f-4a8b-9d0e-1f2a3b4c5d6e","name":"Scout","engine":"claude-code",)"
            R"("brief":"Finds things.","createdAtUnixMs":1700000000000,"defaultMode":null,"defaultPlan":false,)"
            R"("defaultModel":null,"defaultProviderOptions":[],"places":[],"memoryBudget":null,)"
            R"("disabledPluginIDs":[],"reflectionMode":"ask","allowAgentScheduling":true,"allowAgentMessaging":true})");

  profile.avatar = AgentAvatarChoice{AgentAvatarForm::Shield, 3, AgentAvatarEyes::Squint};
  profile.default_mode = ChatRunMode::ReadOnly;
  profile.default_plan = true;
  profile.default_model = "opus";
  profile.default_provider_options = {{"effort", "high"}, {"thinking", false}};
  // A Windows path with a drive letter also counts as absolute and normalized, and its backslashes
  // have to survive JSON escaping.
  profile.places = {"/srv/app", "C:\\Work"};
  profile.memory_budget = 4'000;
  profile.disabled_plugin_ids = {"github", "slack"};
  profile.reflection_mode = AgentReflectionMode::Auto;
  profile.allow_agent_messaging = false;
  // Reading back ends in validation, so an invalid profile here would fail later and look like a
  // JSON fault.
  ASSERT_TRUE(AgentProfile::validate(profile).has_value());
  const std::string text = core::write_json(to_json(profile));
  EXPECT_NE(text.find(R"("brief":"Finds things.","avatar":{"form":"shield","swatch":3,"eyes":"squint"},)"
                      R"("createdAtUnixMs")"),
            std::string::npos)
      << text;

  auto wire = read_wire(text);
  ASSERT_TRUE(wire.has_value()) << wire.error().to_string();
  // No home directory is given, which works because both places are already absolute.
  auto back = AgentProfile::from_wire(std::move(*wire), std::nullopt);
  ASSERT_TRUE(back.has_value()) << back.error().sentence();
  EXPECT_EQ(*back, profile);
  // Writing the profile that was read gives the same text again, so a load and save leaves the
  // stored document unchanged.
  EXPECT_EQ(core::write_json(to_json(*back)), text);
}

TEST(AgentProfileJson, WireDefaultsAndRefusals) {
  // Holds just the three required keys; the checks below see the defaults of the others.
  auto minimal = read_wire(R"({"id":"5b1a3d9e-7c2f-4a8b-9d0e-1f2a3b4c5d6e","name":"Scout","createdAtUnixMs":7})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().to_string();
  auto profile = AgentProfile::from_wire(std::move(*minimal), std::nullopt);
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->engine, AgentEngine::ClaudeCode);
  EXPECT_EQ(profile->brief, "");
  EXPECT_TRUE(profile->allow_agent_scheduling);
  EXPECT_EQ(profile->reflection_mode, AgentReflectionMode::Ask);

  // Left without its closing brace so that each tail can add members and close the object.
  const std::string head = R"({"id":"5b1a3d9e-7c2f-4a8b-9d0e-1f2a3b4c5d6e","name":"Scout","createdAtUnixMs":7)";
  // A null in either plugin list is read like a missing key.
  EXPECT_TRUE(read_wire(head + R"(,"avatar":null,"defaultMode":null,"defaultModel":null,"memoryBudget":null,)"
                               R"("disabledPluginIDs":null,"enabledPluginIDs":null})")
                  .has_value());
  // The face may also be written as an array of form, swatch and eyes in that order. All three are
  // needed, as the shorter array among the refused texts shows.
  EXPECT_TRUE(read_wire(head + R"(,"avatar":["blob",11,"oval"]})").has_value());
  // Refused while reading, before any profile rule runs. The first entry is a whole document
  // without its creation time; the others are tails for the head above. Null is refused for
  // engine, brief and the messaging switch because they are not optional values, though their keys
  // may be missing. The last tail repeats the name already in the head.
  const char* refused[] = {
      R"({"id":"5b1a3d9e-7c2f-4a8b-9d0e-1f2a3b4c5d6e","name":"Scout"})",
      R"(,"nickname":"S"})",
      R"(,"engine":"claude"})",
      R"(,"engine":null})",
      R"(,"brief":null})",
      R"(,"avatar":{"form":"blob","swatch":256,"eyes":"oval"}})",
      R"(,"avatar":{"form":"blob","swatch":1,"eyes":"oval","mouth":"smile"}})",
      R"(,"avatar":{"form":"blob","swatch":1}})",
      R"(,"avatar":["blob",1]})",
      R"(,"defaultMode":"yolo"})",
      R"(,"defaultProviderOptions":[{"id":"effort","value":3}]})",
      R"(,"memoryBudget":-1})",
      R"(,"reflectionMode":"sometimes"})",
      R"(,"allowAgentMessaging":null})",
      R"(,"name":"Again"})",
  };
  for (const char* tail : refused) {
    // An entry that begins with a brace is a document of its own; anything else is joined to the
    // head.
    const std::string text = std::string(tail).starts_with("{") ? std::string(tail) : head + tail;
    EXPECT_FALSE(read_wire(text).has_value()) << text;
  }
}

// The older key lists what is granted, and the new one what is refused, so reading has to invert
// the list against the known plugins. There are 26 of them: granting only "github" leaves 25
// opt-outs, already sorted as validation demands. Adding or removing a known plugin changes these
// counts, and possibly the first and last ids.
TEST(AgentProfileJson, OlderPluginGrantsBecomeOptOuts) {
  const std::string head = R"({"id":"5b1a3d9e-7c2f-4a8b-9d0e-1f2a3b4c5d6e","name":"Scout","createdAtUnixMs":7)";
  const auto read = [&](const std::string& tail) {
    auto wire = read_wire(head + tail);
    EXPECT_TRUE(wire.has_value());
    return AgentProfile::from_wire(std::move(*wire), std::nullopt);
  };

  auto github_only = read(R"(,"enabledPluginIDs":["github"]})");
  ASSERT_TRUE(github_only.has_value());
  const auto& opt_outs = github_only->disabled_plugin_ids;
  EXPECT_EQ(opt_outs.size(), 25u);
  EXPECT_TRUE(std::is_sorted(opt_outs.begin(), opt_outs.end()));
  EXPECT_EQ(std::find(opt_outs.begin(), opt_outs.end(), "github"), opt_outs.end());
  EXPECT_EQ(opt_outs.front(), "blender");
  EXPECT_EQ(opt_outs.back(), "youtube");

  // An empty list of grants gives no opt-outs at all, not an opt-out for every plugin.
  EXPECT_TRUE(read(R"(,"enabledPluginIDs":[]})")->disabled_plugin_ids.empty());
  // A well-formed but unknown id is accepted and matches nothing, so all 26 known plugins end up
  // disabled.
  EXPECT_EQ(read(R"(,"enabledPluginIDs":["unknown-plugin"]})")->disabled_plugin_ids.size(), 26u);
  // Given opt-outs win over the older grants.
  EXPECT_EQ(read(R"(,"disabledPluginIDs":["slack"],"enabledPluginIDs":["github"]})")->disabled_plugin_ids,
            std::vector<std::string>{"slack"});
  // The wire form reads without complaint. The id is refused afterwards, when the grants are
  // turned into opt-outs.
  EXPECT_EQ(error_of(read(R"(,"enabledPluginIDs":["bad id"]})")).sentence(), "An agent plugin grant is invalid.");
  std::string many = R"(,"enabledPluginIDs":[)";
  // Builds "p0" to "p64", with a comma before every entry but the first. The ids are valid though
  // unknown, so the count of 65 is what fails.
  for (int i = 0; i < 65; ++i) many += (i ? ",\"p" : "\"p") + std::to_string(i) + "\"";
  EXPECT_EQ(error_of(read(many + "]}")).sentence(), "An agent may grant at most 64 plugins.");
}

TEST(AgentProfileImport, LegacyRecordsBecomeProfiles) {
  struct EngineCase {
    const char* legacy;
    AgentEngine engine;
  };
  const EngineCase engines[] = {
      {"claude", AgentEngine::ClaudeCode},
      {"codex", AgentEngine::Codex},
      {"cursor", AgentEngine::Cursor},
      {"gemini", AgentEngine::Gemini},
      {"copilot", AgentEngine::GitHubCopilot},
      {"droid", AgentEngine::Droid},
      {"opencode", AgentEngine::OpenCode},
      {"deepseek", AgentEngine::DeepSeek},
      {"grok", AgentEngine::Grok},
      {"kimi", AgentEngine::Kimi},
      {"amp", AgentEngine::Amp},
      {"antigravity", AgentEngine::Antigravity},
      {"aider", AgentEngine::Aider},
      {"muse", AgentEngine::Muse},
      {"shell", AgentEngine::Terminal},
  };
  for (const EngineCase& c : engines) EXPECT_EQ(agent_engine_from_legacy_id(c.legacy), c.engine) << c.legacy;
  // This is the id the stored form uses today. Older ids are a separate set, and the current
  // spelling is not accepted among them.
  EXPECT_EQ(agent_engine_from_legacy_id("claude-code"), std::nullopt);

  // Name, opt-outs, plan and mode each need some adjustment for Codex: trimming, sorting, clearing
  // and lowering. The same record is then reused with other engines.
  ImportedAgentRecord record{.id = kAgentId,
                             .engine = AgentEngine::Codex,
                             .name = "  Old Scout ",
                             .brief = "From the Mac.",
                             .created_at_unix_ms = 10,
                             .memory_budget = 3'000,
                             .reflection_mode = AgentReflectionMode::Off,
                             .allow_agent_scheduling = false,
                             .allow_agent_messaging = true,
                             .disabled_plugin_ids = {"slack", "github"},
                             .plan = true,
                             .mode = ChatRunMode::FullAccess,
                             .model = "gpt-5"};
  auto codex = profile_from_imported_record(record);
  ASSERT_TRUE(codex.has_value()) << codex.error().sentence();
  EXPECT_EQ(codex->name, "Old Scout");
  EXPECT_EQ(codex->default_mode, ChatRunMode::AcceptEdits);
  EXPECT_FALSE(codex->default_plan);
  EXPECT_EQ(codex->default_model, "gpt-5");
  EXPECT_EQ(codex->disabled_plugin_ids, (std::vector<std::string>{"github", "slack"}));
  EXPECT_EQ(codex->memory_budget, 3'000u);
  EXPECT_FALSE(codex->allow_agent_scheduling);

  // Only the engine changes, so keeping plan and full access now shows that their loss above came
  // from the limits of Codex and not from the import itself.
  record.engine = AgentEngine::ClaudeCode;
  auto claude = profile_from_imported_record(record);
  ASSERT_TRUE(claude.has_value());
  EXPECT_TRUE(claude->default_plan);
  EXPECT_EQ(claude->default_mode, ChatRunMode::FullAccess);

  record.engine = AgentEngine::Gemini;
  auto gemini = profile_from_imported_record(record);
  ASSERT_TRUE(gemini.has_value());
  EXPECT_FALSE(gemini->default_model.has_value());

  // Import sorts the opt-outs but does not remove repeats, so this record is refused.
  // normalize_and_validate() differs here: it reduced a list with "slack" twice to one entry.
  record.disabled_plugin_ids = {"slack", "slack"};
  EXPECT_EQ(error_of(profile_from_imported_record(record)).sentence(),
            "Agent plugin opt-outs must be sorted and unique.");
}

}  // namespace
}  // namespace vz::domain
