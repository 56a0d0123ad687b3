#pragma once

// How the changes pane runs git and which paths it lets a request name.
//
// Every git process of the pane goes through the three runners here: the
// located `git` with "-c core.fsmonitor=false" in front, run as a bounded
// child (a cleared environment without prompts, a process group of its own
// killed at the deadline, 4 MiB per output stream). The read runner also
// switches off every content filter the repository configures and keeps
// git from descending into dirty submodules, so that no program named by a
// repository runs while the pane only looks. Writes use `run_git_os`
// directly: the user's own filters and hooks take part in the user's own
// changes.
//
// The path checks only read the file system; they never run git.
//
// Threads: the runners run on the caller's executor and await the child
// without blocking a thread; the rest is pure or blocks briefly on the file
// system.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/process/bounded_command.hpp"
#include "libs/process/child_reaper.hpp"

namespace vz::terminals::changes {

inline constexpr std::chrono::seconds kReadTimeout{15};
inline constexpr std::uint64_t kGitOutputCap = 4'194'304;
inline constexpr std::size_t kPathByteLimit = 4'096;
inline constexpr std::size_t kPathCountLimit = 512;

using GitOutput = agents::BoundedCommandOutput;

// Why a git-backed read or step failed; the order is that of the error
// tables of the commands.
enum class GitFailure : std::uint8_t {
  InvalidPath,
  WorkspaceMissing,
  Busy,
  GitUnavailable,
  GitFailed,
  TimedOut,
  OutputTooLarge,
};

// The failures of the git writes and of the path list check.
struct WorkspaceChangesError {
  enum class Kind : std::uint8_t {
    Git,
    PathCount,
    CommitMessage,
    NotRepository,
    UntrackedDiscard,
    NoRemote,
    Rejected,
  };
  Kind kind = Kind::Git;
  GitFailure git = GitFailure::GitFailed;  // Kind::Git
  std::string text;                        // Kind::Rejected: git's message, cleaned

  static WorkspaceChangesError of(GitFailure failure) { return {Kind::Git, failure, {}}; }
  static WorkspaceChangesError plain(Kind kind) { return {kind, GitFailure::GitFailed, {}}; }
  static WorkspaceChangesError rejected(std::string message) { return {Kind::Rejected, {}, std::move(message)}; }

  friend bool operator==(const WorkspaceChangesError&, const WorkspaceChangesError&) = default;
};

// Where the workspace folder's repository is: its top, canonical, and git's
// own spelling of it.
struct RepositoryHolding {
  std::filesystem::path top;
  std::string spelling;

  friend bool operator==(const RepositoryHolding&, const RepositoryHolding&) = default;
};

// One git run: `git`, the working folder, the arguments after the fixed
// prefix, the time limit and the names passed through from our environment.
struct GitRun {
  std::filesystem::path git;
  std::filesystem::path folder;
  std::vector<std::string> arguments;
  std::chrono::steady_clock::duration timeout = kReadTimeout;
  std::vector<std::string> pass_through = {};
};

boost::asio::awaitable<std::expected<GitOutput, GitFailure>> run_git_os(pty::ReaperHandle reaper, GitRun run);
// With the filter overrides and the submodule options, except for "remote",
// "rev-list" and "rev-parse", which read no content.
boost::asio::awaitable<std::expected<GitOutput, GitFailure>> run_git_read_os(pty::ReaperHandle reaper, GitRun run);
// The read runner with 15 s and nothing passed through.
boost::asio::awaitable<std::expected<GitOutput, GitFailure>> run_git(pty::ReaperHandle reaper, std::filesystem::path git,
                                                                     std::filesystem::path folder,
                                                                     std::vector<std::string> arguments);

// The override arguments for the filter listing's standard output: a bad
// key is GitFailed, a 257th driver OutputTooLarge.
std::expected<std::vector<std::string>, GitFailure> read_filter_overrides(std::string_view listing);

// Git's output as text, each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string decoded(std::string_view bytes);
// The text before the first line feed, white space trimmed.
std::string first_line(std::string_view text);
// The canonical form of an absolute path that resolves.
std::optional<std::filesystem::path> canonical_top(std::string_view text);
// "" for the top itself, "sub/x/" for a folder two levels below, nothing
// when `folder` is not inside `top`.
std::optional<std::string> workspace_prefix(const std::filesystem::path& top, const std::filesystem::path& folder);

// Nothing when `folder` is in no repository.
boost::asio::awaitable<std::expected<std::optional<RepositoryHolding>, GitFailure>> repository_holding(
    pty::ReaperHandle reaper, std::filesystem::path git, std::filesystem::path folder);

// The texts that spell the repository's top in git's messages: at least
// four characters each, longest first, no repeats.
std::vector<std::string> root_spellings(const std::filesystem::path& top, std::string_view spelling);

// A path a request may name: 1 to 4,096 bytes, no control character, not
// starting with "-", "/" or "\", no "..", not only ".", no ":".
std::expected<void, GitFailure> validate_relative_path(std::string_view path);
// 1 to 512 valid paths, no two the same after normalising.
std::expected<void, WorkspaceChangesError> validate_path_list(const std::vector<std::string>& paths);
// The path without empty and "." pieces.
std::string normalized_relative_path(std::string_view path);
// The path, links resolved as far as it exists, stays inside the top.
// Blocking (file system).
std::expected<void, GitFailure> ensure_path_under_root(const std::filesystem::path& top, std::string_view path);

// The canonical form of a workspace root given as text: absolute, an
// existing folder that resolves. Blocking (file system).
std::optional<std::filesystem::path> canonical_workspace_root(std::string_view root);

}  // namespace vz::terminals::changes
