// libFuzzer target for the memory ledgers of an Agent (cmake --preset fuzz;
// scripts/fuzz runs it). Reading free text never fails; the promise checked
// is that a ledger saved and read again holds the same entries, and saves to
// the same text. A broken promise traps.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "domain/agent/memory_ledger.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ledger = vz::domain::MemoryLedger::from_text(text);
  const std::string saved = ledger.to_text();
  const auto reloaded = vz::domain::MemoryLedger::from_text(saved);
  fuzz_check(reloaded.entries() == ledger.entries());
  fuzz_check(reloaded.to_text() == saved);
  return 0;
}
