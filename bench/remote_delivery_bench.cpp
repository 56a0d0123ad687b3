// One ping of a paired phone delivered end to end in the process: the
// envelope's bytes in (decoded, opened with the epoch key, its signature,
// header and lifetime checked, the command remembered and the record
// saved to the in-memory vault), the ping run under its authority, and
// the answer stored and sealed for the link. A first ping reserves the
// link's outgoing sequence numbers before the timed part, which so saves
// for a reservation once in 256 deliveries only; the manual clock moves a
// second a delivery, so the replay memory holds the thirty-odd pings still
// alive. Aim: under 1 ms.
//
// A phone's "chat.start" with a first message, delivered the same way to a
// real chat service whose Claude Code is the stand-in engine of the chat
// tests: from the envelope's bytes to the sealed "thread.upsert" and
// "command.result" (the chat created, configured and its turn launched).
// Each run waits, untimed, for the turn to end. Reported: the median of 20
// runs, whole and without the engine program's spawn (fork and exec, not
// ours). Aim: under 50 ms of our own time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "account/hosted_service/hosted_service.hpp"
#include "account/session/authenticated_resources.hpp"
#include "account/session/local_session.hpp"
#include "agents/process/provider_spawn.hpp"
#include "bench/bench_checks.hpp"
#include "bench/bench_memory_vault.hpp"
#include "bench/bench_run.hpp"
#include "bench/bench_temp_dir.hpp"
#include "bench/bench_wait.hpp"
#include "bench/chat_runs_bench_support.hpp"
#include "chat/service/chat_service.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/uuid.hpp"
#include "libs/process/child_reaper.hpp"
#include "persistence/persistence_service.hpp"
#include "remote/kit/envelope.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/runtime/app_host.hpp"
#include "remote/runtime/command_delivery.hpp"
#include "remote/runtime/remote_service.hpp"

namespace {

using namespace vz;
using bench::run;
namespace kit = remote::kit;

// The one link's id. The envelopes take it from the stored link's grant, so it is written down
// only here.
constexpr std::string_view kLinkId = "0190b3a1-0000-7000-8000-000000000001";

// Links the phone by writing the record directly under the state lock, with no pairing exchange.
// The service must be initialized first, as the grant is made with the computer's stored identity.
// Gives false when the save fails; an identity or grant that cannot be made throws from value().
boost::asio::awaitable<bool> link_phone(remote::RemoteService& service, const kit::DeviceIdentity& phone,
                                        std::vector<kit::RemoteScope> scopes) {
  auto locking = service.lock_state();
  remote::RemoteService::StateLock lock = co_await std::move(locking);
  remote::Record& record = lock->store.record();
  record.enabled = true;
  const auto mac = kit::DeviceIdentity::from_stored(record.identity).value();
  remote::Link link;
  link.grant = kit::LinkGrant::make(
                   std::string(kLinkId), mac.device_id(), phone.device_id(),
                   {.sig_pub = phone.signing_public_key_bytes(), .ka_pub = phone.key_agreement_public_key_bytes()},
                   std::move(scopes), mac, 1'700'000'000)
                   .value();
  link.name = "Pixel";
  // A fixed root, the bytes 0 to 31. Both sides' keys come from it: the benchmark seals with a
  // copy of this link, and the service opens with the stored one.
  for (std::size_t i = 0; i < 32; ++i) link.root.data()[i] = static_cast<std::uint8_t>(i);
  // Read from the service's clock, so the link is opened in the manual time the commands are
  // stamped with.
  link.counter.opened_at = kit::unix_now(service.clock());
  // Numbers of the computer's own frames. The phone's start at 1 in the benchmarks: the two
  // directions are counted apart.
  link.counter.send_seq = 1'000'000;
  record.links.push_back(std::move(link));
  // Saved while the lock is still held, so nobody who takes it next finds the link in the record
  // before the save has ended.
  auto saving = lock->store.save_inner(remote::Overwrite::No);
  co_return (co_await std::move(saving)).has_value();
}

// Takes the state lock and gives it away to answer_delivery, which from then on decides how long
// it is held. The envelope is used up, while the lease is only referred to, so one lease serves
// all deliveries. The result is the list of sealed frames for the phone, or the error that stopped
// the delivery.
boost::asio::awaitable<std::expected<std::vector<core::Bytes>, remote::RemoteError>> deliver(
    remote::RemoteService& service, const remote::Host& host, remote::Lease& lease, core::Bytes envelope) {
  auto locking = service.lock_state();
  remote::RemoteService::StateLock lock = co_await std::move(locking);
  auto answering = remote::answer_delivery(service, std::move(lock), host, lease, std::move(envelope));
  co_return co_await std::move(answering);
}

// The phone's command number `seq` of `type`, issued now, as its sealed
// envelope.
core::Bytes sealed_command(const kit::DeviceIdentity& phone, const remote::Link& link, const std::string& mac_id,
                           std::uint64_t seq, std::int64_t now, const kit::wire::RemoteCommand& command,
                           const std::string& type) {
  // One id for the signing input, the body and the header; a new one for each call keeps a later
  // command from looking like a repeat.
  const std::string cmd_id = core::Uuid::v4().to_string();
  // The signature covers this text, not the body below. Id, link, command and both times must be
  // the same values in the two places, or the signature would not fit the command that is read
  // out.
  const std::string input =
      kit::SignedCommand::signing_input_for(cmd_id, link.grant.link_id, command, now, now + 30).value();
  const core::Json body = {{"cmd_id", cmd_id},
                           {"link_id", link.grant.link_id},
                           {"command", kit::wire::to_json(command)},
                           {"issued_at", now},
                           {"expires_at", now + 30},
                           {"sig", kit::b64url_encode(phone.sign(core::as_bytes(input)).value())}};
  // Repeats the link, cmd_id and expiry of the sealed body outside it. Change one of them here and
  // the body must follow.
  const kit::Header header{.link_id = link.grant.link_id,
                           .mac_id = mac_id,
                           .from = kit::EnvelopeSender::Phone,
                           .epoch = 0,
                           .seq = seq,
                           .type = type,
                           .cmd_id = cmd_id,
                           .expires_at = now + 30};
  const std::string plaintext = kit::canonical_text(body).value();
  // Sealed with the epoch key of the link copy that was passed in, which works as long as its root
  // is the stored one. Each value() throws on failure, so a half-made envelope never reaches a
  // benchmark.
  return kit::seal(core::as_bytes(plaintext), header, link.epoch_key().span()).value().encode().value();
}

// The caller counts `seq` up, as the number must be new for each envelope.
core::Bytes sealed_ping(const kit::DeviceIdentity& phone, const remote::Link& link, const std::string& mac_id,
                        std::uint64_t seq, std::int64_t now) {
  return sealed_command(phone, link, mac_id, seq, now, kit::wire::RemoteCommand{kit::wire::Ping{}}, "ping");
}

// A copy taken under the lock, so it can be used after the lock is gone. Its counters fall behind
// as the service sends; the benchmarks use only its grant and keys. Throws if no phone has been
// linked yet.
boost::asio::awaitable<std::optional<remote::Link>> stored_link(remote::RemoteService& service) {
  auto locking = service.lock_state();
  remote::RemoteService::StateLock lock = co_await std::move(locking);
  co_return lock->store.record().links.at(0);
}

// The identity is there once the service is initialized. The benchmarks write this id into each
// header as mac_id.
boost::asio::awaitable<std::string> device_id(remote::RemoteService& service) {
  auto locking = service.lock_state();
  remote::RemoteService::StateLock lock = co_await std::move(locking);
  co_return lock->store.record().identity.device_id;
}

void PingDeliveryEndToEnd(benchmark::State& state) {
  boost::asio::io_context io;
  core::BlockingPool pool{1};
  core::ManualClock wall{1'800'000'000'000};
  // The clock is lent, not shared: the pointer owns nothing, so `wall` must outlive the service.
  // The service sees it as const while the benchmark moves it on.
  auto service = std::make_shared<remote::RemoteService>(remote::RemoteService::Parts{
      .vault = std::make_shared<bench::MemoryVault>(),
      .hosted = account::open_hosted_service(
          {.api_origin = "https://relay.example/", .web_origin = "https://velmora.example/"}, pool, "0.3.4"),
      .clock = std::shared_ptr<const core::Clock>(std::shared_ptr<void>(), &wall)});
  // No desktop and no tokens are given, as a ping asks nothing of the chats.
  const remote::AppHost host(remote::AppHost::Parts{
      .session = {account::LocalSession::create(), std::make_shared<account::AuthenticatedResources>()},
      .tokens = nullptr});
  const auto phone = kit::new_software_identity().value();
  // The order counts: linking reads the identity that initialize() stores, and the || leaves
  // linking out if that fails.
  if (!run(io, service->initialize()) || !run(io, link_phone(*service, phone, {kit::RemoteScope::Read}))) {
    state.SkipWithError("the computer could not be linked");
    return;
  }
  // Taken once, before the timing, so its cost is in none of the deliveries.
  auto lease = run(io, host.control_lease());
  if (!lease) {
    state.SkipWithError("no lease");
    return;
  }
  const remote::Link link = *run(io, stored_link(*service));
  const std::string mac_id = run(io, device_id(*service));
  // Raised before each use: the untimed ping carries 1 and the timed ones start at 2.
  std::uint64_t seq = 0;
  // The first answer reserves the link's next 256 sequence numbers.
  wall.advance(std::chrono::seconds(1));
  if (!run(io, deliver(*service, host, **lease, sealed_ping(phone, link, mac_id, ++seq, kit::unix_now(wall))))) {
    state.SkipWithError("the first ping was not answered");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Moved before the ping is sealed, so its issue time equals the service's present time. The
    // first ping is issued at 1'800'000'001 and lives until 1'800'000'031.
    wall.advance(std::chrono::seconds(1));
    // Signing and sealing are the phone's work, and so untimed.
    core::Bytes envelope = sealed_ping(phone, link, mac_id, ++seq, kit::unix_now(wall));
    state.ResumeTiming();
    auto frames = run(io, deliver(*service, host, **lease, std::move(envelope)));
    // A ping is answered by its result alone, one frame. Another count means the delivery took a
    // different path, and its time would tell nothing about pings.
    if (!frames || frames->size() != 1) {
      state.SkipWithError("the ping was not answered");
      return;
    }
    benchmark::DoNotOptimize(frames);
  }
}
BENCHMARK(PingDeliveryEndToEnd)->Unit(benchmark::kMicrosecond);

// The executable is a parameter by value, so it lives in the coroutine's own frame and does not
// depend on the lambda that calls this.
boost::asio::awaitable<std::expected<agents::ProviderExecutable, agents::ProviderProcessError>> found_program(
    agents::ProviderExecutable executable) {
  co_return executable;
}

// The computer a phone starts chats on: a chat service over a database of
// its own whose Claude Code is chat_claude.py (answering "hi" at once),
// every spawn timed.
struct ChatDesktop {
  // The members are destroyed from the last to the first: the chat service before its spawns and
  // database, those before the reaper and the runtime, and the directory last, when nothing has
  // files open in it. Keep that order when adding one.
  bench::BenchTempDir dir{"remote-chat-start"};
  core::Runtime runtime{{.worker_threads = 2, .blocking_threads = 2}};
  core::SystemClock reaper_clock;
  pty::ChildReaper reaper{reaper_clock};
  // Empty until the constructor has opened the database, because opening can fail and is checked
  // there.
  std::optional<persistence::PersistenceService> persistence;
  std::shared_ptr<chat_runs_bench::TimedSpawns> spawns;
  std::shared_ptr<chat::ChatService> chat;

  ChatDesktop() {
    auto opened = persistence::PersistenceService::open(dir.path() / "velmora-zenth.sqlite3", runtime.blocking());
    bench::must(opened.has_value(), "open");
    persistence.emplace(std::move(*opened));
    std::filesystem::create_directories(dir.path() / "chat");
    // The script passes the control directory first and then the engine's own arguments. With
    // exec, Python takes over the shell's process, so the process that was spawned is the one that
    // answers. The single quotes keep paths with spaces whole.
    const auto program = chat_runs_bench::write_program(dir.path() / "bin" / "claude",
                                                        "#!/bin/sh\nexec /usr/bin/python3 '" VZ_FIXTURES_DIR
                                                        "/fake_engines/chat_claude.py' '" +
                                                            (dir.path() / "control").string() + "' \"$@\"\n");
    // canonical() needs the file to exist, so this follows the writing of the script.
    const agents::ProviderExecutable executable{.engine = domain::AgentEngine::ClaudeCode,
                                                .canonical_path = std::filesystem::canonical(program),
                                                .launch_path = std::nullopt,
                                                .search_path = std::nullopt};
    // Wraps the real backend: programs are truly started, and the time of the last start can be
    // read afterwards. The same object goes to the chat service and stays here for that reading.
    spawns = std::make_shared<chat_runs_bench::TimedSpawns>(std::make_shared<agents::NativeProviderProcessBackend>(
        [executable](domain::AgentEngine) { return found_program(executable); },
        agents::ProviderProcessContext{reaper.handle()}, runtime.blocking()));
    chat = std::make_shared<chat::ChatService>(chat::ChatService::Options{
        .persistence = *persistence,
        .clock = std::make_shared<core::SystemClock>(),
        .provider_backend = spawns,
        .default_working_directory = std::make_shared<const agents::ProviderWorkingDirectory>(
            *agents::ProviderWorkingDirectory::try_from_backend_path(dir.path() / "chat"))});
  }
  // Stops the service's tasks while the runtime can still run them, before any member is
  // destroyed. The service is passed as an argument rather than captured: a coroutine keeps its
  // arguments in its frame, but a capture would belong to the lambda, which is a temporary.
  ~ChatDesktop() {
    bench::wait_for(runtime, [](std::shared_ptr<chat::ChatService> service) -> boost::asio::awaitable<bool> {
      co_await service->stop_tasks();
      co_return true;
    }(chat));
  }

  // Untimed: until no turn runs any more.
  void settle() {
    // Each round asks for the count afresh and pauses a millisecond, so the waiting does not keep
    // a core busy.
    while (bench::wait_for(runtime, chat->active_run_count()) > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

void ChatStartWithFirstMessage(benchmark::State& state) {
  // Declared first and so destroyed last, because the remote service and the host below use its
  // thread pool and its chat service.
  ChatDesktop desktop;
  core::ManualClock wall{1'800'000'000'000};
  auto service = std::make_shared<remote::RemoteService>(remote::RemoteService::Parts{
      .vault = std::make_shared<bench::MemoryVault>(),
      .hosted = account::open_hosted_service(
          {.api_origin = "https://relay.example/", .web_origin = "https://velmora.example/"},
          desktop.runtime.blocking(), "0.3.4"),
      .clock = std::shared_ptr<const core::Clock>(std::shared_ptr<void>(), &wall)});
  // One object for the session and the desktop alike, so both sides of the host see the same
  // resources.
  const auto resources = std::make_shared<account::AuthenticatedResources>();
  const remote::AppHost host(
      remote::AppHost::Parts{.session = {account::LocalSession::create(), resources},
                             .tokens = nullptr,
                             .desktop = {.chat = desktop.chat, .app_version = "0.3.4", .resources = resources}});
  const auto phone = kit::new_software_identity().value();
  // Starting a chat changes the desktop, so this phone gets Control as well; the pinging one has
  // only Read.
  const std::vector<kit::RemoteScope> scopes = {kit::RemoteScope::Read, kit::RemoteScope::Control};
  // Each step needs the one before: the identity for the link, and the link for the copy the
  // envelopes are sealed with.
  bench::must(bench::wait_for(desktop.runtime, service->initialize()).has_value(), "initialize");
  bench::must(bench::wait_for(desktop.runtime, link_phone(*service, phone, scopes)), "link");
  auto lease = bench::wait_for(desktop.runtime, host.control_lease());
  bench::must(lease.has_value(), "lease");
  const remote::Link link = *bench::wait_for(desktop.runtime, stored_link(*service));
  const std::string mac_id = bench::wait_for(desktop.runtime, device_id(*service));
  // The same command in each run. The new cmd_id of each envelope makes it a start of its own, so
  // the database gains a chat a run.
  const kit::wire::RemoteCommand start{kit::wire::ChatStart{.provider = "claude", .text = "hi"}};
  std::uint64_t seq = 0;
  std::vector<double> whole;
  std::vector<double> own;
  for (auto _ : state) {
    wall.advance(std::chrono::seconds(1));
    core::Bytes envelope = sealed_command(phone, link, mac_id, ++seq, kit::unix_now(wall), start, "chat.start");
    // The steady clock, as `wall` stands still during a delivery.
    const auto began = std::chrono::steady_clock::now();
    auto frames = bench::wait_for(desktop.runtime, deliver(*service, host, **lease, std::move(envelope)));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    // Two frames are due, the chat and the command's result. With fewer, the chat may not have
    // been started, and the time would not be that of a start.
    if (!frames || frames->size() != 2) {
      state.SkipWithError("the start was not answered with the chat and its result");
      return;
    }
    // The framework wants seconds: 30 ms is handed over as 0.03.
    state.SetIterationTime(ms / 1'000);
    whole.push_back(ms);
    // Read before the next start replaces the spawn's time. A run of 30 ms with a spawn of 12 ms
    // counts as 18 ms of our own.
    own.push_back(ms - desktop.spawns->last_spawn_ms());
    // A turn still running would take processor time and database access from the next delivery,
    // so the next run starts only when none is left.
    desktop.settle();
  }
  state.counters["median_ms"] = bench::percentile(whole, 0.5);
  // The median of the differences, not the difference of the medians; the two counters need not
  // lie one typical spawn apart.
  state.counters["median_own_ms"] = bench::percentile(own, 0.5);
}
// The work runs on the runtime's threads while this one waits, so the time is set by hand in each
// run. The loop must call SetIterationTime in every pass.
BENCHMARK(ChatStartWithFirstMessage)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
