// libFuzzer target for the terminal host's record host.json, which the
// desktop reads to find a running host (cmake --preset fuzz; scripts/fuzz
// runs it). Besides not crashing, the promise checked is that a record the
// reader accepts writes to JSON that reads back as the same record. A broken
// promise traps.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs/pty_host/host_files.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // host.json is read with the same cap.
  auto json = vz::core::parse_json(text, {.max_bytes = 16384});
  if (!json) return 0;
  auto info = vz::pty::read_host_info(*json);
  if (!info) return 0;
  auto again = vz::pty::read_host_info(vz::pty::to_json(*info));
  fuzz_check(again.has_value() && *again == *info);
  return 0;
}
