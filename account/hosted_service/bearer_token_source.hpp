#pragma once

// Where the hosted service client gets the bearer token of a request. The
// sign-in service answers it from the signed-in session.
//
// "No token" means the client sends nothing and reports the request as
// unauthorized; it never retries it. The answer is a fresh secret copy that
// is wiped when dropped. Any task of the runtime.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "libs/core/secret_text.hpp"

namespace vz::account {

class BearerTokenSource {
 public:
  virtual ~BearerTokenSource() = default;

  // The signed-in session's access token; none while signed out. Never
  // contacts the service.
  virtual boost::asio::awaitable<std::optional<core::SecretText>> token() = 0;
  // Asked after the service answered 401: the access token after a refresh
  // (one refresh however many ask at once); none when the refresh failed or
  // nobody is signed in any more.
  virtual boost::asio::awaitable<std::optional<core::SecretText>> token_after_unauthorized() = 0;
};

}  // namespace vz::account
