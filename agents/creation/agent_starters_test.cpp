/*
 * Holds the shipped starter catalog to a second, hand-written copy of its expected text, so a
 * change to a skill's id, title, summary, description or headings has to be made in both places.
 * One test walks the catalog and that copy side by side by index, checks the raw Markdown, then
 * passes it to the parser that reads learned skills. The other compares lookups by id with the
 * catalog's own storage. The tests share only constant data, so they can run in either order.
 */
#include "agents/creation/agent_starters.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/agent/learned_skill.hpp"

namespace vz::agents {
namespace {

// The wanted values for one starter. `description` and `sections` have no field of their own in
// AgentStarterSkill, so the test has to find them inside the Markdown.
struct ExpectedStarter {
  std::string_view id;
  std::string_view title;
  std::string_view summary;
  std::string_view description;
  std::vector<std::string_view> sections;
};

// The front matter the agents read, word for word, and the headings the
// skills list shows.
const std::vector<ExpectedStarter>& expected_catalog() {
  // Built on first use and kept, so the returned reference stays valid for the whole run. The
  // order of the entries matters, because the test pairs them with the catalog by index.
  static const std::vector<ExpectedStarter> catalog{
      {"keep-a-memory",
       "Keep a memory",
       "What's worth remembering between chats.",
       "Decide what to write into MEMORY.md and USER.md and what to leave out. Use at the end of any task where you "
       "learned something durable about the builder, their business, their accounts, their standards or their tools "
       "\xE2\x80\x94 and any time you notice you had to re-derive something you should already have known.",
       {"What earns an entry", "What does not", "How to write it", "The cap is a hard stop",
        "Maintenance is part of the job", "The test"}},
      {"write-a-skill",
       "Write a skill",
       "Turn a procedure it just worked out into a reusable one.",
       "Turn a procedure you just worked out into a reusable SKILL.md in your own skills folder. Use when you finish "
       "something non-obvious you will plausibly be asked for again, when you notice you are repeating the same "
       "sequence across chats, or when a skill you followed turned out to be wrong and needs correcting.",
       {"When to write one", "Shape", "Writing the body", "Editing beats adding"}},
      {"research-a-question",
       "Research a question",
       "Answer from current sources, not from memory.",
       "Answer a factual question with current, sourced information rather than from memory. Use when asked to look "
       "something up, compare vendors or options, check what a competitor is doing, verify a claim, find current "
       "pricing, limits or API behaviour \xE2\x80\x94 and any time you catch yourself about to answer confidently "
       "about something that changes.",
       {"Before you look", "Looking", "Reporting", "Then remember it"}},
      {"draft-for-a-reader",
       "Draft for a reader",
       "Write for one person and one action, then cut.",
       "Write or revise anything a person will read \xE2\x80\x94 a post, an email, release notes, docs, landing-page "
       "copy, an announcement, a summary. Use whenever the deliverable is prose rather than something that runs, and "
       "whenever you are asked to tighten, shorten, punch up, or rewrite existing copy.",
       {"Before the first sentence", "Drafting", "Then cut", "Tells to avoid", "Handing it over"}},
      {"root-cause",
       "Root cause",
       "Narrow a problem to its cause before proposing a fix.",
       "Narrow a problem to its actual cause before proposing a fix. Use when something fails intermittently, when the "
       "obvious fix did not work, when a metric moved and nobody knows why, when an automation silently stopped, or "
       "when the user asks \"why is this happening\". Stops the guess-and-check loop.",
       {"Narrow before you fix", "Signals worth trusting", "Anti-patterns", "Report it like this"}},
  };
  return catalog;
}

// Collects the text after `marker` from each line that begins with it. The space that ends the
// marker keeps the levels apart: "# " does not match "## Shape", whose second character is another
// '#', while "## " yields "Shape".
std::vector<std::string> headings(std::string_view markdown, std::string_view marker) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < markdown.size()) {
    const std::size_t end = markdown.find('\n', start);
    // On a last line without a newline `end` is npos. The length is then huge, substr clips it to
    // the rest of the text, and the npos check below ends the loop.
    const std::string_view line = markdown.substr(start, end - start);
    if (line.starts_with(marker)) found.emplace_back(line.substr(marker.size()));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return found;
}

TEST(AgentStarters, TheCatalogHoldsTheFiveStartersInOrderWithTheirOwnDocuments) {
  const auto catalog = agent_starter_catalog();
  // This must stop the test on a mismatch, since the loop uses the catalog's index unchecked in
  // the expected list.
  ASSERT_EQ(catalog.size(), expected_catalog().size());
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    const AgentStarterSkill& starter = catalog[i];
    const ExpectedStarter& expected = expected_catalog()[i];
    SCOPED_TRACE(std::string(expected.id));
    EXPECT_EQ(starter.id, expected.id);
    EXPECT_EQ(starter.title, expected.title);
    EXPECT_EQ(starter.summary, expected.summary);
    // The exact opening bytes. For root-cause that is "---", "name: root-cause", the description
    // on one line, "---", a blank line and "# Root cause".
    const std::string front_matter = "---\nname: " + std::string(expected.id) +
                                     "\ndescription: " + std::string(expected.description) + "\n---\n\n# " +
                                     std::string(expected.title) + "\n";
    EXPECT_TRUE(starter.markdown.starts_with(front_matter)) << starter.markdown.substr(0, front_matter.size());
    EXPECT_EQ(headings(starter.markdown, "# "), std::vector<std::string>{std::string(expected.title)});
    std::vector<std::string> sections(expected.sections.begin(), expected.sections.end());
    EXPECT_EQ(headings(starter.markdown, "## "), sections);
    // With the next check this means exactly one newline at the end, with no blank line after the
    // text.
    EXPECT_TRUE(starter.markdown.ends_with("\n"));
    EXPECT_FALSE(starter.markdown.ends_with("\n\n"));
    EXPECT_EQ(starter.markdown.find('\r'), std::string_view::npos);
    // The length is counted in bytes, and both bounds are allowed values.
    EXPECT_GE(starter.markdown.size(), 2'048u);
    EXPECT_LE(starter.markdown.size(), 4'096u);

    // What an Agent's skills list makes of the installed file.
    auto skill = domain::LearnedSkill::from_source_ref(starter.id, starter.markdown, 0);
    ASSERT_TRUE(skill.has_value());
    EXPECT_EQ(skill->id, expected.id);
    // The parsed name equals the id and not the display title, because the `name` line of the
    // front matter carries the id.
    EXPECT_EQ(skill->name, expected.id);
    EXPECT_EQ(skill->description, expected.description);
  }
}

TEST(AgentStarters, LookupMatchesTheWholeIdExactly) {
  // Each near miss differs from a real id in one way: letter case, a leading space, a trailing
  // space, nothing at all, or only the first part.
  const struct {
    std::string_view id;
    std::optional<std::size_t> index;
  } cases[] = {
      {"keep-a-memory", 0},          {"research-a-question", 2},    {"root-cause", 4},  {"Root-Cause", std::nullopt},
      {" root-cause", std::nullopt}, {"root-cause ", std::nullopt}, {"", std::nullopt}, {"root", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    const std::optional<AgentStarterSkill> found = agent_starter_skill(c.id);
    ASSERT_EQ(found.has_value(), c.index.has_value());
    if (found) {
      // Comparing addresses instead of text shows that the lookup hands out a view of the
      // catalog's own bytes. `*c.index` is valid here because the assertion above tied it to
      // `found`.
      EXPECT_EQ(found->markdown.data(), agent_starter_catalog()[*c.index].markdown.data());
    }
  }
}

}  // namespace
}  // namespace vz::agents
