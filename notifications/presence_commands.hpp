#pragma once

// The Discord presence commands: `discord_presence_status` reads the
// presence view, `set_discord_presence` stores a level and
// `sync_discord_presence` publishes what the user does now
// (presence_service.hpp).
//
// The command surface has already refused callers other than the main
// window and read the request. Then, in order: the schema version (1), the
// signed-in session (held until the reply; its user id owns the presence),
// for a sync the activity's counts and ids, the display name (only at the
// detailed level) and the live counts, which come from the program's own
// state and never from the request. Every failure reaches the window as the
// one bare sentence "Discord presence could not be updated. Try again.".
// Bodies run as tasks of the shared runtime.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "domain/shell/shell_choices.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"
#include "notifications/presence_service.hpp"

namespace vz::account {
struct SignedInSession;
}
namespace vz::chat {
class ChatService;
}
namespace vz::terminals {
class TerminalManager;
}

namespace vz::notifications {

struct SetPresenceRequest {
  std::uint16_t schema_version = 0;
  PresenceLevel level = PresenceLevel::Off;
};

struct PresenceActivityRequest {
  domain::WorkMode mode = domain::WorkMode::Chat;
  std::optional<core::Uuid> workspace_id;
  std::optional<core::Uuid> agent_id;
  std::uint16_t running_agents = 0;
  std::uint16_t open_terminals = 0;
};

struct SyncPresenceRequest {
  std::uint16_t schema_version = 0;
  std::optional<PresenceActivityRequest> activity;
};

VZ_DESCRIBED(SetPresenceRequest);
VZ_DESCRIBED(PresenceActivityRequest);
VZ_DESCRIBED(SyncPresenceRequest);

using PresenceReply = std::expected<PresenceView, domain::CommandFailure>;

boost::asio::awaitable<PresenceReply> discord_presence_status_body(std::shared_ptr<account::SignedInSession> session,
                                                                   std::shared_ptr<PresenceService> presence);
boost::asio::awaitable<PresenceReply> set_discord_presence_body(std::shared_ptr<account::SignedInSession> session,
                                                                std::shared_ptr<PresenceService> presence,
                                                                SetPresenceRequest request);
boost::asio::awaitable<PresenceReply> sync_discord_presence_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<PresenceService> presence,
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<chat::ChatService> chats,
    std::shared_ptr<terminals::TerminalManager> terminals, SyncPresenceRequest request);

}  // namespace vz::notifications
