#pragma once

// Cursor usage exports: CSV text whose header names the columns. Columns are
// found by header cell, trimmed and compared without regard to ASCII case;
// the first match wins. "date" and "output tokens" are required; "Input (w/
// Cache Write)", "Input (w/o Cache Write)" and "cache read" are optional.
// Rows carry their own calendar day, which is not converted to any zone.
//
// Only what the file plainly says is counted: a count cell must be an
// optional "+" and digits, with "," between thousands groups, and a day must
// be a real calendar date. A row with another day is skipped, another count
// reads as 0, and either marks the file incomplete, so that a changed export
// format shows instead of giving wrong numbers.
// Pure functions of the text; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/usage/usage_tally.hpp"

namespace vz::agents::agent_usage {

// The cells of one CSV line in order, each trimmed of Unicode white space.
// A double quote toggles quoting and is not copied; a comma outside quotes
// ends a cell; a line always has at least one cell.
std::vector<std::string> split_csv_row(std::string_view line);

// A count cell: 0 for an empty cell, nothing for a cell that is not a count
// (or one past the signed 64-bit range).
std::optional<std::int64_t> read_cursor_count(std::string_view cell);

// The day of a date cell: an ISO date, or a date-time whose first ten
// characters are one ("2025-06-14T23:59:59.000Z" is 2025-06-14), or
// month/day/year ("6/14/2025, 11:59 PM"). Nothing unless it is a real
// calendar date.
std::optional<std::string> cursor_row_day(std::string_view cell);

struct CursorUsage {
  UsageDays days{};
  bool incomplete = false;  // a row or a count was not understood
};

CursorUsage cursor_days(std::string_view text);

}  // namespace vz::agents::agent_usage
