// libFuzzer target for the pane layouts of a workspace (cmake --preset fuzz;
// scripts/fuzz runs it). Besides not crashing (a hostile document must not
// drive the reader's recursion arbitrarily deep), the promise checked is
// that a layout the reader accepts writes to text that reads back as the same
// layout. A broken promise traps.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "domain/shell/workspace_pane_state.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = vz::domain::parse_workspace_pane_state(text);
  if (!state) return 0;
  const std::string written = vz::core::write_json(vz::domain::to_json(*state));
  auto again = vz::domain::parse_workspace_pane_state(written);
  fuzz_check(again.has_value());
  fuzz_check(*again == *state);
  return 0;
}
