#pragma once

// Helpers of the usage parser tests: the zones they use, tallies written
// briefly, readable failure output and file builders.

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agents/usage/usage_day.hpp"
#include "agents/usage/usage_tally.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents::agent_usage {

inline void PrintTo(const UsageTally& t, std::ostream* os) {
  *os << "{in " << t.input << ", out " << t.output << ", read " << t.cache_read << ", write " << t.cache_write
      << ", reasoning " << t.reasoning << "}";
}

inline void PrintTo(const ParsedUsageFile& f, std::ostream* os) {
  *os << "{" << f.days.size() << " days, " << f.bytes_read << " bytes" << (f.incomplete ? ", incomplete" : "")
      << (f.partial ? ", partial" : "") << (f.unreadable ? ", unreadable" : "") << "}";
}

namespace testing {

// The scan's whole byte budget.
inline constexpr std::uint64_t kFullBudget = 268'435'456;

inline UsageZone zone(std::string_view name) {
  auto found = UsageZone::named(name);
  EXPECT_TRUE(found.has_value()) << "the tz database has no " << name;
  return found.value_or(UsageZone::utc());
}

// in, out, cache read, cache write, reasoning.
inline UsageTally tally(std::int64_t input, std::int64_t output, std::int64_t cache_read = 0,
                        std::int64_t cache_write = 0, std::int64_t reasoning = 0) {
  return UsageTally{
      .input = input, .output = output, .cache_read = cache_read, .cache_write = cache_write, .reasoning = reasoning};
}

inline std::filesystem::path usage_fixture(std::string_view name) {
  return vz::testing::fixture_path("agent_usage/" + std::string(name));
}

// Flags of a result, for one-line comparisons: "iPu" = incomplete, partial,
// unreadable; "-" for each that is clear.
inline std::string flags(const ParsedUsageFile& file) {
  return std::string(file.incomplete ? "i" : "-") + (file.partial ? "p" : "-") + (file.unreadable ? "u" : "-");
}

// The days a line parser (ClaudeUsageLines, CodexUsageLines, ...) makes of
// `lines`.
template <typename Parser>
UsageDays days_of_lines(const std::vector<std::string>& lines, const UsageZone& zone = UsageZone::utc()) {
  Parser parser(zone);
  for (const auto& line : lines) parser.line(line);
  return std::move(parser).finish();
}

// A file of `size` bytes of zeros that takes no disk space.
inline std::filesystem::path sparse_file(const vz::testing::TempDir& dir, std::string_view name, std::uint64_t size) {
  const std::filesystem::path path = dir.write(name, "");
  std::filesystem::resize_file(path, size);
  return path;
}

}  // namespace testing
}  // namespace vz::agents::agent_usage
