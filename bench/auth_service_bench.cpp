// The sign-in service's hot paths: a command's lease cycle (issue, check,
// revoke) and the bearer token of every hosted request, alone and with 64
// callers at once. The allocation counters count every `operator new` of
// the measured loop: the lease check itself must not allocate, and a token
// costs only its copy.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <new>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "account/sign_in/auth_service.hpp"
#include "libs/core/clock.hpp"

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

// Counting every allocation of the program; the pair below stays matched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

namespace asio = boost::asio;
using vz::account::AuthService;

// A signed-in service with a token of realistic size; its flows (and so
// its ports) are not used here.
struct SignedIn {
  asio::thread_pool pool{4};
  vz::core::ManualClock clock;
  std::shared_ptr<AuthService> service = AuthService::create({}, clock, pool.get_executor());

  SignedIn() {
    auto user = vz::domain::AuthUser::create("user-1", "ada@example.com", true, {});
    auto tokens = vz::account::SessionTokens::create("user-1", vz::core::SecretText(std::string(1'200, 'a')),
                                                     vz::core::SecretText(std::string(600, 'r')));
    auto fingerprint = vz::account::InstallationFingerprint::create(vz::core::SecretText(std::string(64, 'f')));
    auto session = vz::account::ActiveSession::create(1, std::move(*user), std::move(*tokens), std::move(*fingerprint));
    run(service->install_session(std::move(*session)));
  }
  ~SignedIn() {
    run(service->stop());
    pool.join();
  }

  template <typename T>
  T run(asio::awaitable<T> operation) {
    return asio::co_spawn(pool, std::move(operation), asio::use_future).get();
  }
  void run(asio::awaitable<void> operation) { asio::co_spawn(pool, std::move(operation), asio::use_future).get(); }
};

SignedIn& shared_service() {
  static SignedIn signed_in;
  return signed_in;
}

void LeaseCycle(benchmark::State& state) {
  AuthService& service = *shared_service().service;
  const long allocations_before = g_allocations.load();
  long checks = 0;
  for (auto _ : state) {
    auto lease = service.issue_lease();
    benchmark::DoNotOptimize(service.revalidate_lease(*lease));
    service.revoke_lease(lease->lease_number);
    ++checks;
  }
  // With several threads the process-wide count mixes their cycles.
  if (state.threads() == 1) {
    state.counters["allocs_per_cycle"] =
        static_cast<double>(g_allocations.load() - allocations_before) / static_cast<double>(checks);
  }
}
BENCHMARK(LeaseCycle)->Threads(1)->Threads(64)->UseRealTime();

void LeaseCheck(benchmark::State& state) {
  AuthService& service = *shared_service().service;
  auto lease = service.issue_lease();
  const long allocations_before = g_allocations.load();
  long checks = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(service.revalidate_lease(*lease));
    ++checks;
  }
  state.counters["allocs_per_check"] =
      static_cast<double>(g_allocations.load() - allocations_before) / static_cast<double>(checks);
  service.revoke_lease(lease->lease_number);
}
BENCHMARK(LeaseCheck);

asio::awaitable<void> take_tokens(AuthService& service, int count, std::atomic<int>& left, std::promise<void>& done) {
  for (int i = 0; i < count; ++i) {
    auto token = co_await service.token();
    benchmark::DoNotOptimize(token->size());
  }
  if (left.fetch_sub(1) == 1) done.set_value();
}

// `range(0)` tasks on four threads each take 100 tokens.
void Token(benchmark::State& state) {
  SignedIn& signed_in = shared_service();
  const int tasks = static_cast<int>(state.range(0));
  constexpr int kPerTask = 100;
  const long allocations_before = g_allocations.load();
  for (auto _ : state) {
    std::atomic<int> left{tasks};
    std::promise<void> done;
    for (int t = 0; t < tasks; ++t) {
      asio::co_spawn(signed_in.pool, take_tokens(*signed_in.service, kPerTask, left, done), asio::detached);
    }
    done.get_future().wait();
  }
  const double calls = static_cast<double>(state.iterations()) * tasks * kPerTask;
  state.SetItemsProcessed(static_cast<std::int64_t>(calls));
  state.counters["allocs_per_token"] = static_cast<double>(g_allocations.load() - allocations_before) / calls;
}
BENCHMARK(Token)->Arg(1)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
