/*
 * Builds the shared link state on first demand and gives access to it through an asynchronous
 * lock, while a plain mutex guards the link task's handle. `initialize` sets the state in one step
 * once the relay client and the store both exist, so an early return leaves it empty.
 */
#include "remote/runtime/remote_service.hpp"

#include <utility>

#include "account/hosted_service/hosted_service.hpp"
#include "libs/core/clock.hpp"
#include "remote/runtime/link_task.hpp"

namespace vz::remote {

std::expected<RelaySession, RemoteError> Inner::session() const {
  // Rebuilt from the stored form on each call, so a change to the record's keys shows in the next
  // session.
  auto identity = kit::DeviceIdentity::from_stored(store.record().identity);
  if (!identity) return std::unexpected(RemoteError::Unverified);
  return RelaySession{.identity = std::move(*identity), .relay = relay, .generation = generation};
}

namespace {

std::shared_ptr<const core::Clock> authority_clock(std::shared_ptr<const core::Clock> clock) {
  if (clock) return clock;
  return std::make_shared<core::SystemClock>();
}

}  // namespace

// Members are initialized in the order the class declares them: `clock_` has to stay declared
// ahead of the two members built from it.
RemoteService::RemoteService(Parts parts)
    : vault_(std::move(parts.vault)),
      hosted_(std::move(parts.hosted)),
      clock_(authority_clock(std::move(parts.clock))),
      authorities_(clock_),
      approvals_(clock_) {}

RemoteService::~RemoteService() { stop(); }

void RemoteService::start(const std::shared_ptr<RemoteService>& service, const boost::asio::any_io_executor& executor,
                          std::shared_ptr<const Host> host) {
  std::lock_guard lock(service->task_mutex_);
  if (service->task_) return;
  service->task_ = core::spawn(executor, drive(std::move(host), service));
}

void RemoteService::stop() {
  authorities_.revoke();
  std::optional<core::TaskHandle> task;
  {
    std::lock_guard lock(task_mutex_);
    // Once the handle is taken out, a second `stop` finds none, and the cancel runs without the
    // mutex.
    task.swap(task_);
  }
  if (task) task->cancel();
}

boost::asio::awaitable<RemoteService::StateLock> RemoteService::lock_state() {
  auto locking = state_lock_.lock();
  auto guard = co_await std::move(locking);
  co_return StateLock(std::move(guard), state_);
}

boost::asio::awaitable<std::expected<void, RemoteError>> RemoteService::initialize() {
  auto locking = lock_state();
  StateLock lock = co_await std::move(locking);
  if (lock.state()) co_return std::expected<void, RemoteError>{};
  // Comes before the vault check: with neither a hosted service nor a vault, the caller gets the
  // relay's error.
  auto relay = Relay::create(hosted_);
  if (!relay) co_return std::unexpected(relay.error());
  if (!vault_) co_return std::unexpected(RemoteError::StorageUnavailable);
  auto opening = Store::open(vault_, relay->base_url());
  auto store = co_await std::move(opening);
  if (!store) co_return std::unexpected(store.error());
  lock.state().emplace(Inner{.store = std::move(*store), .relay = std::move(*relay)});
  co_return std::expected<void, RemoteError>{};
}

}  // namespace vz::remote
