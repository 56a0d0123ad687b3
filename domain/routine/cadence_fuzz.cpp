// libFuzzer target for routine cadences (cmake --preset fuzz; scripts/fuzz
// runs it): the phrases an Agent gives ("every", "at", "weekdays", "cron",
// one per input line, an empty line for an absent one) and the stored JSON
// form. Besides not crashing, the promises checked are: a phrase that parses
// gives a canonical cadence that passes its own checks, and a cadence read
// from JSON writes to JSON that reads back as the same cadence. A broken
// promise traps.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/routine/cadence_parser.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

namespace {

using vz::domain::RoutineCadence;

std::optional<std::string> next_line(std::string_view& input) {
  const std::size_t end = input.find('\n');
  const std::string_view line = input.substr(0, end);
  input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

void fuzz_phrases(std::string_view input) {
  vz::domain::RoutineCadenceInput phrases;
  phrases.every = next_line(input);
  phrases.at = next_line(input);
  phrases.weekdays = next_line(input);
  phrases.cron = next_line(input);
  auto cadence = RoutineCadence::parse(phrases);
  if (!cadence) return;
  auto normalized = RoutineCadence::normalized(*cadence);
  fuzz_check(normalized.has_value() && *normalized == *cadence);
  (void)RoutineCadence::summary(*cadence);
}

void fuzz_json(std::string_view text) {
  auto json = vz::core::parse_json(text, {.max_bytes = 4096, .max_depth = 8});
  if (!json) return;
  auto cadence = vz::domain::read_routine_cadence(*json);
  if (!cadence) return;
  auto again = vz::domain::read_routine_cadence(vz::domain::to_json(*cadence));
  fuzz_check(again.has_value() && *again == *cadence);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz_phrases(input);
  fuzz_json(input);
  return 0;
}
