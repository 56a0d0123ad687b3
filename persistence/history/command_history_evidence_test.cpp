/*
 * Checks the evidence gathered for prefix lookups against a plain SQL rendering of the same
 * gathering, and the command_totals table against sums computed afresh from command_stats. The
 * fixture opens a store and lends its connection to helpers that seed rows, run both sides and
 * report the first row that differs. Row order counts as much as content, because ranking breaks
 * ties by the order of gathering. Further tests drive the service's writers and raw SQL before
 * comparing the totals again, reopen a store stripped of its totals, and spell out prefix matches
 * by hand.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include <fmt/format.h>

#include "persistence/history/command_history_test_support.hpp"

namespace vz::persistence {

// GoogleTest finds this printer by argument-dependent lookup on EvidenceRow, so it has to stay out
// of the unnamed namespace below.
void PrintTo(const EvidenceRow& row, std::ostream* out) {
  *out << fmt::format("{}:[{}]{} t{} s{} d{} l{} x{}", static_cast<int>(row.kind), row.command, row.cwd, row.total,
                      row.successes, row.days, row.last_used, row.dismissed);
}

namespace {

using history_testing::HistoryFixture;
using history_testing::kDayMs;

// The evidence as the plain queries give it: every statistics row looked
// at, prefixes matched by their characters rather than by a range.
struct PlainQueries {
  // Borrowed: the object is built inside a db() callback and does not outlive it.
  Connection& db;

  // Reads one result set into rows of a single kind. The SELECT must give the command first, then
  // the cwd if with_cwd is set, then total, successes, days and last use in that order.
  std::vector<EvidenceRow> rows(std::string_view sql, EvidenceKind kind, bool with_cwd,
                                const std::vector<std::string>& parameters) {
    auto statement = db.prepare(sql);
    EXPECT_TRUE(statement);
    if (!statement) return {};
    // SQL parameters are numbered from 1, so parameters[0] fills ?1.
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      EXPECT_TRUE(statement->bind(static_cast<int>(i + 1), std::string_view(parameters[i])));
    }
    std::vector<EvidenceRow> out;
    while (statement->step().value_or(false)) {
      EvidenceRow row;
      row.kind = kind;
      row.command = statement->column_text(0).value_or("?");
      // The counters start one column later when the cwd is selected: the total is column 2 for
      // Project rows and column 1 for the other kinds.
      const int first = with_cwd ? 2 : 1;
      if (with_cwd) row.cwd = statement->column_text(1).value_or("?");
      row.total = statement->column_int64(first).value_or(-1);
      row.successes = statement->column_int64(first + 1).value_or(-1);
      row.days = statement->column_int64(first + 2).value_or(-1);
      row.last_used = statement->column_int64(first + 3).value_or(-1);
      // Only the Folder query selects dismissed_count, as its sixth column. Rows of other kinds
      // keep the field's default.
      if (kind == EvidenceKind::Folder) row.dismissed = statement->column_int64(5).value_or(-1);
      out.push_back(std::move(row));
    }
    return out;
  }

  // Gathers in the order folder, project, global, and appends without merging, so one command may
  // appear once as a Folder row and again under other kinds. A root may be passed only together
  // with a folder, since the project query dereferences the folder.
  std::vector<EvidenceRow> evidence(const std::string& prefix, const std::optional<std::string>& folder,
                                    const std::optional<std::string>& root, std::size_t limit) {
    // substr and length count characters, so '%' and '_' have no special meaning here. The second
    // condition leaves out a line equal to the prefix: "50%" matches "50% off" but not "50%". An
    // empty prefix matches every line that is not empty.
    constexpr std::string_view kMatch = "substr(command, 1, length(?1)) = ?1 AND length(command) > length(?1)";
    std::vector<EvidenceRow> out;
    if (folder) {
      out = rows(fmt::format("SELECT command, total_count, success_count, distinct_days, last_used, "
                             "dismissed_count FROM command_stats WHERE {} AND cwd = ?2 "
                             "ORDER BY distinct_days DESC, last_used DESC, command LIMIT 64",
                             kMatch),
                 EvidenceKind::Folder, false, {prefix, *folder});
    }
    if (root) {
      // The folder itself is excluded because its rows were already taken as Folder rows; counting
      // them here again would double their weight in the ranking.
      auto project = rows(fmt::format("SELECT command, cwd, total_count, success_count, distinct_days, last_used "
                                      "FROM command_stats WHERE {} AND cwd_project_root = ?2 AND cwd <> ?3 "
                                      "ORDER BY distinct_days DESC, command, cwd LIMIT 128",
                                      kMatch),
                          EvidenceKind::Project, true, {prefix, *root, *folder});
      out.insert(out.end(), project.begin(), project.end());
    }
    // A command used in several folders of the project yields several rows, so the cut-off below
    // counts distinct commands rather than rows.
    std::set<std::string> commands;
    for (const EvidenceRow& row : out) commands.insert(row.command);
    // With a limit of 5, ten distinct commands from the folder and project are enough to leave out
    // the global query; with nine it still runs.
    if (commands.size() >= 2 * limit) return out;
    // The NULL test is needed because NULL <> ?3 is not true in SQL, which would drop rows outside
    // any project. A missing folder or root is bound as '', so rows filed under an empty cwd or
    // root are left out here.
    auto global = rows(fmt::format("SELECT command, SUM(total_count), SUM(success_count), SUM(distinct_days), "
                                   "MAX(last_used) FROM command_stats WHERE {} AND cwd <> ?2 "
                                   "AND (cwd_project_root IS NULL OR cwd_project_root <> ?3) "
                                   "GROUP BY command ORDER BY SUM(distinct_days) DESC, command LIMIT 64",
                                   kMatch),
                       EvidenceKind::Global, false, {prefix, folder.value_or(""), root.value_or("")});
    out.insert(out.end(), global.begin(), global.end());
    return out;
  }
};

std::string describe(const std::vector<EvidenceRow>& rows) {
  std::string text;
  for (const EvidenceRow& row : rows) {
    text += fmt::format("{} [{}] {} t{} s{} d{} l{} x{}\n", static_cast<int>(row.kind), row.command, row.cwd, row.total,
                        row.successes, row.days, row.last_used, row.dismissed);
  }
  return text;
}

struct EvidenceFixture : HistoryFixture {
  EvidenceFixture() { open(); }

  template <typename Body>
  auto db(Body&& body) {
    // Goes through with_state, so the SQL of the tests runs on the connection that the service
    // itself holds.
    return service->with_state([&](HistoryState& state) { return body(*state.connection); });
  }

  // The totals as the triggers keep them, against the totals computed from
  // the statistics rows.
  void expect_totals_exact() {
    // Both queries sort by command, which lets the two dumps be compared as text. A totals row
    // left behind for a command without statistics shows up as an extra line.
    const std::string kept = db([](Connection& c) {
      return dump(c,
                  "SELECT command, row_count, total_count, success_count, distinct_days, last_used "
                  "FROM command_totals ORDER BY command");
    });
    // A cwd and command pair is unique in command_stats, so count(*) is the number of folders that
    // hold the command.
    const std::string computed = db([](Connection& c) {
      return dump(c,
                  "SELECT command, count(*), sum(total_count), sum(success_count), sum(distinct_days), "
                  "max(last_used) FROM command_stats GROUP BY command ORDER BY command");
    });
    EXPECT_EQ(kept, computed);
  }

  // Expects a query with exactly one text column followed by five integer columns, and writes one
  // line for each row.
  static std::string dump(Connection& c, std::string_view sql) {
    auto statement = c.prepare(sql);
    if (!statement) return "unprepared";
    std::string text;
    while (statement->step().value_or(false)) {
      text += statement->column_text(0).value_or("?");
      for (int i = 1; i < 6; ++i) text += " " + std::to_string(statement->column_int64(i).value_or(-1));
      text += "\n";
    }
    return text;
  }
};

// Lines that put the range's edges to the test: LIKE and GLOB characters,
// quotes, non-ASCII text, the highest code points and the edges of the
// surrogate gap.
const std::vector<std::string> kAwkwardLines = {
    "50% off",
    "50%",
    "a_b c",
    "axb c",
    "it's ok",
    "its fine",
    "say \"hi\"",
    "say 'hi'",
    "ñandú run",
    "nandu run",
    "日本語 テスト",
    "日本 x",
    "x\uD7FFy",
    "x\uE000y",
    "\uFFFF end",
    "\U0001F600 hi",
    "\U0010FFFFa",
    "\U0010FFFF\U0010FFFF",
    "\U0010FFFF\U0010FFFF\U0010FFFF\U0010FFFF\U0010FFFFz",
    "a\U0010FFFFz",
    "a\U0010FFFF",
    "b",
    "git*x",
    "git?x",
    "git[x]",
    "git\\x",
};

// Some prefixes equal a stored line, one matches nothing and the last is empty. Among the numbered
// lines seeded below, "git commit 1" matches 110 (10 to 19 and 100 to 199) while "git commit 12"
// matches ten.
const std::vector<std::string> kPrefixes = {
    "g",
    "gi",
    "git ",
    "git c",
    "git commit 1",
    "git commit 12",
    "make t",
    "d",
    "50%",
    "a_",
    "a_b",
    "it's",
    "say \"",
    "say '",
    "ñ",
    "日本",
    "x\uD7FF",
    "\uFFFF",
    "\U0010FFFF",
    "\U0010FFFF\U0010FFFF",
    "a\U0010FFFF",
    "git*",
    "git[",
    "git\\",
    "zzz",
    "",
};

// A random history with many ties (few distinct day counts and times), rows
// in a few projects and folders outside any, wide and narrow prefixes.
void seed(EvidenceFixture& f, std::mt19937_64& random, std::vector<std::string>& folders,
          std::vector<std::optional<std::string>>& roots) {
  // folders and roots are parallel: roots[i] is the project root of folders[i], so an entry added
  // to one needs its partner in the other.
  for (int p = 0; p < 3; ++p) {
    for (int s = 0; s < 3; ++s) {
      folders.push_back(fmt::format("/w/p{}/s{}", p, s));
      roots.push_back(fmt::format("/w/p{}", p));
    }
  }
  // A project root that is also a working folder, so the folder and project queries meet on the
  // same path.
  folders.push_back("/w/p0");
  roots.push_back("/w/p0");
  for (int o = 0; o < 3; ++o) {
    folders.push_back(fmt::format("/other/{}", o));
    roots.push_back(std::nullopt);
  }
  // With the 26 awkward lines this makes 526, and 13 folders give 6838 possible pairs. The 6000
  // draws repeat some of them, which is why the insert ignores conflicts.
  std::vector<std::string> lines = kAwkwardLines;
  for (int i = 0; i < 400; ++i) lines.push_back(fmt::format("git commit {}", i));
  for (int i = 0; i < 60; ++i) lines.push_back(fmt::format("make test-{}", i));
  for (int i = 0; i < 40; ++i) lines.push_back(fmt::format("docker build -t {}", i));
  const std::int64_t now = f.clock.now_unix_ms();
  f.db([&](Connection& c) {
    auto insert = c.prepare(
        "INSERT OR IGNORE INTO command_stats (cwd, command, cwd_project_root, total_count, success_count, "
        "distinct_days, last_used, dismissed_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    // A failed ASSERT returns from this lambda only, not from seed or the test.
    ASSERT_TRUE(insert);
    for (int i = 0; i < 6000; ++i) {
      const std::size_t at = random() % folders.size();
      const std::int64_t days = static_cast<std::int64_t>(random() % 5);
      insert->reset();
      // Days fall in 0 to 4 and last uses on six instants, so many rows tie and the later ORDER BY
      // columns decide. The total is never below the day count.
      ASSERT_TRUE(insert->bind_all(
          folders[at], lines[random() % lines.size()], roots[at], days + static_cast<std::int64_t>(random() % 4),
          static_cast<std::int64_t>(random() % 3), days, now - static_cast<std::int64_t>(random() % 6) * kDayMs,
          static_cast<std::int64_t>(random() % 2)));
      ASSERT_TRUE(insert->run());
    }
  });
}

void expect_same_evidence(EvidenceFixture& f, const std::vector<std::string>& folders,
                          const std::vector<std::optional<std::string>>& roots) {
  for (const std::string& prefix : kPrefixes) {
    // The one extra pass, at folders.size(), asks with neither folder nor root and so reaches only
    // the global evidence.
    for (std::size_t at = 0; at <= folders.size(); ++at) {
      const std::optional<std::string> folder = at < folders.size() ? std::optional(folders[at]) : std::nullopt;
      const std::optional<std::string> root = at < folders.size() ? roots[at] : std::nullopt;
      // The small limit lets the folder and project rows end the gathering early at ten commands;
      // the large one asks for eighty before the global rows are skipped.
      for (std::size_t limit : {std::size_t{5}, std::size_t{40}}) {
        // Both sides read within one callback, so no other work on the state can change the rows
        // between them.
        const auto [found, expected] = f.db([&](Connection& c) {
          auto gathered = gather_evidence(c, prefix, folder, root, limit);
          EXPECT_TRUE(gathered);
          return std::pair(gathered.value_or(std::vector<EvidenceRow>{}),
                           PlainQueries{c}.evidence(prefix, folder, root, limit));
        });
        if (found == expected) continue;
        std::size_t first = 0;
        while (first < found.size() && first < expected.size() && found[first] == expected[first]) ++first;
        // Shows at most three rows from the first difference onward. If one list is merely a
        // shorter start of the other, its part is empty and the two sizes tell the story.
        ADD_FAILURE() << "prefix '" << prefix << "' in " << folder.value_or("(none)") << " limit " << limit << ": "
                      << found.size() << " rows, expected " << expected.size() << "; first difference at " << first
                      << "\nfound:\n"
                      << describe(std::vector(found.begin() + first, found.begin() + std::min(found.size(), first + 3)))
                      << "expected:\n"
                      << describe(std::vector(expected.begin() + first,
                                              expected.begin() + std::min(expected.size(), first + 3)));
        // Stops at the first mismatch; one cause could otherwise print hundreds of near-identical
        // reports.
        return;
      }
    }
  }
}

TEST(CommandHistoryEvidence, TheBoundedReadsGiveWhatThePlainQueriesGive) {
  EvidenceFixture f;
  std::mt19937_64 random(7);
  std::vector<std::string> folders;
  std::vector<std::optional<std::string>> roots;
  seed(f, random, folders, roots);
  f.expect_totals_exact();
  expect_same_evidence(f, folders, roots);

  // Rows filed under an empty folder or project root: the lookups that must
  // leave those out cannot subtract them from the totals.
  f.execute(
      "INSERT INTO command_stats (cwd, command, cwd_project_root, total_count, distinct_days, last_used) "
      "VALUES ('', 'git commit 7', '', 9, 9, 1), ('/other/0', 'git commit 8', '', 9, 9, 1)");
  // Without a folder, the nine days filed under '' must stay out of the sum for 'git commit 7',
  // although its row in command_totals includes them.
  expect_same_evidence(f, folders, roots);
}

TEST(CommandHistoryEvidence, TheTotalsFollowEveryWriter) {
  EvidenceFixture f;
  // The stored spelling may be the canonical one and differ from this text, so the SQL below
  // singles out the row with cwd <> '/elsewhere'.
  const std::string folder = (f.home.path()).string();
  // Recording, exit statuses and dismissals.
  for (int i = 0; i < 3; ++i) {
    f.run(f.service->record("s", "git status", folder, "zsh"));
    // One success and two failures, each on a day of its own.
    f.run(f.service->update_exit("s", i == 0 ? 0 : 1));
    f.advance(kDayMs);
  }
  f.run(f.service->record("s", "git push", folder, "zsh"));
  f.run(f.service->dismiss(folder, "git status"));
  // No use was recorded in this folder, so the dismissal creates a row there. That is the second
  // row counted below.
  f.run(f.service->dismiss("/elsewhere", "git status"));
  f.expect_totals_exact();
  EXPECT_EQ(f.count("SELECT row_count FROM command_totals WHERE command = 'git status'"), 2);

  // Updates that move the latest use down, and deletions of the latest.
  f.execute("UPDATE command_stats SET last_used = 5 WHERE command = 'git status' AND cwd = '/elsewhere'");
  // Lowers the largest last_used of the command. Totals that merely took the maximum of old and
  // new would keep the stale time.
  f.execute(
      "UPDATE command_stats SET last_used = last_used - 7 * 86400000, distinct_days = 9 "
      "WHERE command = 'git status' AND cwd <> '/elsewhere'");
  f.expect_totals_exact();
  // Only the '/elsewhere' row is left, so the latest use has to fall to 5.
  f.execute("DELETE FROM command_stats WHERE command = 'git status' AND cwd <> '/elsewhere'");
  f.expect_totals_exact();
  // A rename must take the row out of one command's totals and add it to another's, and the
  // emptied command must lose its totals row.
  f.execute("UPDATE command_stats SET command = 'git stash' WHERE command = 'git status'");
  f.expect_totals_exact();
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM command_totals WHERE command = 'git status'"), 0);

  // Maintenance halves and drops old rows; the full deletion leaves nothing.
  f.execute(
      "INSERT INTO command_stats (cwd, command, total_count, success_count, distinct_days, last_used) VALUES "
      "('/a', 'old line', 8, 4, 6, 1), ('/a', 'aging line', 8, 4, 6, " +
      std::to_string(f.clock.now_unix_ms() - 200 * kDayMs) + ")");
  EXPECT_TRUE(f.run(f.service->run_maintenance()));
  f.expect_totals_exact();
  // Six days halved once give three, in the totals as well as in the statistics.
  EXPECT_EQ(f.count("SELECT distinct_days FROM command_totals WHERE command = 'aging line'"), 3);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM command_totals WHERE command = 'old line'"), 0);
  EXPECT_TRUE(f.run(f.service->delete_all()));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM command_totals"), 0);
  // The deletion sets the delete trigger aside only while it empties.
  f.run(f.service->record("s", "git log", folder, "zsh"));
  f.run(f.service->dismiss("/elsewhere", "git log"));
  f.execute("DELETE FROM command_stats WHERE cwd = '/elsewhere'");
  f.expect_totals_exact();
  // The record made one row and the dismissal a second. Had the delete trigger not come back after
  // delete_all, the count would still be 2.
  EXPECT_EQ(f.count("SELECT row_count FROM command_totals WHERE command = 'git log'"), 1);
}

TEST(CommandHistoryEvidence, AStoreWrittenBeforeTheTotalsGainsThemOnce) {
  EvidenceFixture f;
  // The store as a build before the totals left it: statistics, no totals.
  f.execute(
      "DROP TRIGGER command_totals_after_insert; DROP TRIGGER command_totals_after_delete; "
      "DROP TRIGGER command_totals_after_update; DROP TABLE command_totals; DROP INDEX idx_stats_root_days; "
      "DELETE FROM meta WHERE key = 'schema_additions'; "
      "INSERT INTO command_stats (cwd, command, total_count, success_count, distinct_days, last_used) VALUES "
      "('/a', 'make all', 3, 1, 2, 50), ('/b', 'make all', 4, 0, 1, 70), ('/a', 'make test', 1, 1, 1, 60)");
  // Letting go of the service and opening the store again is what makes the additions run on the
  // stripped schema.
  f.service.reset();
  f.open();
  EXPECT_EQ(f.count("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'schema_additions'"), 1);
  // The additions are tracked under their own key, so the schema version stays as it was.
  EXPECT_EQ(f.count("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'schema_version'"), 1);
  f.expect_totals_exact();
  // The rows written without triggers are summed on opening: 2 days in '/a' and 1 in '/b'.
  EXPECT_EQ(f.count("SELECT distinct_days FROM command_totals WHERE command = 'make all'"), 3);

  // Applied once: a second open leaves the totals as the triggers keep them.
  f.execute("UPDATE command_totals SET distinct_days = 99 WHERE command = 'make all'");
  f.service.reset();
  f.open();
  EXPECT_EQ(f.count("SELECT distinct_days FROM command_totals WHERE command = 'make all'"), 99);
}

TEST(CommandHistoryEvidence, APrefixMatchesTheLinesThatBeginWithIt) {
  struct Case {
    std::string prefix;
    std::set<std::string> expected;
  };
  // Each set is written out by hand, independent of both queries. "a_" must not find "axb c", and
  // two U+10FFFF must not find the line made of just those two.
  const Case cases[] = {
      {"50%", {"50% off"}},
      {"a_", {"a_b c"}},
      {"it's", {"it's ok"}},
      {"say \"", {"say \"hi\""}},
      {"ñ", {"ñandú run"}},
      {"日本", {"日本語 テスト", "日本 x"}},
      {"x\uD7FF", {"x\uD7FFy"}},
      {"\U0010FFFF", {"\U0010FFFFa", "\U0010FFFF\U0010FFFF", "\U0010FFFF\U0010FFFF\U0010FFFF\U0010FFFF\U0010FFFFz"}},
      {"\U0010FFFF\U0010FFFF", {"\U0010FFFF\U0010FFFF\U0010FFFF\U0010FFFF\U0010FFFFz"}},
      {"a\U0010FFFF", {"a\U0010FFFFz"}},
      {"git[", {"git[x]"}},
      {"git\\", {"git\\x"}},
  };
  EvidenceFixture f;
  f.db([&](Connection& c) {
    auto insert = c.prepare(
        "INSERT INTO command_stats (cwd, command, total_count, distinct_days, last_used) VALUES ('/w', ?1, 1, 1, 1)");
    ASSERT_TRUE(insert);
    for (const std::string& line : kAwkwardLines) {
      insert->reset();
      ASSERT_TRUE(insert->bind_all(line));
      ASSERT_TRUE(insert->run());
    }
  });
  for (const Case& c : cases) {
    // With "/w" the lines arrive as Folder rows and without a folder as Global rows, so one
    // expectation covers both reads.
    for (const std::optional<std::string>& folder : {std::optional<std::string>("/w"), std::optional<std::string>()}) {
      auto rows = f.db([&](Connection& db) { return gather_evidence(db, c.prefix, folder, std::nullopt, 5); });
      ASSERT_TRUE(rows) << c.prefix;
      std::set<std::string> found;
      // The set drops order and kind; this test looks only at which lines match.
      for (const EvidenceRow& row : *rows) found.insert(row.command);
      EXPECT_EQ(found, c.expected) << "prefix '" << c.prefix << "' in " << folder.value_or("(none)");
    }
  }
}

}  // namespace
}  // namespace vz::persistence
