// libFuzzer target for the plugin connection document as the vault gives
// it back (cmake --preset fuzz; scripts/fuzz runs it). Besides not
// crashing, the promise checked is: a document that is read and valid is
// written and read again to the same text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plugins/store/connection_document.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = vz::plugins::read_document(text);
  if (!document || !vz::plugins::validate_document(*document)) return 0;
  const vz::core::SecretText written = vz::plugins::write_document(*document);
  auto again = vz::plugins::read_document(written.reveal());
  fuzz_check(again.has_value());
  fuzz_check(vz::plugins::write_document(*again).reveal() == written.reveal());
  return 0;
}
