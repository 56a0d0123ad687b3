// The remote kit's sealing and key schedule. Aims: seal or open of
// 262,144 bytes under 1 ms, of 256 bytes under 5 µs.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "remote/kit/link_crypto.hpp"

namespace {

namespace kit = vz::remote::kit;
using vz::core::Bytes;

// Derived once from fixed inputs and shared by the three benchmarks, so none of them times this
// derivation after the first call.
const kit::LinkKeys& link() {
  static const kit::LinkKeys keys = kit::derive_link_keys(vz::core::as_bytes("0190b3a1-0000-7000-8000-000000000001"),
                                                          Bytes(32, 0x11), Bytes(32, 0x22));
  return keys;
}

const Bytes kAad(96, 'a');

void Seal(benchmark::State& state) {
  // The epoch's key and the direction's key are both derived before the loop; only sealing is
  // timed.
  const kit::SecretArray<32> key = kit::direction_key(link().epoch_key(1).view(), kit::Direction::MacToPhone);
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5A);
  std::uint64_t sequence = 0;
  // The number is raised before use, so a run seals with 1, 2, 3 and so on and never repeats one
  // under the same key within that run.
  for (auto _ : state) benchmark::DoNotOptimize(kit::seal(plaintext, kAad, key.span(), 1, ++sequence));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Seal)->Arg(256)->Arg(262'144)->Unit(benchmark::kMicrosecond);

void Open(benchmark::State& state) {
  const kit::SecretArray<32> key = kit::direction_key(link().epoch_key(1).view(), kit::Direction::MacToPhone);
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5A);
  // Sealed with the same associated data, key, epoch 1 and sequence 7 that the loop passes to
  // open. These must change together, or the authenticated open refuses the bytes and the run is
  // reported as an error.
  const Bytes sealed = kit::seal(plaintext, kAad, key.span(), 1, 7).value();
  for (auto _ : state) {
    if (!kit::open(sealed, kAad, key.span(), 1, 7)) state.SkipWithError("did not open");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Open)->Arg(256)->Arg(262'144)->Unit(benchmark::kMicrosecond);

// Each round asks for the next epoch, starting at 1, with the same 32-byte secret mixed in, so no
// round repeats the one before it.
void EpochKey(benchmark::State& state) {
  const Bytes secret(32, 0x33);
  std::uint32_t epoch = 0;
  for (auto _ : state) benchmark::DoNotOptimize(link().epoch_key(++epoch, secret));
}
BENCHMARK(EpochKey)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
