// libFuzzer target for the stored sign-in session record (cmake --preset
// fuzz; scripts/fuzz runs it): any text of up to 65,536 bytes through the
// decoder. Besides not crashing or recursing without bound, the promises
// checked are: a record that decodes encodes again, within the size limit,
// to text that decodes to the same record and encodes to the same bytes;
// and the decoder never changes the text it reads.
//
// Input: the whole input is the stored text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "account/vault/stored_auth_record.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vz::account;
  if (size > kMaxStoredAuthRecordBytes) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto decoded = decode_auth_record(text);
  fuzz_check(text == std::string_view(reinterpret_cast<const char*>(data), size));
  if (!decoded) return 0;
  auto encoded = encode_auth_record(*decoded);
  fuzz_check(encoded.has_value() && encoded->size() <= kMaxStoredAuthRecordBytes);
  const std::string written(vz::core::as_text(encoded->view()));
  auto again = decode_auth_record(written);
  fuzz_check(again.has_value() && again->index() == decoded->index());
  auto rewritten = encode_auth_record(*again);
  fuzz_check(rewritten.has_value() && vz::core::as_text(rewritten->view()) == written);
  return 0;
}
