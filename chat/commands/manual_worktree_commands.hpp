#pragma once

// The lane commands: `list_manual_worktrees`, `create_manual_worktree`,
// `recover_manual_worktree` and `remove_manual_worktree`
// (terminals/worktrees/worktree_lanes.hpp has the layout and the list).
// Each replies with the list of the request's workspace as it is after the
// change, or with a bare message.
//
// The command surface has already refused callers other than the main
// window and read the request. Then, in order: the schema version (1) and
// ids (none nil), the signed-in session (held until the reply, so a sign-out
// waits; its user id owns the lane book), the slug (create), the grant
// fence's exclusive side (remove, until the reply is built), the
// repository root and its worktree lock (until the reply is built). A step
// that fails part-way leaves the files, the branch and the lane record as
// they are; the next list shows the lane's state. Bodies run as tasks of the
// shared runtime.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"
#include "terminals/worktrees/worktree_lanes.hpp"

namespace vz::account {
struct SignedInSession;
}
namespace vz::chat {
class ChatService;
}
namespace vz::terminals {
class TerminalManager;
}

namespace vz::chat_commands {

struct ListManualWorktreesRequest {
  std::uint16_t schema_version = 0;
  core::Uuid workspace_id;
};

struct CreateManualWorktreeRequest {
  std::uint16_t schema_version = 0;
  core::Uuid workspace_id;
  std::string slug;
};

struct ManualWorktreeLaneRequest {
  std::uint16_t schema_version = 0;
  core::Uuid workspace_id;
  core::Uuid lane_id;
};

VZ_DESCRIBED(ListManualWorktreesRequest);
VZ_DESCRIBED(CreateManualWorktreeRequest);
VZ_DESCRIBED(ManualWorktreeLaneRequest);

using ManualWorktreesReply = std::expected<terminals::worktrees::ManualWorktreesView, domain::CommandFailure>;

boost::asio::awaitable<ManualWorktreesReply> list_manual_worktrees_body(
    std::shared_ptr<account::SignedInSession> session,
    std::shared_ptr<terminals::worktrees::ManualWorktreeService> lanes, ListManualWorktreesRequest request);
boost::asio::awaitable<ManualWorktreesReply> create_manual_worktree_body(
    std::shared_ptr<account::SignedInSession> session,
    std::shared_ptr<terminals::worktrees::ManualWorktreeService> lanes, CreateManualWorktreeRequest request);
boost::asio::awaitable<ManualWorktreesReply> recover_manual_worktree_body(
    std::shared_ptr<account::SignedInSession> session,
    std::shared_ptr<terminals::worktrees::ManualWorktreeService> lanes, ManualWorktreeLaneRequest request);
boost::asio::awaitable<ManualWorktreesReply> remove_manual_worktree_body(
    std::shared_ptr<account::SignedInSession> session,
    std::shared_ptr<terminals::worktrees::ManualWorktreeService> lanes,
    std::shared_ptr<terminals::TerminalManager> terminals, std::shared_ptr<chat::ChatService> chats,
    ManualWorktreeLaneRequest request);

}  // namespace vz::chat_commands
