/*
 * Builds the replay text from the model's formatted scrollback and state. The state is sized first
 * and is never cut; the newest scrollback rows share whatever it leaves of the budget, and render
 * copies just those rows out, each followed by its ending.
 */
#include "pty_host/screen/snapshot.hpp"

#include "pty_host/screen/screen_model.hpp"

namespace vz::pty_host::snapshot {

std::size_t rows_within_budget(const std::vector<std::size_t>& row_lengths, std::size_t budget) {
  std::size_t used = 0;
  std::size_t kept = 0;
  for (auto it = row_lengths.rbegin(); it != row_lengths.rend(); ++it) {
    const std::size_t cost = *it + kRowEnding.size();
    // used never passes budget, so the subtraction cannot wrap.
    if (cost > budget - used) break;
    used += cost;
    ++kept;
  }
  return kept;
}

std::string render(const ScreenModel& model) {
  std::string rows;
  std::vector<std::size_t> ends;
  model.format_scrollback(rows, ends);

  std::string state;
  if (model.alternate_screen()) state += kAlternateLeadIn;
  state += model.formatted_state();

  const std::size_t budget = state.size() < kBudgetBytes ? kBudgetBytes - state.size() : 0;
  std::vector<std::size_t> lengths(ends.size());
  for (std::size_t i = 0; i < ends.size(); ++i) lengths[i] = ends[i] - (i == 0 ? 0 : ends[i - 1]);
  const std::size_t kept = rows_within_budget(lengths, budget);
  const std::size_t first = ends.size() - kept;
  const std::size_t start = first == 0 ? 0 : ends[first - 1];
  // The last row's ending leaves the cursor one line below it, so this many feeds push off exactly
  // the kept rows: on 24 rows with 3 kept, 20 of the 23 reach the bottom line and 3 scroll.
  const std::size_t line_feeds = model.rows() >= 2 ? model.rows() - 1u : 0u;

  std::string out;
  std::size_t total = state.size();
  if (kept > 0) total += kScrollbackLeadIn.size() + (rows.size() - start) + kept * kRowEnding.size() + line_feeds;
  out.reserve(total);
  if (kept > 0) {
    out += kScrollbackLeadIn;
    for (std::size_t i = first; i < ends.size(); ++i) {
      const std::size_t from = i == 0 ? 0 : ends[i - 1];
      out.append(rows, from, ends[i] - from);
      out += kRowEnding;
    }
    out.append(line_feeds, '\n');
  }
  out += state;
  return out;
}

}  // namespace vz::pty_host::snapshot
