#pragma once

// One admitted git write on one workspace, and the pieces the seven write
// operations of the changes service are made of.
//
// A `GitWrite` holds the workspace's probe slot from admission until it is
// dropped, so no other changes read or write of the workspace runs in
// between; each operation drops it after reading the changes view again.
// Probes read through the read runner (filters off); write steps run git
// as the user's own commands would, with the repository's filters and
// hooks. Network steps pass only SSH_AUTH_SOCK through and can never ask
// for a password: a remote that needs one fails with git's own message.
//
// git's failure output reaches the user only through `rejection`: the
// repository's location hidden, credentials masked, at most 2,000
// characters.
//
// A write that takes the index lock first looks at it
// (`clear_interrupted_lock`): a lock that a write of ours left when a kill
// cut it short is removed and the write goes on; anyone else's stops the
// write with a sentence naming it (git_write_records.hpp). From then on
// every write step is recorded while it runs.
//
// A GitWrite is used by one operation on one task; never shared.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "terminals/changes/git_runner.hpp"
#include "terminals/changes/git_write_records.hpp"
#include "terminals/changes/workspace_changes_service.hpp"

namespace vz::terminals::changes {

inline constexpr std::chrono::seconds kWriteTimeout{15};
inline constexpr std::chrono::seconds kCommitTimeout{180};
inline constexpr std::chrono::seconds kNetworkTimeout{120};
inline constexpr std::size_t kCommitMessageLimit = 8'192;  // bytes
inline constexpr std::size_t kRejectionLimit = 2'000;      // characters

// Where a write step runs.
enum class WriteFolder : std::uint8_t { RepositoryTop, WorkspaceFolder };

class GitWrite {
 public:
  GitWrite(pty::ReaperHandle reaper, GitWriteRecords records, std::filesystem::path git,
           std::filesystem::path workspace, std::filesystem::path top, std::vector<std::string> spellings,
           ProbeSlot slot)
      : reaper_(std::move(reaper)),
        records_(std::move(records)),
        git_(std::move(git)),
        workspace_(std::move(workspace)),
        top_(std::move(top)),
        spellings_(std::move(spellings)),
        slot_(std::move(slot)) {}

  // Finds the repository's index lock; one that an interrupted write of
  // ours left goes, anyone else's is Rejected with a sentence naming it.
  boost::asio::awaitable<std::expected<void, WorkspaceChangesError>> clear_interrupted_lock();

  // A read at the repository top (15 s); any exit status is the caller's.
  boost::asio::awaitable<std::expected<GitOutput, WorkspaceChangesError>> probe(std::vector<std::string> arguments);
  // A write step; an unsuccessful git is Rejected with `rejection`'s text.
  boost::asio::awaitable<std::expected<void, WorkspaceChangesError>> demand(
      std::vector<std::string> arguments, std::chrono::steady_clock::duration limit, WriteFolder folder);
  // A pull or push step: 120 s at the top, SSH_AUTH_SOCK passed through.
  boost::asio::awaitable<std::expected<void, WorkspaceChangesError>> demand_network(std::vector<std::string> arguments);

  std::string rejection(const GitOutput& output) const;

  const std::filesystem::path& git() const { return git_; }
  const std::filesystem::path& workspace() const { return workspace_; }
  const std::filesystem::path& top() const { return top_; }

 private:
  boost::asio::awaitable<std::expected<void, WorkspaceChangesError>> demanded(GitRun run);

  pty::ReaperHandle reaper_;
  GitWriteRecords records_;
  std::optional<std::filesystem::path> lock_;  // once looked at: the steps are recorded on it
  std::filesystem::path git_;
  std::filesystem::path workspace_;
  std::filesystem::path top_;
  std::vector<std::string> spellings_;
  ProbeSlot slot_;
};

// The text shown for a git run that did not succeed, with `spellings` (the
// repository top's, longest first) hidden.
std::string rejection_text(const GitOutput& output, const std::vector<std::string>& spellings);

// The trimmed message: 1 to 8,192 bytes, no control character but tab, line
// feed and carriage return.
std::expected<std::string, WorkspaceChangesError> commit_message(std::string_view text);

// From `git remote`'s output: "origin" when listed, else the first usable
// name.
std::optional<std::string> publish_remote(std::string_view text);

namespace git_argv {
std::vector<std::string> owned(std::initializer_list<std::string_view> arguments);
std::vector<std::string> commit(std::string message);
std::vector<std::string> discard(const std::vector<std::string>& paths);
std::vector<std::string> push(std::optional<std::string> remote);
}  // namespace git_argv

}  // namespace vz::terminals::changes
