// The sign-in service's own time on its two start-up paths, with ports that
// answer at once: a restore of a stored session (from the call to the
// published signed-in snapshot; the store lock, two loads, the fingerprint
// check and the install) and a browser sign-in from `start_sign_in` to the
// published `signedIn` (listener, page, callback, exchange, profile, store).
// Each iteration has a fresh service; building and stopping it is not timed.

#include <benchmark/benchmark.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "account/sign_in/auth_service.hpp"
#include "account/sign_in/test_support/fake_sign_in_ports.hpp"
#include "libs/core/clock.hpp"

namespace {

namespace asio = boost::asio;
using vz::account::ActiveSession;
using vz::account::AuthService;
using namespace vz::account::testing;

// A listener whose callback is already there.
class InstantAttempt final : public vz::account::SignInAttempt {
 public:
  // Empty, since no callback is turned away here: the one code goes straight to the check.
  vz::account::SignInRejections diagnostics() const override { return {}; }
  vz::account::AuthRedirectUri redirect_uri() const override { return listener_.redirect_uri(); }
  vz::account::SignInState state() const override { return listener_.state(); }
  const vz::account::PkceVerifier& verifier() const override { return listener_.verifier(); }
  asio::awaitable<std::expected<void, vz::account::SignInAttemptFailure>> wait_for_callback(
      vz::account::CallbackCodeCheck check) override {
    // Runs the caller's check to its end before answering, so the exchange of the code counts in
    // the measured time if the check does it. The created code is dereferenced untested: its 64
    // characters must stay within what `create` accepts.
    const bool accepted =
        co_await check(*vz::account::AuthorizationCode::create(vz::core::SecretText(std::string(64, 'c'))));
    if (!accepted) co_return std::unexpected(vz::account::SignInAttemptFailure::Closed);
    co_return std::expected<void, vz::account::SignInAttemptFailure>{};
  }
  asio::awaitable<void> cancel() override { co_return; }

 private:
  // The redirect address, state and verifier all come from this one object, so they belong to the
  // same attempt.
  FakeSignInAttempt listener_;
};

class InstantAttempts final : public vz::account::SignInAttemptFactory {
 public:
  asio::awaitable<std::expected<std::shared_ptr<vz::account::SignInAttempt>, vz::account::SignInAttemptFailure>> bind()
      override {
    co_return std::make_shared<InstantAttempt>();
  }
};

// The fingerprint, 64 times 'f', is the text RestoreStoredSession also gives the store by itself;
// change both together, or the session and the store no longer agree.
ActiveSession stored_session() {
  auto tokens = vz::account::SessionTokens::create("user-1", vz::core::SecretText(std::string(1'200, 'a')),
                                                   vz::core::SecretText(std::string(600, 'r')));
  auto fingerprint = vz::account::InstallationFingerprint::create(vz::core::SecretText(std::string(64, 'f')));
  return *ActiveSession::create(41, fake_user(), std::move(*tokens), std::move(*fingerprint));
}

// Member order matters: the service is built from the pool's executor and the clock, so both are
// declared before it and outlive its pointer. The fakes that take a clock share this one.
struct Fixture {
  asio::thread_pool pool{2};
  vz::core::ManualClock clock;
  std::shared_ptr<FakeSessionStore> store = std::make_shared<FakeSessionStore>();
  std::shared_ptr<AuthService> service = AuthService::create({.api = std::make_shared<FakeAuthApi>(clock),
                                                              .store = store,
                                                              .attempts = std::make_shared<InstantAttempts>(),
                                                              .browser = std::make_shared<RecordingBrowser>(),
                                                              .clock = std::make_shared<FakeClock>(clock),
                                                              .teardown = std::make_shared<FakeTeardown>(clock)},
                                                             clock, pool.get_executor());

  ~Fixture() {
    // Stopping runs on the pool, so it comes before the join; a joined pool would never run it and
    // `get` would wait forever.
    run(service->stop());
    pool.join();
  }
  // Blocks the calling thread until the operation ends and rethrows what it threw. Call it from
  // outside the pool, or it holds up one of the two threads.
  template <typename T>
  T run(asio::awaitable<T> operation) {
    return asio::co_spawn(pool, std::move(operation), asio::use_future).get();
  }
};

// A failed restore answers false before its phase is looked at; a restore that succeeds in any
// phase but SignedIn is false too.
asio::awaitable<bool> restore(AuthService& service) {
  auto restored = co_await service.restore();
  co_return restored&& std::holds_alternative<vz::domain::AuthPhase::SignedIn>(restored->phase.value);
}

void RestoreStoredSession(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto fixture = std::make_unique<Fixture>();
    fixture->store->set_record(stored_session());
    fixture->store->set_fingerprint(std::string(64, 'f'));
    state.ResumeTiming();
    if (!fixture->run(restore(*fixture->service))) state.SkipWithError("not restored");
    state.PauseTiming();
    // Destroyed by hand while the timer is paused; left to the end of the scope, the stop and the
    // join would be timed.
    fixture.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(RestoreStoredSession)->Unit(benchmark::kMicrosecond);

asio::awaitable<bool> sign_in(AuthService& service) {
  if (!co_await service.start_sign_in()) co_return false;
  // Polls with no delay until the phase settles: SignedIn is success, SignedOut is failure,
  // anything else asks again. The polling is part of the measured time. It can keep one pool
  // thread busy, which leaves the other for the service's own work.
  for (;;) {
    const auto snapshot = co_await service.snapshot();
    if (std::holds_alternative<vz::domain::AuthPhase::SignedIn>(snapshot.phase.value)) co_return true;
    if (std::holds_alternative<vz::domain::AuthPhase::SignedOut>(snapshot.phase.value)) co_return false;
  }
}

void BrowserSignIn(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto fixture = std::make_unique<Fixture>();
    // Only the fingerprint is set, with no session record; the restore then runs untimed, so the
    // sign-in starts on a service that has already been through it.
    fixture->store->set_fingerprint(std::string(64, 'f'));
    (void)fixture->run(fixture->service->restore());
    state.ResumeTiming();
    if (!fixture->run(sign_in(*fixture->service))) state.SkipWithError("not signed in");
    state.PauseTiming();
    fixture.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BrowserSignIn)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
