// A phone's decision on a mirrored approval. Aim: one decision (allowing a
// command once, so every check runs, the proof and the re-checks under the
// decision lock included) with a host that answers at once, under 1 ms.
// Beside it, the relay's part of such a decision: the proof check posted to
// the fake relay on a kept-alive TLS connection and its reply judged, with
// its p50 as a counter.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>

#include <boost/asio/io_context.hpp>

#include "account/hosted_service/hosted_service.hpp"
#include "bench/bench_checks.hpp"
#include "bench/bench_run.hpp"
#include "bench/bench_temp_dir.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "remote/desktop_approvals/approval_decision.hpp"
#include "remote/kit/identity.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/relay/relay.hpp"
#include "remote/runtime/live_host.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "tests/support/fake_relay.hpp"
#include "tests/support/test_authority.hpp"

namespace {

using namespace vz;
using bench::run;
namespace kit = remote::kit;
namespace wire = kit::wire;

// Unix seconds. Whatever takes milliseconds, the v7 ids and the manual clock, gets it multiplied
// by 1'000.
constexpr std::int64_t kNow = 1'800'000'000;
// Goes into the command's attestation and into the relay's scripted reply, so that the reply names
// the proof it was asked about.
constexpr std::string_view kProofId = "0190b3a1-0000-7000-8000-0000000000a7";

// A v7 id holds random bits beside its time, so two calls give approvals of different threads. A
// benchmark that needs the mirror and the host to agree must build one approval and hand it to
// both.
remote::LiveApproval command_approval() {
  return remote::LiveApproval{.approval = {.id = "acp-perm-77",
                                           .tool_name = "execute",
                                           .title = "Run the tests",
                                           .detail = "npm test",
                                           .risk = domain::RemoteApprovalRisk::Command,
                                           .impact = "Runs a command."},
                              .thread_id = core::Uuid::v7(kNow * 1'000),
                              .run_id = core::Uuid::v7(kNow * 1'000)};
}

// The application answering every question at once, the run taking each
// decision and the approval staying pending for the next.
class AnsweringHost final : public remote::DecideHost {
 public:
  explicit AnsweringHost(remote::LiveApproval approval) : approval_(std::move(approval)) {}
  // Gives back the stored approval whatever id is asked for, so it has to be the one the mirror
  // observed.
  boost::asio::awaitable<std::optional<remote::LiveApproval>> live(core::Uuid) override { co_return approval_; }
  // Armed for a day past kNow. The benchmark's clock stands still at kNow, so the arming cannot
  // lapse however many passes are run.
  boost::asio::awaitable<remote::Arming> armed_until() override {
    co_return remote::Arming{.armed = true, .until = kNow + 86'400};
  }
  boost::asio::awaitable<bool> link_unchanged(remote::Link) override { co_return true; }
  // Accepts without any work, which leaves the cost of a real proof check to the second benchmark.
  boost::asio::awaitable<bool> verify_proof(kit::SignedCommand, remote::Link) override { co_return true; }
  boost::asio::awaitable<bool> respond(remote::LiveApproval, wire::RemoteApprovalDecision) override { co_return true; }

 private:
  remote::LiveApproval approval_;
};

// The link's root is left as constructed, since nothing in these benchmarks is sealed for the
// phone. The link and phone ids matter: the relay's scripted reply repeats both.
remote::Link phone_link() {
  remote::Link link;
  link.grant.link_id = "0190b3a1-0000-7000-8000-000000000001";
  link.grant.phone_id = "0190b3a1-0000-7000-8000-000000000002";
  link.grant.scopes = {kit::RemoteScope::Read, kit::RemoteScope::Approve};
  link.name = "Pixel";
  return link;
}

// Takes the id, thread and nonce from the entry, so the command fits that entry and no other. Each
// call makes a new cmd_id, and with it a different command. Its life runs from 1'800'000'000 to
// 1'800'000'030.
kit::SignedCommand allow_once(const remote::Entry& entry, const remote::Link& link) {
  return kit::SignedCommand{.cmd_id = core::Uuid::v4().to_string(),
                            .link_id = link.grant.link_id,
                            .command = {wire::ApprovalDecide{.approval_id = entry.id,
                                                             .thread_id = entry.approval.thread_id.to_string(),
                                                             .decision = wire::RemoteApprovalDecision::AllowOnce,
                                                             .nonce = entry.nonce}},
                            .issued_at = kNow,
                            .expires_at = kNow + 30,
                            .attestation = std::string(kProofId)};
}

void DecideWithAnAnsweringHost(benchmark::State& state) {
  boost::asio::io_context io;
  // Never advanced, so the command's 30 seconds stay open through all passes.
  const core::ManualClock clock{kNow * 1'000};
  // Shares the clock without owning it: the pointer has an empty owner and deletes nothing. The
  // clock must therefore be declared before the mirror, to be destroyed after it.
  remote::Approvals mirror(std::shared_ptr<const core::Clock>(std::shared_ptr<void>(), &clock));
  const remote::LiveApproval approval = command_approval();
  // Comes before the command is built, because the entry read below exists only once the mirror
  // has taken the approval in.
  if (!mirror.observe({approval}, kNow)) {
    state.SkipWithError("nothing mirrored");
    return;
  }
  AnsweringHost host(approval);
  const remote::Link link = phone_link();
  // Built once and decided anew in each pass. That works because the host goes on reporting the
  // approval as live; a pass that is refused ends the benchmark instead of being timed as a
  // success.
  const kit::SignedCommand command = allow_once(mirror.entries().at(0), link);
  for (auto _ : state) {
    const wire::RemoteCommandResult result = run(io, remote::decide(mirror, command, link, host, clock));
    if (result.outcome != wire::RemoteCommandOutcome::Ok) {
      state.SkipWithError("the decision was refused");
      return;
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(DecideWithAnAnsweringHost)->Unit(benchmark::kMicrosecond);

void ProofCheckThroughTheFakeRelay(benchmark::State& state) {
  const auto authority = testing::TestAuthority::create();
  testing::FakeHostedService service(authority);
  // With the connection kept open, passes after the first need no new TLS handshake, which would
  // otherwise outweigh the check itself.
  service.keep_alive(true);
  testing::FakeRelay relay(service);
  const bench::BenchTempDir dir("remote-approval-proof");
  const auto ca_file = dir.path() / "ca.pem";
  // The stream is a temporary, closed and flushed at the end of this statement, so the certificate
  // is wholly on disk before the settings below name its path.
  std::ofstream(ca_file) << authority.authority_pem;
  core::BlockingPool pool(2);
  const account::HostedServiceSettings settings{
      .api_origin = service.origin(), .web_origin = "https://velmora.example/", .ca_file = ca_file.string()};
  auto client = remote::Relay::create(account::open_hosted_service(settings, pool, "0.3.4"));
  auto identity = kit::new_software_identity();
  if (!client || !identity) {
    state.SkipWithError("no relay client");
    return;
  }
  // The machine's time, used for the relay's reply; the command keeps the fixed kNow.
  const core::SystemClock clock;
  // Here to give the host the reference it takes. All its parts are null, so a change that makes
  // the proof check use the vault, the hosted service or the clock needs real ones here.
  remote::RemoteService remote_service({.vault = nullptr, .hosted = nullptr, .clock = nullptr});
  // Takes the identity and the relay client by move, so neither may be used after this.
  remote::LiveHost host({.session = {.identity = std::move(*identity), .relay = std::move(*client)},
                         .bearer = core::SecretText(std::string_view("bench-token")),
                         .service = remote_service,
                         .chat = nullptr});
  // Made by hand, without a mirror: verify_proof is called directly, so the nonce only has to fill
  // its field.
  remote::Entry entry{.id = core::Uuid::v4().to_string(), .nonce = "n", .approval = command_approval()};
  const remote::Link link = phone_link();
  boost::asio::io_context io;
  std::vector<double> millis;
  for (auto _ : state) {
    // Making the command, its digest and the reply is the benchmark's own preparation and stays
    // out of the time.
    state.PauseTiming();
    const kit::SignedCommand command = allow_once(entry, link);
    const std::int64_t now = kit::unix_now(clock);
    // Set again before each check, because the digest is taken from this pass's command and the
    // command has a new cmd_id each time. A reply left from the pass before would speak of another
    // command.
    relay.answer_approval_proofs({{"verified", true},
                                  {"proof_id", kProofId},
                                  {"link_id", link.grant.link_id},
                                  {"phone_id", link.grant.phone_id},
                                  {"command_digest", *remote::command_digest(command)},
                                  {"issued_at", now},
                                  {"expires_at", now + 60},
                                  {"mode", "app_attest"}});
    state.ResumeTiming();
    // Timed by hand as well, since a percentile needs the single samples and the framework hands
    // the loop none.
    const auto start = std::chrono::steady_clock::now();
    const bool verified = run(io, host.verify_proof(command, link));
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!verified) {
      state.SkipWithError("the proof was not accepted");
      return;
    }
  }
  state.counters["p50_ms"] = bench::percentile(millis, 0.5);
}
// Real time, because the calling thread mostly waits for the connection and its CPU time would
// leave that out. The fixed count gives the p50 200 samples.
BENCHMARK(ProofCheckThroughTheFakeRelay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
