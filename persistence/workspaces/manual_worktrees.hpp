#pragma once

// The lanes a user made by hand inside a workspace's repository, one small
// document per owner and workspace in the documents table:
// "manual-worktrees:<sha256(owner)>:<workspace>" (row version 1; the raw
// owner is never stored). The reader is strict: a document this build cannot
// use (another version, over 65,536 bytes, an unknown member, a broken lane
// rule) is refused as written by a newer build, and a save over it is
// refused the same way, so it is never overwritten. A save replaces the
// whole book without a revision check; callers hold the repository's
// worktree lock around read, change and save.
//
// The association check tells whether anything in the database still
// refers to a lane's enrolled workspace, in one reader snapshot.
//
// The connection functions run on the caller's thread with the connection
// the caller holds; the service functions run on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/uuid.hpp"
#include "persistence/connection.hpp"

namespace vz::persistence {
class PersistenceService;
}

namespace vz::persistence::worktrees {

inline constexpr std::string_view kKeyPrefix = "manual-worktrees:";
inline constexpr std::size_t kMaxLanes = 128;
inline constexpr std::size_t kMaxDocumentBytes = 65'536;
inline constexpr std::size_t kMaxOwnerBytes = 512;
inline constexpr std::size_t kMaxSlugBytes = 48;

struct ManualLane {
  core::Uuid id;
  std::string slug;
  std::string base;  // full commit id, 40 or 64 hex digits
  std::optional<core::Uuid> workspace_id;

  friend bool operator==(const ManualLane&, const ManualLane&) = default;
};

struct ManualLaneBook {
  std::uint16_t schema_version = 1;
  std::vector<ManualLane> lanes;

  friend bool operator==(const ManualLaneBook&, const ManualLaneBook&) = default;
};

// "Invalid worktree owner." for an owner of 0 or over 512 bytes or a nil id.
DbResult<std::string> document_key(std::string_view owner, const core::Uuid& workspace_id);

// The compact stored text.
std::string to_json(const ManualLaneBook& book);

// The stored book, or the empty one when nothing is stored; unsupported
// schema for a document this build cannot use.
DbResult<ManualLaneBook> load(Connection& connection, std::string_view key);

// Replaces the book inside one immediate transaction of `writer`.
DbResult<void> save(Connection& writer, std::string_view key, const ManualLaneBook& book);

// How folders are compared for associations: the child-visible form as
// UTF-8 (invalid sequences replaced), backslashes as slashes, no trailing
// slashes, ASCII letters lower-cased.
std::string association_path_key(std::string_view path);
// The key of an Agent place: "~" and "~/..." against the home folder, none
// (so always associated) for another "~" form or without a home folder.
std::optional<std::string> agent_place_key(const std::string& place, const std::optional<std::filesystem::path>& home);

// Whether a chat, an archived chat, a routine, a document other than a lane
// book, the workspace's layout, an Agent's place or another workspace inside
// its folder still refers to the workspace. A place "~" or "~/..." is
// expanded against `home`; any other "~" place, or any "~" place without a
// home, counts as associated.
DbResult<bool> has_associations(Connection& reader, const core::Uuid& workspace_id,
                                const std::optional<std::filesystem::path>& home);

boost::asio::awaitable<DbResult<ManualLaneBook>> manual_lanes(PersistenceService service, std::string owner,
                                                              core::Uuid workspace_id);
boost::asio::awaitable<DbResult<void>> save_manual_lanes(PersistenceService service, std::string owner,
                                                         core::Uuid workspace_id, ManualLaneBook book);
boost::asio::awaitable<DbResult<bool>> worktree_has_associations(PersistenceService service, core::Uuid workspace_id,
                                                                 std::optional<std::filesystem::path> home);

}  // namespace vz::persistence::worktrees
