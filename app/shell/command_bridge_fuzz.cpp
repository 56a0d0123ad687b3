// libFuzzer target for the envelope of a page's call through the command
// bridge (cmake --preset fuzz; scripts/fuzz runs it): a header line, then
// the arguments text, left unread. Besides not crashing, the promises
// checked are: an accepted header leaves exactly the text after its line as
// the arguments, and the header written again reads as the same call with
// the same arguments. A broken promise traps.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/shell/command_bridge.hpp"
#include "libs/core/json/json.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vz::app::shell;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view arguments;
  auto call = parse_bridge_header(text, arguments);
  if (!call) return 0;
  fuzz_check(text.ends_with(arguments) && text[text.size() - arguments.size() - 1] == '\n');
  const vz::core::Json header{{"token", call->token}, {"cmd", call->command}};
  const std::string again_text = vz::core::write_json(header) + "\n" + std::string(arguments);
  std::string_view again_arguments;
  auto again = parse_bridge_header(again_text, again_arguments);
  fuzz_check(again.has_value());
  fuzz_check(again->token == call->token && again->command == call->command && again_arguments == arguments);
  return 0;
}
