#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/process/bounded_command.hpp"
#include "domain/app_error.hpp"
#include "libs/process/child_reaper.hpp"

// The only way task execution (and the manual worktrees) touch git. Every
// command is the system's `git` with "-c core.fsmonitor=false" in front,
// run as a bounded child (a cleared environment without prompts, 120 s,
// 4 MiB per output stream, the whole group killed at a bound), so that no
// repository can stall or flood the caller. Task worktrees live in the
// folder `.worktrees` directly inside a repository's main folder, one plain
// name each.
//
// Failures are one sentence addressed to the user; callers wrap it into
// their own error. The questions (`head_commit`, `repository_root`,
// `same_path`) give no answer instead of a failure.
//
// Threads: the asynchronous operations run on the caller's executor and
// wait on the child; the others block briefly on the file system or are
// pure. Nothing here takes a lock or orders two commands on one repository.
// The location of git is searched once per process, on first use, and kept
// (also when none was found).
namespace vz::tasks::execution::git {

using Message = domain::StaticSentence;
using Output = agents::BoundedCommandOutput;

inline constexpr std::chrono::seconds kCommandTimeout{120};
inline constexpr std::uint64_t kOutputLimit = 4'194'304;
inline constexpr std::size_t kFilterDriverLimit = 256;
inline constexpr std::size_t kFilterKeyLimit = 4'096;  // bytes
inline constexpr std::string_view kWorktreesFolder = ".worktrees";

// One worktree as `git worktree list --porcelain` gives it.
struct WorktreeEntry {
  std::string path;                   // as git printed it, trimmed
  std::optional<std::string> branch;  // without "refs/heads/"; none when detached or bare

  bool operator==(const WorktreeEntry&) const = default;
};

// Filter drivers ("filter.lfs"), in byte order, without repeats.
using FilterDrivers = std::set<std::string>;

// Whether `checked_worktree_directory` may create a missing `.worktrees`.
enum class WorktreesFolder : bool { MustExist, Create };

// Exited normally with code 0.
bool succeeded(const Output& output);

// The git program found for this process, if any.
const std::optional<std::filesystem::path>& git_executable();

// git with `arguments` in `folder`; any exit status is given back as it is.
boost::asio::awaitable<std::expected<Output, Message>> run(pty::ReaperHandle reaper, std::filesystem::path folder,
                                                           std::vector<std::string> arguments);

// As `run`, with every clean, smudge and process filter that the
// configuration of `configuration_folders` (include files too) names turned
// off and no driver required, so that no filter program of a repository
// runs during the command.
boost::asio::awaitable<std::expected<Output, Message>> run_without_filters(
    pty::ReaperHandle reaper, std::filesystem::path folder, std::vector<std::filesystem::path> configuration_folders,
    std::vector<std::string> arguments);

// Why a filter query's key list was refused: a key that could change what
// an override means (an "=", a control character, a wrong shape), or more
// than 256 drivers.
enum class FilterListingFault : std::uint8_t { Malformed, TooManyDrivers };

// Adds the drivers named in the NUL-separated key list of the filter query
// to `drivers`; on a refusal `drivers` holds what was read before it.
std::expected<void, FilterListingFault> scan_filter_drivers(std::string_view output, FilterDrivers& drivers);
// The same with both refusals as one sentence.
std::expected<void, Message> collect_filter_drivers(std::string_view output, FilterDrivers& drivers);

// Four "-c" settings per driver, in the drivers' byte order: empty clean,
// smudge and process commands, and not required.
std::vector<std::string> filter_override_arguments(const FilterDrivers& drivers);

// The HEAD commit (40 or 64 hex digits, as printed).
boost::asio::awaitable<std::optional<std::string>> head_commit(pty::ReaperHandle reaper, std::filesystem::path folder);
// The top folder of the repository holding `folder`.
boost::asio::awaitable<std::optional<std::string>> repository_root(pty::ReaperHandle reaper,
                                                                   std::filesystem::path folder);
// The worktrees of the repository, its main worktree first.
boost::asio::awaitable<std::expected<std::vector<WorktreeEntry>, Message>> list_worktrees(pty::ReaperHandle reaper,
                                                                                          std::filesystem::path folder);
// Never fails: lines it does not know are skipped.
std::vector<WorktreeEntry> parse_worktree_list(std::string_view text);

// `<repository>/.worktrees/<name>`; touches nothing.
std::filesystem::path worktree_directory(const std::filesystem::path& repository, std::string_view name);

// `worktree_directory(repository, name)` once the repository, `.worktrees`
// (made when missing and allowed) and the worktree folder (when present)
// are real folders, each directly inside the one before; a link anywhere
// on that road is refused.
std::expected<std::filesystem::path, Message> checked_worktree_directory(const std::filesystem::path& repository,
                                                                         std::string_view name, WorktreesFolder folder);

// Appends "/.worktrees/" once to the repository's private ignore list (the
// file `git rev-parse --git-path info/exclude` names, made when missing),
// so that neither status nor `git add -A` sees the worktrees. False when
// it could not be written.
boost::asio::awaitable<bool> exclude_worktrees(pty::ReaperHandle reaper, std::filesystem::path repository);

// `git worktree add -b branch path base` for a path that is
// `<repository>/.worktrees/<name>`, checked before and after, with the
// worktrees left out of the repository's status first. It runs with
// the repository's own filters and hooks: they are the user's
// configuration of the user's repository. A failed add is left as git left
// it.
boost::asio::awaitable<std::expected<void, Message>> add_worktree(pty::ReaperHandle reaper,
                                                                  std::filesystem::path repository,
                                                                  std::filesystem::path path, std::string branch,
                                                                  std::string base);

// True when both name one folder: by their text (backslashes as slashes,
// trailing slashes, "." and repeated separators aside), else by their
// canonical paths. A path that cannot be resolved names no folder.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vz::tasks::execution::git
