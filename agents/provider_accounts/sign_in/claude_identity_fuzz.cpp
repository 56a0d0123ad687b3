// libFuzzer target for reading who Claude Code says is signed in
// (cmake --preset fuzz; scripts/fuzz runs it). Besides not crashing, the
// reader promises the limits of what it accepts: an email of 1-256 bytes and
// a plan of at most 128 bytes, neither holding a control character, and that
// log lines printed before a JSON line never change what that line says.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agents/provider_accounts/sign_in/claude_identity.hpp"
#include "tests/support/fuzz_check.hpp"

using namespace vz::agents::provider_accounts;
using vz::testing::fuzz_check;

namespace {

bool has_control(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto identity = parse_identity(text);
  if (!identity) return 0;
  fuzz_check(!identity->email.empty() && identity->email.size() <= 256);
  fuzz_check(!has_control(identity->email));
  if (identity->plan) {
    fuzz_check(identity->plan->size() <= 128);
    fuzz_check(!has_control(*identity->plan));
  }
  // A line that is one JSON value by itself reads the same after log lines.
  if (text.find('\n') == std::string_view::npos && !text.empty() && text.front() == '{') {
    const auto after_log = parse_identity("starting up\n[info] checking\n" + std::string(text));
    fuzz_check(after_log.has_value() && *after_log == *identity);
  }
  return 0;
}
