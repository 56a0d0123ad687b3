#pragma once

// The browser pane service, as far as this build has it: the identity of the
// main web view's current document. Each document of the front end gets a
// random token and the renderer counts its navigations, so that a call made
// by an earlier document (before a reload) can be told from one of the
// current document. The first screen hands the token to the front end.
//
// The isolated browser surfaces themselves (their registry, the native
// integration, the operation lock) are not built yet; this class is where
// they join.
//
// One per process, built by the application state. Any thread; the document
// state is guarded by one mutex, never held across a wait.

#include <cstdint>
#include <expected>
#include <mutex>
#include <string_view>

#include "domain/app_error.hpp"
#include "libs/core/uuid.hpp"

namespace vz::browser {

enum class BrowserError : std::uint8_t { InvalidRequest, NotFound, Busy, Limit, Unavailable };

std::string_view code(BrowserError error);
std::string_view message(BrowserError error);
domain::CommandError to_command_error(BrowserError error);

class BrowserService {
 public:
  // A fresh token, epoch 0, active.
  BrowserService();

  // The token of the main web view's current document; Unavailable when the
  // document is inactive or the token is nil.
  std::expected<core::Uuid, BrowserError> current_document_token() const;
  // Success only when active and `token` is the current, non-nil token.
  std::expected<void, BrowserError> ensure_current_document_token(const core::Uuid& token) const;
  // The main web view starts a new document: a fresh token, the next epoch.
  std::expected<void, BrowserError> begin_renderer_navigation();

  std::uint64_t renderer_epoch() const;

 private:
  mutable std::mutex mutex_;
  core::Uuid document_token_;         // guarded by mutex_
  std::uint64_t renderer_epoch_ = 0;  // guarded by mutex_
  bool active_ = true;                // guarded by mutex_
};

}  // namespace vz::browser
