// libFuzzer target for the provider output line splitter. Build by hand with
// clang 16 (see libs/core/encoding_fuzz.cpp for why the concepts macro is
// needed):
//   clang++-16 -std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L -g -O1 \
//     -fsanitize=fuzzer,address,undefined -I. agents/process/provider_output_fuzz.cpp \
//     agents/process/provider_output.cpp libs/core/unicode.cpp -licuuc -licui18n -licudata
// Besides not crashing, the promises checked are: the lines do not depend on
// where the bytes were split, every line is UTF-8 within the limit and holds
// no line feed, and nothing follows a failure. A broken promise traps.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agents/process/provider_output.hpp"
#include "libs/core/unicode.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

namespace {

struct Outcome {
  std::vector<std::string> lines;
  std::optional<vz::agents::ProviderStreamFailure> failure;
};

Outcome split(vz::core::ByteView bytes, std::size_t cut, bool json) {
  vz::agents::OutputLineSplitter splitter(json, 64);
  Outcome outcome;
  for (auto piece : {bytes.first(cut), bytes.subspan(cut)}) {
    auto fed = splitter.feed(piece);
    fuzz_check(outcome.failure == std::nullopt || fed.lines.empty());
    outcome.lines.insert(outcome.lines.end(), fed.lines.begin(), fed.lines.end());
    if (fed.failure) outcome.failure = fed.failure;
  }
  auto rest = splitter.finish();
  fuzz_check(outcome.failure == std::nullopt || rest.lines.empty());
  outcome.lines.insert(outcome.lines.end(), rest.lines.begin(), rest.lines.end());
  if (!outcome.failure) outcome.failure = rest.failure;
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool json = (data[0] & 1) != 0;
  const vz::core::ByteView bytes(data + 1, size - 1);
  const std::size_t cut = data[0] % bytes.size();
  const Outcome whole = split(bytes, 0, json);
  const Outcome pieces = split(bytes, cut, json);
  fuzz_check(whole.lines == pieces.lines && whole.failure == pieces.failure);
  for (const std::string& line : whole.lines) {
    fuzz_check(line.size() <= 64 && vz::core::is_valid_utf8(line) && line.find('\n') == std::string::npos);
  }
  return 0;
}
