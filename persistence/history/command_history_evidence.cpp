// Gathering the evidence a suggestion lookup ranks. The lookup runs on
// every typed key, so each read is bounded by what it returns rather than
// by the size of the history:
// - the folder's rows come from the prefix's range of the primary key;
// - the project's rows are read best first, one level of distinct days at a
//   time (the index holds a project's rows by days, then by command), until
//   enough were found;
// - the other folders' sums per command come from `command_totals` (every
//   folder's sums, kept by triggers) minus the rows of this folder and this
//   project, which the first two reads already hold whenever they were not
//   cut short; candidates are read best first and the read stops as soon as
//   no later candidate can enter the result.
// Rows that tie are ordered by command (then folder), the order the plain
// queries have always delivered them in.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>

#include "libs/core/try.hpp"
#include "persistence/history/command_history_store.hpp"

namespace vz::persistence {

namespace {

constexpr std::int64_t kFolderRows = 64;
constexpr std::int64_t kProjectRows = 128;
constexpr std::size_t kGlobalGroups = 64;
// A prefix's range with at most this many commands is read whole and
// ordered in memory; a wider one is read best first, level by level.
constexpr std::int64_t kWholeRangeCommands = 256;

// Reads `command` at column 0 and the four numbers from `first`.
DbResult<EvidenceRow> read_numbers(Statement& statement, EvidenceKind kind, int first) {
  auto command = VZ_TRY(statement.column_text(0));
  EvidenceRow row;
  row.kind = kind;
  row.command = std::move(command);
  std::int64_t* fields[] = {&row.total, &row.successes, &row.days, &row.last_used};
  for (int i = 0; i < 4; ++i) {
    auto value = VZ_TRY(statement.column_int64(first + i));
    *fields[i] = value;
  }
  return row;
}

DbResult<std::int64_t> folder_rows(Connection& connection, std::string_view folder, std::string_view prefix,
                                   std::string_view bound, std::vector<EvidenceRow>& out) {
  auto statement = VZ_TRY(connection.prepare(
      "SELECT command, total_count, success_count, distinct_days, last_used, dismissed_count FROM command_stats "
      "WHERE cwd = ?1 AND command >= ?2 AND command < ?3 AND length(command) > length(?2) "
      "ORDER BY distinct_days DESC, last_used DESC, command LIMIT 64"));
  VZ_TRY(statement.bind_all(folder, prefix, bound));
  std::int64_t count = 0;
  VZ_TRY(each_row(statement, [&]() -> DbResult<void> {
    auto row = VZ_TRY(read_numbers(statement, EvidenceKind::Folder, 1));
    auto dismissed = VZ_TRY(statement.column_int64(5));
    row.dismissed = dismissed;
    out.push_back(std::move(row));
    ++count;
    return {};
  }));
  return count;
}

// The greatest `distinct_days` below `below` among the rows `next` selects
// (bound at ?1, below at ?2), or none.
DbResult<std::optional<std::int64_t>> next_level(Statement& next, std::int64_t below) {
  next.reset();
  VZ_TRY(next.bind(2, below));
  auto row = VZ_TRY(next.step());
  if (!row) return std::optional<std::int64_t>{};
  return next.column_optional_int64(0);
}

// The project's rows in other folders, best first: distinct days
// descending, then command and folder.
DbResult<std::int64_t> project_rows(Connection& connection, std::string_view root, std::string_view folder,
                                    std::string_view prefix, std::string_view bound, std::vector<EvidenceRow>& out) {
  auto next =
      VZ_TRY(connection.prepare("SELECT max(distinct_days) FROM command_stats INDEXED BY idx_stats_root_days "
                                "WHERE cwd_project_root = ?1 AND distinct_days < ?2"));
  auto level =
      VZ_TRY(connection.prepare("SELECT command, cwd, total_count, success_count, distinct_days, last_used "
                                "FROM command_stats INDEXED BY idx_stats_root_days "
                                "WHERE cwd_project_root = ?1 AND distinct_days = ?2 AND command >= ?3 AND command < ?4 "
                                "AND length(command) > length(?3) AND cwd <> ?5 ORDER BY command, cwd LIMIT ?6"));
  VZ_TRY(next.bind(1, root));
  std::int64_t count = 0;
  std::int64_t below = std::numeric_limits<std::int64_t>::max();
  while (count < kProjectRows) {
    auto days = VZ_TRY(next_level(next, below));
    if (!days) break;
    below = *days;
    level.reset();
    VZ_TRY(level.bind_all(root, below, prefix, bound, folder, kProjectRows - count));
    VZ_TRY(each_row(level, [&]() -> DbResult<void> {
      auto cwd = VZ_TRY(level.column_text(1));
      auto row = VZ_TRY(read_numbers(level, EvidenceKind::Project, 2));
      row.cwd = std::move(cwd);
      out.push_back(std::move(row));
      ++count;
      return {};
    }));
  }
  return count;
}

// What the rows of this folder and this project add to a command's totals.
struct Excluded {
  std::int64_t rows = 0;
  std::int64_t total = 0;
  std::int64_t successes = 0;
  std::int64_t days = 0;
};
using ExcludedRows = std::map<std::string, Excluded, std::less<>>;

ExcludedRows excluded_rows(const std::vector<EvidenceRow>& rows) {
  ExcludedRows excluded;
  for (const EvidenceRow& row : rows) {
    Excluded& e = excluded[row.command];
    ++e.rows;
    e.total += row.total;
    e.successes += row.successes;
    e.days += row.days;
  }
  return excluded;
}

// Whether any row has `value` in `column`: only a folder or a project root
// that is empty text, which no recording writes.
DbResult<bool> any_row_with(Connection& connection, std::string_view sql, std::string_view value) {
  auto statement = VZ_TRY(connection.prepare(sql));
  VZ_TRY(statement.bind_all(value));
  return statement.single_bool();
}

// The plain form of the global read: every row of the range, grouped.
// Used when the rows to leave out are not all known.
DbResult<void> grouped_rows(Connection& connection, std::string_view folder, std::string_view root,
                            std::string_view prefix, std::string_view bound, std::vector<EvidenceRow>& out) {
  auto statement = VZ_TRY(connection.prepare(
      "SELECT command, SUM(total_count), SUM(success_count), SUM(distinct_days), MAX(last_used) FROM command_stats "
      "WHERE command >= ?3 AND command < ?4 AND length(command) > length(?3) AND cwd <> ?1 "
      "AND (cwd_project_root IS NULL OR cwd_project_root <> ?2) "
      "GROUP BY command ORDER BY SUM(distinct_days) DESC, command LIMIT 64"));
  VZ_TRY(statement.bind_all(folder, root, prefix, bound));
  return each_row(statement, [&]() -> DbResult<void> {
    auto row = VZ_TRY(read_numbers(statement, EvidenceKind::Global, 1));
    out.push_back(std::move(row));
    return {};
  });
}

// One command's totals over every folder.
struct Totals {
  std::string command;
  std::int64_t rows = 0;
  std::int64_t total = 0;
  std::int64_t successes = 0;
  std::int64_t days = 0;
  std::int64_t last_used = 0;
};

DbResult<Totals> read_totals(Statement& statement) {
  auto command = VZ_TRY(statement.column_text(0));
  Totals totals{.command = std::move(command)};
  std::int64_t* fields[] = {&totals.rows, &totals.total, &totals.successes, &totals.days, &totals.last_used};
  for (int i = 0; i < 5; ++i) {
    auto value = VZ_TRY(statement.column_int64(1 + i));
    *fields[i] = value;
  }
  return totals;
}

// Whether (days, command) a ranks before b: days descending, then command.
bool ranks_before(std::int64_t a_days, std::string_view a_command, std::int64_t b_days, std::string_view b_command) {
  return a_days > b_days || (a_days == b_days && a_command < b_command);
}

// The best global groups, chosen from candidates fed best first by their
// totals; a candidate's own group (its totals less the excluded rows) can
// only rank lower than its totals.
class GlobalChoice {
 public:
  explicit GlobalChoice(const ExcludedRows& excluded) : excluded_(excluded) {}

  // False once no candidate ranking at or after `next` can enter the choice.
  bool wants(const Totals& next) const {
    if (chosen_.size() < kGlobalGroups) return true;
    const EvidenceRow& last = chosen_.back();
    return !ranks_before(last.days, last.command, next.days, next.command);
  }

  void offer(const Totals& totals) {
    EvidenceRow row;
    row.command = totals.command;
    row.total = totals.total;
    row.successes = totals.successes;
    row.days = totals.days;
    row.last_used = totals.last_used;
    if (auto it = excluded_.find(totals.command); it != excluded_.end()) {
      if (totals.rows <= it->second.rows) return;  // no row in another folder
      row.total -= it->second.total;
      row.successes -= it->second.successes;
      row.days -= it->second.days;
      row.last_used = kUnknownLastUse;
    }
    auto at = std::find_if(chosen_.begin(), chosen_.end(), [&](const EvidenceRow& c) {
      return ranks_before(row.days, row.command, c.days, c.command);
    });
    if (at == chosen_.end() && chosen_.size() >= kGlobalGroups) return;
    chosen_.insert(at, std::move(row));
    if (chosen_.size() > kGlobalGroups) chosen_.pop_back();
  }

  std::vector<EvidenceRow>& chosen() { return chosen_; }

  // A group that lost rows to the exclusion reads its latest use again.
  static constexpr std::int64_t kUnknownLastUse = std::numeric_limits<std::int64_t>::min();

 private:
  const ExcludedRows& excluded_;
  std::vector<EvidenceRow> chosen_;
};

// Feeds `choice` the totals of the prefix's range, best first. A narrow
// range is read whole and ordered here; a wide one is read one level of
// distinct days at a time from the top, so a short prefix reads only the
// levels that fill the choice.
DbResult<void> feed_totals(Connection& connection, std::string_view prefix, std::string_view bound,
                           GlobalChoice& choice) {
  auto range = VZ_TRY(connection.prepare(
      "SELECT command, row_count, total_count, success_count, distinct_days, last_used FROM command_totals "
      "WHERE command >= ?1 AND command < ?2 AND length(command) > length(?1) LIMIT ?3"));
  VZ_TRY(range.bind_all(prefix, bound, kWholeRangeCommands + 1));
  std::vector<Totals> whole;
  VZ_TRY(each_row(range, [&]() -> DbResult<void> {
    auto totals = VZ_TRY(read_totals(range));
    whole.push_back(std::move(totals));
    return {};
  }));
  if (whole.size() <= static_cast<std::size_t>(kWholeRangeCommands)) {
    std::sort(whole.begin(), whole.end(),
              [](const Totals& a, const Totals& b) { return ranks_before(a.days, a.command, b.days, b.command); });
    for (const Totals& totals : whole) {
      if (!choice.wants(totals)) break;
      choice.offer(totals);
    }
    return {};
  }
  auto next = VZ_TRY(connection.prepare(
      "SELECT max(distinct_days) FROM command_totals INDEXED BY idx_totals_days WHERE distinct_days < ?2"));
  auto level = VZ_TRY(
      connection.prepare("SELECT command, row_count, total_count, success_count, distinct_days, last_used "
                         "FROM command_totals INDEXED BY idx_totals_days "
                         "WHERE distinct_days = ?1 AND command >= ?2 AND command < ?3 AND length(command) > length(?2) "
                         "ORDER BY command"));
  std::int64_t below = std::numeric_limits<std::int64_t>::max();
  for (;;) {
    auto days = VZ_TRY(next_level(next, below));
    if (!days) return {};
    below = *days;
    level.reset();
    VZ_TRY(level.bind_all(below, prefix, bound));
    bool full = false;
    VZ_TRY(each_row(level, [&]() -> DbResult<void> {
      if (full) return {};
      auto totals = VZ_TRY(read_totals(level));
      if (!choice.wants(totals)) {
        full = true;
        return {};
      }
      choice.offer(totals);
      return {};
    }));
    if (full) return {};
  }
}

// The latest use of `command` outside this folder and project.
DbResult<std::int64_t> last_use_elsewhere(Connection& connection, std::string_view command, std::string_view folder,
                                          std::string_view root) {
  auto statement = VZ_TRY(
      connection.prepare("SELECT coalesce(max(last_used), 0) FROM command_stats INDEXED BY idx_stats_command_covering "
                         "WHERE command = ?1 AND cwd <> ?2 "
                         "AND (cwd_project_root IS NULL OR cwd_project_root <> ?3)"));
  VZ_TRY(statement.bind_all(command, folder, root));
  return statement.single_int64();
}

DbResult<void> global_rows(Connection& connection, std::string_view folder, std::string_view root,
                           std::string_view prefix, std::string_view bound, const ExcludedRows& excluded,
                           std::vector<EvidenceRow>& out) {
  GlobalChoice choice(excluded);
  VZ_TRY(feed_totals(connection, prefix, bound, choice));
  for (EvidenceRow& row : choice.chosen()) {
    if (row.last_used == GlobalChoice::kUnknownLastUse) {
      auto last = VZ_TRY(last_use_elsewhere(connection, row.command, folder, root));
      row.last_used = last;
    }
    out.push_back(std::move(row));
  }
  return {};
}

std::size_t distinct_commands(const std::vector<EvidenceRow>& rows) {
  std::vector<std::string_view> commands;
  commands.reserve(rows.size());
  for (const EvidenceRow& row : rows) commands.push_back(row.command);
  std::sort(commands.begin(), commands.end());
  return static_cast<std::size_t>(std::unique(commands.begin(), commands.end()) - commands.begin());
}

}  // namespace

DbResult<std::vector<EvidenceRow>> gather_evidence(Connection& connection, std::string_view prefix,
                                                   const std::optional<std::string>& folder,
                                                   const std::optional<std::string>& root, std::size_t limit) {
  const std::string bound = prefix_upper_bound(prefix);
  std::vector<EvidenceRow> rows;
  // Whether `rows` holds every row of this folder and project in the range.
  bool complete = true;
  if (folder) {
    auto count = VZ_TRY(folder_rows(connection, *folder, prefix, bound, rows));
    complete = count < kFolderRows;
  } else {
    auto any = VZ_TRY(any_row_with(connection, "SELECT EXISTS(SELECT 1 FROM command_stats WHERE cwd = ?1)", ""));
    complete = !any;
  }
  if (root) {
    auto count = VZ_TRY(project_rows(connection, *root, folder.value_or(""), prefix, bound, rows));
    complete = complete && count < kProjectRows;
  } else {
    auto any =
        VZ_TRY(any_row_with(connection, "SELECT EXISTS(SELECT 1 FROM command_stats WHERE cwd_project_root = ?1)", ""));
    complete = complete && !any;
  }
  if (distinct_commands(rows) >= 2 * limit) return rows;
  // Empty text, not a null view: SQLite takes a null pointer for NULL.
  const std::string_view cwd_text = folder ? std::string_view(*folder) : std::string_view("");
  const std::string_view root_text = root ? std::string_view(*root) : std::string_view("");
  if (!complete) {
    VZ_TRY(grouped_rows(connection, cwd_text, root_text, prefix, bound, rows));
    return rows;
  }
  const ExcludedRows excluded = excluded_rows(rows);
  VZ_TRY(global_rows(connection, cwd_text, root_text, prefix, bound, excluded, rows));
  return rows;
}

}  // namespace vz::persistence
