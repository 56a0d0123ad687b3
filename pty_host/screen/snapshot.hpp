#pragma once

// Rendering a session's screen model as one text that, written to an empty
// terminal of the same size, reproduces its scrollback and visible screen:
// the scrollback rows (newest first within a size budget) pushed off the
// top with line feeds, then the emulator's formatted state.
//
// The caller holds the session's state lock.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vz::pty_host {

class ScreenModel;

namespace snapshot {

inline constexpr std::size_t kBudgetBytes = 1'572'864;
inline constexpr std::string_view kRowEnding = "\x1b[0m\r\n";
inline constexpr std::string_view kScrollbackLeadIn = "\x1b[0m";
inline constexpr std::string_view kAlternateLeadIn = "\x1b[?1049h";

// How many of the newest rows fit `budget`, each counted with its ending.
// `row_lengths` is oldest first; a newest row that does not fit keeps none.
std::size_t rows_within_budget(const std::vector<std::size_t>& row_lengths, std::size_t budget);

std::string render(const ScreenModel& model);

}  // namespace snapshot
}  // namespace vz::pty_host
