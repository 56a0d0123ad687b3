// libFuzzer target for the reader of the Agent mail switch's stored
// document (cmake --preset fuzz; scripts/fuzz runs it). The input is one
// stored text. Besides not crashing, the reader promises: a text over
// 1,024 bytes is never accepted, and the document written for the value it
// read reads back as that value. A broken promise traps.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "persistence/agents/agent_messaging_preference.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;
namespace preferences = vz::persistence::agent_messaging_preferences;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto enabled = preferences::read_document(text);
  if (!enabled) return 0;
  fuzz_check(size <= preferences::kMaxDocumentBytes);
  fuzz_check(preferences::read_document(preferences::write_document(*enabled)) == enabled);
  return 0;
}
