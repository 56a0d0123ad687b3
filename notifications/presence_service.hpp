#pragma once

// What the Discord desktop client shows about the signed-in user: the
// service carries out what the presence rules (presence_rules.hpp) decide,
// with the owner's stored level, the one connection to the client
// (platform/discord_ipc.hpp) and the watchdog.
//
// Rules:
//  1. The state lock is held only while the rules are fed, never across the
//     socket: a connect or a publish runs with it let go, so a slow or hung
//     Discord client holds up no status, level change, clear or watchdog.
//     Connect and publish are each cut off after 2 seconds.
//  2. The stored preference is read and written one operation at a time
//     (status, set_level and clear, each fed under that turn), so a status
//     never applies a level older than the set_level before it.
//  3. While connected, a watchdog looks every 15 seconds and drops the
//     connection once no sync came for more than 35 seconds. It holds only
//     a weak reference to the state, so it ends with the service.
//  4. Discord missing, slow or failing is no failure of an operation: the
//     status tells it, and the next sync tries again.
//  5. A build without an application id reports "configurationRequired"
//     and never connects.
//
// The operations are coroutines for the task runtime (any thread); the
// timers run on the `Clock`. Destroying the service cancels the watchdog
// and closes the connection; it must outlive its operations.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "notifications/presence_rules.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::core {
class Clock;
}
namespace vz::platform {
class PresenceBackend;
}

namespace vz::notifications {

inline constexpr auto kPresenceStepLimit = std::chrono::seconds(2);
inline constexpr auto kPresenceWatchdogPeriod = std::chrono::seconds(15);

class PresenceService {
 public:
  struct Options {
    std::optional<std::string> application_id;  // none: this build cannot connect
    std::string product_url;                    // the activity's button
    persistence::PersistenceService persistence;
    std::shared_ptr<platform::PresenceBackend> backend;
    std::shared_ptr<const core::Clock> clock;
    boost::asio::any_io_executor executor;  // the watchdog's
  };

  explicit PresenceService(Options options);
  ~PresenceService();
  PresenceService(const PresenceService&) = delete;
  PresenceService& operator=(const PresenceService&) = delete;

  boost::asio::awaitable<std::expected<PresenceView, domain::AppError>> status(std::string owner);
  boost::asio::awaitable<std::expected<PresenceView, domain::AppError>> set_level(std::string owner,
                                                                                  PresenceLevel level);
  boost::asio::awaitable<std::expected<PresenceView, domain::AppError>> sync(std::string owner,
                                                                             std::optional<PresenceContext> context);
  // Forgets the owner and drops the connection; cannot fail.
  boost::asio::awaitable<void> clear();
  // Whether this build has a Discord application to show presence as.
  bool configured() const { return application_id_.has_value(); }
  // Syncs waiting for another's step on the socket, so that a test can tell
  // that one reached its wait.
  std::size_t waiting_syncs() const;

  struct Shared;

 private:
  std::optional<std::string> application_id_;
  persistence::PersistenceService persistence_;
  std::shared_ptr<platform::PresenceBackend> backend_;
  std::shared_ptr<const core::Clock> clock_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vz::notifications
