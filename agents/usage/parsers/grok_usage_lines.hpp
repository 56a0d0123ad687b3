#pragma once

// Grok session update logs: `turn_completed` updates with the turn's usage.
// When the update's `totalTokens` disagrees with input + output, the cached
// and reasoning tokens were counted apart already; otherwise they lie inside
// input and output and are taken out of them.
//
// One parser reads one file, on the thread that reads it; it is fed the
// kept lines in file order and then finished.

#include <string_view>

#include "agents/usage/parsers/marked_line_reader.hpp"
#include "agents/usage/usage_day.hpp"
#include "agents/usage/usage_tally.hpp"

namespace vz::agents::agent_usage {

inline constexpr std::string_view kGrokMarker = "\"turn_completed\"";

class GrokUsageLines final : public UsageLineSink {
 public:
  explicit GrokUsageLines(UsageZone zone) : zone_(zone) {}

  void line(std::string_view text) override;
  UsageDays finish() && { return std::move(days_); }

 private:
  UsageZone zone_;
  UsageDays days_;
};

}  // namespace vz::agents::agent_usage
