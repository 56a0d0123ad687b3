// libFuzzer target for the usage log parsers (cmake --preset fuzz;
// scripts/fuzz runs it). The first byte picks the parser; the rest is its
// input: fed to the line splitter in pieces of a size the second byte picks
// (line sources) or handed over whole (documents, CSV exports, OpenCode
// messages, the scan cache file). Besides not crashing, the log parsers
// promise that every counter they report is zero or more and every day is a
// date text, and the Claude Code parser counts the same whether it reads a
// line quickly or with the full parse; the cache reader keeps no records of a newer build's file, and
// the records it keeps are written back to a text that reads as them.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agents/usage/parsers/claude_usage_lines.hpp"
#include "agents/usage/parsers/codex_usage_lines.hpp"
#include "agents/usage/parsers/cursor_usage.hpp"
#include "agents/usage/parsers/grok_usage_lines.hpp"
#include "agents/usage/parsers/open_code_usage.hpp"
#include "agents/usage/parsers/session_document_usage.hpp"
#include "agents/usage/usage_cache.hpp"
#include "tests/support/fuzz_check.hpp"

using namespace vz::agents::agent_usage;
using vz::testing::fuzz_check;

namespace {

void check(const UsageDays& days) {
  for (const auto& [day, tally] : days) {
    fuzz_check(day.size() == 10 || (day.size() == 11 && day[0] == '-'));
    fuzz_check(day[day.size() - 3] == '-' && day[day.size() - 6] == '-');
    fuzz_check(tally.input >= 0 && tally.output >= 0 && tally.cache_read >= 0 && tally.cache_write >= 0 &&
               tally.reasoning >= 0);
  }
}

template <typename Parser, typename... Options>
UsageDays lines(std::string_view marker, std::string_view input, std::size_t piece, Options... options) {
  const UsageZone zone = UsageZone::utc();
  Parser parser(zone, options...);
  MarkedLineSplitter splitter(marker, parser);
  for (std::size_t at = 0; at < input.size(); at += piece) splitter.feed(input.substr(at, piece));
  splitter.end();
  return std::move(parser).finish();
}

void check_cache(std::string_view input) {
  const UsageCacheDocument read = read_usage_cache(input);
  if (read.schema_version >= 2) fuzz_check(read.files.empty());
  if (read.files.empty()) return;
  const auto text = usage_cache_text(read.files, input.size() * 2 + 64);
  fuzz_check(text.has_value());
  if (text) fuzz_check(read_usage_cache(*text).files == read.files);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t piece = std::size_t{data[1]} + 1;
  const UsageZone zone = UsageZone::utc();
  switch (data[0] % 8) {
    case 0: {
      const UsageDays days = lines<ClaudeUsageLines>(kClaudeMarker, input, piece);
      check(days);
      fuzz_check(days == lines<ClaudeUsageLines>(kClaudeMarker, input, input.size() + 1, ClaudeLineReading::FullParse));
      break;
    }
    case 1:
      check(lines<CodexUsageLines>(kCodexMarker, input, piece));
      break;
    case 2:
      check(lines<GrokUsageLines>(kGrokMarker, input, piece));
      break;
    case 3: {
      UsageDays days;
      merge_open_code_payload(days, input, zone);
      check(days);
      break;
    }
    case 4:
      check(gemini_days(input, 1'750'000'000'000, zone));
      break;
    case 5:
      check(droid_days(input, 1'750'000'000'000, zone));
      break;
    case 6:
      check(cursor_days(input).days);
      break;
    default:
      check_cache(input);
      break;
  }
  return 0;
}
