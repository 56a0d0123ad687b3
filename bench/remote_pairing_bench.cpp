// The pairing ceremony's own work, without the relay's round trips. Aims:
// what a beginning computes (the code and its lookup hash, the QR code's
// secret, the pairing URI, its QR code drawn as a path, the ceremony with
// the code's key) under 5 ms; accepting a phone's claim (its checks, the
// transcript, the tag, the ECDH check and the six digits) under 2 ms.

#include <benchmark/benchmark.h>

#include <string>

#include "remote/kit/identity.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/kit/pairing_values.hpp"
#include "remote/runtime/ceremony.hpp"
#include "remote/runtime/qr_view.hpp"

namespace {

namespace kit = vz::remote::kit;
using vz::remote::Ceremony;
using vz::remote::PairingView;

constexpr std::string_view kPairingId = "0190b3a1-0000-7000-8000-0000000000ee";
constexpr std::int64_t kNow = 1'800'000'000;

const kit::DeviceIdentity& mac() {
  static const kit::DeviceIdentity made = kit::new_software_identity().value();
  return made;
}
const kit::DeviceIdentity& phone() {
  static const kit::DeviceIdentity made = kit::new_software_identity().value();
  return made;
}
kit::DevicePublicKeys keys_of(const kit::DeviceIdentity& identity) {
  return {.sig_pub = identity.signing_public_key_bytes(), .ka_pub = identity.key_agreement_public_key_bytes()};
}

Ceremony begun() {
  auto code = kit::make_code().value();
  benchmark::DoNotOptimize(kit::code_lookup_hash(code));
  kit::SecretKey32 secret;
  if (!kit::system_random().fill(secret.span())) std::abort();
  const std::string uri = kit::encode_qr({.pairing_id = std::string(kPairingId),
                                          .mac_id = mac().device_id(),
                                          .mac_keys = keys_of(mac()),
                                          .secret = kit::SecretBytes(secret.view()),
                                          .name = "Studio Mac"});
  auto qr = vz::remote::qr_view(uri).value();
  return Ceremony(std::string(kPairingId), kNow + 120, vz::core::SecretText(std::move(code)), std::move(secret),
                  std::move(qr));
}

void BeginPairingOwnWork(benchmark::State& state) {
  for (auto _ : state) {
    Ceremony ceremony = begun();
    benchmark::DoNotOptimize(ceremony);
  }
}
BENCHMARK(BeginPairingOwnWork)->Unit(benchmark::kMicrosecond);

// The claim a phone makes by the QR code's secret of `ceremony`.
PairingView claim_of(const kit::SecretKey32& secret) {
  const std::string phone_id = "0190b3a1-0000-7000-8000-0000000000aa";
  const auto transcript =
      kit::transcript(kPairingId, mac().device_id(), phone_id, keys_of(mac()), keys_of(phone())).value();
  return {.pairing_id = std::string(kPairingId),
          .mac_id = mac().device_id(),
          .state = "claimed",
          .expires_at = kNow + 120,
          .phone_id = phone_id,
          .phone_name = "Pixel 8",
          .phone_keys = keys_of(phone()),
          .tag = kit::b64url_encode(kit::claim_tag(secret.view(), transcript))};
}

void AcceptClaim(benchmark::State& state) {
  kit::SecretKey32 secret;
  secret.data()[0] = 7;
  const Ceremony open(std::string(kPairingId), kNow + 120, vz::core::SecretText("K7M2XQ9P"), secret,
                      vz::remote::qr_view("velmora://pair").value());
  const PairingView view = claim_of(secret);
  for (auto _ : state) {
    state.PauseTiming();
    Ceremony ceremony = open;
    state.ResumeTiming();
    if (!vz::remote::accept_claim(ceremony, mac(), view, kNow)) state.SkipWithError("the claim was refused");
    benchmark::DoNotOptimize(ceremony);
  }
}
BENCHMARK(AcceptClaim)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
