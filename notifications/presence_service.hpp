#pragma once

// What the Discord desktop client shows about the signed-in user: the
// owner's stored level, the one connection to the client (platform/
// discord_ipc.hpp), the activity last published and the status the window
// shows.
//
// Rules:
//  1. Every operation holds the one state mutex for its whole length,
//     preference reads and writes and each connect and publish included;
//     connect and publish are each cut off after 2 seconds, so a hung client
//     holds the mutex no longer.
//  2. On an open connection at most one publish per 15 seconds, and an
//     unchanged activity again only 60 seconds after its last publish.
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
// and closes the connection.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "domain/shell/shell.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "persistence/notifications/presence_preferences.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::core {
class Clock;
}
namespace vz::platform {
class PresenceBackend;
}

namespace vz::notifications {

using persistence::presence::PresenceLevel;

inline constexpr auto kPresenceThrottle = std::chrono::seconds(15);
inline constexpr auto kPresenceRepeat = std::chrono::seconds(60);
inline constexpr auto kPresenceStepLimit = std::chrono::seconds(2);
inline constexpr auto kPresenceWatchdogPeriod = std::chrono::seconds(15);
inline constexpr auto kPresenceSyncLapse = std::chrono::seconds(35);
inline constexpr std::uint16_t kMaxPresenceCount = 10000;

// The levels as the window and the stored document name them.
inline constexpr std::pair<PresenceLevel, std::string_view> kPresenceLevelNames[] = {
    {PresenceLevel::Off, "off"}, {PresenceLevel::General, "general"}, {PresenceLevel::Detailed, "detailed"}};

enum class PresenceStatus : std::uint8_t {
  Off,
  ConfigurationRequired,
  WaitingForDiscord,
  Connected,
  Rejected,
  RecoveryRequired,
};

std::string_view name(PresenceStatus status);

// The reply of the presence commands.
struct PresenceView {
  std::uint16_t schema_version = 1;
  PresenceLevel level = PresenceLevel::Off;
  PresenceStatus status = PresenceStatus::ConfigurationRequired;
  bool configured = false;
  bool read_only = false;
  std::optional<std::string> details;
  std::optional<std::string> state;

  bool operator==(const PresenceView&) const = default;
};

VZ_DESCRIBED(PresenceView);

// What a sync shows.
struct PresenceContext {
  std::optional<std::string> name;  // the Agent's or the workspace's
  std::uint16_t running_agents = 0;
  std::uint16_t open_terminals = 0;
  domain::WorkMode mode = domain::WorkMode::Chat;
};

// `name` as the activity may show it: trimmed; none when empty or holding
// "/", ":", "\", a control character or a bidirectional embedding, override
// or isolate; cut to 64 characters and 80 bytes.
std::optional<std::string> presence_display_name(std::string_view name);

// The activity object for `context` at `level`.
core::Json activity(const PresenceContext& context, PresenceLevel level, std::uint64_t start_time,
                    std::string_view product_url);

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

  struct Shared;

 private:
  std::optional<std::string> application_id_;
  std::string product_url_;
  persistence::PersistenceService persistence_;
  std::shared_ptr<platform::PresenceBackend> backend_;
  std::shared_ptr<const core::Clock> clock_;
  boost::asio::any_io_executor executor_;
  std::uint64_t start_time_ = 0;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vz::notifications
