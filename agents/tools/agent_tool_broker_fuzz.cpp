// libFuzzer target for the tool channel's reading of one request (built by
// the fuzz preset). Besides not crashing, the promises checked are: a
// request over 24,000 bytes is refused unread, a parsed call that changes
// state carries a non-nil idempotency key, and every text of a parsed memory
// call is non-empty and trimmed. A broken promise traps.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "agents/tools/agent_tool_broker.hpp"
#include "libs/core/text/unicode.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vz::agents::AgentToolCapability capability{.reflection = (size & 1) != 0,
                                             .scheduling = (size & 2) != 0,
                                             .messaging = (size & 4) != 0,
                                             .capability_id = {},
                                             .agent_id = {},
                                             .thread_id = {}};
  const auto output = vz::agents::AgentToolBroker::dispatch_json(capability, text);
  if (size > vz::agents::kToolRequestMaxBytes) {
    fuzz_check(!output && output.error() == vz::agents::AgentToolRejection::Oversized);
    return 0;
  }
  if (!output) return 0;
  if (const auto* intent = std::get_if<vz::agents::AgentToolIntent>(&*output)) {
    if (!vz::agents::call_only_reads(intent->call)) {
      fuzz_check(intent->idempotency_key.has_value() && !intent->idempotency_key->is_nil());
    }
    if (const auto* add = std::get_if<vz::agents::tool_call::MemoryAdd>(&intent->call)) {
      fuzz_check(!add->text.empty() && vz::core::trim_white_space(add->text) == add->text);
    }
  }
  return 0;
}
