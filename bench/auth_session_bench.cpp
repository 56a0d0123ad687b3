// The window's sign-in state and the sign-out teardown:
//   - `auth_snapshot` through the program's dispatcher and its catalog, as
//     the shell calls it (hand-over to the runtime, the caller check, the
//     body, which also asks the signed-in work to start, and the reply
//     text), for a signed-in hosted session;
//   - one sign-out teardown of the account's resources with 64 tracked
//     terminals and 8 tracked chat turns over services that end them at
//     once, so that what is measured is the teardown's own time: its
//     steps, the gate, the registry copies, the three branches and the
//     forgetting of what ended.

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "account/session/authenticated_resources.hpp"
#include "account/sign_in/auth_service.hpp"
#include "account/sign_in/auth_session_commands.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/shell/command_bridge.hpp"
#include "app/state/app_state.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/log.hpp"

namespace {

namespace asio = boost::asio;
using vz::account::AuthService;

template <typename T>
T run(asio::thread_pool& pool, asio::awaitable<T> operation) {
  return asio::co_spawn(pool, std::move(operation), asio::use_future).get();
}

vz::account::ActiveSession bench_session() {
  auto user = vz::domain::AuthUser::create("user-1", "ada@example.com", true, {});
  auto tokens = vz::account::SessionTokens::create("user-1", vz::core::SecretText(std::string(1'200, 'a')),
                                                   vz::core::SecretText(std::string(600, 'r')));
  auto fingerprint = vz::account::InstallationFingerprint::create(vz::core::SecretText(std::string(64, 'f')));
  return std::move(*vz::account::ActiveSession::create(1, std::move(*user), std::move(*tokens), std::move(*fingerprint)));
}

void AuthSnapshotThroughTheDispatcher(benchmark::State& state) {
  vz::app::AppStateOptions options;
  options.blocking_threads = 1;
  vz::app::AppState app(std::move(options));
  asio::thread_pool pool(1);
  vz::core::ManualClock clock;
  auto service = AuthService::create({}, clock, pool.get_executor());
  (void)run(pool, service->install_session(bench_session()));
  std::atomic<int> starts{0};
  auto commands = std::make_shared<vz::account::AuthSessionCommands>();
  commands->service = service;
  commands->hooks.start_signed_in_work = [&starts] { starts.fetch_add(1, std::memory_order_relaxed); };
  app.register_state(commands);
  vz::app::commands::Dispatcher dispatcher(app);

  std::atomic<bool> answered{false};
  std::string text;
  for (auto _ : state) {
    answered.store(false, std::memory_order_relaxed);
    dispatcher.handle({.command = "auth_snapshot", .arguments = "{}", .webview_label = "main"},
                      [&](vz::app::shell::CommandReply reply) {
                        text = vz::app::shell::encode_bridge_reply(reply);
                        answered.store(true, std::memory_order_release);
                      });
    while (!answered.load(std::memory_order_acquire)) {
    }
  }
  if (text.find("signedIn") == std::string::npos) state.SkipWithError("the snapshot is not signed in");
  app.stop_runtime();
  (void)run(pool, [](std::shared_ptr<AuthService> s) -> asio::awaitable<bool> {
    auto stopping = s->stop();
    co_await std::move(stopping);
    co_return true;
  }(service));
  pool.join();
}
BENCHMARK(AuthSnapshotThroughTheDispatcher)->UseRealTime();

// Services that end what they are asked to at once, and a main thread that
// runs what is posted to it on the spot.
class InlinePoster final : public vz::account::MainThreadPoster {
 public:
  bool post(std::function<void()> task) override {
    task();
    return true;
  }
};

vz::account::AccountWork instant_work() {
  vz::account::AccountWork work;
  auto nothing = []() -> asio::awaitable<void> { co_return; };
  work.interrupt_account_requests = nothing;
  work.interrupt_task_executions = nothing;
  work.stop_scheduler = nothing;
  work.stop_message_wakes = nothing;
  work.cancel_reflections = nothing;
  work.cancel_account_scoped_work = nothing;
  work.end_terminals = [](std::vector<vz::core::Uuid> ids) -> asio::awaitable<vz::account::TerminalsEnded> {
    co_return vz::account::TerminalsEnded{.ended = std::move(ids), .all_ended = true};
  };
  work.cancel_chat_run = [](vz::core::Uuid, vz::core::Uuid) -> asio::awaitable<vz::account::ChatRunCancel> {
    co_return vz::account::ChatRunCancel::Ended;
  };
  work.begin_renderer_navigation = [] { return true; };
  work.reset_native_browser_surfaces = [] { return true; };
  work.main_thread = std::make_shared<InlinePoster>();
  return work;
}

asio::awaitable<vz::account::TeardownResult> track_and_tear_down(vz::account::AuthenticatedResources& resources,
                                                                 std::vector<vz::core::Uuid> terminals,
                                                                 std::vector<vz::core::Uuid> threads) {
  for (const vz::core::Uuid& id : terminals) {
    auto tracking = resources.track_terminal(id);
    co_await std::move(tracking);
  }
  for (const vz::core::Uuid& id : threads) {
    auto tracking = resources.track_chat_run(id, id);
    co_await std::move(tracking);
  }
  auto tearing_down = resources.teardown(vz::account::TeardownScope::SignedOut);
  co_return co_await std::move(tearing_down);
}

void TeardownOf64Terminals(benchmark::State& state) {
  // Its log lines go nowhere: writing them out is not the teardown's.
  vz::core::set_log_sink([](std::string_view) {});
  asio::thread_pool pool(2);
  vz::account::AuthenticatedResources resources;
  resources.attach_work(instant_work());
  std::vector<vz::core::Uuid> terminals(64);
  for (vz::core::Uuid& id : terminals) id = vz::core::Uuid::v4();
  std::vector<vz::core::Uuid> threads(8);
  for (vz::core::Uuid& id : threads) id = vz::core::Uuid::v4();
  bool complete = true;
  for (auto _ : state) {
    complete = complete && run(pool, track_and_tear_down(resources, terminals, threads)) ==
                               vz::account::TeardownResult::Complete;
  }
  if (!complete || !run(pool, resources.terminals()).empty()) state.SkipWithError("the teardown left work behind");
  pool.join();
}
BENCHMARK(TeardownOf64Terminals)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
