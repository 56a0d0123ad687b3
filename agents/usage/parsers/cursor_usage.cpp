/*
 * Turns a CSV usage export into token tallies per day. cursor_days resolves the header once into
 * column positions, then takes the later lines through split_csv_row, cursor_row_day and
 * read_cursor_count and adds each usable row to its day. The helpers answer nullopt for a cell
 * they cannot read, and cursor_days alone turns that into the incomplete flag, so one bad cell
 * does not stop the rest of the text.
 */
#include "agents/usage/parsers/cursor_usage.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <limits>

#include <fmt/format.h>

#include "libs/core/text/unicode.hpp"
#include "libs/core/timestamp.hpp"

namespace vz::agents::agent_usage {
namespace {

// The values index both kCursorHeaders and CursorColumns, so their order must stay that of the
// header names below.
enum class CursorColumn : std::uint8_t { Date, OutputTokens, InputWithCacheWrite, InputWithoutCacheWrite, CacheRead };

constexpr std::array<std::string_view, 5> kCursorHeaders{"date", "output tokens", "Input (w/ Cache Write)",
                                                         "Input (w/o Cache Write)", "cache read"};

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The sizes must be compared first: this form of std::equal reads as many characters from b as a
  // has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Where each column stands in the header, when it is there.
using CursorColumns = std::array<std::optional<std::size_t>, kCursorHeaders.size()>;

CursorColumns find_columns(const std::vector<std::string>& header) {
  CursorColumns columns;
  for (std::size_t c = 0; c < kCursorHeaders.size(); ++c) {
    const auto found = std::find_if(header.begin(), header.end(), [&](const std::string& cell) {
      return equal_ignoring_ascii_case(cell, kCursorHeaders[c]);
    });
    if (found != header.end()) columns[c] = static_cast<std::size_t>(found - header.begin());
  }
  return columns;
}

// Empty text is refused on its own, since std::all_of holds for an empty range.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An unsigned decimal with an optional leading "+", nothing else.
std::optional<std::uint32_t> read_date_part(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  std::uint32_t value = 0;
  // A value past 32 bits comes back as an error here instead of wrapping.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "month/day/year...": the year is the first four characters of the third
// part, which may go on with a time of day.
std::optional<std::string> slash_date_day(std::string_view cell) {
  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t slash = cell.find('/', start);
    // Refuses a fourth part before it would be stored past the array: "1/2/3/2025" ends here.
    if (count == parts.size()) return std::nullopt;
    parts[count++] = cell.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (count != parts.size() || parts[2].size() < 4) return std::nullopt;
  const auto month = read_date_part(parts[0]);
  const auto day = read_date_part(parts[1]);
  const std::string_view year = parts[2].substr(0, 4);
  if (!month || !day || !all_digits(year)) return std::nullopt;
  // "6/14/2025, 11:59 PM" becomes "2025-06-14". Month and day ranges are not checked here;
  // cursor_row_day does that on the finished text.
  return fmt::format("{}-{:02}-{:02}", year, *month, *day);
}

}  // namespace

std::vector<std::string> split_csv_row(std::string_view line) {
  std::vector<std::string> cells;
  std::string cell;
  // Starts anew with each call, so an unclosed quote affects only the rest of its own line.
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      cells.emplace_back(core::trim_white_space(cell));
      cell.clear();
    } else {
      cell += c;
    }
  }
  // No comma follows the last cell, so it is added here; this is also what gives "" its one empty
  // cell and "a," its second.
  cells.emplace_back(core::trim_white_space(cell));
  return cells;
}

std::optional<std::int64_t> read_cursor_count(std::string_view cell) {
  if (cell.empty()) return 0;
  if (cell.starts_with('+')) cell.remove_prefix(1);
  // Thousands groups: one to three digits first, then exactly three after
  // every comma.
  std::string digits;
  std::size_t group = 0;
  bool grouped = false;
  for (char c : cell) {
    if (c == ',') {
      // Judges the group that this comma ends. "1234,567" fails here because its first group has
      // four digits; "12,34" passes here and fails on its last group below.
      if (group == 0 || group > 3 || (grouped && group != 3)) return std::nullopt;
      grouped = true;
      group = 0;
    } else if (c >= '0' && c <= '9') {
      digits += c;
      ++group;
    } else {
      return std::nullopt;
    }
  }
  // The last group has no comma after it and is checked here. Without any comma the length is
  // free, so "1234" passes, while "1," and a lone "+" fail with an empty group.
  if (group == 0 || (grouped && group != 3)) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::string> cursor_row_day(std::string_view cell) {
  // An ISO date keeps its own calendar date, whatever its time and offset.
  const bool iso_shaped = cell.size() >= 10 && std::all_of(cell.begin(), cell.begin() + 10,
                                                           [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
  // The shape test only picks the reading: "----------" and "2025061412" pass it too, and the
  // calendar check below refuses them.
  std::optional<std::string> day = iso_shaped ? std::optional(std::string(cell.substr(0, 10))) : slash_date_day(cell);
  if (!day || !core::is_canonical_date(*day)) return std::nullopt;
  return day;
}

CursorUsage cursor_days(std::string_view text) {
  const std::vector<std::string_view> lines = core::split_lines(text);
  const auto line_at = [&](std::size_t i) {
    std::string_view line = lines[i];
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  // Relies on split_lines giving at least one line even for empty text. That line then has one
  // empty cell, so the required columns are missing and the result is empty but not marked
  // incomplete.
  const CursorColumns columns = find_columns(split_csv_row(line_at(0)));
  const auto date_column = columns[static_cast<std::size_t>(CursorColumn::Date)];
  if (!date_column || !columns[static_cast<std::size_t>(CursorColumn::OutputTokens)]) return {};

  CursorUsage usage;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = line_at(i);
    if (core::trim_white_space(line).empty()) continue;
    const std::vector<std::string> cells = split_csv_row(line);
    // A row too short to reach the date is skipped without a mark, unlike one whose day cannot be
    // read.
    if (cells.size() <= *date_column) continue;
    const auto day = cursor_row_day(cells[*date_column]);
    if (!day) {
      usage.incomplete = true;
      continue;
    }
    // A column missing from the header or from a short row counts as 0 without a mark; only a cell
    // that is present and unreadable sets the flag.
    const auto count = [&](CursorColumn column) -> std::int64_t {
      const auto at = columns[static_cast<std::size_t>(column)];
      if (!at || *at >= cells.size()) return 0;
      const auto value = read_cursor_count(cells[*at]);
      if (!value) usage.incomplete = true;
      return value.value_or(0);
    };
    const std::int64_t with_write = count(CursorColumn::InputWithCacheWrite);
    const std::int64_t without_write = count(CursorColumn::InputWithoutCacheWrite);
    // The first input column includes cache writes, so 500 with and 200 without give input 200 and
    // cache write 300. If the first is smaller or absent, the write is held at 0. Neither count
    // can be negative, so the subtraction cannot overflow.
    const UsageTally tally{.input = without_write,
                           .output = count(CursorColumn::OutputTokens),
                           .cache_read = count(CursorColumn::CacheRead),
                           .cache_write = std::max<std::int64_t>(with_write - without_write, 0)};
    std::int64_t sum = 0;
    for (std::int64_t part : {tally.input, tally.output, tally.cache_read, tally.cache_write}) {
      sum = saturating_add(sum, part);
    }
    // No part is negative, so a zero sum means that all four are zero, and such a row must not
    // create an entry for its day.
    if (sum == 0) continue;
    add_to_day(usage.days, *day, tally);
  }
  return usage;
}

}  // namespace vz::agents::agent_usage
