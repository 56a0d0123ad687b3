// Encoding and decoding of the terminal host's data frames carrying 16 KiB
// output chunks, against a plain memcpy of the same bytes (the limit: a
// frame cannot be built or taken apart without copying its bytes once); and
// the JSON a keystroke costs on the control connection: the write request
// the application encodes and the host reads, and the ack back, through the
// general codec and through the direct texts (keystroke_messages.hpp).

#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>

#include "libs/core/text/bytes.hpp"
#include "libs/core/uuid.hpp"
#include "libs/pty_host/protocol/host_contract.hpp"
#include "libs/pty_host/protocol/host_frames.hpp"
#include "libs/pty_host/protocol/host_messages.hpp"
#include "libs/pty_host/protocol/keystroke_messages.hpp"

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

// One keystroke's request and answer, each written by one side and read by
// the other.
void KeystrokeRequestAndAck(benchmark::State& state) {
  std::uint64_t id = 0;
  for (auto _ : state) {
    ++id;
    vz::pty::Call call{vz::pty::WriteCall{vz::pty::WriteArgs{kSession, {'x'}, false}}};
    auto request = vz::pty::Frame::json(vz::pty::ClientMessage{vz::pty::Request{id, std::move(call)}});
    auto read = vz::pty::decode_client_message(std::get<vz::pty::Frame::Json>(request->content).text);
    auto ack = vz::pty::encode_response(id, vz::pty::Outcome{vz::pty::Reply{vz::pty::AckReply{}}});
    const std::string_view text(reinterpret_cast<const char*>(ack->data()) + 5, ack->size() - 5);
    auto answer = vz::pty::decode_host_message(text);
    benchmark::DoNotOptimize(read);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(KeystrokeRequestAndAck);

// The same through the direct texts both programs use for it.
void KeystrokeRequestAndAckDirect(benchmark::State& state) {
  std::uint64_t id = 0;
  for (auto _ : state) {
    ++id;
    auto request = vz::pty::encode_write_request(id, vz::pty::WriteArgs{kSession, {'x'}, false});
    const std::string_view text(reinterpret_cast<const char*>(request->data()) + 5, request->size() - 5);
    auto read = vz::pty::read_write_request(text);
    const vz::core::Bytes ack = vz::pty::encode_ack_response(id);
    auto answer =
        vz::pty::read_ack_response(std::string_view(reinterpret_cast<const char*>(ack.data()) + 5, ack.size() - 5));
    benchmark::DoNotOptimize(read);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(KeystrokeRequestAndAckDirect);

}  // namespace

BENCHMARK_MAIN();
