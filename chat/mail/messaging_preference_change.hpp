#pragma once

// The builder switching Agent mail on or off. Under the chat service's
// turn-start lock for its whole duration: the revision must be 1 to 64
// characters ("The preference revision is invalid."), the stored preference
// is written by compare-and-swap on it, and switching off then stops the
// turns that mail wakes started (only those: turns the builder or a
// routine started keep running). A cancellation that fails is skipped; the
// answer is the preference as stored.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/chat/chat_application_error.hpp"
#include "persistence/agents/agent_messaging_preference.hpp"

namespace vz::chat {

class AgentMail;

boost::asio::awaitable<std::expected<persistence::AgentMessagingPreference, domain::ChatApplicationError>>
set_agent_messaging_preference(AgentMail& mail, bool enabled, std::string expected_revision);

// Cancels the live turns the mail wakes launched, each in the name of the
// Agent that owns it; failures are skipped.
boost::asio::awaitable<void> cancel_mail_started_turns(AgentMail& mail);

}  // namespace vz::chat
