#pragma once

// Agent mail in the window: `agent_message_inbox` reads one page of an
// Agent's inbox, `agent_messaging_preference` reads the builder's switch and
// `set_agent_messaging_preference` changes it (switching off stops the
// turns mail started). Every failure, whatever its cause, is the one bare
// sentence "Agent messaging could not be loaded or updated. Refresh and try
// again."; the surface check refuses other windows with the same sentence.
//
// The inbox only reads: no mail lock, no change, not even of `delivered`.
// The setter changes data and cancels runs, so it acts under the signed-in
// session (sign-out waits for it). Bodies run as tasks of the shared runtime.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::account {
struct SignedInSession;
}
namespace vz::chat {
class AgentMail;
}

namespace vz::agent_commands {

inline constexpr std::string_view kAgentMessagingFailure =
    "Agent messaging could not be loaded or updated. Refresh and try again.";

struct AgentInboxRequest {
  std::uint16_t schema_version = 0;
  core::Uuid profile_id;
  std::optional<std::string> before_sequence;
};

struct AgentMessagingPreferenceRequest {
  std::uint16_t schema_version = 0;
  bool enabled = false;
  std::string expected_revision;
};

struct AgentInboxMessageView {
  core::Uuid id;
  std::string sender_name;
  std::string body;
  bool delivered = false;

  friend bool operator==(const AgentInboxMessageView&, const AgentInboxMessageView&) = default;
};

struct AgentInboxPageView {
  std::uint16_t schema_version = 1;
  core::Uuid profile_id;
  std::vector<AgentInboxMessageView> messages;
  std::optional<std::string> next_cursor;

  friend bool operator==(const AgentInboxPageView&, const AgentInboxPageView&) = default;
};

struct AgentMessagingPreferenceView {
  std::uint16_t schema_version = 1;
  bool enabled = true;
  bool read_only = false;
  std::string revision;

  friend bool operator==(const AgentMessagingPreferenceView&, const AgentMessagingPreferenceView&) = default;
};

VZ_DESCRIBED(AgentInboxRequest);
VZ_DESCRIBED(AgentMessagingPreferenceRequest);
VZ_DESCRIBED(AgentInboxMessageView);
VZ_DESCRIBED(AgentInboxPageView);
VZ_DESCRIBED(AgentMessagingPreferenceView);

// A cursor is 1 to 20 ASCII digits whose value fits 64 bits; none otherwise.
std::optional<std::uint64_t> parse_inbox_cursor(std::string_view text);

boost::asio::awaitable<std::expected<AgentInboxPageView, domain::CommandFailure>> agent_message_inbox_body(
    std::shared_ptr<persistence::PersistenceService> persistence, AgentInboxRequest request);
boost::asio::awaitable<std::expected<AgentMessagingPreferenceView, domain::CommandFailure>>
agent_messaging_preference_body(std::shared_ptr<persistence::PersistenceService> persistence);
boost::asio::awaitable<std::expected<AgentMessagingPreferenceView, domain::CommandFailure>>
set_agent_messaging_preference_body(std::shared_ptr<account::SignedInSession> session,
                                    std::shared_ptr<chat::AgentMail> mail, AgentMessagingPreferenceRequest request);

}  // namespace vz::agent_commands
