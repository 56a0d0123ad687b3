// libFuzzer target for the translation of an Agent Client Protocol agent's
// "session/update" notifications into engine events (cmake --preset fuzz;
// scripts/fuzz runs it). The input is split into lines; each line that is
// JSON is one update, a line "begin" starts the next turn and a line
// "finish <stop reason>" ends the turn. Besides not crashing, the
// translator promises the producer rules: every delta goes to an item
// announced in the same turn, never with empty text, and a finished turn
// ends with exactly one Completed, the last event, after which nothing it
// announced is still streaming. A broken promise traps.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "chat/acp/protocol/acp_event_translator.hpp"
#include "libs/core/json/json.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::domain::ChatEngineEvent;
using vz::testing::fuzz_check;

namespace {

// `streaming`: the announced items that still stream.
void check_events(const vz::domain::ChatEngineEvents& events, std::unordered_set<std::string>& announced,
                  std::unordered_set<std::string>& streaming, bool finished) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    const ChatEngineEvent& event = events[i];
    if (const auto* item = event.get_if<ChatEngineEvent::Item>()) {
      announced.insert(item->item.id);
      if (item->item.streaming) {
        streaming.insert(item->item.id);
      } else {
        streaming.erase(item->item.id);
      }
    }
    if (const auto* delta = event.get_if<ChatEngineEvent::Delta>()) {
      fuzz_check(announced.contains(delta->item_id) && !delta->delta_text.empty());
    }
    fuzz_check(event.is<ChatEngineEvent::Completed>() == (finished && i + 1 == events.size()));
  }
  if (finished) fuzz_check(!events.empty() && streaming.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  vz::chat::acp::AcpEventTranslator translator("0a1b2c3d");
  std::optional<std::string> mode;
  std::unordered_set<std::string> announced;
  std::unordered_set<std::string> streaming;
  std::int64_t now = 1'700'000'000'000;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
    ++now;
    if (line == "begin") {
      // A new turn forgets the open items without closing them.
      translator.begin_turn();
      announced.clear();
      streaming.clear();
    } else if (line.starts_with("finish")) {
      const std::string_view reason = line.substr(std::min<std::size_t>(line.size(), 7));
      const std::optional<std::string> stop = reason.empty() ? std::nullopt : std::optional(std::string(reason));
      check_events(translator.finish_turn(stop, now), announced, streaming, true);
      translator.begin_turn();
      announced.clear();
    } else if (auto update = vz::core::parse_json(line)) {
      check_events(translator.translate(*update, now, mode), announced, streaming, false);
      if (mode) fuzz_check(!mode->empty());
    }
  }
  check_events(translator.finish_turn(std::nullopt, now + 1), announced, streaming, true);
  return 0;
}
