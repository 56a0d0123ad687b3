// Encoding and decoding of the terminal host's data frames carrying 16 KiB
// output chunks, against a plain memcpy of the same bytes (the limit: a
// frame cannot be built or taken apart without copying its bytes once).

#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>

#include "libs/core/bytes.hpp"
#include "libs/core/uuid.hpp"
#include "libs/pty_host/host_frames.hpp"

namespace {

constexpr std::size_t kChunkBytes = 16 * 1024;

const vz::core::Bytes& chunk() {
  static const vz::core::Bytes bytes = [] {
    vz::core::Bytes out(kChunkBytes);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return out;
  }();
  return bytes;
}

const vz::core::Uuid kSession = vz::core::Uuid::v4();

void MemcpyChunk(benchmark::State& state) {
  vz::core::Bytes target(kChunkBytes);
  for (auto _ : state) {
    std::memcpy(target.data(), chunk().data(), kChunkBytes);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunkBytes));
}
BENCHMARK(MemcpyChunk);

void EncodeDataFrame(benchmark::State& state) {
  std::uint64_t seq = 0;
  for (auto _ : state) {
    auto encoded = vz::pty::encode_data_frame(kSession, ++seq, chunk());
    benchmark::DoNotOptimize(encoded->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunkBytes));
}
BENCHMARK(EncodeDataFrame);

void DecodeDataFrame(benchmark::State& state) {
  const vz::core::Bytes wire = vz::pty::encode_data_frame(kSession, 1, chunk()).value();
  vz::pty::FrameDecoder decoder;
  for (auto _ : state) {
    std::optional<vz::pty::FrameDecoder::Result> frame;
    decoder.feed(wire, frame);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunkBytes));
}
BENCHMARK(DecodeDataFrame);

}  // namespace

BENCHMARK_MAIN();
