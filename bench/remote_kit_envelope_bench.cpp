// The remote kit's envelope road. Aims: one 4 KiB command in (decode, epoch
// key, open, verify, decode, lifetime) under 500 µs; one 32 KiB event out
// (seal_event, encode) under 300 µs.

#include <benchmark/benchmark.h>

#include <string>

#include "remote/kit/envelope.hpp"
#include "remote/kit/identity.hpp"
#include "remote/kit/link_crypto.hpp"
#include "remote/kit/link_encoding.hpp"

namespace {

namespace kit = vz::remote::kit;
namespace wire = vz::remote::kit::wire;
using vz::core::Bytes;
using vz::core::Json;

constexpr std::string_view kLinkId = "0190b3a1-0000-7000-8000-000000000001";
constexpr std::int64_t kNow = 1'700'000'000;

// Derived on the first call and kept for the whole run, so deriving the link's keys is not in the
// measured time. Only the step from these to an epoch's key can be.
const kit::LinkKeys& link() {
  static const kit::LinkKeys keys = kit::derive_link_keys(vz::core::as_bytes(kLinkId), Bytes(32, 1), Bytes(32, 2));
  return keys;
}

// A chat.send of about 4 KiB, signed and sealed as a phone does it.
Bytes command_delivery(const kit::DeviceIdentity& phone) {
  Json object = {{"cmd_id", "0190b3a1-0000-7000-8000-00000000c0de"},
                 {"link_id", kLinkId},
                 {"command", {{"type", "chat.send"}, {"threadID", "thread-1"}, {"text", std::string(4000, 'x')}}},
                 {"issued_at", kNow},
                 {"expires_at", kNow + 600}};
  // Signed before "sig" is added, as a signature cannot cover itself. The canonical text is then
  // made a second time, now with it, and that one is sealed.
  object["sig"] = kit::b64url_encode(phone.sign(vz::core::as_bytes(kit::canonical_text(object).value())).value());
  const std::string plaintext = kit::canonical_text(object).value();
  const kit::SecretArray<32> epoch_key = link().epoch_key(0);
  kit::Header header{.link_id = std::string(kLinkId), .mac_id = "mac", .from = kit::EnvelopeSender::Phone,
                     .epoch = 0, .seq = 1, .type = "chat.send", .cmd_id = "0190b3a1-0000-7000-8000-00000000c0de"};
  return kit::seal(vz::core::as_bytes(plaintext), header, epoch_key.span())->encode().value();
}

void CommandIn(benchmark::State& state) {
  const kit::DeviceIdentity phone = kit::new_software_identity().value();
  const kit::DevicePublicKeys keys{.sig_pub = phone.signing_public_key_bytes(),
                                   .ka_pub = phone.key_agreement_public_key_bytes()};
  // One delivery for all passes. The calls timed here remember no command, so the same one can be
  // received again and again.
  const Bytes delivery = command_delivery(phone);
  for (auto _ : state) {
    auto envelope = kit::Envelope::decode(delivery);
    // The header can be read before the envelope is opened, which is how the key for its epoch is
    // chosen.
    const kit::SecretArray<32> epoch_key = link().epoch_key(envelope->header.epoch);
    auto received = envelope->open_received(epoch_key.span());
    if (!received || !received->verify_signature(keys)) state.SkipWithError("refused");
    auto command = received->decode();
    // Checked at kNow, the second of issue, with 600 seconds left, so the command cannot expire
    // however long the benchmark runs.
    if (!command || !command->check_lifetime(kNow)) state.SkipWithError("refused");
  }
  state.counters["bytes"] = static_cast<double>(delivery.size());
}
BENCHMARK(CommandIn)->Unit(benchmark::kMicrosecond);

void EventOut(benchmark::State& state) {
  wire::RemoteThread thread{.id = "thread-1", .provider = "codex", .title = "A chat"};
  // 160 texts of 150 bytes are 24,000 bytes; ids, times and field names bring the event up to its
  // size.
  for (int i = 0; i < 160; ++i) {
    thread.items.push_back({.id = "item-" + std::to_string(i), .kind = wire::RemoteChatItemKind::Assistant,
                            .text = std::string(150, 'y'), .created_at = kNow});
  }
  const wire::RemoteEvent event{wire::ThreadUpsert{thread}};
  // Derived once, outside the loop: unlike the command's way in, the way out is timed without it.
  const kit::SecretArray<32> epoch_key = link().epoch_key(0);
  std::uint64_t seq = 0;
  std::size_t size = 0;
  for (auto _ : state) {
    // A new number for each event, as on a real link, where two events under one key must not
    // share theirs.
    auto sealed = kit::seal_event(event, kLinkId, "mac", 0, ++seq, epoch_key.span());
    // Encoding belongs to the timed road; keeping the size also gives its result a use.
    size = sealed->encode()->size();
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(EventOut)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
