#include "pty_host/background_tasks.hpp"

#include <malloc.h>

#include <algorithm>
#include <csignal>
#include <optional>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/files/large_blocks.hpp"
#include "pty_host/host_operations.hpp"

namespace vz::pty_host {

std::chrono::milliseconds idle_watch_period(std::chrono::milliseconds idle_timeout) {
  return std::clamp(idle_timeout / 4, kMinIdlePeriod, kMaxIdlePeriod);
}

namespace {

// Freed memory stays with the process (in the allocator's arenas) until it
// is trimmed; trimming walks the heaps, so it runs on the blocking pool.
boost::asio::awaitable<void> give_back_memory(Host& host) {
  auto trimmed = co_await core::run_blocking(host.services().blocking, [] { ::malloc_trim(0); });
  (void)trimmed;
}

}  // namespace

boost::asio::awaitable<void> signal_handler(std::shared_ptr<Host> host) {
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor);
  boost::system::error_code error;
  signals.add(SIGTERM, error);
  if (error) co_return;
  signals.add(SIGINT, error);
  if (error) co_return;
  co_await signals.async_wait(boost::asio::use_awaitable);
  // A desktop log-out must not wipe the scrollback the next start shows:
  // the sessions end, their histories are finished and kept.
  auto ended = co_await end_all_sessions(*host, HistoryOnEnd::Finish);
  (void)ended;
  host->request_shutdown();
  // The handlers stay registered until the process ends, so a second
  // signal during the shutdown does nothing.
  for (;;) co_await signals.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> idle_watch(std::shared_ptr<Host> host) {
  const core::Clock& clock = host->services().clock;
  const auto period = idle_watch_period(host->config().idle_timeout);
  std::optional<core::SteadyTime> idle_since;
  core::MemoryTrimSchedule trims;
  for (;;) {
    co_await clock.sleep_for(period);
    const bool idle = host->live_sessions() == 0 && host->client_count() == 0;
    if (trims.tick(host->sessions_ended(), idle && !idle_since)) co_await give_back_memory(*host);
    if (!idle) {
      idle_since.reset();
      continue;
    }
    const core::SteadyTime now = clock.now_monotonic();
    if (!idle_since) idle_since = now;
    if (now < *idle_since + host->config().idle_timeout) continue;
    if (now < host->started() + host->config().min_uptime) continue;
    host->request_shutdown();
    co_return;
  }
}

boost::asio::awaitable<void> checkpoint_loop(std::shared_ptr<Host> host) {
  const core::Clock& clock = host->services().clock;
  core::SteadyTime next = clock.now_monotonic();
  for (;;) {
    co_await clock.sleep_until(next);
    if (host->persistence()->load()) {
      // Each checkpoint renders a screen: on the blocking pool, away from
      // the workers that serve keystrokes.
      auto checkpoint = [sessions = host->session_list()] {
        for (const auto& session : sessions) session->checkpoint_if_dirty();
      };
      auto checkpointed = co_await core::run_blocking(host->services().blocking, std::move(checkpoint));
      (void)checkpointed;
    }
    // A late tick is not made up: the next one comes a full period later.
    next += kCheckpointPeriod;
    const core::SteadyTime now = clock.now_monotonic();
    if (next < now) next = now + kCheckpointPeriod;
  }
}

}  // namespace vz::pty_host
