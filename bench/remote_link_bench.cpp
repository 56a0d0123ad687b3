// The stored remote record and the relay client. Aims: one save of a
// record of about 64 KiB (validate, encode within the limit, both vault
// writes) against an in-memory vault under 2 ms; one relay request on a
// kept-alive TLS connection to the fake relay (proof, headers, bounded
// read, unwrapping) under 3 ms, with the p50 and p99 of the round trips
// as counters; 1,000 authorities issued and one revoke of all of them
// under 5 ms; one seal of a 1 KiB event between reservations (the
// reserving seals are left out of the time) under 100 µs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "account/hosted_service/hosted_service.hpp"
#include "bench/bench_checks.hpp"
#include "bench/bench_memory_vault.hpp"
#include "bench/bench_run.hpp"
#include "bench/bench_temp_dir.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "remote/authority/authorities.hpp"
#include "remote/kit/identity.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/relay/relay.hpp"
#include "remote/storage/remote_store.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "tests/support/fake_relay.hpp"
#include "tests/support/test_authority.hpp"

namespace {

using namespace vz;

using bench::MemoryVault;
using bench::run;

// A record just under the limit: 8 links and 256 remembered commands, all
// with cached results.
void fill(remote::Record& record) {
  // The computer's identity is the one already stored in the record, so the grants below name and
  // are signed by the same device that owns the record. The record must therefore come from an
  // opened store.
  auto mac = remote::kit::DeviceIdentity::from_stored(record.identity).value();
  // Every link gets a freshly made phone and a new link id, so the eight grants differ in ids,
  // keys and signatures.
  for (int i = 0; i < 8; ++i) {
    auto phone = remote::kit::new_software_identity().value();
    remote::Link link;
    link.grant =
        remote::kit::LinkGrant::make(remote::kit::uuidv7().value(), mac.device_id(), phone.device_id(),
                                     {phone.signing_public_key_bytes(), phone.key_agreement_public_key_bytes()},
                                     {remote::kit::RemoteScope::Read}, mac, 1'700'000'000)
            .value();
    link.name = "Phone " + std::to_string(i);
    record.links.push_back(std::move(link));
  }
  for (int i = 0; i < 256; ++i) {
    // All 256 commands belong to the first link. A key is the 36 characters of the link's id, a
    // colon, and a new id, so substr(37) below skips 36 + 1 characters and yields the command's
    // own id. The same key goes into both maps, which pairs each remembered command with its
    // result.
    const std::string key = record.links[0].grant.link_id + ":" + remote::kit::uuidv7().value();
    record.seen[key] = 1'900'000'000 + i;
    record.completed[key] = {.cmd_id = key.substr(37), .message = std::string(100, 'm')};
  }
}

void SaveInner64KiB(benchmark::State& state) {
  boost::asio::io_context io;
  auto vault = std::make_shared<MemoryVault>();
  auto store = run(io, remote::Store::open(vault, "https://relay.example/"));
  if (!store) {
    state.SkipWithError("the store did not open");
    return;
  }
  // Filled in place through the reference the store hands out, before timing; the loop itself
  // never changes the record.
  fill(store->record());
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (!run(io, store->save_inner(remote::Overwrite::No))) {
      state.SkipWithError("the save failed");
      // The break is needed: a range-based benchmark loop goes on after SkipWithError unless it is
      // left explicitly.
      break;
    }
  }
  // Encoded once more after the loop just to report the size, so it costs no measured time. If
  // encoding fails, the counter stays 0.
  auto encoded = remote::encode_record(store->record());
  if (encoded) bytes = encoded->size();
  state.counters["record_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(SaveInner64KiB)->Unit(benchmark::kMicrosecond);

void IssueThousandThenRevokeAll(benchmark::State& state) {
  remote::Authorities authorities(std::make_shared<core::SystemClock>());
  const std::vector<remote::kit::RemoteScope> scopes = {remote::kit::RemoteScope::Read,
                                                        remote::kit::RemoteScope::Control};
  std::vector<std::shared_ptr<remote::Authority>> held;
  // Room for one round's 1,000 pointers is taken up front, and clear() below keeps it, so the
  // vector does not grow during timing.
  held.reserve(1'000);
  for (auto _ : state) {
    for (int i = 0; i < 1'000; ++i) {
      // The ids end in 0 to 7 in turn, as i = 10 gives 2, so the 1,000 authorities are spread over
      // eight links with 125 each.
      held.push_back(authorities.issue_until("0190b3a1-0000-7000-8000-00000000000" + std::to_string(i % 8), scopes,
                                             1'900'000'000, false));
    }
    // Called without a link, this has to reach the authorities of all eight ids.
    authorities.revoke();
    // Checking and releasing the authorities is kept out of the time. The pointers are held until
    // here so that the last one issued can still be asked whether it was revoked; clearing them
    // lets the next round start from 1,000 again.
    state.PauseTiming();
    if (!held.back()->revoked()) state.SkipWithError("not revoked");
    held.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(IssueThousandThenRevokeAll)->Unit(benchmark::kMicrosecond);

void SealOneKiBBetweenReservations(benchmark::State& state) {
  boost::asio::io_context io;
  auto store = run(io, remote::Store::open(std::make_shared<MemoryVault>(), "https://relay.example/"));
  if (!store) {
    state.SkipWithError("the store did not open");
    return;
  }
  fill(store->record());
  // Taken from the first link, which is why the loop may compare against links[0].counter below.
  const std::string link_id = store->record().links[0].grant.link_id;
  const remote::kit::wire::RemoteEvent event{
      remote::kit::wire::CommandResultEvent{.result = {.cmd_id = "c1", .message = std::string(1'024, 'm')}}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto issued = store->issued().find(link_id);
    // The next seal must reserve numbers when none has been issued for this link yet, or when the
    // last one issued equals the recorded send_seq. With send_seq at 100, an issued 99 still
    // leaves a number to use, while 100 means the reservation is spent.
    const bool reserves =
        issued == store->issued().end() || issued->second == store->record().links[0].counter.send_seq;
    if (reserves) {
      // The reserving seal runs with the clock stopped, so the timed seal after it draws on the
      // new reservation.
      state.PauseTiming();
      (void)run(io, store->seal(link_id, event, std::nullopt));
      state.ResumeTiming();
    }
    auto sealed = run(io, store->seal(link_id, event, std::nullopt));
    if (!sealed) {
      state.SkipWithError("the seal failed");
      break;
    }
    // The size of the sealed envelope, not of the 1,024-byte message inside it.
    bytes = sealed->size();
  }
  state.counters["envelope_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(SealOneKiBBetweenReservations)->Unit(benchmark::kMicrosecond);

void RelaySendOverKeptAliveTls(benchmark::State& state) {
  const auto authority = testing::TestAuthority::create();
  testing::FakeHostedService service(authority);
  // Without kept-alive connections each request could pay for a new TLS handshake; the connections
  // counter at the end shows how many were really opened.
  service.keep_alive(true);
  testing::FakeRelay relay(service);
  const bench::BenchTempDir dir("remote-relay");
  const auto ca_file = dir.path() / "ca.pem";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the client is given its path.
  std::ofstream(ca_file) << authority.authority_pem;
  // Declared before the hosted service that is opened with it, so it is destroyed after that
  // local.
  core::BlockingPool pool(2);
  const account::HostedServiceSettings settings{
      .api_origin = service.origin(), .web_origin = "https://velmora.example/", .ca_file = ca_file.string()};
  const auto hosted = account::open_hosted_service(settings, pool, "0.3.4");
  const auto client = remote::Relay::create(hosted);
  const auto identity = remote::kit::new_software_identity().value();
  if (!client) {
    state.SkipWithError("no relay client");
    return;
  }
  const core::Json body = {{"app_version", "0.3.4"}, {"device_id", identity.device_id()}, {"kind", "mac"}};
  boost::asio::io_context io;
  std::vector<double> millis;
  for (auto _ : state) {
    // Each round trip is timed by hand as well, because the library reports no percentiles of
    // single iterations.
    const auto start = std::chrono::steady_clock::now();
    const auto answer = run(io, client->send(platform::HttpMethod::Post, "/remote/devices",
                                             core::SecretText("bench-token"), identity, body));
    // Stored before the answer is checked, so even a failing first request leaves one sample for
    // the percentiles below.
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!answer) {
      state.SkipWithError("the request failed");
      break;
    }
  }
  state.counters["p50_ms"] = bench::percentile(millis, 0.5);
  state.counters["p99_ms"] = bench::percentile(millis, 0.99);
  state.counters["connections"] = static_cast<double>(service.connections());
}
// The count is fixed at 2,000 so that the p99 has about 20 slower samples above it. Real time is
// used because a request mostly waits on other threads and the socket, which this thread's CPU
// time would not show.
BENCHMARK(RelaySendOverKeptAliveTls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2'000);

}  // namespace

BENCHMARK_MAIN();
