// libFuzzer target for the loopback request reader (cmake --preset fuzz;
// scripts/fuzz runs it). The first byte picks how many bytes each read hands
// over, the rest is the wire. Besides not crashing, the promises checked
// are: no read is offered more than one chunk, and a request the reader
// takes is one the rules allow (its method, target, header names and limits,
// and a body of exactly the announced length). A broken promise traps.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "plugins/loopback/request_reader.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::plugins::loopback::RequestReader;
using vz::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);
  RequestReader reader(8080);
  for (;;) {
    const RequestReader::Buffers buffers = reader.next_buffers();
    const std::size_t room = buffers.primary.size() + buffers.overflow.size();
    fuzz_check(room <= vz::plugins::loopback::kChunkBytes);
    const std::size_t count = std::min({piece, wire.size(), room});
    const std::size_t first = std::min(count, buffers.primary.size());
    // An empty piece has no storage to copy to or from.
    if (first > 0) std::memcpy(buffers.primary.data(), wire.data(), first);
    if (count > first) std::memcpy(buffers.overflow.data(), wire.data() + first, count - first);
    wire.remove_prefix(count);
    auto step = reader.received(count);
    if (!step) return 0;
    if (!*step) continue;
    const auto& request = **step;
    fuzz_check(request.method == "GET" || request.method == "POST");
    fuzz_check(request.path.reveal().starts_with('/'));
    fuzz_check(request.headers.size() <= vz::plugins::loopback::kMaxHeaders);
    for (const auto& [name, value] : request.headers) {
      fuzz_check(!name.empty() && std::ranges::none_of(name, [](char c) { return c >= 'A' && c <= 'Z'; }));
    }
    const auto* length = request.header("content-length");
    fuzz_check(request.body.size() == (length ? std::stoul(std::string(length->reveal())) : 0));
    return 0;
  }
}
