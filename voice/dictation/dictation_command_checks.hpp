#pragma once

// The checks that dictation's commands share, after the dispatcher's check
// of the caller: the schema version, an effect of the signed-in session held
// until the answer, and the signed-in user's id, which owns the settings.
// Internal to the voice module's command bodies.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "account/session/signed_in_session.hpp"
#include "domain/app_error.hpp"
#include "hosted/command_effect.hpp"
#include "voice/dictation/dictation_take.hpp"

namespace vz::voice {

inline domain::CommandFailure dictation_refusal(domain::StaticSentence sentence) {
  return domain::CommandFailure(domain::CommandError{"invalid_request", sentence.text()});
}

inline domain::CommandFailure unsupported_dictation_schema() {
  return domain::CommandFailure(domain::AppError::unsupported_schema());
}

// The held effect and the signed-in user's id.
inline boost::asio::awaitable<std::expected<std::pair<hosted::Entitled, std::string>, domain::CommandFailure>>
entitle_dictation_user(const account::SignedInSession& session, std::uint16_t schema_version) {
  if (schema_version != 1) co_return std::unexpected(unsupported_dictation_schema());
  auto holding = hosted::hold_effect(session);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  std::optional<std::string> owner = held->command.user_id();
  if (!owner) co_return std::unexpected(dictation_refusal(kTakeEnded));
  co_return std::pair{std::move(*held), std::move(*owner)};
}

}  // namespace vz::voice
