/*
 * Maps each browser failure kind to a fixed code and a fixed sentence, and pairs the two into the
 * error a command replies with.
 */
#include "browser/browser_error.hpp"

namespace vz::browser {

std::string_view code(BrowserError error) {
  switch (error) {
    case BrowserError::InvalidRequest:
      return "invalid_request";
    case BrowserError::NotFound:
      return "browser_not_found";
    case BrowserError::Busy:
      return "browser_busy";
    case BrowserError::Limit:
      return "browser_limit";
    case BrowserError::Unavailable:
      return "browser_unavailable";
  }
  // Reached only by a value that matches no enumerator, such as one cast from an integer; it then
  // reads as Unavailable.
  return "browser_unavailable";
}

std::string_view message(BrowserError error) {
  switch (error) {
    case BrowserError::InvalidRequest:
      return "The browser request is invalid.";
    case BrowserError::NotFound:
      return "That browser surface is no longer available.";
    case BrowserError::Busy:
      return "That browser surface is still being prepared.";
    case BrowserError::Limit:
      return "Close another browser pane before opening this page.";
    case BrowserError::Unavailable:
      return "The isolated browser surface is unavailable.";
  }
  return "The isolated browser surface is unavailable.";
}

// Both views point at string literals, which live as long as the program, so the result depends on
// nothing local.
domain::CommandError to_command_error(BrowserError error) { return {code(error), message(error)}; }

}  // namespace vz::browser
