// libFuzzer target for the strict JSON reader and the writer (cmake --preset
// fuzz; scripts/fuzz runs it). Besides not crashing, the promises checked
// are: whatever the reader accepts writes to text that it accepts again, and
// writing that second reading gives the very same bytes. A broken promise
// traps.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/core/json/json.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Small limits, so that the caps themselves are reached too.
  const vz::core::JsonLimits limits{.max_bytes = 4096, .max_depth = 8};
  auto first = vz::core::parse_json(text, limits);
  if (!first) return 0;
  const std::string written = vz::core::write_json(*first);
  auto again = vz::core::parse_json(written, {.max_bytes = written.size(), .max_depth = 8});
  fuzz_check(again.has_value());
  fuzz_check(vz::core::write_json(*again) == written);
  return 0;
}
