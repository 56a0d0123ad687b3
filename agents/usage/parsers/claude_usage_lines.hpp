#pragma once

// Claude Code session logs: assistant messages with their usage, one JSON
// object a line. The same message is often logged on several lines (once per
// content block); lines that carry both `message.id` and `requestId` are
// merged by that pair, each count raised to the largest seen, on the day of
// the first sighting. De-duplication is per file.
//
// One parser reads one file, on the thread that reads it; it is fed the
// kept lines in file order and then finished.
//
// A line is first read with the quick member scan, which takes in the plain
// lines a session log is made of; whatever it leaves goes through the full
// JSON parse. Both give the same counts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agents/usage/parsers/marked_line_reader.hpp"
#include "agents/usage/usage_day.hpp"
#include "agents/usage/usage_tally.hpp"

namespace vz::agents::agent_usage {

// Kept lines must hold this to be worth parsing.
inline constexpr std::string_view kClaudeMarker = "\"usage\"";

// How lines are read: the quick scan with the full parse behind it, or the
// full parse alone (the reference the quick scan answers to).
enum class ClaudeLineReading { Quick, FullParse };

// What one line says, whichever way it was read; the views point into the
// line or into its parsed record.
struct ClaudeFields {
  struct Usage {
    std::optional<std::int64_t> input_tokens;
    std::optional<std::int64_t> output_tokens;
    std::optional<std::int64_t> cache_read_input_tokens;
    std::optional<std::int64_t> cache_creation_input_tokens;
  };
  std::optional<std::string_view> type;
  std::optional<std::string_view> timestamp;
  std::optional<std::string_view> request_id;
  bool message = false;  // `message` is an object
  std::optional<std::string_view> message_id;
  std::optional<std::string_view> model;
  std::optional<Usage> usage;
};

class ClaudeUsageLines final : public UsageLineSink {
 public:
  explicit ClaudeUsageLines(UsageZone zone, ClaudeLineReading reading = ClaudeLineReading::Quick)
      : zone_(zone), reading_(reading) {}

  void line(std::string_view text) override;
  // The tokens per day, the merged messages included.
  UsageDays finish() &&;

 private:
  struct Sighting {
    std::string day;
    UsageTally counts;
  };

  void count(const ClaudeFields& line);

  UsageZone zone_;
  ClaudeLineReading reading_;
  UsageDays days_;
  std::unordered_map<std::string, Sighting> messages_;  // "message.id:requestId"
};

}  // namespace vz::agents::agent_usage
