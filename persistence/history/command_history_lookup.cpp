// Recording commands and answering prefix lookups with ranked suggestions.

#include <algorithm>
#include <cmath>
#include <map>

#include "domain/terminal_assist/command_redaction.hpp"
#include "domain/terminal_assist/path_distance.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "persistence/history/command_history_store.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {

namespace {

constexpr std::size_t kMaxCanonicalFolders = 64;
// Counts the starting folder too, so at most 19 of its ancestors are examined.
constexpr int kProjectRootDepth = 20;
constexpr std::string_view kProjectMarkers[] = {".git",          "package.json", "Cargo.toml",
                                                "Package.swift", "go.mod",       "pyproject.toml"};

// Codes 130 and 143 raise success_count just as 0 does; any other code leaves the count alone.
bool counts_as_success(std::int32_t exit_code) { return exit_code == 0 || exit_code == 130 || exit_code == 143; }

// Encodes the path anew scalar by scalar, so folder names are stored and compared in the encoder's
// own output.
std::string path_text(const std::filesystem::path& path) {
  std::string text;
  const std::string raw = path.string();
  core::for_each_scalar(raw, [&](char32_t scalar) { core::append_utf8(text, scalar); });
  return text;
}

// One candidate command's evidence while ranking.
struct Evidence {
  // The three weights stay apart until scoring, because the largest decides the scope that is
  // reported.
  double folder_weight = 0;
  double project_weight = 0;
  double global_weight = 0;
  std::int64_t last_used = 0;
  std::int64_t total = 0;
  std::int64_t days = 0;
  std::int64_t successes = 0;
  std::int64_t dismissals = 0;
};

// Each distinct day weighs 1 and each further use a quarter, with at most three further uses
// counted per day. Two days and 12 uses give 2 + 0.25 * min(6, 10) = 3.5. A row without days
// weighs nothing, however large its total.
double row_weight(const EvidenceRow& row) {
  const double d = static_cast<double>(std::max<std::int64_t>(row.days, 0));
  const double extra = static_cast<double>(std::max<std::int64_t>(row.total - row.days, 0));
  return d + 0.25 * std::min(3 * d, extra);
}

double proximity(std::uint32_t distance) {
  // Handled first because the distance is unsigned and distance - 1 would wrap around. From there
  // the factor goes 0.5, 0.375, 0.28 and so on, and rests at 0.15 from distance 6.
  if (distance == 0) return 1.0;
  return std::max(0.5 * std::pow(0.75, static_cast<double>(distance - 1)), 0.15);
}

// Candidates in the order they were first gathered, with their evidence.
struct Gathered {
  // The map sorts by text, so this list is what preserves the order of gathering for ties.
  std::vector<std::string> order;
  std::map<std::string, Evidence, std::less<>> evidence;

  void fold(const EvidenceRow& row, std::string_view folder) {
    auto [it, inserted] = evidence.try_emplace(row.command);
    if (inserted) order.push_back(row.command);
    Evidence& e = it->second;
    e.total += row.total;
    e.successes += row.successes;
    // Takes the largest value instead of adding, since the same day may have been counted in
    // several folders.
    e.days = std::max(e.days, row.days);
    e.last_used = std::max(e.last_used, row.last_used);
    switch (row.kind) {
      case EvidenceKind::Folder:
        e.folder_weight += row_weight(row);
        // Plain assignment suffices: a folder holds one row per command. Dismissals made in other
        // folders do not count against it here.
        e.dismissals = row.dismissed;
        break;
      case EvidenceKind::Project:
        e.project_weight += row_weight(row) * proximity(domain::path_distance(folder, row.cwd));
        break;
      case EvidenceKind::Global:
        e.global_weight += 0.1 * row_weight(row);
        break;
    }
  }
};

// Multiplies the logarithm of the evidence by recency and damping. A folder weight of 1 used just
// now scores ln 2 = 0.69 and is confident; one dismissal makes it 0.50, still confident, and a
// second 0.39, which is not.
HistorySuggestion score(std::string command, const Evidence& e, std::int64_t now) {
  // A last use later than now, as after the clock was set back, counts as age zero, which keeps
  // recency from rising above 1.
  const double age_days =
      std::max(static_cast<double>(now - e.last_used) / static_cast<double>(kMillisecondsPerDay), 0.0);
  // Falls from 1.0 today to about 0.53 after 14 days and never below 0.25, so old but heavy use
  // can still rank.
  const double recency = 0.25 + 0.75 * std::exp(-age_days / 14.0);
  const double evidence = std::log(1.0 + std::max(e.folder_weight + e.project_weight + e.global_weight, 0.0));
  const double damping = 1.0 / (1.0 + 0.4 * static_cast<double>(std::max<std::int64_t>(e.dismissals, 0)));
  HistorySuggestion suggestion{.command = std::move(command), .score = evidence * recency * damping};
  // Ties go to the narrower scope. The confidence thresholds rise from folder to project to
  // global, so evidence from farther away needs a higher score.
  if (e.folder_weight > 0 && e.folder_weight >= e.project_weight && e.folder_weight >= e.global_weight) {
    suggestion.scope = SuggestionScope::Folder;
    suggestion.confident = suggestion.score >= 0.45;
  } else if (e.project_weight > 0 && e.project_weight >= e.global_weight) {
    suggestion.scope = SuggestionScope::Project;
    suggestion.confident = suggestion.score >= 0.6;
  } else {
    suggestion.scope = SuggestionScope::Global;
    suggestion.confident = suggestion.score >= 1.0;
  }
  return suggestion;
}

}  // namespace

// Gives the spelling under which a folder's rows are stored; recording and lookup both pass
// through it, so that they meet on the same cwd.
std::string canonical_cwd(HistoryState& state, std::string_view folder) {
  const std::string key(folder);
  if (auto it = state.canonical_folders.find(key); it != state.canonical_folders.end()) return it->second;
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(std::filesystem::path(key), error);
  // The failure is not cached, so a folder that appears later is resolved properly on the next
  // call.
  if (error) return key;
  std::string text = path_text(resolved);
  // The escaped literal is the four characters of the Windows verbatim path prefix, removed so
  // that the path takes its ordinary form.
  if (text.size() > 3 && text.starts_with("\\\\?\\")) text.erase(0, 4);
  // A full cache is emptied whole; entries are cheap to resolve again.
  if (state.canonical_folders.size() >= kMaxCanonicalFolders) state.canonical_folders.clear();
  state.canonical_folders.emplace(key, text);
  return text;
}

std::optional<std::string> resolve_project_root(HistoryState& state, std::string_view canonical_folder) {
  const std::string key(canonical_folder);
  // Misses are cached too, as an empty optional, so a folder outside any project does not repeat
  // the walk.
  if (auto it = state.project_roots.find(key); it != state.project_roots.end()) return it->second;
  std::optional<std::string> root;
  std::filesystem::path folder(key);
  for (int depth = 0; depth < kProjectRootDepth && !root; ++depth) {
    for (std::string_view marker : kProjectMarkers) {
      std::error_code error;
      // Any type of entry counts, file or directory, and a link is not followed, so even a
      // dangling one marks the root.
      if (std::filesystem::symlink_status(folder / marker, error).type() != std::filesystem::file_type::not_found &&
          !error) {
        root = path_text(folder);
        break;
      }
    }
    // The top of the file system is its own parent, which would otherwise repeat until the depth
    // runs out.
    if (!folder.has_parent_path() || folder.parent_path() == folder) break;
    folder = folder.parent_path();
  }
  state.project_roots.emplace(key, root);
  return root;
}

// Returns false when the line is deliberately not recorded and an error when the database fails.
DbResult<bool> record_sync(HistoryState& state, std::string_view session_id, std::string_view command,
                           std::string_view folder, std::string_view shell, std::int64_t now) {
  const std::string_view line = core::trim_white_space(command);
  if (line.empty() || line.size() > kMaxRecordedCommandBytes || folder.empty()) return false;
  const std::string cwd = canonical_cwd(state, folder);
  // Checked before redaction, so a line typed in a denied folder does not even raise the redaction
  // counter.
  auto denied = VZ_TRY(is_denied_cwd(state, cwd));
  if (denied) return false;
  Connection& connection = *state.connection;
  // Only the number of such lines is kept; the text itself is never written.
  if (domain::should_redact(line)) {
    auto count = VZ_TRY(read_meta_i64(connection, "redacted_count"));
    VZ_TRY(write_meta(connection, "redacted_count", std::to_string(count.value_or(0) + 1)));
    return false;
  }
  const std::optional<std::string> root = resolve_project_root(state, cwd);
  const std::int64_t day = now / kMillisecondsPerDay;
  // The history row and its statistics belong together: an error return before the commit must
  // leave neither.
  auto transaction = VZ_TRY(Transaction::begin(connection, TransactionKind::Deferred));
  auto insert =
      VZ_TRY(connection.prepare("INSERT INTO commands (command, cwd, cwd_project_root, shell, ts_started, session_id) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  VZ_TRY(insert.bind_all(line, cwd, root, shell, now, session_id));
  VZ_TRY(insert.run());
  // The right-hand sides see the row as it was before the update, so last_day is compared before
  // it moves. Two uses on day 100 and one on day 101 give a total of 3 and 2 distinct days. A
  // first_used of 0 is replaced, since min would keep it, and a known project root survives a
  // later NULL.
  auto upsert = VZ_TRY(connection.prepare(
      "INSERT INTO command_stats (cwd, command, cwd_project_root, total_count, success_count, distinct_days, "
      "last_day, first_used, last_used) VALUES (?1, ?2, ?3, 1, 0, 1, ?4, ?5, ?5) "
      "ON CONFLICT (cwd, command) DO UPDATE SET total_count = total_count + 1, "
      "distinct_days = distinct_days + (CASE WHEN excluded.last_day > last_day THEN 1 ELSE 0 END), "
      "last_day = max(last_day, excluded.last_day), last_used = max(last_used, excluded.last_used), "
      "first_used = CASE WHEN first_used = 0 THEN excluded.first_used ELSE min(first_used, excluded.first_used) END, "
      "cwd_project_root = coalesce(excluded.cwd_project_root, cwd_project_root)"));
  VZ_TRY(upsert.bind_all(cwd, line, root, day, now));
  VZ_TRY(upsert.run());
  VZ_TRY(transaction.commit());
  return true;
}

// Closes the newest command of the session that has no exit code yet; the id decides between equal
// start times.
DbResult<void> update_exit_sync(Connection& connection, std::string_view session_id, std::int32_t exit_code,
                                std::int64_t now) {
  auto transaction = VZ_TRY(Transaction::begin(connection, TransactionKind::Deferred));
  // Keeps the pair beyond the statement's scope. It stays empty when the session has no open
  // command, and then no success is counted.
  std::optional<std::pair<std::string, std::string>> closed;
  {
    auto update =
        VZ_TRY(connection.prepare("UPDATE commands SET exit_code = ?2, ts_ended = ?3, duration_ms = ?3 - ts_started "
                                  "WHERE id = (SELECT id FROM commands WHERE session_id = ?1 AND exit_code IS NULL "
                                  "ORDER BY ts_started DESC, id DESC LIMIT 1) RETURNING cwd, command"));
    VZ_TRY(update.bind_all(session_id, std::int64_t{exit_code}, now));
    auto row = VZ_TRY(update.step());
    if (row) {
      auto cwd = VZ_TRY(update.column_text(0));
      auto command = VZ_TRY(update.column_text(1));
      closed.emplace(std::move(cwd), std::move(command));
    }
    VZ_TRY(update.run());
  }
  if (closed && counts_as_success(exit_code)) {
    auto success = VZ_TRY(connection.prepare(
        "UPDATE command_stats SET success_count = success_count + 1 WHERE cwd = ?1 AND command = ?2"));
    VZ_TRY(success.bind_all(closed->first, closed->second));
    VZ_TRY(success.run());
  }
  return transaction.commit();
}

// The folder must already be canonical, or the dismissal lands on a row apart from the recorded
// uses. A row created here carries no uses, so by itself it never becomes a suggestion.
DbResult<void> persist_dismissal_sync(Connection& connection, std::string_view canonical_folder,
                                      std::string_view command, std::int64_t now) {
  auto upsert = VZ_TRY(connection.prepare(
      "INSERT INTO command_stats (cwd, command, dismissed_count, last_dismissed_at) VALUES (?1, ?2, 1, ?3) "
      "ON CONFLICT (cwd, command) DO UPDATE SET dismissed_count = dismissed_count + 1, "
      "last_dismissed_at = excluded.last_dismissed_at"));
  VZ_TRY(upsert.bind_all(canonical_folder, command, now));
  return upsert.run();
}

// Gives an exclusive upper end for the lines that begin with the prefix, relying on UTF-8 bytes
// sorting like code points: "gi" gives "gj". Trailing U+10FFFF are dropped first, so "a" followed
// by one gives "b".
std::string prefix_upper_bound(std::string_view prefix) {
  std::u32string scalars = core::to_utf32(prefix);
  while (!scalars.empty() && scalars.back() == U'\U0010FFFF') scalars.pop_back();
  std::string bound;
  // No scalar value follows U+10FFFF; no UTF-8 text holds the byte 0xF5,
  // so it is above every line that begins with such a prefix.
  if (scalars.empty()) return std::string(1, '\xF5');
  char32_t& last = scalars.back();
  // Steps over the surrogates, which have no UTF-8 form: the successor of U+D7FF is U+E000.
  last = last == 0xD7FF ? 0xE000 : last + 1;
  for (char32_t scalar : scalars) core::append_utf8(bound, scalar);
  return bound;
}

DbResult<std::vector<HistorySuggestion>> lookup_sync(HistoryState& state, std::string_view prefix,
                                                     std::optional<std::string_view> folder, std::int64_t now,
                                                     std::size_t limit) {
  std::optional<std::string> cwd;
  std::optional<std::string> root;
  // An empty folder is treated like none: no denial check, no project, global evidence only.
  if (folder && !folder->empty()) {
    cwd = canonical_cwd(state, *folder);
    auto denied = VZ_TRY(is_denied_cwd(state, *cwd));
    if (denied) return std::vector<HistorySuggestion>{};
    root = resolve_project_root(state, *cwd);
  }
  auto rows = VZ_TRY(gather_evidence(*state.connection, prefix, cwd, root, limit));
  Gathered gathered;
  for (const EvidenceRow& row : rows) gathered.fold(row, cwd.value_or(""));
  std::vector<HistorySuggestion> suggestions;
  for (const std::string& command : gathered.order) {
    const Evidence& e = gathered.evidence.find(command)->second;
    // Leaves out thin evidence: three failed uses on one day are dropped, while a fourth use, a
    // success or a second day lets the command in.
    if (e.days <= 1 && e.successes <= 0 && e.total <= 3) continue;
    suggestions.push_back(score(command, e, now));
  }
  // Stability matters: equal scores keep the order of gathering, so results do not shift between
  // identical lookups.
  std::stable_sort(suggestions.begin(), suggestions.end(),
                   [](const HistorySuggestion& a, const HistorySuggestion& b) { return a.score > b.score; });
  if (suggestions.size() > limit) suggestions.resize(limit);
  return suggestions;
}

}  // namespace vz::persistence
