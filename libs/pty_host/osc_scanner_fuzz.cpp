// libFuzzer target for the OSC scanner (cmake --preset fuzz; scripts/fuzz
// runs it). Besides not crashing, the promise checked is that the events do
// not depend on how the output is cut into chunks: the whole stream at once,
// one byte at a time and the cuts the input chooses all give the same
// events. A broken promise traps.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/pty_host/osc_scanner.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

namespace {

std::vector<vz::pty::OscAssistEvent> scan_in_pieces(const std::optional<std::string>& token, vz::core::ByteView stream,
                                                    std::size_t piece) {
  vz::pty::OscScanner scanner(token);
  std::vector<vz::pty::OscAssistEvent> events;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    auto found = scanner.scan(stream.subspan(at, std::min(piece, stream.size() - at)));
    events.insert(events.end(), found.begin(), found.end());
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the cut and whether the marks carry a token.
  const std::size_t piece = 1 + (data[0] & 0x3f);
  const std::optional<std::string> token = (data[0] & 0x40) != 0 ? std::optional<std::string>("f00d") : std::nullopt;
  const vz::core::ByteView stream(data + 1, size - 1);
  const auto whole = scan_in_pieces(token, stream, stream.size() + 1);
  fuzz_check(scan_in_pieces(token, stream, 1) == whole);
  fuzz_check(scan_in_pieces(token, stream, piece) == whole);
  return 0;
}
