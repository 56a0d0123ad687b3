// libFuzzer target for the shell preferences: the runtime record the window
// sends and both stored forms (cmake --preset fuzz; scripts/fuzz runs it).
// Besides not crashing, the promise checked is that whatever each reader
// accepts writes to JSON that reads back as the same value. A broken promise
// traps.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "domain/shell/shell_preferences.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

namespace {

using namespace vz::domain;

template <typename Read>
void round_trip(const vz::core::Json& json, Read read) {
  auto value = read(json, "$");
  if (!value) return;
  auto again = read(to_json(*value), "$");
  fuzz_check(again.has_value() && *again == *value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = vz::core::parse_json(text, {.max_bytes = 16384, .max_depth = 8});
  if (!json) return 0;
  round_trip(*json, read_shell_preferences);
  round_trip(*json, read_stored_shell_preferences_v2);
  // The older form is never written; it reads into the current one.
  if (auto old = read_stored_shell_preferences_v1(*json, "$")) {
    auto lifted = read_stored_shell_preferences_v2(to_json(old->lift()), "$");
    fuzz_check(lifted.has_value() && *lifted == old->lift());
  }
  return 0;
}
