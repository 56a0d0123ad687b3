// libFuzzer target for the Claude Code stream parser (cmake --preset fuzz;
// scripts/fuzz runs it).
// The input is split into lines and fed in order, then the turn is finished.
// Besides not crashing, the parser promises the producer rules: every delta
// goes to an item announced before it, costs are finite and not negative,
// and the turn ends with exactly one Completed. A broken promise traps.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "domain/claude_stream.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

namespace {

void check_events(const vz::domain::ChatEngineEvents& events, std::unordered_set<std::string>& announced,
                  bool finished) {
  using vz::domain::ChatEngineEvent;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& event = events[i];
    if (const auto* item = event.get_if<ChatEngineEvent::Item>()) announced.insert(item->item.id);
    if (const auto* delta = event.get_if<ChatEngineEvent::Delta>()) fuzz_check(announced.contains(delta->item_id));
    if (const auto* usage = event.get_if<ChatEngineEvent::Usage>()) {
      fuzz_check(std::isfinite(usage->usage.cost_usd) && usage->usage.cost_usd >= 0.0);
    }
    fuzz_check(event.is<ChatEngineEvent::Completed>() == (finished && i + 1 == events.size()));
  }
  if (finished) fuzz_check(!events.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  vz::domain::ClaudeStreamParser parser("fuzz");
  parser.set_expected_permission_mode("acceptEdits");
  std::unordered_set<std::string> announced;
  std::int64_t now = 0;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
    check_events(parser.parse_line(line, ++now), announced, false);
  }
  const std::int32_t exit_code = size > 0 ? static_cast<std::int32_t>(data[0]) - 128 : 0;
  check_events(parser.finish(exit_code, std::string_view(reinterpret_cast<const char*>(data), size)), announced, true);
  return 0;
}
