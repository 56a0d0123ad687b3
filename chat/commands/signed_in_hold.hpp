#pragma once

// What a command that acts for the signed-in user holds until it replies:
// the lease on the session, the effect it began (so a sign-out waits for
// the reply) and the user's id.

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "account/session/authenticated_resources.hpp"
#include "account/session/entitled_command.hpp"
#include "account/session/session_lease.hpp"
#include "account/session/signed_in_session.hpp"
#include "domain/app_error.hpp"
#include "domain/shell/auth_service_error.hpp"

namespace vz::chat_commands {

struct SignedInHold {
  std::optional<account::EntitledCommand> entitled;
  std::optional<account::AuthenticatedEffect> effect;
  std::string user_id;
};

// The session's refusal when nobody is signed in or the lease is lost.
inline boost::asio::awaitable<std::expected<SignedInHold, domain::CommandFailure>> hold_signed_in(
    const account::SignedInSession& session) {
  SignedInHold held;
  held.entitled.emplace(session.entitle());
  auto beginning = held.entitled->begin_effect(*session.resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  held.effect.emplace(std::move(*effect));
  // The effect began, so the command holds a lease on the session.
  held.user_id = *held.entitled->user_id();
  co_return held;
}

}  // namespace vz::chat_commands
