// libFuzzer target for the Agent mail ledger's snapshot readers (cmake
// --preset fuzz; scripts/fuzz runs it). The input is one stored snapshot
// text. Besides not crashing, the readers promise: the quick reader of the
// writer's own form answers only what the strict reader answers; a ledger
// the strict reader accepts writes a snapshot that reads back as the same
// ledger through both readers and writes the very same bytes again. A
// broken promise traps.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "chat/mail/agent_message_router.hpp"
#include "chat/mail/agent_message_snapshot.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;
namespace readers = vz::agents::snapshot_readers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto strict = readers::read_any_form(text);
  const auto quick = readers::read_written_form(text);
  if (quick) fuzz_check(strict.has_value() && *quick == *strict);
  fuzz_check(vz::agents::read_agent_message_snapshot(text) == strict);
  if (!strict) return 0;

  auto written = vz::agents::AgentMessageRouter(*strict).snapshot_json();
  if (!written) return 0;  // a ledger the writer refuses is never stored
  const auto again = readers::read_any_form(*written);
  fuzz_check(again.has_value() && *again == *strict);
  const auto again_quick = readers::read_written_form(*written);
  fuzz_check(again_quick.has_value() && *again_quick == *strict);
  auto rewritten = vz::agents::AgentMessageRouter(*again).snapshot_json();
  fuzz_check(rewritten.has_value() && *rewritten == *written);
  return 0;
}
