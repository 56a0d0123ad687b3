/*
 * Maps permission states to their JSON names and back by scanning one shared table, so both
 * directions agree.
 */
#include "platform/notifications/system_notifications.hpp"

#include <array>
#include <utility>

namespace vz::platform {
namespace {

// A state without a row here would be named "notDetermined" and could not be parsed back.
constexpr std::array<std::pair<NotificationAuthorization, std::string_view>, 4> kNames{{
    {NotificationAuthorization::NotDetermined, "notDetermined"},
    {NotificationAuthorization::Denied, "denied"},
    {NotificationAuthorization::Authorized, "authorized"},
    {NotificationAuthorization::Provisional, "provisional"},
}};

}  // namespace

std::string_view name(NotificationAuthorization authorization) {
  for (const auto& [value, text] : kNames) {
    if (value == authorization) return text;
  }
  return "notDetermined";
}

std::optional<NotificationAuthorization> parse_notification_authorization(std::string_view text) {
  for (const auto& [value, name] : kNames) {
    // The match is exact, case included: "Denied" yields nullopt.
    if (name == text) return value;
  }
  return std::nullopt;
}

}  // namespace vz::platform
