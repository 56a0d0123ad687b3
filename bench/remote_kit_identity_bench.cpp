// The remote kit's signatures, ECDH, device proofs and canonical writer.
// Aims: sign under 300 µs, verify under 300 µs, the canonical text of a
// 256 KiB event under 2 ms.

#include <benchmark/benchmark.h>

#include <string>

#include "remote/kit/device_proof.hpp"
#include "remote/kit/identity.hpp"
#include "remote/kit/link_encoding.hpp"

namespace {

using vz::core::Json;
namespace kit = vz::remote::kit;

// The key pair is made by the first call and then shared: the static local is initialised once,
// and later calls only hand back the reference. Signatures made in one benchmark can therefore be
// checked with keys read in another place.
const kit::DeviceIdentity& identity() {
  static const kit::DeviceIdentity made = kit::new_software_identity().value();
  return made;
}

// Signed by Sign and checked by Verify, so both times are for the same 512 bytes.
const std::string kMessage(512, 'm');

void Sign(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(identity().sign(vz::core::as_bytes(kMessage)));
}
BENCHMARK(Sign)->Unit(benchmark::kMicrosecond);

void Verify(benchmark::State& state) {
  // Only the signing key is filled in, since nothing but a signature is checked here; the key
  // agreement key stays empty.
  const kit::DevicePublicKeys keys{.sig_pub = identity().signing_public_key_bytes(), .ka_pub = {}};
  // Signed once ahead of the loop, so the loop times verification alone.
  const vz::core::Bytes signature = identity().sign(vz::core::as_bytes(kMessage)).value();
  for (auto _ : state) {
    if (!keys.verify(signature, vz::core::as_bytes(kMessage))) state.SkipWithError("did not verify");
  }
}
BENCHMARK(Verify)->Unit(benchmark::kMicrosecond);

void SharedSecret(benchmark::State& state) {
  const kit::DeviceIdentity peer = kit::new_software_identity().value();
  // The peer stands in for the other device: its key pair is made and its public key read before
  // the loop, which leaves only the agreement with our own private key to be timed.
  const kit::RawPublicKey peer_key = peer.key_agreement_public_key_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(identity().shared_secret(peer_key));
}
BENCHMARK(SharedSecret)->Unit(benchmark::kMicrosecond);

void DeviceProofMake(benchmark::State& state) {
  const std::string token(600, 't');
  const std::string body(2048, 'b');
  const kit::ProofRequest request{.method = "POST",
                                  .url = "https://relay.example/remote/pairings?x=1",
                                  .bearer_token = vz::core::as_bytes(token),
                                  .body = vz::core::as_bytes(body)};
  for (auto _ : state) {
    // The last two arguments are constants, so the benchmark itself adds no clock reading or id
    // generation to the time of a proof.
    benchmark::DoNotOptimize(kit::DeviceProof::make(identity(), request, 1'700'000'000, "0190b3a1-0000-7000-8000-000000000001"));
  }
}
BENCHMARK(DeviceProofMake)->Unit(benchmark::kMicrosecond);

// An event of about 256 KiB shaped like a snapshot: threads with items of
// text, keys to sort and strings to escape.
Json large_event() {
  // 64 threads of 16 items make 1,024 items. Each text is 180 letters plus a 12-byte tail (the é
  // takes two bytes in UTF-8), so the texts alone come to 1,024 × 192 = 196,608 bytes; keys, ids
  // and punctuation supply the rest.
  Json threads = Json::array();
  for (int t = 0; t < 64; ++t) {
    Json items = Json::array();
    for (int i = 0; i < 16; ++i) {
      items.push_back({{"id", "item-" + std::to_string(i)},
                       {"kind", "assistant"},
                       {"text", std::string(180, 'x') + "\n\"quoted\" é"},
                       {"streaming", false},
                       {"createdAt", 1'700'000'000 + i},
                       {"status", nullptr}});
    }
    threads.push_back({{"id", "thread-" + std::to_string(t)},
                       {"title", "A chat"},
                       {"usage", {{"inputTokens", 1200}, {"outputTokens", 345}, {"costMicroUsd", 77}}},
                       {"items", std::move(items)}});
  }
  return {{"type", "snapshot"}, {"macName", "Workstation"}, {"threads", std::move(threads)}};
}

void CanonicalLargeEvent(benchmark::State& state) {
  const Json event = large_event();
  const std::size_t size = kit::canonical_text(event).value().size();
  std::string out;
  for (auto _ : state) {
    // Clearing leaves the string's storage in place, so rounds after the first measure writing and
    // not the growth of the buffer.
    out.clear();
    if (!kit::write_canonical(event, out)) state.SkipWithError("refused");
  }
  state.counters["bytes"] = static_cast<double>(size);
  // The throughput counts canonical bytes written, by the size taken once before the loop, and not
  // the size of the tree in memory.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(CanonicalLargeEvent)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
