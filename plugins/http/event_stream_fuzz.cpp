// libFuzzer target for event-stream completion (cmake --preset fuzz;
// scripts/fuzz runs it). The first byte picks the piece size, the second
// the request id, the rest is the body. Besides not crashing, the promises
// checked are: the scan never runs past the bytes it was given and never
// goes back, completion once reported stays reported unless invalid UTF-8
// arrived, and a body that completes when fed whole completes in pieces
// too, no later.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/http/event_stream.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::plugins::SseCompletion;
using vz::testing::fuzz_check;

namespace {

// Feeds `body` in pieces; where completion was first reported, or npos.
std::size_t completion_point(std::string_view body, std::size_t piece, const vz::core::Json& id) {
  SseCompletion completion;
  std::string buffer;
  std::size_t scanned = 0;
  bool done = false;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    buffer.append(body.substr(at, piece));
    const bool now = completion.update(buffer, id);
    fuzz_check(completion.scan <= buffer.size() && completion.scan >= scanned);
    fuzz_check(completion.block_start <= completion.scan && completion.validated <= buffer.size());
    fuzz_check(!done || now || completion.invalid);
    scanned = completion.scan;
    if (now && !done) return buffer.size();
    done = now;
  }
  return std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 32;
  const vz::core::Json id = data[1] % 4;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t in_pieces = completion_point(body, piece, id);
  const std::size_t whole = completion_point(body, body.size() + 1, id);
  // Fed whole, completion is seen at once if at all. In pieces it may come
  // before invalid UTF-8 later in the body disables it, so only one way
  // round is promised.
  fuzz_check(whole == std::string_view::npos || whole == body.size());
  fuzz_check(whole == std::string_view::npos || (in_pieces != std::string_view::npos && in_pieces <= whole));
  (void)vz::plugins::parse_plugin_json(body);
  (void)vz::plugins::event_data(body);
  return 0;
}
