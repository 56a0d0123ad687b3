/*
 * Turns a screen model into one string of terminal output that redraws it, with as much recent
 * scrollback as the byte budget allows. `render` builds the screen state first, since that always
 * goes in whole, and `rows_within_budget` shares out what is left.
 */
#include "pty_host/snapshot.hpp"

#include "pty_host/screen_model.hpp"

namespace vz::pty_host::snapshot {

std::size_t rows_within_budget(const std::vector<std::size_t>& row_lengths, std::size_t budget) {
  std::size_t used = 0;
  std::size_t kept = 0;
  for (auto it = row_lengths.rbegin(); it != row_lengths.rend(); ++it) {
    const std::size_t cost = *it + kRowEnding.size();
    // `used` never exceeds `budget`, so the subtraction cannot wrap. With two-byte endings,
    // lengths 5, 40, 10 and budget 30, the last row costs 12, 42 exceeds the remaining 18, and the
    // result is 1.
    if (cost > budget - used) break;
    used += cost;
    ++kept;
  }
  return kept;
}

std::string render(const ScreenModel& model) {
  const std::size_t available = model.scrollback_rows();
  std::vector<std::string> rows;
  rows.reserve(available);
  for (std::size_t i = 0; i < available; ++i) rows.push_back(model.formatted_scrollback_row(i));

  std::string state;
  if (model.alternate_screen()) state += kAlternateLeadIn;
  state += model.formatted_state();

  const std::size_t budget = state.size() < kBudgetBytes ? kBudgetBytes - state.size() : 0;
  std::vector<std::size_t> lengths;
  lengths.reserve(rows.size());
  std::size_t total = state.size();
  for (const std::string& row : rows) lengths.push_back(row.size());
  const std::size_t kept = rows_within_budget(lengths, budget);
  const std::size_t first = rows.size() - kept;
  // Pushes the replayed rows off the screen before the state is drawn: 23 line feeds for 24 rows.
  const std::size_t line_feeds = model.rows() >= 2 ? model.rows() - 1u : 0u;
  if (kept > 0) {
    total += kScrollbackLeadIn.size() + line_feeds;
    for (std::size_t i = first; i < rows.size(); ++i) total += rows[i].size() + kRowEnding.size();
  }

  std::string out;
  out.reserve(total);
  if (kept > 0) {
    out += kScrollbackLeadIn;
    for (std::size_t i = first; i < rows.size(); ++i) {
      out += rows[i];
      out += kRowEnding;
    }
    out.append(line_feeds, '\n');
  }
  out += state;
  return out;
}

}  // namespace vz::pty_host::snapshot
