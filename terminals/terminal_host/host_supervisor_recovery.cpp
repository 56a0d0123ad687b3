// The supervisor when things go wrong or go quiet: back-off of failed
// connections, the lasting fall-back and its one announcement, the loss of
// an adopted connection, the idle drain and the session list.

#include <boost/asio/use_awaitable.hpp>

#include "libs/core/log.hpp"
#include "terminals/terminal_host/host_supervisor.hpp"

namespace vz::terminals {

namespace asio = boost::asio;

// Opens a window in which no connection is tried, and doubles the next one up to the limit. With a
// first wait of 1 s and a limit of 30 s the waits run 1, 2, 4, 8, 16, 30, 30, because 32 is cut to
// 30.
void HostSupervisor::back_off() {
  std::chrono::steady_clock::duration delay;
  {
    std::lock_guard lock(backoff_mutex_);
    delay = backoff_ ? backoff_->next_delay : config_.timings.first_backoff;
    auto next = delay * 2;
    if (next > config_.timings.max_backoff) next = config_.timings.max_backoff;
    backoff_ = Backoff{clock_.now_monotonic() + delay, next};
  }
  const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  core::log_warn("terminal_host.connect_retry", {{"wait_ms", static_cast<std::uint64_t>(wait_ms < 0 ? 0 : wait_ms)}});
}

void HostSupervisor::fall_back(UnavailableReason reason) {
  {
    std::lock_guard lock(fallback_mutex_);
    fallback_ = reason;
  }
  core::log_warn("terminal_host.fallback", {{"reason", to_log_name(reason)}});
  // The flag is taken even when no callback is set, and clear_failures() does not give it back, so
  // a callback has to be installed before the first failure to hear of it.
  if (unavailable_notified_.exchange(true)) return;
  std::function<void(UnavailableReason)> callback;
  {
    std::lock_guard lock(callback_mutex_);
    // Copied under the lock and called outside it, so the callback may itself call
    // set_on_unavailable() without a deadlock.
    callback = on_unavailable_;
  }
  if (callback) callback(reason);
}

void HostSupervisor::set_on_unavailable(std::function<void(UnavailableReason)> callback) {
  std::lock_guard lock(callback_mutex_);
  on_unavailable_ = std::move(callback);
}

// The two locks are taken one after the other, not nested, and the announcement flag stays as it
// is.
void HostSupervisor::clear_failures() {
  {
    std::lock_guard lock(fallback_mutex_);
    fallback_.reset();
  }
  std::lock_guard lock(backoff_mutex_);
  backoff_.reset();
}

std::optional<UnavailableReason> HostSupervisor::fallback_reason() const {
  std::lock_guard lock(fallback_mutex_);
  return fallback_;
}

std::optional<core::SteadyTime> HostSupervisor::retry_at() const {
  std::lock_guard lock(backoff_mutex_);
  if (!backoff_) return std::nullopt;
  return backoff_->retry_at;
}

void HostSupervisor::connection_lost(std::vector<core::Uuid> routes, std::int32_t pid) {
  core::log_warn("terminal_host.connection_lost");
  // The supervisor and the ids are passed as parameters, which the coroutine frame stores.
  // Captures would die with the temporary lambda while the coroutine still runs.
  tasks_.start(
      [](std::shared_ptr<HostSupervisor> self, std::vector<core::Uuid> ids,
         std::int32_t lost) -> asio::awaitable<void> {
        auto task = self->connection_loss_task(std::move(ids), lost);
        co_await std::move(task);
      }(shared_from_this(), std::move(routes), pid),
      "terminal_host.connection_loss");
}

asio::awaitable<void> HostSupervisor::connection_loss_task(std::vector<core::Uuid> routes, std::int32_t pid) {
  const auto& router = config_.router;
  std::optional<Adopted> reconnected;
  for (int attempt = 1; attempt <= config_.timings.reconnect_attempts; ++attempt) {
    if (auto adopted = co_await connect_existing()) {
      // Another host is adopted now; the lost one is not coming back.
      if (adopted->client.host_pid() == pid) reconnected = std::move(adopted);
      break;
    }
    // Once the process is gone, further attempts would only delay the end of its terminals.
    if (pid <= 0 || host_process_gone(pid)) break;
    // There is no pause after the last attempt: five attempts wait four times.
    if (attempt < config_.timings.reconnect_attempts) co_await clock_.sleep_for(config_.timings.reconnect_pause);
  }

  if (reconnected) {
    for (const auto& id : routes) {
      if (!router->rebind(id, reconnected->generation)) continue;
      // The host's Attached event brings the route back through the pump.
      auto attaching = reconnected->client.attach(id, false);
      if (auto attached = co_await std::move(attaching); !attached) {
        // An exit already noted for this terminal is more exact than the general "host stopped"
        // status. A failed attach ends this route alone.
        router->finish(id, router->take_pending_exit(id).value_or(host_stopped_exit()));
      }
    }
    core::log_info("terminal_host.reattached_after_drop");
    co_return;
  }
  // The terminals are ended before ensure(), so they need not wait for another host to start.
  for (const auto& id : routes) router->finish(id, router->take_pending_exit(id).value_or(host_stopped_exit()));
  if (auto ensured = co_await ensure()) core::log_info("terminal_host.respawned");
}

// Lets the host go only while persistent terminals are off, no terminal is routed and its list
// shows no live session. True means that this call closed the connection.
asio::awaitable<bool> HostSupervisor::drain_if_idle() {
  const auto& router = config_.router;
  if (config_.gate->view().enabled || router->has_routes()) co_return false;
  auto adopted = current();
  if (!adopted) co_return false;
  auto listing = adopted->client.call(pty::Call{pty::ListCall{}});
  auto reply = co_await std::move(listing);
  if (!reply) co_return false;
  const auto* sessions = std::get_if<pty::SessionsReply>(&reply->value);
  if (sessions == nullptr) co_return false;
  for (const auto& session : sessions->sessions) {
    if (session.alive) co_return false;
  }
  // The switch is read again because it may have been turned on while the list was awaited.
  if (config_.gate->view().enabled) co_return false;
  {
    std::lock_guard lock(current_mutex_);
    // If the connection was replaced during that wait, the list describes the old one and says
    // nothing about the current one.
    if (!current_ || current_->generation != adopted->generation) co_return false;
    // The route check and the close are one step under the router's lock: a
    // terminal routed since the first check keeps its host.
    if (!router->begin_close_if_idle()) co_return false;
    current_.reset();
  }
  generation_watch_->set(std::nullopt);
  (void)co_await adopted->client.detach(std::nullopt);
  adopted->client.close();
  core::log_info("terminal_host.drained");
  co_return true;
}

// An empty list is a success and means that no host seems to run. A host that may be running but
// cannot be reached gives Disconnected instead, so callers do not take its sessions for gone.
asio::awaitable<pty::ClientResult<std::vector<pty::SessionInfo>>> HostSupervisor::list() {
  pty::ClientResult<std::vector<pty::SessionInfo>> result;
  if (auto adopted = co_await connect_existing()) {
    auto listing = adopted->client.call(pty::Call{pty::ListCall{}});
    auto reply = co_await std::move(listing);
    if (!reply) {
      result = std::unexpected(reply.error());
    } else if (auto* sessions = std::get_if<pty::SessionsReply>(&reply->value)) {
      result = std::move(sessions->sessions);
    } else {
      result = std::unexpected(pty::ClientError::of(pty::ClientErrorKind::Protocol));
    }
  } else if (co_await host_may_be_running()) {
    result = std::unexpected(pty::ClientError::of(pty::ClientErrorKind::Disconnected));
  }
  (void)co_await drain_if_idle();
  co_return result;
}

}  // namespace vz::terminals
