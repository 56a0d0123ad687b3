// libFuzzer target for stored SSH workspace records (cmake --preset fuzz;
// scripts/fuzz runs it). Besides not crashing, the promises checked are: an
// accepted record passes the workspace's own checks, and encodes to a record
// that decodes to the same workspace and encodes to the same bytes again. A
// broken promise traps.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "persistence/workspaces/ssh_workspace.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vz::persistence;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto workspace = decode_ssh(text);
  if (!workspace) return 0;
  fuzz_check(SshWorkspace::validate(*workspace));
  auto encoded = encode_ssh(*workspace);
  fuzz_check(encoded.has_value());
  auto again = decode_ssh(*encoded);
  fuzz_check(again.has_value() && *again == *workspace);
  auto encoded_again = encode_ssh(*again);
  fuzz_check(encoded_again.has_value() && *encoded_again == *encoded);
  return 0;
}
