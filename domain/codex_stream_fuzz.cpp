// libFuzzer target for the Codex exec stream parser (cmake --preset fuzz;
// scripts/fuzz runs it).
// The input is split into lines and fed in order, then the turn is finished.
// Besides not crashing, the parser promises: at most one event per line,
// every item it builds is a valid transcript item, and the turn ends with
// exactly one Completed. A broken promise traps.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "domain/codex_stream.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

namespace {

const vz::core::Uuid kTurn = vz::core::Uuid::parse("9d2f1c3a-0b4e-4c5d-8e6f-7a8b9c0d1e2f").value();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vz::domain::ChatEngineEvent;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  vz::domain::CodexStreamParser parser(kTurn);
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
    const auto events = parser.parse_line(line, 1);
    fuzz_check(events.size() <= 1);
    for (const auto& event : events) {
      fuzz_check(!event.is<ChatEngineEvent::Completed>() && !event.is<ChatEngineEvent::Delta>());
      if (const auto* item = event.get_if<ChatEngineEvent::Item>()) fuzz_check(item->item.validate().has_value());
    }
  }
  const std::int32_t exit_code = size > 0 ? static_cast<std::int32_t>(data[0]) - 128 : 0;
  const auto closing = parser.finish(exit_code, std::string_view(reinterpret_cast<const char*>(data), size));
  fuzz_check(!closing.empty() && closing.size() <= 2 && closing.back().is<ChatEngineEvent::Completed>());
  return 0;
}
