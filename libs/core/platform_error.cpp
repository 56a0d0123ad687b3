#include "libs/core/platform_error.hpp"

namespace vz::core {

std::string_view code(PlatformError error) {
  switch (error) {
    case PlatformError::InvalidRequest:
      return "invalid_request";
    case PlatformError::Unavailable:
      return "unavailable";
    case PlatformError::OperationFailed:
      return "operation_failed";
    case PlatformError::ShortcutConflict:
      return "shortcut_conflict";
  }
  return "operation_failed";
}

std::string_view message(PlatformError error) {
  switch (error) {
    case PlatformError::InvalidRequest:
      return "The request is invalid.";
    case PlatformError::Unavailable:
      return "That terminal or facility is not available.";
    case PlatformError::OperationFailed:
      return "The operation failed.";
    case PlatformError::ShortcutConflict:
      return "That keyboard shortcut is already in use.";
  }
  return "The operation failed.";
}

}  // namespace vz::core
