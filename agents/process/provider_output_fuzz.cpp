// libFuzzer target for the check of an engine's output line as one JSON
// value. The check is a scan of its own; the promise checked is that it
// answers exactly as the strict JSON reader the stream parsers use, for
// every line of valid UTF-8 (a line that is not UTF-8 is refused before
// the check). A broken promise traps.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "agents/process/provider_output.hpp"
#include "libs/core/text/unicode.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (!vz::core::is_valid_utf8(line)) return 0;
  const auto decoded = vz::agents::decode_output_frame(line, true);
  const bool refused = std::holds_alternative<vz::agents::ProviderStreamFailure>(decoded);
  fuzz_check(refused == !nlohmann::json::accept(line));
  if (!refused) fuzz_check(std::get<std::string>(decoded) == line);
  return 0;
}
