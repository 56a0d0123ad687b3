#pragma once

// The entitlement a hosted command acts under: an EntitledCommand of the
// signed-in session with one effect begun on it, held until the command
// answers, so that a sign-out waits for it. Beginning the effect starts the
// routine scheduler when it is not running.
//
// Any task of the runtime.

#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "account/session/authenticated_resources.hpp"
#include "account/session/signed_in_session.hpp"
#include "domain/app_error.hpp"

namespace vz::hosted {

struct Entitled {
  account::EntitledCommand command;
  std::optional<account::AuthenticatedEffect> effect;
};

// The held effect, or the sign-in error its refusal answers.
boost::asio::awaitable<std::expected<Entitled, domain::CommandFailure>> hold_effect(
    const account::SignedInSession& session);

}  // namespace vz::hosted
