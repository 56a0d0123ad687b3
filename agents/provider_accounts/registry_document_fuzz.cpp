// libFuzzer target for the account registry document (cmake --preset fuzz;
// scripts/fuzz runs it). The first byte picks the provider whose rules read
// the rest. Besides not crashing, the reader promises that a document it
// accepts is written back to a text that reads as the same document, and
// that writing is stable: the text written from that reading is the same.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agents/provider_accounts/registry_document.hpp"
#include "tests/support/fuzz_check.hpp"

using namespace vz::agents::provider_accounts;
using vz::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const AccountProvider provider = (data[0] & 1) == 0 ? AccountProvider::ClaudeCode : AccountProvider::Codex;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto decoded = decode_document(provider, text);
  if (!decoded) return 0;
  const std::string written = encode_document(*decoded);
  const auto again = decode_document(provider, written);
  fuzz_check(again.has_value());
  fuzz_check(*again == *decoded);
  fuzz_check(encode_document(*again) == written);
  return 0;
}
