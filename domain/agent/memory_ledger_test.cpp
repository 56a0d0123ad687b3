/*
 * Checks that memory text in separated, Markdown and hand-edited form reads into the expected
 * entries, and that ledgers built by edits survive being saved and read again. Ready-made ledgers
 * come from ledger_of, which itself goes through from_text, so a reading failure shows there
 * before the test's own checks. Refusals are compared by value, and several tests then look at the
 * entries again, because a refused edit must leave them as they were. Each test builds its own
 * ledgers, so the order of the tests does not matter.
 */
#include "domain/agent/memory_ledger.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::domain {
namespace {

using vz::testing::error_of;

using Entries = std::vector<std::string>;

// Joins the entries itself instead of calling to_text, so the writer under test does not produce
// its own input. A lone entry gets no separator and is therefore read as Markdown: {"two\nlines"}
// would come back as two entries and fail the check below. Entries must also be trimmed and
// non-empty already, as reading would make them.
MemoryLedger ledger_of(const Entries& entries) {
  std::string text;
  for (const auto& entry : entries) text += (text.empty() ? "" : "\n\u00a7\n") + entry;
  MemoryLedger ledger = MemoryLedger::from_text(text);
  // EXPECT, because GoogleTest's fatal ASSERT macros only work in functions that return void.
  EXPECT_EQ(ledger.entries(), entries);
  return ledger;
}

TEST(MemoryLedgerRead, TextTable) {
  struct Case {
    const char* what;
    std::string text;
    Entries expected;
  };
  // One exact "§" line anywhere switches the whole text to the separated form; otherwise each line
  // stands for itself. In the headings row the bare "##" sets the section to an empty text, so
  // "likes tea" gets no prefix, whereas "# Top" is level 1 and leaves "Deep" in force. In the
  // bullet row "- " is trimmed to "-" before the marker is looked for, so it stays as an entry.
  const Case cases[] = {
      {"empty", "", {}},
      {"blank", " \n\t\n", {}},
      {"separator form with an empty piece",
       "alpha\n\u00a7\nbeta\n\u00a7\n\n\u00a7\n  gamma  ",
       {"alpha", "beta", "gamma"}},
      {"separator form keeps lines inside an entry", "one\ntwo\n\u00a7\nthree", {"one\ntwo", "three"}},
      {"a trailing newline changes nothing", "alpha\n\u00a7\nbeta\n", {"alpha", "beta"}},
      {"a section sign inside a line is text", "a \u00a7 b\nc", {"a \u00a7 b", "c"}},
      {"line form with headings and bullets",
       "# Notes\n## Work\n- uses tabs\n* ships Fridays\n##\n+ likes tea",
       {"Work \u2014 uses tabs", "Work \u2014 ships Fridays", "likes tea"}},
      {"level-1 headings leave the section", "### Deep\n# Top\n- item", {"Deep \u2014 item"}},
      {"the header sentence is not an entry",
       "What I know that outlives a single chat. One line each, newest last.\nfact",
       {"fact"}},
      {"the header sentence with more words is",
       "What I know that outlives a single chat. One line each, newest last. Really.",
       {"What I know that outlives a single chat. One line each, newest last. Really."}},
      {"not headings", "#word\n####### seven", {"#word", "####### seven"}},
      {"bullet markers need a space", "-dash\n- \n-", {"-dash", "-", "-"}},
      {"CRLF lines", "first\r\nsecond\r\n", {"first", "second"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MemoryLedger::from_text(c.text).entries(), c.expected) << c.what;
  }
}

TEST(MemoryLedgerRead, HandEditedFiles) {
  struct Case {
    const char* file;
    Entries expected;
  };
  const Case cases[] = {
      {"memory_markdown_crlf_bom.md",
       {"Work \u2014 uses tabs", "Work \u2014 ships Fridays", "likes tea", "#hashtag is an entry",
        "####### seven is an entry"}},
      // Saved on Windows: the separator lines end in CRLF, the file in no newline.
      {"memory_separated_crlf.md", {"alpha", "beta\nsecond line", "gamma"}},
      // A separator left on the first or last line is still a separator.
      {"memory_separated_edges.md", {"alpha", "beta"}},
  };
  for (const Case& c : cases) {
    const std::string text = vz::testing::read_file(vz::testing::fixture_path(std::string("agents/") + c.file));
    // An empty text would yield an empty ledger, which round-trips trivially, so the test stops
    // here instead.
    ASSERT_FALSE(text.empty()) << c.file;
    const MemoryLedger ledger = MemoryLedger::from_text(text);
    EXPECT_EQ(ledger.entries(), c.expected) << c.file;
    // Written back in the stored form, it reads the same.
    EXPECT_EQ(MemoryLedger::from_text(ledger.to_text()), ledger) << c.file;
  }
}

TEST(MemoryLedgerRead, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // 0xE9 opens a three-byte UTF-8 sequence, but a space follows, so that one byte becomes U+FFFD
  // and the space is kept.
  const MemoryLedger ledger = MemoryLedger::from_text("caf\xE9 au lait\n\u00a7\nok");
  ASSERT_EQ(ledger.entries().size(), 2u);
  EXPECT_EQ(ledger.entries()[0], "caf\uFFFD au lait");
  // nlohmann's serialiser throws by default on strings that are not UTF-8, so the replacement has
  // to happen while reading, before entries reach JSON.
  EXPECT_NO_THROW((void)core::write_json(core::Json(ledger.entries())));
}

TEST(MemoryLedgerWrite, StoredTextRoundTrips) {
  const MemoryLedger ledger = ledger_of({"alpha", "multi\nline", "\u00fcnicode \U0001F600"});
  EXPECT_EQ(ledger.to_text(), "alpha\n\u00a7\nmulti\nline\n\u00a7\n\u00fcnicode \U0001F600");
  EXPECT_EQ(MemoryLedger::from_text(ledger.to_text()), ledger);
  EXPECT_EQ(MemoryLedger{}.to_text(), "");
  EXPECT_EQ(memory_text_revision(ledger.to_text()).size(), 64u);
  EXPECT_EQ(memory_text_revision(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Whatever the edits accept is stored so that reading the file gives the same
// ledger back, alone or after another entry; what cannot be is refused.
TEST(MemoryLedgerWrite, EveryLedgerTheEditsBuildRoundTrips) {
  struct Case {
    std::string text;
    std::string stored;  // empty: refused because of a separator line
  };
  // As a lone entry this sentence would vanish when read as Markdown, which skips it. to_text
  // notices the difference and appends a separator, so it is read in the separated form and kept.
  const std::string header = "What I know that outlives a single chat. One line each, newest last.";
  // In the row with byte order marks, canonical_text drops one leading mark; trimmed then strips
  // the outer marks and, on its next pass, the spaces they had hidden. In the last row "  §\t" is
  // no separator to from_text, which compares the whole line, but has_separator_line trims each
  // line first, so the edit is refused.
  const Case cases[] = {
      {"multi\nline", "multi\nline"},
      {"# Heading", "# Heading"},
      {"## Work\n- uses tabs", "## Work\n- uses tabs"},
      {"- bullet", "- bullet"},
      {header, header},
      {"a \u00a7 b", "a \u00a7 b"},
      {"line\r\nends", "line\nends"},
      {"twice\r\r\nreturned", "twice\nreturned"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF marks \xEF\xBB\xBF", "marks"},
      {"caf\xE9", "caf\uFFFD"},
      {"a\n\u00a7\nb", ""},
      {"a\r\n\u00a7\r\nb", ""},
      {"\u00a7\nleading", ""},
      {"trailing\n\u00a7", ""},
      {"x\n\r\u00a7\ny", ""},
      {"x\n  \u00a7\t\ny", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Both sizes matter: to_text treats a ledger of exactly one entry specially and simply joins
    // larger ones.
    for (const Entries& before : {Entries{}, Entries{"first"}}) {
      MemoryLedger added = before.empty() ? MemoryLedger{} : ledger_of(before);
      MemoryLedger replaced = ledger_of({"first", "old"});
      // The budget is far above any text in the table, so the separator line is the only ground
      // for refusal here.
      const auto add = added.add(c.text, 1'000);
      const auto replace = replaced.replace_unique("old", c.text, 1'000);
      if (c.stored.empty()) {
        EXPECT_EQ(add, std::unexpected(MemoryEditRefusal{MemorySeparatorLine{}}));
        EXPECT_EQ(replace, std::unexpected(MemoryEditRefusal{MemorySeparatorLine{}}));
        EXPECT_EQ(added.entries(), before);
        continue;
      }
      ASSERT_TRUE(add.has_value());
      EXPECT_EQ(added.entries().back(), c.stored);
      EXPECT_EQ(MemoryLedger::from_text(added.to_text()), added);
      EXPECT_EQ(replace, c.stored);
      EXPECT_EQ(MemoryLedger::from_text(replaced.to_text()), replaced);
      // Left alone by a removal, the entry still reads back.
      ASSERT_TRUE(replaced.remove_unique("first").has_value());
      EXPECT_EQ(MemoryLedger::from_text(replaced.to_text()), replaced);
    }
  }
}

TEST(MemoryLedgerWrite, ALoneEntryThatReadsAsMarkdownIsFollowedByASeparator) {
  EXPECT_EQ(ledger_of({"one line"}).to_text(), "one line");
  MemoryLedger lone;
  // Built with add, since ledger_of would split this entry in two. Read as Markdown it gives "two"
  // and "lines", which differs from the ledger, hence the closing separator.
  ASSERT_TRUE(lone.add("two\nlines", 100).has_value());
  EXPECT_EQ(lone.to_text(), "two\nlines\n\u00a7\n");
  // The budget counts the entries, not the closing separator.
  EXPECT_EQ(lone.character_count(), 9u);
}

TEST(MemoryLedgerCount, GraphemesOfTheStoredText) {
  // 1 + 3 + 1: the separator is a line feed, "§" and another line feed.
  EXPECT_EQ(ledger_of({"a", "b"}).character_count(), 5u);
  // Five code points, three emoji held together by two zero-width joiners, form a single grapheme
  // cluster.
  EXPECT_EQ(ledger_of({"\U0001F468\u200D\U0001F469\u200D\U0001F467"}).character_count(), 1u);
  EXPECT_EQ(MemoryLedger{}.character_count(), 0u);
}

TEST(MemoryLedgerSearch, MatchesWithoutCase) {
  const MemoryLedger ledger = ledger_of({"Uses pnpm", "Uses pnpm workspaces", "STRASSE name"});
  EXPECT_EQ(MemoryLedger::matching_indices(ledger.entries(), " PNPM "), (std::vector<std::size_t>{0, 1}));
  // A blank needle finds nothing; without the early return the empty string would be found in
  // every entry.
  EXPECT_EQ(MemoryLedger::matching_indices(ledger.entries(), "   "), std::vector<std::size_t>{});
  EXPECT_EQ(ledger.search("WORKSPACES"), Entries{"Uses pnpm workspaces"});
  EXPECT_EQ(ledger.search("strasse"), Entries{"STRASSE name"});

  auto not_unique = MemoryLedger::unique_hit(ledger.entries(), "PNPM");
  ASSERT_FALSE(not_unique.has_value());
  // The error carries the needle trimmed but in its original case; lower-casing is used for the
  // comparison only.
  EXPECT_EQ(not_unique.error(), (MemoryNoUniqueMatch{"PNPM", 2}));
  EXPECT_EQ(*MemoryLedger::unique_hit(ledger.entries(), "WORKSPACES"), 1u);
  EXPECT_EQ(error_of(MemoryLedger::unique_hit(ledger.entries(), "yarn")), (MemoryNoUniqueMatch{"yarn", 0}));
}

TEST(MemoryLedgerEdit, AddIsIdempotentAndBudgeted) {
  MemoryLedger ledger;
  ASSERT_TRUE(ledger.add("  Uses pnpm  ", 100).has_value());
  // The text is compared after trimming, and a duplicate returns before the budget is checked.
  ASSERT_TRUE(ledger.add("Uses pnpm", 100).has_value());
  EXPECT_EQ(ledger.entries(), Entries{"Uses pnpm"});
  EXPECT_EQ(error_of(ledger.add(" \n ", 100)), MemoryEditRefusal{MemoryEmptyText{}});

  // "Uses pnpm" (9) + separator (3) + "abc" (3) = 15 clusters.
  EXPECT_TRUE(MemoryLedger(ledger).add("abc", 15).has_value());
  // The accepted add above worked on a copy, so this one starts again from "Uses pnpm" alone, and
  // 15 clusters exceed 14.
  auto refused = ledger.add("abc", 14);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (MemoryEditRefusal{MemoryOverBudget{{"Uses pnpm"}, 9, 14, 15}}));
  EXPECT_EQ(ledger.entries(), Entries{"Uses pnpm"});
}

TEST(MemoryLedgerEdit, ReplaceUnique) {
  MemoryLedger ledger = ledger_of({"Uses pnpm", "Uses pnpm workspaces"});
  EXPECT_EQ(*ledger.replace_unique("workspaces", "  Uses yarn workspaces ", 1'000), "Uses yarn workspaces");
  EXPECT_EQ(ledger.entries(), (Entries{"Uses pnpm", "Uses yarn workspaces"}));
  EXPECT_EQ(error_of(ledger.replace_unique("uses", "x", 1'000)), (MemoryEditRefusal{MemoryNoUniqueMatch{"uses", 2}}));
  // "pnpm" would match one entry by now; the blank replacement alone causes the refusal.
  EXPECT_EQ(error_of(ledger.replace_unique("pnpm", "  ", 1'000)), MemoryEditRefusal{MemoryEmptyText{}});
  EXPECT_EQ(error_of(ledger.replace_unique("", "x", 1'000)), MemoryEditRefusal{MemoryEmptyText{}});

  // One character over the budget: refused, the old entry stays.
  const std::uint64_t count = ledger.character_count();
  // The count is 9 + 3 + 20 = 32, and the exclamation mark makes it 33. The last check shows that
  // a budget of exactly 33 is enough.
  auto over = ledger.replace_unique("pnpm", "Uses pnpm!", count);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(std::get<MemoryOverBudget>(over.error()).proposed_count, count + 1);
  EXPECT_EQ(ledger.entries()[0], "Uses pnpm");
  EXPECT_TRUE(ledger.replace_unique("pnpm", "Uses pnpm!", count + 1).has_value());
}

TEST(MemoryLedgerEdit, RemoveUnique) {
  MemoryLedger ledger = ledger_of({"same", "other", "same"});
  // Entries 0 and 2 both match, but as they are byte-identical the choice makes no difference to
  // the caller, and the first is taken. Reading keeps such duplicates; only add looks for them.
  EXPECT_EQ(*ledger.remove_unique("SAME"), "same");
  EXPECT_EQ(ledger.entries(), (Entries{"other", "same"}));
  EXPECT_EQ(error_of(ledger.remove_unique("missing")), (MemoryEditRefusal{MemoryNoUniqueMatch{"missing", 0}}));
  EXPECT_EQ(error_of(ledger.remove_unique(" ")), MemoryEditRefusal{MemoryEmptyText{}});
}

TEST(MemoryLedgerEdit, EnsureFitsTrimsAndDropsBlankProposals) {
  const MemoryLedger current = ledger_of({"a"});
  // Cleaning leaves "a" and "b", so 5 clusters are counted and the blanks add no separators.
  EXPECT_TRUE(MemoryLedger::ensure_fits(current, {" a ", "", "  ", "b"}, 5).has_value());
  EXPECT_EQ(error_of(MemoryLedger::ensure_fits(current, {"a", "bc"}, 5)), (MemoryOverBudget{{"a"}, 1, 5, 6}));
}

TEST(MemoryTargetJson, TwoNames) {
  EXPECT_EQ(core::write_json(to_json(MemoryTarget::User)), "\"user\"");
  EXPECT_EQ(*read_memory_target(core::Json("memory")), MemoryTarget::Memory);
  // Names are matched with their case, unlike needles in a search.
  EXPECT_FALSE(read_memory_target(core::Json("MEMORY")).has_value());
  EXPECT_FALSE(read_memory_target(core::Json("soul")).has_value());
}

}  // namespace
}  // namespace vz::domain
