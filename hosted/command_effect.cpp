/*
 * Entitles the command first and begins its effect on that entitlement second, so a refusal
 * returns an error and no half-filled Entitled.
 */
#include "hosted/command_effect.hpp"

#include "domain/shell/auth_command_error.hpp"

namespace vz::hosted {

boost::asio::awaitable<std::expected<Entitled, domain::CommandFailure>> hold_effect(
    const account::SignedInSession& session) {
  // The effect stays empty until begin_effect has succeeded.
  Entitled held{.command = session.entitle(), .effect = std::nullopt};
  auto beginning = held.command.begin_effect(*session.resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  held.effect.emplace(std::move(*effect));
  co_return std::move(held);
}

}  // namespace vz::hosted
