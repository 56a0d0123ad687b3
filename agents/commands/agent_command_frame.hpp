#pragma once

// What the Agent commands share around their store work: one effect of the
// signed-in session (sign-out waits for it), and the line ends briefs are
// stored with. Any task of the runtime.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "account/session/authenticated_resources.hpp"
#include "account/session/entitled_command.hpp"
#include "account/session/signed_in_session.hpp"
#include "domain/app_error.hpp"
#include "domain/command_error_mapping.hpp"

namespace vz::agent_commands {

// Begins an effect of `entitled`'s session; a refusal is the sign-in
// failure's answer. The effect lasts until the guard is released or dropped.
inline boost::asio::awaitable<std::expected<account::AuthenticatedEffect, domain::CommandFailure>> begin_agent_effect(
    const account::SignedInSession& session, account::EntitledCommand& entitled) {
  auto beginning = entitled.begin_effect(*session.resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  co_return std::move(*effect);
}

using domain::refused;

// Briefs are stored with line feeds only: a CR LF pair and a lone CR each
// become one LF, so the terminal start, which refuses CR, can type them.
inline std::string with_line_feeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

}  // namespace vz::agent_commands
