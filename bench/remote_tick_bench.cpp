// A pass of the link work on a connected, acknowledged socket with two
// linked phones and a snapshot that did not change: the session checks,
// the liveness look, the pairing and approval steps and the snapshot's
// digest, against the fake relay on the loopback TLS service (which this
// pass does not ask anything). Aim: under 5 ms. A second benchmark runs an
// idle linked hour on the manual clock, a pass every 2 seconds with the
// heartbeat every 25, and reports its CPU time.

#include <benchmark/benchmark.h>

#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "account/hosted_service/hosted_service.hpp"
#include "account/session/authenticated_resources.hpp"
#include "account/session/local_session.hpp"
#include "bench/bench_memory_vault.hpp"
#include "bench/bench_run.hpp"
#include "bench/bench_temp_dir.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/runtime/app_host.hpp"
#include "remote/runtime/link_work.hpp"
#include "remote/runtime/remote_service.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "tests/support/fake_relay.hpp"
#include "tests/support/test_authority.hpp"

namespace {

using namespace vz;
using bench::MemoryVault;
using bench::run;

// The local session's leases with a token for the relay, and a desktop
// whose snapshot never changes.
class BenchHost final : public remote::Host {
 public:
  // The token source is left null. bearer() and refresh_session() below answer by themselves and
  // never go to app_, while the leases, decide(), execute() and signed_in() are passed on to it.
  BenchHost()
      : app_(remote::AppHost::Parts{
            .session = {account::LocalSession::create(), std::make_shared<account::AuthenticatedResources>()},
            .tokens = nullptr}) {}
  boost::asio::awaitable<std::unique_ptr<remote::Lease>> tick_lease() const override { return app_.tick_lease(); }
  boost::asio::awaitable<std::expected<std::unique_ptr<remote::Lease>, remote::RemoteError>> control_lease()
      const override {
    return app_.control_lease();
  }
  // Finishes at once, so a timed pass holds no cost for renewing a session.
  boost::asio::awaitable<void> refresh_session() const override { co_return; }
  boost::asio::awaitable<std::expected<std::vector<core::Bytes>, remote::RemoteError>> publish_approvals(
      remote::RemoteService&, const remote::RelaySession&) const override {
    // An empty list is a success, not an error: the pass goes on with no approvals to send.
    co_return std::vector<core::Bytes>{};
  }
  boost::asio::awaitable<std::optional<core::SecretText>> bearer() const override {
    co_return core::SecretText(std::string_view("bench-access-token"));
  }
  boost::asio::awaitable<remote::kit::wire::RemoteCommandResult> decide(remote::OperationScope scope,
                                                                        remote::RemoteService& service,
                                                                        remote::kit::SignedCommand command,
                                                                        remote::Link link) const override {
    return app_.decide(std::move(scope), service, std::move(command), std::move(link));
  }
  boost::asio::awaitable<std::expected<std::vector<remote::kit::wire::RemoteEvent>, remote::RemoteError>> execute(
      remote::OperationScope scope, remote::kit::wire::RemoteCommand command, std::string cmd_id) const override {
    return app_.execute(std::move(scope), std::move(command), std::move(cmd_id));
  }
  // Two snapshots taken under the same name differ in generated_at alone, which counts 1, 2, 3
  // from call to call. Any other field that varied here would turn the unchanged-snapshot case
  // into a different one.
  boost::asio::awaitable<std::expected<remote::kit::wire::Snapshot, remote::RemoteError>> snapshot(
      remote::RemoteService&, const remote::RelaySession&, std::string name) const override {
    remote::kit::wire::Snapshot snapshot;
    snapshot.mac_name = std::move(name);
    snapshot.app_version = "0.3.4";
    snapshot.generated_at = ++generated_at_;
    snapshot.capabilities = {"files.list", "git.status"};
    co_return snapshot;
  }
  boost::asio::awaitable<std::expected<void, remote::RemoteError>> signed_in() const override {
    return app_.signed_in();
  }

 private:
  remote::AppHost app_;
  // Mutable because snapshot() is const in the interface. It is a plain integer without a lock, so
  // calls of snapshot() must not run on two threads at once.
  mutable std::int64_t generated_at_ = 0;
};

// Puts the service into the state of a computer with two paired phones by editing its record
// directly, without a pairing exchange. start() runs it after initialize() and before the first
// pass.
boost::asio::awaitable<bool> switch_on(remote::RemoteService& service) {
  auto locking = service.lock_state();
  // The lock lives until the coroutine ends, so the record reference taken from it stays guarded
  // while the links are added.
  remote::RemoteService::StateLock lock = co_await std::move(locking);
  remote::Record& record = lock->store.record();
  record.enabled = true;
  record.name = "Studio";
  // The grants have to be made with the computer's own stored identity, so it is rebuilt from the
  // record. value() throws on a failure instead of going on without keys.
  const auto mac = remote::kit::DeviceIdentity::from_stored(record.identity).value();
  for (int n = 1; n <= 2; ++n) {
    // Each phone gets fresh keys. Only its device id and public keys go into the grant, and the
    // identity itself is dropped at the end of the turn.
    auto phone = remote::kit::new_software_identity().value();
    remote::Link link;
    // The number completes the last group of the id to twelve digits, so n must stay a single
    // digit: 10 would make thirteen. start() builds the same ids for the relay, and the two loops
    // must agree.
    link.grant = remote::kit::LinkGrant::make(
                     "0190b3a1-0000-7000-8000-00000000000" + std::to_string(n), mac.device_id(), phone.device_id(),
                     {.sig_pub = phone.signing_public_key_bytes(), .ka_pub = phone.key_agreement_public_key_bytes()},
                     {remote::kit::RemoteScope::Read}, mac, 1'700'000'000)
                     .value();
    link.name = "Pixel " + std::to_string(n);
    record.links.push_back(std::move(link));
  }
  co_return true;
}

// The stored snapshot counts as fresh: a pass has nothing to publish.
boost::asio::awaitable<bool> keep_fresh(remote::RemoteService& service) {
  auto locking = service.lock_state();
  remote::RemoteService::StateLock lock = co_await std::move(locking);
  // The time comes from the service's own clock, which is Linked::wall, so this has to run after
  // the clock was advanced or the stamp would already be one step old.
  lock->snapshot_published_at = remote::kit::unix_now(service.clock());
  co_return true;
}

// Sets the flag by hand. start() calls it once the first pass has left a connection in the slot.
boost::asio::awaitable<bool> acknowledge(remote::RemoteService& service) {
  auto locking = service.lock_state();
  remote::RemoteService::StateLock lock = co_await std::move(locking);
  lock->ready = true;
  co_return true;
}

// A connected, acknowledged computer whose snapshot was published once.
struct Linked {
  // The order of the members matters: hosted is built from authority and relay from hosted, and
  // the service keeps pointers or references into members above it. Destruction runs the other
  // way, so users go before what they use.
  vz::testing::TestAuthority authority = vz::testing::TestAuthority::create();
  vz::testing::FakeHostedService hosted{authority};
  vz::testing::FakeRelay relay{hosted};
  bench::BenchTempDir dir{"remote-tick"};
  core::BlockingPool pool{1};
  // Moves only when advance() is called. The start is 1,800,000,000 seconds in milliseconds, later
  // than the 1,700,000,000 the grants are made with, so they are dated in the past.
  core::ManualClock wall{1'800'000'000'000};
  std::shared_ptr<remote::RemoteService> service;
  BenchHost host;
  remote::ConnectionSlot slot;
  boost::asio::io_context io;

  bool start() {
    // The settings take the certificate authority as a file path, so the test authority's PEM is
    // written to the temporary folder before the service is opened.
    const auto ca = dir.path() / "ca.pem";
    std::FILE* file = std::fopen(ca.c_str(), "w");
    if (file == nullptr) return false;
    std::fputs(authority.authority_pem.c_str(), file);
    std::fclose(file);
    const account::HostedServiceSettings settings{
        .api_origin = hosted.origin(), .web_origin = "https://velmora.example/", .ca_file = ca.string()};
    // The clock pointer uses the aliasing constructor with an empty owner: it points at wall but
    // owns nothing, so releasing it does not delete a member. In return wall must outlive the
    // service.
    service = std::make_shared<remote::RemoteService>(
        remote::RemoteService::Parts{.vault = std::make_shared<MemoryVault>(),
                                     .hosted = account::open_hosted_service(settings, pool, "0.3.4"),
                                     .clock = std::shared_ptr<const core::Clock>(std::shared_ptr<void>(), &wall)});
    if (!run(io, service->initialize()) || !run(io, switch_on(*service))) return false;
    for (int n = 1; n <= 2; ++n) relay.add_link("0190b3a1-0000-7000-8000-00000000000" + std::to_string(n));
    const auto connected = run(io, remote::tick_work(*service, host, slot));
    if (!connected) std::fprintf(stderr, "connecting: %s\n", std::string(remote::code(connected.error())).c_str());
    // A pass can succeed without leaving a connection, so both are checked; tick() dereferences
    // the slot without a test of its own.
    if (!connected || !slot) return false;
    run(io, acknowledge(*service));
    // These passes run untimed after the acknowledgement, so the one publish of the snapshot is
    // over before anything is measured.
    for (int i = 0; i < 2; ++i) {
      wall.advance(std::chrono::seconds(4));
      if (!tick()) return false;
    }
    return true;
  }
  bool tick() {
    // Stamps a frame as just received. The manual clock jumps ahead without traffic, and the
    // liveness look would otherwise see a connection that has been silent for the whole jump.
    slot->last_frame = remote::kit::unix_now(wall);
    const auto passed = run(io, remote::tick_work(*service, host, slot));
    if (!passed) std::fprintf(stderr, "a pass: %s\n", std::string(remote::code(passed.error())).c_str());
    return passed.has_value();
  }
  // A destructor's body runs before the members are destroyed, so the connection is dropped while
  // the io context, the service and the relay still exist.
  ~Linked() { remote::drop_connection(slot); }
};

void LinkWorkTickUnchangedSnapshotTwoLinks(benchmark::State& state) {
  Linked linked;
  if (!linked.start()) return state.SkipWithError("the computer did not link");
  for (auto _ : state) {
    state.PauseTiming();
    linked.wall.advance(std::chrono::seconds(4));
    // Without this stamp the steps of 4 seconds would add up, and by the seventh iteration, at 28
    // seconds, the 25-second heartbeat would be due inside a timed pass.
    linked.slot->last_heartbeat = remote::kit::unix_now(linked.wall);
    run(linked.io, keep_fresh(*linked.service));
    state.ResumeTiming();
    if (!linked.tick()) return state.SkipWithError("a pass failed");
  }
}
BENCHMARK(LinkWorkTickUnchangedSnapshotTwoLinks)->Unit(benchmark::kMicrosecond);

void IdleLinkedHourOfTicks(benchmark::State& state) {
  Linked linked;
  if (!linked.start()) return state.SkipWithError("the computer did not link");
  for (auto _ : state) {
    const std::clock_t began = std::clock();
    // 1,800 passes of 2 seconds make 3,600 seconds. Unlike the benchmark above, neither
    // last_heartbeat nor the snapshot's time is refreshed here, so whatever falls due in an idle
    // hour is part of the cost.
    for (int pass = 0; pass < 1'800; ++pass) {
      linked.wall.advance(std::chrono::seconds(2));
      if (!linked.tick()) return state.SkipWithError("a pass failed");
    }
    // std::clock() counts the processor time of the whole process, so the pool and the fake
    // services are included and waiting is not. With 1,000,000 clocks per second, 250,000 clocks
    // give 250 ms.
    state.counters["cpu_ms_per_hour"] = 1'000.0 * static_cast<double>(std::clock() - began) / CLOCKS_PER_SEC;
    state.counters["heartbeats"] = linked.relay.heartbeats();
  }
}
// One iteration is already a full hour, and the counters are assigned, not summed, so further
// iterations would only overwrite them.
BENCHMARK(IdleLinkedHourOfTicks)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
