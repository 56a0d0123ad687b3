// libFuzzer target for the reading of one agent hook call. Build by hand
// with clang 16 (see libs/core/text/encoding_fuzz.cpp for why the concepts macro
// is needed):
//   clang++-16 -std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L -g -O1 \
//     -fsanitize=fuzzer,address,undefined -I. agents/hooks/hook_call_fuzz.cpp agents/hooks/hook_call.cpp \
//     libs/pty_host/protocol/hook_request.cpp libs/core/uuid.cpp libs/core/text/unicode.cpp libs/core/crypto.cpp \
//     -lcrypto -licuuc -licui18n -licudata
// Besides not crashing, the promises checked are: a call is never longer
// than what arrived nor than 65,536 bytes, its body is exactly its declared
// length, and more bytes never turn a malformed call into a good one. A
// broken promise traps.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "agents/hooks/hook_call.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vz::core::ByteView bytes(data, size);
  const auto parsed = vz::agents::parse_hook_call(bytes, 4242);
  if (const auto* call = std::get_if<vz::agents::ParsedHook>(&parsed)) {
    fuzz_check(call->length <= size && call->length <= vz::pty::kMaxHookRequestBytes);
    fuzz_check(call->body.size() == call->head.content_length);
    fuzz_check(call->head.head_len + call->body.size() == call->length);
  }
  // A prefix that is already malformed stays malformed with more bytes.
  const auto prefix = vz::agents::parse_hook_call(bytes.first(size / 2), 4242);
  if (std::holds_alternative<vz::pty::HookMalformed>(prefix)) {
    fuzz_check(std::holds_alternative<vz::pty::HookMalformed>(parsed));
  }
  return 0;
}
