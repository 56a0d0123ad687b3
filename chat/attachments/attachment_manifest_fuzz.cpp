// libFuzzer target for the attachment snapshot's manifest reader (cmake
// --preset fuzz; scripts/fuzz runs it). The input is one "manifest.json".
// Besides not crashing, the reader promises: a manifest it accepts encodes
// to a text that reads back as the same manifest and encodes to the very
// same bytes again. A broken promise traps.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "chat/attachments/attachment_rules.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = vz::chat::decode_manifest(text);
  if (!manifest) return 0;
  const std::string written = vz::chat::encode_manifest(*manifest);
  auto again = vz::chat::decode_manifest(written);
  fuzz_check(again.has_value());
  fuzz_check(*again == *manifest);
  fuzz_check(vz::chat::encode_manifest(*again) == written);
  return 0;
}
