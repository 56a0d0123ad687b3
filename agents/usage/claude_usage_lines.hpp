#pragma once

// Claude Code session logs: assistant messages with their usage, one JSON
// object a line. The same message is often logged on several lines (once per
// content block); lines that carry both `message.id` and `requestId` are
// merged by that pair, each count raised to the largest seen, on the day of
// the first sighting. De-duplication is per file.
//
// One parser reads one file, on the thread that reads it; it is fed the
// kept lines in file order and then finished.

#include <string>
#include <string_view>
#include <unordered_map>

#include "agents/usage/marked_line_reader.hpp"
#include "agents/usage/usage_day.hpp"
#include "agents/usage/usage_tally.hpp"

namespace vz::agents::agent_usage {

// Kept lines must hold this to be worth parsing.
inline constexpr std::string_view kClaudeMarker = "\"usage\"";

class ClaudeUsageLines final : public UsageLineSink {
 public:
  // `zone` must outlive the parser.
  explicit ClaudeUsageLines(const UsageZone& zone) : zone_(zone) {}

  void line(std::string_view text) override;
  // The tokens per day, the merged messages included.
  UsageDays finish() &&;

 private:
  struct Sighting {
    std::string day;
    UsageTally counts;
  };

  const UsageZone& zone_;
  UsageDays days_;
  std::unordered_map<std::string, Sighting> messages_;  // "message.id:requestId"
};

}  // namespace vz::agents::agent_usage
