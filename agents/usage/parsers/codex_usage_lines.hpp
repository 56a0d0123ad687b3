#pragma once

// Codex rollout logs: `token_count` events whose `total_token_usage` is a
// running total of the session. The parser turns the totals into
// increments, one previous total carried across the whole file:
//  - the first event adds its `last_token_usage` (when it has none, it only
//    sets the previous total);
//  - a total that grew in every field adds the difference;
//  - a total whose input + output is less than half the previous one is a
//    restart and adds itself whole;
//  - any other drop is noise: the event is ignored and the previous total
//    kept.
// Cached tokens count inside input and reasoning inside output; they are
// split out when added.
//
// One parser reads one file, on the thread that reads it; it is fed the
// kept lines in file order and then finished.

#include <cstdint>
#include <optional>
#include <string_view>

#include "agents/usage/parsers/marked_line_reader.hpp"
#include "agents/usage/usage_day.hpp"
#include "agents/usage/usage_tally.hpp"

namespace vz::agents::agent_usage {

inline constexpr std::string_view kCodexMarker = "\"token_count\"";

// One usage object of an event, each field absent or negative read as 0.
struct CodexCounts {
  std::int64_t input = 0;
  std::int64_t cached_input = 0;
  std::int64_t cache_write_input = 0;
  std::int64_t output = 0;
  std::int64_t reasoning_output = 0;
};

class CodexUsageLines final : public UsageLineSink {
 public:
  explicit CodexUsageLines(UsageZone zone) : zone_(zone) {}

  void line(std::string_view text) override;
  UsageDays finish() && { return std::move(days_); }

 private:
  void event(const std::string& day, const CodexCounts& total, const std::optional<CodexCounts>& last);

  UsageZone zone_;
  UsageDays days_;
  std::optional<CodexCounts> previous_;
};

}  // namespace vz::agents::agent_usage
