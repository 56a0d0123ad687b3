// libFuzzer target for the reader of the reflection engine's answer (cmake
// --preset fuzz; scripts/fuzz runs it). The input is one answer as the
// program printed it. Besides not crashing, the reader promises: an answer
// it accepts holds at most two calls, each of one of the five memory
// tools, whose arguments write out as the tool request carries them (the
// request is built from their text and must not throw). A broken promise
// traps.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/reflection/native_reflection_provider.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;
using vz::agents::AgentToolName;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto response = vz::agents::decode_reflection_response(text);
  if (!response) return 0;
  fuzz_check(response->calls.size() <= 2);
  for (const auto& call : response->calls) {
    fuzz_check(call.name == AgentToolName::MemoryAdd || call.name == AgentToolName::MemoryUpdate ||
               call.name == AgentToolName::MemoryForget || call.name == AgentToolName::MemorySearch ||
               call.name == AgentToolName::SkillUsed);
    try {
      (void)nlohmann::json::parse(call.arguments.dump());
    } catch (const std::exception&) {
      fuzz_check(false);
    }
  }
  return 0;
}
