#pragma once

// A paired phone's overview of the computer: its name and version, the
// first 64 Agents, the first 128 workspaces, the 30 most recently active
// chats with their last 40 items, the mirrored approvals and the
// operations the computer offers. Built afresh for every request from the
// chat service (and the database it stands on), brought within 260,096
// bytes of compact JSON by dropping the oldest items of the threads with
// the most item text, and filtered per phone: one that may not read files
// is not offered the file and git operations.
//
// No lock of this file is held across the chat service's calls, so each
// listing reflects its service at the moment of its own call. Any task of
// the runtime.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/json/json.hpp"
#include "remote/kit/wire/events.hpp"
#include "remote/remote_error.hpp"

namespace vz::chat {
class ChatService;
}
namespace vz::account {
class AuthenticatedResources;
}
namespace vz::terminals {
class WorkspaceAdmission;
}
namespace vz::terminals::changes {
class WorkspaceChangesService;
}
namespace vz::files {
class FilesSaveFence;
}
namespace vz::core {
class BlockingPool;
}

namespace vz::remote {

inline constexpr std::size_t kSnapshotBudgetBytes = 260'096;
inline constexpr std::size_t kSnapshotAgents = 64;
inline constexpr std::size_t kSnapshotWorkspaces = 128;
inline constexpr std::size_t kSnapshotThreads = 30;
inline constexpr std::size_t kSnapshotThreadItems = 40;

// What a snapshot is made from: the chat service, whose database also
// holds the Agents and workspaces and whose clock dates the snapshot, and
// the version the computer reports; and what a phone's operations act
// through besides.
struct DesktopServices {
  std::shared_ptr<chat::ChatService> chat;
  std::string app_version;
  // The signed-in account's work, which the turns a phone starts join so
  // that sign-out stops them; none: they are not tracked.
  std::shared_ptr<account::AuthenticatedResources> resources = nullptr;
  // Admits a general chat's turn into its workspace, as the window's start
  // does; none: no admission is needed.
  std::shared_ptr<terminals::WorkspaceAdmission> admission = nullptr;
  // The user's home, against which workspace roots resolve.
  std::filesystem::path home = {};
  // Where a phone's file work runs, the program's one fence of file saves
  // and the changes pane's git reads; without them files and git requests
  // are Unavailable.
  core::BlockingPool* blocking = nullptr;
  std::shared_ptr<files::FilesSaveFence> save_fence = nullptr;
  std::shared_ptr<terminals::changes::WorkspaceChangesService> changes = nullptr;
};

// The label a phone shows for an engine given in its JSON form ("" for a
// value that is not text).
std::string provider(const core::Json& engine);

// Unavailable when the first-screen state, a chat listing or a thread
// cannot be read (no partial snapshot); a page's error; Unverified when it
// cannot be brought within budget.
boost::asio::awaitable<std::expected<kit::wire::Snapshot, RemoteError>> snapshot_with_approvals(
    DesktopServices services, std::vector<kit::wire::RemoteApproval> approvals, std::optional<std::int64_t> armed_until,
    std::string name);

// The snapshot itself when its compact JSON is within `budget` bytes, else
// with items taken, oldest first, from the thread with the largest item
// text (the later thread on a tie) until it is; `itemCount` is kept.
// Unverified when it cannot be encoded or is over budget with no items.
std::expected<kit::wire::Snapshot, RemoteError> fit_snapshot(kit::wire::Snapshot snapshot, std::size_t budget);

// None when the shared event goes to the link unchanged; a copy without the
// "files." and "git." capabilities for a snapshot sent to a phone that may
// not read files.
std::optional<kit::wire::RemoteEvent> for_link(const kit::wire::RemoteEvent& event, bool files_read);

}  // namespace vz::remote
