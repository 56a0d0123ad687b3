#pragma once

// The one retry of a bearer request: the hosted service refused the access
// token (HTTP 401), so the sign-in service refreshes the session once and
// the request goes once more with the token that is current afterwards. A
// second refusal is final; nothing else is ever retried here.
//
//   1. token(); none: the endpoint's Unauthorized, nothing sent;
//   2. the call with that token; anything but Unauthorized is final;
//   3. token_after_unauthorized(); none: Unauthorized, nothing more sent;
//   4. the call once more; its result is final.
//
// The credits balance and Auto both take this loop: for both, a token that
// cannot be had reads as the endpoint's Unauthorized. Runs on the caller's
// task; `call` is invoked at most twice, each time with a token of its own
// that it takes over (and wipes).

#include <expected>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "account/hosted_service/bearer_token_source.hpp"
#include "libs/core/secret_text.hpp"

namespace vz::hosted {

// `E` is the endpoint's error kind, with an `Unauthorized` value; `call`
// maps a token to the endpoint's awaitable std::expected<T, E>.
template <typename T, typename E, typename Call>
boost::asio::awaitable<std::expected<T, E>> run_authorized(account::BearerTokenSource& tokens, Call& call) {
  auto fetching = tokens.token();
  std::optional<core::SecretText> token = co_await std::move(fetching);
  if (!token) co_return std::unexpected(E::Unauthorized);
  auto first = call(std::move(*token));
  std::expected<T, E> answered = co_await std::move(first);
  if (answered || answered.error() != E::Unauthorized) co_return answered;
  auto refreshing = tokens.token_after_unauthorized();
  std::optional<core::SecretText> refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return std::unexpected(E::Unauthorized);
  auto second = call(std::move(*refreshed));
  co_return co_await std::move(second);
}

}  // namespace vz::hosted
