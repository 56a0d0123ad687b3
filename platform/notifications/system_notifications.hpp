#pragma once

// Desktop notifications (`SystemNotifications`) and the notification sound
// (`NotificationBell`).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/platform_error.hpp"

namespace vz::platform {

// The desktop-notification permission state. The JSON names are
// "notDetermined", "denied", "authorized" and "provisional".
enum class NotificationAuthorization : std::uint8_t { NotDetermined, Denied, Authorized, Provisional };

std::string_view name(NotificationAuthorization authorization);
std::optional<NotificationAuthorization> parse_notification_authorization(std::string_view text);

struct SystemNotificationRequest {
  std::string id;  // what `remove` later names
  std::string title;
  std::string body;
};

class SystemNotifications {
 public:
  virtual ~SystemNotifications() = default;

  // Never waits: a busy adapter answers NotDetermined.
  virtual NotificationAuthorization authorization() const = 0;
  // The permission as the desktop has it now, or why it cannot say.
  virtual boost::asio::awaitable<std::expected<NotificationAuthorization, core::PlatformError>> refresh() = 0;
  // Whether the desktop grants notifications (asking the user where it
  // can), or why it cannot say.
  virtual boost::asio::awaitable<std::expected<bool, core::PlatformError>> request_authorization() = 0;
  virtual boost::asio::awaitable<std::expected<void, core::PlatformError>> schedule(
      SystemNotificationRequest notification) = 0;
  // Withdraws the named notifications in the background; returns at once.
  virtual void remove(std::vector<std::string> ids) = 0;
  virtual bool open_system_settings() = 0;
};

class NotificationBell {
 public:
  virtual ~NotificationBell() = default;

  // Posts the sound to the GUI main thread and returns at once.
  virtual void play() = 0;
};

}  // namespace vz::platform
