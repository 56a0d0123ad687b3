// A hundred readers long-polling one browser surface while it navigates a
// thousand times, through the command bodies: every read waits for a
// revision after the one it last saw, and each navigation wakes every
// reader. The figure is the time per reply (a wake and the view it
// answers), over every reply the readers got.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_checks.hpp"
#include "bench/bench_wait.hpp"
#include "browser/browser_commands.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/async/task_set.hpp"
#include "platform/browser/browser_navigation.hpp"

namespace {

using namespace vz;

// Sets three things at once: how many readers run_round starts, where Round::following begins, and
// how many replies navigate_all expects per navigation. The three must agree, or a round never
// reaches its end condition.
constexpr int kReaders = 100;
// Doubles as a revision number: follow stops reading once a view's revision reaches it, so a round
// ends only if this many navigations lift the revision at least that far.
constexpr std::uint64_t kNavigations = 1'000;

// Every native step succeeds at once.
class InstantBrowser final : public platform::BrowserIntegration {
 public:
  using Result = boost::asio::awaitable<platform::BrowserResult>;
  // The event handler is dropped unused, so no native event reaches the surface and its revision
  // moves only through the commands.
  Result open_isolated(platform::MainWindowHandle, platform::BrowserOpenRequest,
                       platform::BrowserEventHandler) override {
    co_return platform::BrowserResult();
  }
  Result load_url(platform::MainWindowHandle, core::Uuid, boost::urls::url) override {
    co_return platform::BrowserResult();
  }
  Result stop(platform::MainWindowHandle, core::Uuid) override { co_return platform::BrowserResult(); }
  Result reload(platform::MainWindowHandle, core::Uuid) override { co_return platform::BrowserResult(); }
  Result set_bounds(platform::MainWindowHandle, core::Uuid, platform::BrowserSurfaceBounds) override {
    co_return platform::BrowserResult();
  }
  Result set_visible(platform::MainWindowHandle, core::Uuid, bool) override { co_return platform::BrowserResult(); }
  Result close(platform::MainWindowHandle, core::Uuid) override { co_return platform::BrowserResult(); }
  Result set_design_mode(platform::MainWindowHandle, core::Uuid, bool) override { co_return platform::BrowserResult(); }
};

// A window without GTK behind it. The null native handles below do no harm to InstantBrowser,
// which ignores the window it is passed.
class MainOnly final : public platform::MainWindow {
 public:
  std::string label() const override { return "main"; }
  std::vector<std::string> webview_labels() const override { return {"main"}; }
  std::optional<double> scale_factor() const override { return 1.0; }
  std::optional<platform::PhysicalSize> inner_size() const override { return platform::PhysicalSize{1'280, 800}; }
  bool hide() override { return true; }
  bool destroy() override { return true; }
  // Runs the task inline, on whichever thread posts it, and returns only when it has finished; no
  // main loop is involved.
  bool post_to_main_thread(std::function<void()> task) override {
    task();
    return true;
  }
  GtkWindow* native_window() const override { return nullptr; }
  WebKitWebView* native_web_view() const override { return nullptr; }
};

class OneWindow final : public platform::BrowserWindows {
 public:
  // The label has to match the "main" of the CommandCaller used throughout; another label gets a
  // null handle.
  platform::MainWindowHandle webview_window(std::string_view label) override {
    return label == "main" ? window : nullptr;
  }
  platform::MainWindowHandle window = std::make_shared<MainOnly>();
};

// Built anew for each iteration, so every round starts on a service and a surface with no earlier
// navigations.
struct Pane {
  std::shared_ptr<browser::BrowserService> service =
      std::make_shared<browser::BrowserService>(std::make_shared<InstantBrowser>(), [] { return true; });
  std::shared_ptr<platform::BrowserWindows> windows = std::make_shared<OneWindow>();
  std::shared_ptr<const core::Clock> clock = std::make_shared<core::SystemClock>();
  // Read from `service`, so it must stay declared after it: members are initialised in declaration
  // order.
  core::Uuid token = *service->current_document_token();
  // surface_id stays empty until open_surface fills it in. Readers and navigator copy the whole
  // target into their requests, so the surface must be open before either starts.
  browser::BrowserSurfaceTargetRequest target{.thread_id = std::nullopt,
                                              .workspace_id = core::Uuid::v4(),
                                              .pane_id = core::Uuid::v4(),
                                              .descriptor_id = core::Uuid::v4(),
                                              .surface_id = {}};
};

// Shared by the navigator and all readers, which run on several worker threads; hence the atomic
// counters. Each counter is changed before its signal fires, so a woken waiter finds the new
// value.
struct Round {
  // Counts over the whole round and is never reset between navigations.
  std::atomic<std::uint64_t> replies{0};
  std::atomic<int> following{kReaders};
  browser::SurfaceUpdates answered;  // fired by every hundredth reply
  browser::SurfaceUpdates done;      // fired by the last reader to finish
};

// Waits until `flag` holds, woken by `signal`.
template <typename Flag>
boost::asio::awaitable<void> wait_until(browser::SurfaceUpdates* signal, Flag flag) {
  for (;;) {
    // Taken before the flag is tested. A notify that lands between the test and the await has then
    // already moved the version on, and changed_since does not wait for another. Read after the
    // test, that wake would be missed and the round could hang.
    const std::uint64_t version = signal->version();
    if (flag()) co_return;
    co_await signal->changed_since(version);
  }
}

// Reads until the view shows the last navigation; counts the replies.
boost::asio::awaitable<void> follow(Pane* pane, Round* round) {
  std::uint64_t seen = 0;
  while (seen < kNavigations) {
    // An awaitable is lazy: the read begins at the co_await below, not here.
    auto reading =
        browser::read_browser_surface_body(domain::CommandCaller{"main"}, pane->service, nullptr, pane->clock,
                                           {.supported_schema_version = 1,
                                            .browser_document_token = pane->token,
                                            .target = pane->target,
                                            .after_revision = seen,
                                            .wait_ms = 1'000});
    auto view = co_await std::move(reading);
    bench::must(view.has_value(), "read");
    seen = view->revision;
    // fetch_add answers the count before the addition, so adding 1 gives this reply's own number.
    // The reader that gets 99 back made reply 100 and notifies; replies 101 to 199 do not. Exactly
    // one reader notifies per hundred.
    if ((round->replies.fetch_add(1) + 1) % kReaders == 0) round->answered.notify_all();
  }
  // fetch_sub answers the old value, so only the reader that takes the count from 1 to 0 fires the
  // signal.
  if (round->following.fetch_sub(1) == 1) round->done.notify_all();
}

// Each navigation waits for the hundred replies to the one before, so every
// reader is woken once per navigation.
boost::asio::awaitable<void> navigate_all(Pane* pane, Round* round) {
  // The surface opens on the first address and the index (i + 1) % 2 starts at 1: navigation 0
  // goes to b, navigation 1 to a, and so on. Each one therefore leaves the address the surface is
  // on.
  const char* addresses[] = {"https://docs.example.com/guide/a", "https://docs.example.com/guide/b"};
  for (std::uint64_t i = 0; i < kNavigations; ++i) {
    auto navigating =
        browser::navigate_browser_surface_body(domain::CommandCaller{"main"}, pane->service, pane->windows, nullptr,
                                               {.supported_schema_version = 1,
                                                .browser_document_token = pane->token,
                                                .target = pane->target,
                                                .url = addresses[(i + 1) % 2]});
    auto view = co_await std::move(navigating);
    bench::must(view.has_value(), "navigate");
    // The threshold is cumulative: 100 replies after navigation 0, 200 after navigation 1, 100,000
    // after the last. Both captures are by value, so the predicate holds no reference into this
    // loop.
    auto answered = wait_until(&round->answered, [round, i] { return round->replies.load() >= kReaders * (i + 1); });
    co_await std::move(answered);
  }
}

// The bool carries no news. wait_for passes the awaited result to promise::set_value, which cannot
// take a void expression, so the operation has to answer something.
boost::asio::awaitable<bool> open_surface(Pane* pane) {
  auto creating = browser::create_browser_surface_body(
      domain::CommandCaller{"main"}, pane->service, pane->windows, nullptr,
      {.supported_schema_version = 1,
       .browser_document_token = pane->token,
       .thread_id = std::nullopt,
       .workspace_id = pane->target.workspace_id,
       .pane_id = pane->target.pane_id,
       .descriptor_id = pane->target.descriptor_id,
       .url = "https://docs.example.com/guide/a",
       .bounds = {.x = 0, .y = 0, .width = 800, .height = 600, .zoom = std::nullopt},
       .visible = false,
       .confirmed_by_builder = true});
  auto view = co_await std::move(creating);
  bench::must(view.has_value(), "create");
  pane->target.surface_id = view->surface_id;
  co_return true;
}

boost::asio::awaitable<bool> run_round(Pane* pane, Round* round) {
  core::TaskSet readers(co_await boost::asio::this_coro::executor);
  for (int i = 0; i < kReaders; ++i) readers.start(follow(pane, round), "reader");
  auto navigating = navigate_all(pane, round);
  co_await std::move(navigating);
  // The readers end once they have seen the last revision.
  auto finished = wait_until(&round->done, [round] { return round->following.load() == 0; });
  co_await std::move(finished);
  // `following` reaches 0 before the last reader has returned from notify_all, so the zero alone
  // does not mean the readers are finished with `round`. The caller destroys pane and round soon
  // after this coroutine answers, so the readers are stopped first.
  co_await readers.stop();
  co_return true;
}

void BM_HundredReadersFollowThousandNavigations(benchmark::State& state) {
  // Declared outside the loop, so its threads are started once and it outlives each iteration's
  // pane and round.
  core::Runtime runtime(core::Runtime::Options{.worker_threads = 4, .blocking_threads = 1});
  std::uint64_t total_replies = 0;
  double total_seconds = 0;
  for (auto _ : state) {
    Pane pane;
    bench::wait_for(runtime, open_surface(&pane));
    Round round;
    // Opening the surface stays out of total_seconds, and so out of us_per_reply. The library's
    // own time per iteration covers the whole loop body, opening included.
    const auto started = std::chrono::steady_clock::now();
    bench::wait_for(runtime, run_round(&pane, &round));
    total_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    total_replies += round.replies.load();
  }
  // kAvgIterations divides the sum by the iteration count: 500,000 replies over 5 iterations show
  // as 100,000.
  state.counters["replies"] =
      benchmark::Counter(static_cast<double>(total_replies), benchmark::Counter::kAvgIterations);
  // For example, 2 seconds over 500,000 replies give 4 microseconds. The zero test avoids a
  // division by zero when no reply was counted.
  state.counters["us_per_reply"] = total_replies == 0 ? 0 : total_seconds * 1e6 / static_cast<double>(total_replies);
}
BENCHMARK(BM_HundredReadersFollowThousandNavigations)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
