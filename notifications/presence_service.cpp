#include "notifications/presence_service.hpp"

#include <mutex>
#include <utility>
#include <variant>

#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/async/watch.hpp"
#include "libs/core/clock.hpp"
#include "platform/notifications/discord_ipc.hpp"

namespace vz::notifications {
namespace {

using platform::PresenceConnectError;
using platform::PresenceConnection;
using Action = PresenceAction;
using Result = std::expected<PresenceView, domain::AppError>;

// What a feed of the rules leaves its operation to do once the state lock is
// let go: the action that ended the feed, the connection a Publish goes out
// on and the version of the steps a Wait waits past. What the feed dropped
// goes with it, after the lock: closing a socket is no work for under it.
struct PresenceFed {
  PresenceAction last;
  std::shared_ptr<PresenceConnection> connection;
  std::uint64_t seen = 0;
  std::shared_ptr<PresenceConnection> dropped;
};

// The view that status and set_level always end with.
PresenceView answered(const PresenceFed& fed) { return std::get<Action::Answer>(fed.last.value).view; }

// A step cut off after 2 seconds counts as a Discord that did not answer.
platform::PresenceResult<void> step_result(const std::optional<platform::PresenceResult<void>>& result) {
  if (!result) return std::unexpected(PresenceConnectError::Unavailable);
  return *result;
}

boost::asio::awaitable<void> watch_presence(std::weak_ptr<PresenceService::Shared> weak,
                                            std::shared_ptr<const core::Clock> clock);

}  // namespace

// The rules with what carries their actions out. `mutex` guards the rules,
// the connection and the watchdog's handle, and is held only while the rules
// are fed; `preference` gives the stored preference's operations their turn.
struct PresenceService::Shared : std::enable_shared_from_this<PresenceService::Shared> {
  Shared(PresenceRules::Options options, std::shared_ptr<const core::Clock> clock_, boost::asio::any_io_executor executor_)
      : rules(std::move(options)), clock(std::move(clock_)), executor(std::move(executor_)) {}

  // Feeds the rules under the lock and carries out there what takes no
  // waiting (a disconnect, a connection kept, the watchdog started).
  template <typename Decide>
  PresenceFed feed(Decide decide, std::shared_ptr<PresenceConnection> opened = nullptr) {
    PresenceFed fed;
    std::lock_guard lock(mutex);
    const auto before = rules.step_on_socket();
    for (PresenceAction& action : decide(rules)) {
      if (std::holds_alternative<Action::Disconnect>(action.value)) {
        std::exchange(watchdog, core::TaskHandle{}).cancel();
        fed.dropped = std::move(connection);
      } else if (std::holds_alternative<Action::Adopt>(action.value)) {
        connection = std::move(opened);
      } else if (std::holds_alternative<Action::Watch>(action.value)) {
        if (!watchdog.valid() || watchdog.finished()) {
          watchdog = core::spawn(executor, watch_presence(weak_from_this(), clock),
                                 {.name = "presence.watchdog", .on_failure = {}});
        }
      } else {
        fed.last = std::move(action);
      }
    }
    moved_on(before);
    if (std::holds_alternative<Action::Publish>(fed.last.value)) fed.connection = connection;
    if (std::holds_alternative<Action::Wait>(fed.last.value)) fed.seen = steps.snapshot().version;
    return fed;
  }

  // The watchdog's look. Its own handle stays here and finishes as the task
  // ends; the next connection starts a new one.
  PresenceWatch look() {
    std::shared_ptr<PresenceConnection> dropped;  // closed after the lock
    std::lock_guard lock(mutex);
    const auto before = rules.step_on_socket();
    const PresenceWatch verdict = rules.watched(clock->now_monotonic());
    if (verdict == PresenceWatch::Drop) dropped = std::move(connection);
    moved_on(before);
    return verdict;
  }

  // With the lock held: the syncs waiting on the step that was on the
  // socket go on once it ended or was left behind.
  void moved_on(std::optional<std::uint64_t> before) {
    if (before && rules.step_on_socket() != before) steps.set(*before);
  }

  core::AsyncMutex preference;
  std::mutex mutex;
  PresenceRules rules;
  std::shared_ptr<PresenceConnection> connection;
  core::TaskHandle watchdog;
  core::Watch<std::uint64_t> steps;
  std::shared_ptr<const core::Clock> clock;
  boost::asio::any_io_executor executor;
};

namespace {

// Every 15 seconds while connected: drops a connection that no sync kept.
boost::asio::awaitable<void> watch_presence(std::weak_ptr<PresenceService::Shared> weak,
                                            std::shared_ptr<const core::Clock> clock) {
  for (;;) {
    co_await clock->sleep_for(kPresenceWatchdogPeriod);
    auto shared = weak.lock();
    if (!shared || shared->look() != PresenceWatch::Keep) co_return;
  }
}

}  // namespace

PresenceService::PresenceService(Options options)
    : application_id_(std::move(options.application_id)),
      persistence_(std::move(options.persistence)),
      backend_(std::move(options.backend)),
      clock_(std::move(options.clock)) {
  const std::int64_t now_ms = clock_->now_unix_ms();
  shared_ = std::make_shared<Shared>(
      PresenceRules::Options{.configured = application_id_.has_value(),
                             .start_time = now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms / 1000),
                             .product_url = std::move(options.product_url),
                             .built_at = clock_->now_monotonic()},
      clock_, std::move(options.executor));
}

PresenceService::~PresenceService() = default;

std::size_t PresenceService::waiting_syncs() const { return shared_->steps.waiting(); }

boost::asio::awaitable<Result> PresenceService::status(std::string owner) {
  auto locking = shared_->preference.lock();
  auto turn = co_await std::move(locking);
  auto key = persistence::presence::owner_key(owner);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto loading = persistence::load_presence_preferences(persistence_, std::move(*key));
  auto stored = co_await std::move(loading);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  const PresenceFed fed = shared_->feed([&owner, &stored](PresenceRules& rules) { return rules.loaded(owner, *stored); });
  co_return answered(fed);
}

boost::asio::awaitable<Result> PresenceService::set_level(std::string owner, PresenceLevel level) {
  if (level != PresenceLevel::Off && !configured()) {
    co_return std::unexpected(domain::AppError::invalid_request("Discord presence is not set up in this build."));
  }
  auto locking = shared_->preference.lock();
  auto turn = co_await std::move(locking);
  auto key = persistence::presence::owner_key(owner);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto saving = persistence::save_presence_preferences(persistence_, owner, level);
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(std::move(saved.error()));
  const PresenceFed fed = shared_->feed([&owner, level](PresenceRules& rules) { return rules.level_set(owner, level); });
  co_return answered(fed);
}

boost::asio::awaitable<Result> PresenceService::sync(std::string owner, std::optional<PresenceContext> context) {
  auto checking = status(owner);
  if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));

  const core::Clock& clock = *clock_;
  const auto asked = [&owner, &context, &clock](PresenceRules& rules) {
    return rules.sync(owner, context, clock.now_monotonic());
  };
  PresenceFed fed = shared_->feed(asked);
  for (;;) {
    if (auto* answer = std::get_if<Action::Answer>(&fed.last.value)) co_return std::move(answer->view);
    if (std::holds_alternative<Action::Refuse>(fed.last.value)) {
      co_return std::unexpected(domain::AppError::invalid_request("Discord presence changed hands. Try again."));
    }
    if (std::holds_alternative<Action::Wait>(fed.last.value)) {
      auto waiting = shared_->steps.changed(fed.seen);
      co_await std::move(waiting);
      fed = shared_->feed(asked);
    } else if (auto* connect = std::get_if<Action::Connect>(&fed.last.value)) {
      const PresenceStep step = connect->step;
      auto connecting = core::with_timeout(clock, kPresenceStepLimit, backend_->connect(*application_id_));
      auto connected = co_await std::move(connecting);
      platform::PresenceResult<void> result;
      std::shared_ptr<PresenceConnection> opened;
      if (!connected) result = std::unexpected(PresenceConnectError::Unavailable);
      else if (!*connected) result = std::unexpected(connected->error());
      else opened = std::move(**connected);
      fed = shared_->feed([&step, &result](PresenceRules& rules) { return rules.connected(step, result); },
                          std::move(opened));
    } else {
      auto& publish = std::get<Action::Publish>(fed.last.value);
      const PresenceStep step = publish.step;
      const std::shared_ptr<PresenceConnection> connection = fed.connection;
      auto publishing = core::with_timeout(clock, kPresenceStepLimit, connection->publish(std::move(publish.activity)));
      auto published = co_await std::move(publishing);
      const platform::PresenceResult<void> result = step_result(published);
      fed = shared_->feed([&step, &result, &clock](PresenceRules& rules) {
        return rules.published(step, result, clock.now_monotonic());
      });
    }
  }
}

boost::asio::awaitable<void> PresenceService::clear() {
  auto locking = shared_->preference.lock();
  auto turn = co_await std::move(locking);
  shared_->feed([](PresenceRules& rules) { return rules.cleared(); });
}

}  // namespace vz::notifications
