// One ping of a paired phone delivered end to end in the process: the
// envelope's bytes in (decoded, opened with the epoch key, its signature,
// header and lifetime checked, the command remembered and the record
// saved to the in-memory vault), the ping run under its authority, and
// the answer stored and sealed for the link. A first ping reserves the
// link's outgoing sequence numbers before the timed part, which so saves
// for a reservation once in 256 deliveries only; the manual clock moves a
// second a delivery, so the replay memory holds the thirty-odd pings still
// alive. Aim: under 1 ms.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "account/authenticated_resources.hpp"
#include "account/hosted_service.hpp"
#include "account/local_session.hpp"
#include "bench/bench_memory_vault.hpp"
#include "bench/bench_run.hpp"
#include "libs/core/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/uuid.hpp"
#include "remote/kit/encoding.hpp"
#include "remote/kit/envelope.hpp"
#include "remote/runtime/app_host.hpp"
#include "remote/runtime/command_delivery.hpp"
#include "remote/runtime/remote_service.hpp"

namespace {

using namespace vz;
using bench::run;
namespace kit = remote::kit;

constexpr std::string_view kLinkId = "0190b3a1-0000-7000-8000-000000000001";

boost::asio::awaitable<bool> link_phone(remote::RemoteService& service, const kit::DeviceIdentity& phone) {
  auto locking = service.lock_state();
  remote::RemoteService::StateLock lock = co_await std::move(locking);
  remote::Record& record = lock->store.record();
  record.enabled = true;
  const auto mac = kit::DeviceIdentity::from_stored(record.identity).value();
  remote::Link link;
  link.grant = kit::LinkGrant::make(
                   std::string(kLinkId), mac.device_id(), phone.device_id(),
                   {.sig_pub = phone.signing_public_key_bytes(), .ka_pub = phone.key_agreement_public_key_bytes()},
                   {kit::RemoteScope::Read}, mac, 1'700'000'000)
                   .value();
  link.name = "Pixel";
  for (std::size_t i = 0; i < 32; ++i) link.root.data()[i] = static_cast<std::uint8_t>(i);
  link.counter.opened_at = kit::unix_now(service.clock());
  link.counter.send_seq = 1'000'000;
  record.links.push_back(std::move(link));
  auto saving = lock->store.save_inner(remote::Overwrite::No);
  co_return (co_await std::move(saving)).has_value();
}

boost::asio::awaitable<std::expected<std::vector<core::Bytes>, remote::RemoteError>> deliver(
    remote::RemoteService& service, const remote::Host& host, remote::Lease& lease, core::Bytes envelope) {
  auto locking = service.lock_state();
  remote::RemoteService::StateLock lock = co_await std::move(locking);
  auto answering = remote::answer_delivery(service, std::move(lock), host, lease, std::move(envelope));
  co_return co_await std::move(answering);
}

// The phone's ping number `seq`, issued now, as its sealed envelope.
core::Bytes sealed_ping(const kit::DeviceIdentity& phone, const remote::Link& link, const std::string& mac_id,
                        std::uint64_t seq, std::int64_t now) {
  const std::string cmd_id = core::Uuid::v4().to_string();
  const kit::wire::RemoteCommand ping{kit::wire::Ping{}};
  const std::string input =
      kit::SignedCommand::signing_input_for(cmd_id, link.grant.link_id, ping, now, now + 30).value();
  const core::Json body = {{"cmd_id", cmd_id},       {"link_id", link.grant.link_id},
                           {"command", kit::wire::to_json(ping)}, {"issued_at", now},
                           {"expires_at", now + 30}, {"sig", kit::b64url_encode(phone.sign(core::as_bytes(input)).value())}};
  const kit::Header header{.link_id = link.grant.link_id, .mac_id = mac_id, .from = kit::EnvelopeSender::Phone,
                           .epoch = 0, .seq = seq, .type = "ping", .cmd_id = cmd_id, .expires_at = now + 30};
  const std::string plaintext = kit::canonical_text(body).value();
  return kit::seal(core::as_bytes(plaintext), header, link.epoch_key().span()).value().encode().value();
}

boost::asio::awaitable<std::optional<remote::Link>> stored_link(remote::RemoteService& service) {
  auto locking = service.lock_state();
  remote::RemoteService::StateLock lock = co_await std::move(locking);
  co_return lock->store.record().links.at(0);
}

boost::asio::awaitable<std::string> device_id(remote::RemoteService& service) {
  auto locking = service.lock_state();
  remote::RemoteService::StateLock lock = co_await std::move(locking);
  co_return lock->store.record().identity.device_id;
}

void PingDeliveryEndToEnd(benchmark::State& state) {
  boost::asio::io_context io;
  core::BlockingPool pool{1};
  core::ManualClock wall{1'800'000'000'000};
  auto service = std::make_shared<remote::RemoteService>(remote::RemoteService::Parts{
      .vault = std::make_shared<bench::MemoryVault>(),
      .hosted = account::open_hosted_service(
          {.api_origin = "https://relay.example/", .web_origin = "https://velmora.example/"}, pool, "0.3.4"),
      .clock = std::shared_ptr<const core::Clock>(std::shared_ptr<void>(), &wall)});
  const remote::AppHost host(remote::AppHost::Parts{
      .session = {account::LocalSession::create(), std::make_shared<account::AuthenticatedResources>()},
      .tokens = nullptr});
  const auto phone = kit::new_software_identity().value();
  if (!run(io, service->initialize()) || !run(io, link_phone(*service, phone))) {
    state.SkipWithError("the computer could not be linked");
    return;
  }
  auto lease = run(io, host.control_lease());
  if (!lease) {
    state.SkipWithError("no lease");
    return;
  }
  const remote::Link link = *run(io, stored_link(*service));
  const std::string mac_id = run(io, device_id(*service));
  std::uint64_t seq = 0;
  // The first answer reserves the link's next 256 sequence numbers.
  wall.advance(std::chrono::seconds(1));
  if (!run(io, deliver(*service, host, **lease, sealed_ping(phone, link, mac_id, ++seq, kit::unix_now(wall))))) {
    state.SkipWithError("the first ping was not answered");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    wall.advance(std::chrono::seconds(1));
    core::Bytes envelope = sealed_ping(phone, link, mac_id, ++seq, kit::unix_now(wall));
    state.ResumeTiming();
    auto frames = run(io, deliver(*service, host, **lease, std::move(envelope)));
    if (!frames || frames->size() != 1) {
      state.SkipWithError("the ping was not answered");
      return;
    }
    benchmark::DoNotOptimize(frames);
  }
}
BENCHMARK(PingDeliveryEndToEnd)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
