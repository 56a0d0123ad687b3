// libFuzzer target for the envelope of a page's call through the command
// bridge (cmake --preset fuzz; scripts/fuzz runs it). Besides not crashing,
// the promises checked are: an accepted call has arguments that are an
// object, and the envelope written again reads as the same call. A broken
// promise traps.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/shell/command_bridge.hpp"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vz::app::shell;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto call = parse_bridge_message(text);
  if (!call) return 0;
  check(call->arguments.is_object());
  const vz::core::Json written{{"token", call->token}, {"cmd", call->command}, {"args", call->arguments}};
  auto again = parse_bridge_message(vz::core::write_json(written));
  check(again.has_value());
  check(again->token == call->token && again->command == call->command && again->arguments == call->arguments);
  return 0;
}
