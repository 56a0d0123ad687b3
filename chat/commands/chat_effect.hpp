#pragma once

#include <expected>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "account/authenticated_resources.hpp"
#include "account/entitled_command.hpp"
#include "chat/chat_service.hpp"
#include "domain/command_error_mapping.hpp"

// One chat operation run as one effect of the signed-in session: the effect
// begins before the operation starts and ends as soon as it has answered, so
// a sign-out waits for it and none starts after. `then` runs on success,
// still inside the effect.
namespace vz::chat_commands {

using ChatEffect = std::expected<account::AuthenticatedEffect, domain::AuthServiceError>;

inline boost::asio::awaitable<void> nothing_more_in_the_effect() { co_return; }

template <typename T, typename Then>
boost::asio::awaitable<std::expected<T, domain::CommandFailure>> run_chat_effect(
    const account::SignedInSession& session, boost::asio::awaitable<chat::ChatService::Result<T>> operation,
    Then then) {
  auto entitled = session.entitle();
  auto beginning = entitled.begin_effect(*session.resources);
  std::optional<ChatEffect> effect = co_await std::move(beginning);
  if (!*effect) co_return std::unexpected(domain::auth_command_error(effect->error()));
  auto done = co_await std::move(operation);
  if (!done) co_return std::unexpected(domain::chat_command_error(done.error()));
  co_await then();
  effect.reset();
  co_return std::move(*done);
}

template <typename T>
boost::asio::awaitable<std::expected<T, domain::CommandFailure>> run_chat_effect(
    const account::SignedInSession& session, boost::asio::awaitable<chat::ChatService::Result<T>> operation) {
  auto running = run_chat_effect<T>(session, std::move(operation), [] { return nothing_more_in_the_effect(); });
  co_return co_await std::move(running);
}

}  // namespace vz::chat_commands
