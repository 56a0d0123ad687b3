// The window's Remote status: `remote_status` on a computer with eight
// linked phones and an open pairing whose code is shown, through the
// command's own road (a lease of the local session with its effect, the
// loaded state, the view under the state lock, the mirror's last decision)
// and the compact text the window receives. Aim: under 1 ms.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "account/hosted_service/hosted_service.hpp"
#include "account/session/authenticated_resources.hpp"
#include "account/session/local_session.hpp"
#include "bench/bench_memory_vault.hpp"
#include "bench/bench_run.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "remote/ipc/remote_commands.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/kit/pairing_values.hpp"
#include "remote/runtime/app_host.hpp"
#include "remote/runtime/remote_service.hpp"

namespace {

using namespace vz;

using bench::MemoryVault;
using bench::run;

// A phone linked with every permission, its grant signed by the computer.
remote::Link phone_link(const remote::kit::DeviceIdentity& mac, int n) {
  // Each call makes a new phone, so the eight links carry different device ids and keys.
  auto phone = remote::kit::new_software_identity().value();
  remote::Link link;
  // Reading files is a flag on the link itself; the grant's scopes below cover reading, control,
  // approval and writing files.
  link.files_read = true;
  // The number completes the last group of the id, which has room for one digit: 8 gives an id
  // ending in 8, while 10 would make it a character too long. The grant is signed with the
  // identity passed in as mac.
  link.grant = remote::kit::LinkGrant::make(
                   "0190b3a1-0000-7000-8000-00000000000" + std::to_string(n), mac.device_id(), phone.device_id(),
                   {.sig_pub = phone.signing_public_key_bytes(), .ka_pub = phone.key_agreement_public_key_bytes()},
                   {remote::kit::RemoteScope::Read, remote::kit::RemoteScope::Control,
                    remote::kit::RemoteScope::Approve, remote::kit::RemoteScope::FilesWrite},
                   mac, 1'700'000'000)
                   .value();
  link.name = "Pixel " + std::to_string(n);
  link.counter.opened_at = 1'700'000'000;
  return link;
}

// Builds the pairing as the window would show it: the QR text and the ceremony get the same
// pairing id and the same secret, and must keep agreeing on both.
remote::Ceremony open_pairing(const remote::kit::DeviceIdentity& mac) {
  remote::kit::SecretKey32 secret;
  secret.data()[0] = 7;
  const std::string pairing_id = "0190b3a1-0000-7000-8000-0000000000ee";
  const std::string uri = remote::kit::encode_qr(
      {.pairing_id = pairing_id,
       .mac_id = mac.device_id(),
       .mac_keys = {.sig_pub = mac.signing_public_key_bytes(), .ka_pub = mac.key_agreement_public_key_bytes()},
       .secret = remote::kit::SecretBytes(secret.view()),
       .name = "Studio"});
  // The expiry is 120 seconds from the real clock, and the ceremony is made only once, before the
  // loop. A much longer run would go past it, while every round still demands a pairing in the
  // reply.
  remote::Ceremony ceremony(pairing_id, remote::kit::unix_now() + 120, core::SecretText("K7M2XQ9P"), secret,
                            remote::qr_view(uri).value());
  // The code has to be revealed for the status to show it; if that is refused there is nothing
  // meaningful to measure, so the program stops.
  if (!ceremony.reveal_code(remote::kit::unix_now())) std::abort();
  return ceremony;
}

// Puts the loaded service into the measured state. The lock is a local of the coroutine and is
// held until it returns, so the links, the ceremony and the ready flag are all changed under one
// lock.
boost::asio::awaitable<bool> fill(remote::RemoteService& service) {
  auto locking = service.lock_state();
  remote::RemoteService::StateLock lock = co_await std::move(locking);
  remote::Record& record = lock->store.record();
  // The grants and the pairing are made with the identity stored in the record, so they belong to
  // this computer.
  const auto mac = remote::kit::DeviceIdentity::from_stored(record.identity).value();
  record.enabled = true;
  // Counts from 1 to 8, which keeps the number within the single digit that phone_link can place
  // in an id.
  for (int n = 1; n <= 8; ++n) record.links.push_back(phone_link(mac, n));
  // An hour ahead of the real clock, so approvals stay armed throughout a normal run.
  record.approvals_armed_until = remote::kit::unix_now() + 3'600;
  lock->ceremony = open_pairing(mac);
  lock->ready = true;
  co_return true;
}

void RemoteStatusEightPhonesAndAPairing(benchmark::State& state) {
  core::BlockingPool pool(1);
  const account::HostedServiceSettings settings{.api_origin = "https://api.velmora.example/",
                                                .web_origin = "https://velmora.example/"};
  auto service = std::make_shared<remote::RemoteService>(remote::RemoteService::Parts{
      .vault = std::make_shared<MemoryVault>(), .hosted = account::open_hosted_service(settings, pool, "0.3.4")});
  const auto host = std::make_shared<const remote::AppHost>(remote::AppHost::Parts{
      .session = {account::LocalSession::create(), std::make_shared<account::AuthenticatedResources>()},
      .tokens = nullptr});
  boost::asio::io_context io;
  // Loading comes first because fill reads the identity out of the loaded record.
  if (!run(io, service->initialize())) return state.SkipWithError("the state did not load");
  run(io, fill(*service));
  // Records one decision so that the status has a last decision to report; this happens once,
  // outside the timed loop.
  service->approvals().record_decision({.decision = remote::kit::wire::RemoteApprovalDecision::AllowOnce,
                                        .title = "Run npm test",
                                        .phone = "Pixel 1",
                                        .at = 1'700'000'000});
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto reply = run(io, remote::remote_status_body(service, host));
    // A reply without all eight phones or without the pairing would be cheaper to build and give a
    // flattering time, so it ends the run as an error. Returning also leaves the loop, which
    // SkipWithError alone does not do.
    if (!reply || reply->phones.size() != 8 || !reply->pairing) return state.SkipWithError("no full view");
    // The empty type_identity tag only selects the description of RemoteStatus by its type. That
    // description turns the reply into JSON and write_json makes the text, so both steps count
    // towards the time.
    const std::string text =
        core::write_json(describe(std::type_identity<remote::RemoteStatus>{}).write(*reply).value());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(RemoteStatusEightPhonesAndAPairing)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
