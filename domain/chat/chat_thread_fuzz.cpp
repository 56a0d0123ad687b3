// libFuzzer target for stored chat thread records (cmake --preset fuzz;
// scripts/fuzz runs it). Besides not crashing, the promise checked is that a
// record the reader accepts writes to a payload that reads back as the same
// thread and writes to the very same bytes again. A broken promise traps.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "domain/chat/chat_thread.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto thread = vz::domain::parse_chat_thread_json(text);
  if (!thread) return 0;
  const std::string payload = vz::domain::write_chat_thread_json(*thread);
  auto again = vz::domain::parse_chat_thread_json(payload);
  fuzz_check(again.has_value());
  fuzz_check(*again == *thread);
  fuzz_check(vz::domain::write_chat_thread_json(*again) == payload);
  return 0;
}
