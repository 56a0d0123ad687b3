// libFuzzer target for the strict text decoders (cmake --preset fuzz;
// scripts/fuzz runs it).
// Besides not crashing, strict decoding promises that whatever it accepts
// re-encodes to exactly the input; a broken promise traps.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs/core/text/encoding.hpp"
#include "libs/core/uuid.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

namespace {

// Tries the input under all six pairs of alphabet and padding policy. A refusal is a valid
// outcome; only accepted text has to re-encode to itself.
void fuzz_base64(std::string_view text) {
  using vz::core::Base64Alphabet;
  using vz::core::Base64Padding;
  for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::Url}) {
    for (auto padding : {Base64Padding::Required, Base64Padding::Forbidden, Base64Padding::Optional}) {
      const auto decoded = vz::core::base64_decode(text, alphabet, padding);
      if (!decoded) continue;
      const auto padded = vz::core::base64_encode(*decoded, alphabet, Base64Padding::Required);
      const auto unpadded = vz::core::base64_encode(*decoded, alphabet, Base64Padding::Forbidden);
      if (padding == Base64Padding::Required) fuzz_check(padded == text);
      if (padding == Base64Padding::Forbidden) fuzz_check(unpadded == text);
      // Optional accepts both forms, so the input has to match one of them.
      if (padding == Base64Padding::Optional) fuzz_check(padded == text || unpadded == text);
    }
  }
}

void fuzz_hex(std::string_view text) {
  const auto lower = vz::core::hex_decode(text, vz::core::HexCase::Lower);
  // Exact comparison works only for Lower: under Any, "AB" is accepted but encodes back as "ab".
  if (lower) fuzz_check(vz::core::hex_encode(*lower) == text);
  const auto any = vz::core::hex_decode(text, vz::core::HexCase::Any);
  // Any must accept whatever Lower accepts.
  fuzz_check(any.has_value() || !lower.has_value());
  if (any) fuzz_check(any->size() * 2 == text.size());
}

void fuzz_uuid(std::string_view text) {
  const auto id = vz::core::Uuid::parse(text);
  if (!id) return;
  const auto written = id->to_string();
  fuzz_check(written.size() == 36);
  // Compares the parsed values, not the texts, so the input may be spelled differently from what
  // to_string() writes.
  fuzz_check(vz::core::Uuid::parse(written) == id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A view with an explicit length, so zero bytes in the input reach the decoders.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz_base64(text);
  fuzz_hex(text);
  fuzz_uuid(text);
  return 0;
}
