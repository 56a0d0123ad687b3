/*
 * Checks the composed briefing as text: helpers build a valid profile, a snapshot of its home and
 * a set of tools, compose() turns them into one string, and section() cuts out the part a test
 * looks at. Fence ids come from a counter in place of random UUIDs, so whole passages can be
 * compared byte for byte. Most tests start from that valid input and change one thing: ledger
 * size, labels, plugins, permissions or engine. The last ones push text to its bounds in clusters
 * and bytes and call the truncation functions directly.
 */
#include "agents/mind/agent_briefing.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "libs/core/text/unicode.hpp"

namespace vz::agents {
namespace {

using core::grapheme_count;

// profile() and snapshot() share this id, because composing refuses a snapshot whose agent_id is
// not the profile's with AgentMismatch.
const core::Uuid kAgent = *core::Uuid::parse("6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40");

// Fence ids 000...1, 000...2 and so on, in the order the sections draw them.
FenceIdSource counting_ids() {
  // The counter lives in the returned closure, so each call of counting_ids() starts again at 1.
  // The number is padded on the left to the 32 digits a fence id has: the first is 31 zeros and a
  // 1.
  return [n = 0]() mutable {
    std::string id = std::to_string(++n);
    return std::string(32 - id.size(), '0') + id;
  };
}

domain::AgentProfile profile(std::string brief = "Keeps the release notes.") {
  auto made = domain::AgentProfile::create(kAgent, "Scribe", domain::AgentEngine::ClaudeCode, std::move(brief), 1);
  EXPECT_TRUE(made.has_value());
  return *made;
}

// With the defaults both ledgers are empty, so neither draws a fence id, and a later section gets
// number 1.
AgentMindSnapshot snapshot(std::string memory = "", std::string user = "") {
  AgentMindSnapshot snap;
  snap.agent_id = kAgent;
  snap.memory = std::move(memory);
  snap.user = std::move(user);
  return snap;
}

// Turns on the four tool flags but leaves teammates and plugins empty. A test that wants those
// sections must add names itself.
AgentBriefingCapabilities all_tools() {
  return {.memory_tools = true, .skill_tools = true, .schedule_tool = true, .teammate_tools = true};
}

// A refused briefing is recorded as a failure with its error code and then replaced by an empty
// string, so the test runs on. Tests that expect a refusal call compose_agent_briefing themselves.
std::string compose(const domain::AgentProfile& p, const AgentMindSnapshot& s = snapshot(),
                    const AgentBriefingLocations& at = AgentBriefingLocations::standard(0),
                    const AgentBriefingCapabilities& caps = all_tools()) {
  auto briefing = compose_agent_briefing(p, s, at, caps, counting_ids());
  EXPECT_TRUE(briefing.has_value()) << (briefing ? "" : code(briefing.error()));
  return briefing.value_or("");
}

// The text of the section whose first line is `heading`, up to the next
// "\n\n## " of a following section.
std::string section(const std::string& briefing, std::string_view heading) {
  // A missing heading gives an empty string, in which no text is found. A check that something is
  // absent therefore passes for a missing section too, and proves more beside a check that
  // something is present.
  const std::size_t at = briefing.find(heading);
  if (at == std::string::npos) return {};
  // The blank line before the next heading is left out, so it does not count towards a section's
  // size. A section that ends in its own line feed keeps it, since the match starts one line feed
  // later.
  const std::size_t next = briefing.find("\n\n## ", at + heading.size());
  return briefing.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

// Builds a ledger of numbered entries with the separator between them, none at the ends.
// entries(2, 3) gives "0:aaa", the separator line, then "1:aaa"; the number shows which entries
// survived a cut.
std::string entries(std::size_t count, std::size_t each, std::string_view unit = "a") {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += "\n§\n";
    text += std::to_string(i) + ":";
    for (std::size_t k = 0; k < each; ++k) text += unit;
  }
  return text;
}

// Reads in binary so that line ends are compared unchanged. Without VZ_FIXTURES the path is
// relative to the working directory; a file that cannot be opened gives an empty string, and the
// comparison with it fails.
std::string fixture(std::string_view name) {
  const char* root = std::getenv("VZ_FIXTURES");
  std::ifstream in(std::filesystem::path(root ? root : "tests/fixtures") / "agents" / name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The ledgers are empty, but the home has one skill without a description, and two places are
// offered. The comparison covers the whole text, so a change to any fixed wording shown here needs
// the fixture changed with it.
TEST(AgentBriefing, AnEmptyHomeGivesTheGoldenBriefing) {
  auto p = profile("  Keeps the release notes.\n");
  AgentMindSnapshot s = snapshot();
  domain::LearnedSkill skill;
  skill.id = "root-cause";
  skill.name = "Root cause";
  s.skills.push_back(skill);
  const std::string briefing = compose(p, s, AgentBriefingLocations::standard(2), all_tools());
  EXPECT_EQ(briefing, fixture("briefing_empty_home.md"));
}

TEST(AgentBriefing, EmptyLedgersHaveNoFence) {
  const std::string briefing = compose(profile(), snapshot());
  EXPECT_NE(section(briefing, "## Your memory").find(
                "reads [0/2200 chars]:\n\n(you haven't recorded any notes yet)\n\nUse `memory_add`"),
            std::string::npos);
  EXPECT_NE(section(briefing, "## Who the builder is").find("(you haven't recorded who the builder is yet)"),
            std::string::npos);
  // Memory, user notes and skills are all empty here, so no fence may appear anywhere in the
  // briefing, not just in the two ledger sections.
  EXPECT_EQ(briefing.find("VZEN_UNTRUSTED_"), std::string::npos);
  EXPECT_NE(briefing.find("You haven't written any yet.\nWhen a reusable procedure"), std::string::npos);
}

TEST(AgentBriefing, OverCapNoticesAppearOnlyPastTheCap) {
  // The cap itself is still allowed: with a budget of 5, "abcde" counts 5/5 and brings no notice,
  // while "abcdef" counts 6/5 and brings two, one before the fence and one inside it.
  auto p = profile();
  p.memory_budget = 5;
  const std::string at_cap = section(compose(p, snapshot("abcde")), "## Your memory");
  EXPECT_NE(at_cap.find("[5/5 chars]"), std::string::npos);
  // This searches the whole section, fixed wording included, so the word "over" cannot be used in
  // the memory section's standing text without breaking this check.
  EXPECT_EQ(at_cap.find("over"), std::string::npos);
  const std::string over = section(compose(p, snapshot("abcdef")), "## Your memory");
  EXPECT_NE(over.find("[6/5 chars]:\n\nIt is over its configured cap; consolidate before adding more.\n\n<<<VZEN_"),
            std::string::npos);
  EXPECT_NE(over.find("\n[over configured cap; consolidate rather than add]\n\nabcdef\nVZEN_"), std::string::npos);

  // The user ledger is held to 1,375 characters, and one more is enough for the notice. Unlike
  // memory it has the notice inside the fence only: the fence follows the count directly.
  const std::string user = section(compose(profile(), snapshot("", std::string(1'376, 'u'))), "## Who the builder is");
  EXPECT_NE(user.find("[1376/1375 chars]:\n\n<<<VZEN_"), std::string::npos);
  EXPECT_NE(user.find("[over configured cap; consolidate rather than add]"), std::string::npos);
}

TEST(AgentBriefing, LedgersKeepTheNewestEntriesThatFit) {
  auto p = profile();
  // The budget is raised so that the long ledger is not over its cap; otherwise the over-cap
  // notice would stand between the fence line and the omission line expected below.
  p.memory_budget = 100'000;
  // Each entry is 1,202 clusters and each separator 3. Three entries take 3,612 clusters and a
  // fourth would bring 4,817, over the section's 4,400, so entries 7 to 9 stay and seven are
  // omitted.
  const std::string memory = section(compose(p, snapshot(entries(10, 1'200))), "## Your memory");
  const std::string body_start =
      "<<<VZEN_UNTRUSTED_00000000000000000000000000000001\n[7 earlier entries omitted; the newest are shown. Use the "
      "native memory capability for the rest.]\n\n7:";
  EXPECT_NE(memory.find(body_start), std::string::npos);
  EXPECT_NE(memory.find("\n§\n8:"), std::string::npos);
  EXPECT_NE(memory.find("\n§\n9:"), std::string::npos);
  EXPECT_EQ(memory.find("6:a"), std::string::npos);
  EXPECT_LE(grapheme_count(memory), 4'400u);
}

TEST(AgentBriefing, AnOversizedEntryShowsItsEndWithWideAndCombiningCharacters) {
  auto p = profile();
  p.memory_budget = 100'000;
  // Three bytes and one cluster each; then e + combining acute, one cluster.
  const std::string wide = entries(1, 5'000, "\xe6\xbc\xa2") + "\xe6\xbc\xa2" "e\xcc\x81" "END";
  const std::string memory = section(compose(p, snapshot(wide)), "## Your memory");
  EXPECT_NE(memory.find("\n[The start of this entry was omitted to fit the briefing.]\n\xe6\xbc\xa2"),
            std::string::npos);
  // The literal is split after \x81 because a hex escape takes every hex digit that follows it,
  // and the E of END is one.
  EXPECT_NE(memory.find("e\xcc\x81" "END\nVZEN_UNTRUSTED_"), std::string::npos);
  // A single entry too large for the room is shortened from its start. That is not an omitted
  // entry, so the line counting omitted entries must not appear.
  EXPECT_EQ(memory.find("earlier entries omitted"), std::string::npos);
  EXPECT_LE(grapheme_count(memory), 4'400u);
  EXPECT_GT(grapheme_count(memory), 4'250u);  // the room is used, not wasted
}

TEST(AgentBriefing, FenceIdsNeverOccurInTheirBody) {
  const std::string taken(32, 'a');
  // The first id drawn is already in the memory text, so a second must be drawn for the same
  // fence. Were the first one used, the body would contain its own fence id and its end would be
  // ambiguous.
  auto ids = [n = 0, taken]() mutable { return ++n == 1 ? taken : std::string(32, 'b'); };
  auto briefing = compose_agent_briefing(profile(), snapshot("note " + taken), AgentBriefingLocations::standard(0),
                                         all_tools(), ids);
  ASSERT_TRUE(briefing);
  const std::string memory = section(*briefing, "## Your memory");
  EXPECT_NE(memory.find("<<<VZEN_UNTRUSTED_" + std::string(32, 'b') + "\nnote " + taken + "\nVZEN_UNTRUSTED_" +
                        std::string(32, 'b') + ">>>"),
            std::string::npos);
}

TEST(AgentBriefing, RandomFenceIdsAreLowerHex) {
  const std::string id = random_fence_id();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, random_fence_id());
}

TEST(AgentBriefing, BriefAndPlacesSections) {
  // A brief of white space alone drops the whole section, heading included; other briefs are
  // trimmed at both ends.
  EXPECT_EQ(compose(profile(" \n  \n")).find("## Your brief"), std::string::npos);
  EXPECT_NE(compose(profile("  Ship it.  ")).find("## Your brief\n\nShip it.\n\n## Where you work"), std::string::npos);
  EXPECT_TRUE(section(compose(profile(), snapshot()), "## Where you work")
                  .ends_with("\n\nNo additional place is available for this turn."));
  EXPECT_TRUE(section(compose(profile(), snapshot(), AgentBriefingLocations::standard(2)), "## Where you work")
                  .ends_with("available:\n- `Place 1`\n- `Place 2`\n"));
}

TEST(AgentBriefing, BadLocationsAndCapabilitiesAreRefused) {
  struct Case {
    const char* name;
    AgentBriefingLocations at;
    AgentBriefingCapabilities caps;
    AgentBriefingError error;
  };
  // Each location case starts from valid labels for one place and spoils one of them, so the error
  // can come only from that edit.
  auto at = [](auto edit) {
    auto locations = AgentBriefingLocations::standard(1);
    edit(locations);
    return locations;
  };
  auto plugins = [](std::vector<BriefingPlugin> list) {
    AgentBriefingCapabilities caps;
    caps.plugins = std::move(list);
    return caps;
  };
  // 257 clusters of three bytes each are 771 bytes, one cluster over the limit of 256 but still
  // below four bytes a cluster (1,024).
  std::string wide_label;
  for (int i = 0; i < 257; ++i) wide_label += "e\xcc\x81";
  const Case cases[] = {
      {"trailing space", at([](auto& l) { l.home_label = "Agent home "; }), {}, AgentBriefingError::InvalidLocation},
      {"257 clusters", at([&](auto& l) { l.work_label = wide_label; }), {}, AgentBriefingError::InvalidLocation},
      {"tab", at([](auto& l) { l.place_labels[0] = "Place\t1"; }), {}, AgentBriefingError::InvalidLocation},
      {"65 places", AgentBriefingLocations::standard(65), {}, AgentBriefingError::InvalidLocation},
      {"id with space", at([](auto&) {}), plugins({{"my plugin", "Mail", {"send"}}}),
       AgentBriefingError::InvalidCapability},
      {"id with slash", at([](auto&) {}), plugins({{"a/b", "Mail", {"send"}}}), AgentBriefingError::InvalidCapability},
      {"repeated id", at([](auto&) {}), plugins({{"mail", "Mail", {}}, {"mail", "Post", {}}}),
       AgentBriefingError::InvalidCapability},
      {"long tool", at([](auto&) {}), plugins({{"mail", "Mail", {std::string(129, 't')}}}),
       AgentBriefingError::InvalidCapability},
      {"repeated tool", at([](auto&) {}), plugins({{"mail", "Mail", {"send", "send"}}}),
       AgentBriefingError::InvalidCapability},
      {"teammate with a line feed", at([](auto&) {}), AgentBriefingCapabilities{.teammates = {"Ops\nLead"}},
       AgentBriefingError::InvalidCapability},
  };
  for (const Case& c : cases) {
    auto briefing = compose_agent_briefing(profile(), snapshot(), c.at, c.caps, counting_ids());
    // Stops at the first case that is accepted, because error() may not be called on a result that
    // holds a value.
    ASSERT_FALSE(briefing) << c.name;
    EXPECT_EQ(briefing.error(), c.error) << c.name;
  }
  auto other = snapshot();
  other.agent_id = core::Uuid::v4();
  EXPECT_EQ(compose_agent_briefing(profile(), other, AgentBriefingLocations::standard(0), {}).error(),
            AgentBriefingError::AgentMismatch);
  // The name is emptied after the profile was created, which shows that composing checks the
  // profile again and does not rely on create().
  auto broken = profile();
  broken.name = "";
  EXPECT_EQ(compose_agent_briefing(broken, snapshot(), AgentBriefingLocations::standard(0), {}).error(),
            AgentBriefingError::InvalidProfile);
}

TEST(AgentBriefing, PluginSectionListsOfferedAndTurnedOffPlugins) {
  auto p = profile();
  p.disabled_plugin_ids = {"drive"};
  AgentBriefingCapabilities caps;
  // Three states in one list: Mail offers tools and is listed, Idle offers none and appears
  // nowhere, Drive offers none but is disabled and so is named as turned off.
  caps.plugins = {{"mail", "Mail", {"send", "read"}}, {"idle", "Idle", {}}, {"drive", "Drive", {}}};
  const std::string briefing = compose(p, snapshot(), AgentBriefingLocations::standard(0), caps);
  EXPECT_NE(briefing.find("## Plugin capabilities this turn\n\n- **Mail** (`mail`): `send`, `read`\nUse only the "
                          "listed tools."),
            std::string::npos);
  EXPECT_EQ(briefing.find("Idle"), std::string::npos);
  EXPECT_NE(briefing.find("credential.\n\n## Plugins turned off for you\n\nDrive are connected in Velmora"),
            std::string::npos);

  // A disabled plugin is named as turned off even when it offers a tool. The text before the
  // heading ends with its own line feed here, hence three line feeds and not two.
  caps.plugins = {{"drive", "Drive", {"list"}}};
  EXPECT_NE(compose(p, snapshot(), AgentBriefingLocations::standard(0), caps)
                .find("instructions.\n\n\n## Plugins turned off for you\n\nDrive are"),
            std::string::npos);
}

TEST(AgentBriefing, SkillsAreListedAndCountedEvenWhenCut) {
  AgentMindSnapshot s = snapshot();
  for (int i = 0; i < 300; ++i) {
    domain::LearnedSkill skill;
    skill.id = "skill-" + std::to_string(i);
    // The doubled space here and the tab in the description must come out as single spaces, so
    // that each skill keeps its fixed two-line form.
    skill.name = "Skill  " + std::to_string(i);
    skill.description = i == 0 ? "" : "Does\tthing " + std::to_string(i);
    s.skills.push_back(skill);
  }
  const std::string skills = section(compose(profile(), s), "## Your skills");
  // The count is of all 300 skills, although the list is cut at 3,000 clusters. Only the body is
  // cut: the closing fence and the instructions after it must still be there.
  EXPECT_NE(skills.find("You have 300:\n\n<<<VZEN_UNTRUSTED_"), std::string::npos);
  EXPECT_NE(skills.find("- **Skill 0** — no description\n  `Agent home/skills/skill-0/SKILL.md`\n- **Skill 1** — "
                        "Does thing 1\n"),
            std::string::npos);
  EXPECT_NE(skills.find("[The rest of this section was omitted to stay within the safe prompt limit.]\nVZEN_"),
            std::string::npos);
  EXPECT_TRUE(skills.ends_with("call `skill_used` with the outcome.\nWhen a reusable procedure was not obvious, write "
                               "or revise a skill only through a capability available for this turn. Never claim a "
                               "skill changed when its durable write failed."));
  EXPECT_LE(grapheme_count(skills), 3'000u);
}

TEST(AgentBriefing, RoutinesTeammatesAndEngineName) {
  auto p = profile();
  AgentBriefingCapabilities caps = all_tools();
  EXPECT_NE(compose(p, snapshot(), AgentBriefingLocations::standard(0), caps).find("## Your routines"),
            std::string::npos);
  caps.schedule_tool = false;
  EXPECT_EQ(compose(p, snapshot(), AgentBriefingLocations::standard(0), caps).find("## Your routines"),
            std::string::npos);
  // The tools are restored before the permission is taken away, so each check has one condition
  // missing. Routines need both the schedule tool and the profile's permission.
  caps = all_tools();
  p.allow_agent_scheduling = false;
  EXPECT_EQ(compose(p, snapshot(), AgentBriefingLocations::standard(0), caps).find("## Your routines"),
            std::string::npos);

  EXPECT_EQ(compose(p, snapshot()).find("## Your teammates"), std::string::npos);
  // A mention is made from the display name: the space becomes a hyphen and the exclamation mark
  // is dropped, so "Ops Lead!" is written @Ops-Lead.
  caps.teammates = {"Ops Lead!", "Ana"};
  EXPECT_NE(compose(p, snapshot(), AgentBriefingLocations::standard(0), caps)
                .find("Other Agents work for the same builder: @Ops-Lead, @Ana. They are"),
            std::string::npos);
  p.allow_agent_messaging = false;
  EXPECT_EQ(compose(p, snapshot(), AgentBriefingLocations::standard(0), caps).find("## Your teammates"),
            std::string::npos);

  p.engine = domain::AgentEngine::DeepSeek;
  // The engine is changed in place, so the model and provider options are cleared to leave none
  // behind from the former engine.
  p.default_model.reset();
  p.default_provider_options.clear();
  EXPECT_NE(compose(p, snapshot()).find("DeepSeek is the engine you run on"), std::string::npos);
}

TEST(AgentBriefing, EverySectionAtItsCapStaysWithinTheWhole) {
  auto p = profile(std::string(4'000, 'b'));
  p.name = std::string(80, 'n');
  // A budget of 1 puts memory over its cap, so its notices take up room as well. The user ledger,
  // at 16,227 characters, is over its own cap too.
  p.memory_budget = 1;
  AgentMindSnapshot s = snapshot(entries(40, 400), entries(40, 400));
  for (int i = 0; i < 512; ++i) {
    domain::LearnedSkill skill;
    skill.id = "s" + std::to_string(i);
    skill.name = std::string(200, 'k');
    skill.description = std::string(900, 'd');
    s.skills.push_back(skill);
  }
  AgentBriefingCapabilities caps = all_tools();
  for (int i = 0; i < 64; ++i) {
    caps.teammates.push_back(std::string(100, 't'));
    caps.plugins.push_back({"plugin-" + std::to_string(i), std::string(100, 'p'), {"tool-a", "tool-b"}});
  }
  // 64 places is the most accepted, and 256 clusters the longest label. Together they are far more
  // than the section's 2,200 clusters, yet the input is valid and must be cut, not refused.
  auto at = AgentBriefingLocations::standard(64);
  for (auto& label : at.place_labels) label = std::string(256, 'l');
  const std::string briefing = compose(p, s, at, caps);
  // The seven bounds checked below add up to 18,300 clusters, which leaves 5,700 of the 24,000 for
  // everything else. Raising a section's bound uses up that remainder.
  EXPECT_LE(grapheme_count(briefing), kBriefingMaxGraphemes);
  struct Bound {
    std::string_view heading;
    std::size_t limit;
  };
  // Cut sections fill their bound exactly; the ledgers stop short of it by
  // the room they keep for their frame.
  for (const Bound& cut : {Bound{"## Your brief", 3'200}, Bound{"## Where you work", 2'200},
                           Bound{"## Plugin capabilities", 1'600}, Bound{"## Your skills", 3'000},
                           Bound{"## Your teammates", 1'500}}) {
    EXPECT_EQ(grapheme_count(section(briefing, cut.heading)), cut.limit) << cut.heading;
  }
  for (const Bound& ledger : {Bound{"## Your memory", 4'400}, Bound{"## Who the builder is", 2'400}}) {
    const std::size_t size = grapheme_count(section(briefing, ledger.heading));
    EXPECT_LE(size, ledger.limit) << ledger.heading;
    // A ledger drops whole entries. One entry here is up to 403 clusters and its separator 3, so
    // nearly 406 can stay unused besides the frame; 500 allows for both.
    EXPECT_GT(size, ledger.limit - 500) << ledger.heading;
  }
}

// Bounds in clusters are bounds of four bytes a cluster too: text of
// four-byte characters at its bound shows whole; clusters that join many
// characters are cut where the bytes run out, at a cluster's end.
TEST(AgentBriefing, SectionsAreBoundedInBytesAsInClusters) {
  const auto repeat = [](std::string_view unit, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += unit;
    return text;
  };
  const std::string four = "\xF0\x9D\x94\xB8";  // one character, four bytes
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // one cluster, 11 bytes
  // 3,000 characters of four bytes are 12,000 bytes, which with the heading fits both 3,200
  // clusters and 12,800 bytes, so nothing is cut.
  const std::string whole = section(compose(profile(repeat(four, 3'000))), "## Your brief");
  EXPECT_NE(whole.find(repeat(four, 3'000)), std::string::npos);
  EXPECT_EQ(whole.find("omitted"), std::string::npos);

  // The same 3,000 clusters now take 33,000 bytes. The cluster bound would let them through; the
  // byte bound of 12,800 cuts them.
  const std::string cut = section(compose(profile(repeat(family, 3'000))), "## Your brief");
  EXPECT_LE(cut.size(), 3'200u * 4);
  EXPECT_GT(cut.size(), 3'200u * 4 - 100);
  EXPECT_TRUE(cut.ends_with(family + "\n[The rest of this section was omitted to stay within the safe prompt limit.]"));

  auto p = profile();
  p.memory_budget = 100'000;
  // 4,000 clusters are within the section's 4,400, but their 44,000 bytes are over its 17,600. The
  // ledger loses its start, where other sections lose their end.
  const std::string memory = section(compose(p, snapshot(repeat(family, 4'000))), "## Your memory");
  EXPECT_LE(memory.size(), 4'400u * 4);
  EXPECT_NE(memory.find("[The start of this entry was omitted to fit the briefing.]\n" + family), std::string::npos);
  EXPECT_NE(memory.find(family + "\nVZEN_UNTRUSTED_"), std::string::npos) << "the entry's end is kept";

  const std::string marker = "\n[The rest of this section was omitted to stay within the safe prompt limit.]";
  // e and twenty combining accents: one cluster of 41 bytes.
  const std::string accented = "e" + repeat("\xCC\x81", 20);
  // The limit is 100 clusters and 400 bytes, and the marker takes 77 of each. That leaves 23
  // clusters and 323 bytes; 23 families need only 253 bytes, so the clusters run out first.
  EXPECT_EQ(truncate_graphemes(repeat(family, 100), 100), repeat(family, 23) + marker) << "the clusters bind first";
  // In the 323 bytes left beside the marker, seven clusters of 41 bytes take 287 and an eighth
  // would need 328.
  EXPECT_EQ(truncate_graphemes(repeat(accented, 100), 100), repeat(accented, 7) + marker) << "the bytes bind first";
  // Ten clusters meet the limit of ten, but their 410 bytes are over 40, so the text is cut. The
  // limit is smaller than the marker, so only the marker's first ten clusters remain.
  EXPECT_EQ(truncate_graphemes(repeat(accented, 10), 10), marker.substr(0, 10));
  EXPECT_EQ(truncate_graphemes(repeat(four, 100), 100), repeat(four, 100));
}

TEST(AgentBriefing, TruncationKeepsTheMarker) {
  const std::string marker = "\n[The rest of this section was omitted to stay within the safe prompt limit.]";
  const std::string text(200, 'x');
  // With less room than the marker's 77 clusters no text is kept, only the start of the marker. At
  // 100 there is room for 23 characters, and at exactly 200 the text is whole.
  EXPECT_EQ(truncate_graphemes(text, 50), marker.substr(0, 50));
  EXPECT_EQ(truncate_graphemes(text, 100), std::string(23, 'x') + marker);
  EXPECT_EQ(truncate_graphemes(text, 200), text);
  // Header and footer come before the body: when they fill the limit the body disappears without a
  // marker. At 12 all three fit exactly.
  EXPECT_EQ(bounded_section("head", "body", "foot", 8), "headfoot");
  EXPECT_EQ(bounded_section("head", "body", "foot", 12), "headbodyfoot");
}

}  // namespace
}  // namespace vz::agents
