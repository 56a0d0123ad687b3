#include "browser/browser_service.hpp"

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

domain::CommandError to_command_error(BrowserError error) { return {code(error), message(error)}; }

BrowserService::BrowserService() : document_token_(core::Uuid::v4()) {}

std::expected<core::Uuid, BrowserError> BrowserService::current_document_token() const {
  std::lock_guard lock(mutex_);
  if (!active_ || document_token_.is_nil()) return std::unexpected(BrowserError::Unavailable);
  return document_token_;
}

std::expected<void, BrowserError> BrowserService::ensure_current_document_token(const core::Uuid& token) const {
  std::lock_guard lock(mutex_);
  if (!active_ || token.is_nil() || token != document_token_) return std::unexpected(BrowserError::Unavailable);
  return {};
}

std::expected<void, BrowserError> BrowserService::begin_renderer_navigation() {
  std::lock_guard lock(mutex_);
  if (renderer_epoch_ == UINT64_MAX) return std::unexpected(BrowserError::Unavailable);
  document_token_ = core::Uuid::v4();
  ++renderer_epoch_;
  active_ = true;
  return {};
}

std::uint64_t BrowserService::renderer_epoch() const {
  std::lock_guard lock(mutex_);
  return renderer_epoch_;
}

}  // namespace vz::browser
