/*
 * Runs git as a bounded child process and decides which paths a request may name. A read first
 * lists the repository's filter settings in a git run of its own, turns them into "-c" overrides,
 * and then starts the wanted command with those in front. The path helpers build on
 * workspace_prefix, which compares paths piece by piece and follows no links, so a path is
 * resolved before its place is judged. Failures travel as GitFailure values, while the exit code
 * of the wanted command is left for the caller to judge.
 */
#include "terminals/changes/git_runner.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "libs/core/files/child_visible_path.hpp"
#include "libs/core/text/unicode.hpp"
#include "terminals/git/git.hpp"

namespace vz::terminals::changes {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFilterQuery = R"(^filter\..*\.(clean|smudge|process|required)$)";

GitFailure failure_of(const agents::BoundedCommandError& error) {
  switch (error.kind) {
    case agents::BoundedCommandError::Kind::SpawnFailed:
      return GitFailure::GitUnavailable;
    case agents::BoundedCommandError::Kind::TimedOut:
      return GitFailure::TimedOut;
    case agents::BoundedCommandError::Kind::OutputTooLarge:
      return GitFailure::OutputTooLarge;
    case agents::BoundedCommandError::Kind::Io:
      return GitFailure::GitFailed;
  }
  return GitFailure::GitFailed;
}

// Subcommands that read no file content and so need no filter overrides.
bool reads_no_content(const std::vector<std::string>& arguments) {
  if (arguments.empty() || !core::is_valid_utf8(arguments.front())) return false;
  const std::string& first = arguments.front();
  return first == "remote" || first == "rev-list" || first == "rev-parse";
}

// The caller's arguments with the submodule options behind the first
// "status" or "diff".
std::vector<std::string> with_submodule_options(std::vector<std::string> arguments) {
  auto subcommand = std::ranges::find_if(arguments, [](const std::string& a) { return a == "status" || a == "diff"; });
  if (subcommand == arguments.end()) return arguments;
  // Read before the insert, which may move the strings and leave `subcommand` dangling; the second
  // insert goes on from the iterator the first one returned. {"diff", "--no-color"} becomes
  // {"diff", "--ignore-submodules=dirty", "--submodule=short", "--no-color"}.
  const bool diff = *subcommand == "diff";
  auto at = arguments.insert(subcommand + 1, "--ignore-submodules=dirty");
  if (diff) arguments.insert(at + 1, "--submodule=short");
  return arguments;
}

// Component-wise: `path` is `top` or lies below it.
bool begins_with(const fs::path& path, const fs::path& top) {
  // Also false when the rest of `path` holds ".." or a name that is not UTF-8, since
  // workspace_prefix gives nothing for those.
  return workspace_prefix(top, path).has_value();
}

// The overload with an error code keeps fs::canonical from throwing on a missing path; every error
// it reports, whatever its cause, becomes nothing.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

}  // namespace

// A git that ran to its end is a success here whatever its exit code, so callers have to look at
// exit_code themselves.
boost::asio::awaitable<std::expected<GitOutput, GitFailure>> run_git_os(pty::ReaperHandle reaper, GitRun run) {
  std::vector<std::string> arguments = {"-c", "core.fsmonitor=false"};
  arguments.insert(arguments.end(), std::make_move_iterator(run.arguments.begin()),
                   std::make_move_iterator(run.arguments.end()));
  agents::BoundedCommandRequest request{.timeout = run.timeout,
                                        .program = std::move(run.git),
                                        .arguments = std::move(arguments),
                                        .working_directory = core::child_visible_path(run.folder.native()),
                                        .extra_environment_names = std::move(run.pass_through),
                                        .output_limit = kGitOutputCap};
  auto command = agents::run_bounded_command_forwarding(std::move(request), std::move(reaper));
  auto output = co_await std::move(command);
  if (!output) co_return std::unexpected(failure_of(output.error()));
  co_return std::move(*output);
}

// Both steps use run_git_os. The listing must not come through here: "config" is not one of the
// exempt subcommands and would ask for a listing of its own without end.
boost::asio::awaitable<std::expected<GitOutput, GitFailure>> run_git_read_os(pty::ReaperHandle reaper, GitRun run) {
  if (reads_no_content(run.arguments)) {
    auto plain = run_git_os(std::move(reaper), std::move(run));
    co_return co_await std::move(plain);
  }
  // git and folder are copied, since `run` still needs them for the real command. The listing has
  // its own kReadTimeout, so run.timeout limits the second process alone.
  GitRun listing{.git = run.git,
                 .folder = run.folder,
                 .arguments = {"config", "--includes", "--null", "--name-only", "--get-regexp", std::string(kFilterQuery)},
                 .timeout = kReadTimeout};
  auto listing_run = run_git_os(reaper, std::move(listing));
  auto listed = co_await std::move(listing_run);
  if (!listed) co_return std::unexpected(listed.error());
  std::vector<std::string> arguments;
  // git config exits with 1 and no output when no key matches; that means no filters and leaves
  // the overrides empty. Any other non-zero exit, or a 1 with output, ends the read, because going
  // on would leave filters of unknown names switched on.
  if (listed->exit_code == 0) {
    auto overrides = read_filter_overrides(listed->stdout_bytes);
    if (!overrides) co_return std::unexpected(overrides.error());
    arguments = std::move(*overrides);
  } else if (listed->exit_code != 1 || !listed->stdout_bytes.empty()) {
    co_return std::unexpected(GitFailure::GitFailed);
  }
  std::vector<std::string> own = with_submodule_options(std::move(run.arguments));
  arguments.insert(arguments.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  run.arguments = std::move(arguments);
  auto reading = run_git_os(std::move(reaper), std::move(run));
  co_return co_await std::move(reading);
}

boost::asio::awaitable<std::expected<GitOutput, GitFailure>> run_git(pty::ReaperHandle reaper, fs::path git,
                                                                     fs::path folder,
                                                                     std::vector<std::string> arguments) {
  auto reading = run_git_read_os(
      std::move(reaper), GitRun{.git = std::move(git), .folder = std::move(folder), .arguments = std::move(arguments)});
  co_return co_await std::move(reading);
}

// One listed key is enough to override the whole driver: "filter.d0.smudge" alone yields four "-c"
// pairs, eight arguments, for clean, smudge, process and required.
std::expected<std::vector<std::string>, GitFailure> read_filter_overrides(std::string_view listing) {
  namespace git = tasks::execution::git;
  git::FilterDrivers drivers;
  if (auto scanned = git::scan_filter_drivers(listing, drivers); !scanned) {
    return std::unexpected(scanned.error() == git::FilterListingFault::TooManyDrivers ? GitFailure::OutputTooLarge
                                                                                      : GitFailure::GitFailed);
  }
  return git::filter_override_arguments(drivers);
}

std::string decoded(std::string_view bytes) {
  if (core::is_valid_utf8(bytes)) return std::string(bytes);
  std::string text;
  core::for_each_scalar(bytes, [&text](char32_t scalar) { core::append_utf8(text, scalar); });
  return text;
}

std::string first_line(std::string_view text) {
  return std::string(core::trim_white_space(text.substr(0, text.find('\n'))));
}

std::optional<fs::path> canonical_top(std::string_view text) {
  // A relative text would be resolved against this process's own working folder, so it is refused
  // before the file system is asked.
  if (text.empty() || !text.starts_with('/')) return std::nullopt;
  return resolved(fs::path(text));
}

// Walks both paths in step, so "/r/topper" is not inside "/r/top" although the texts begin alike.
// Names are compared as written: a folder reached through a link must be resolved first. An empty
// string means the top itself and differs from nothing.
std::optional<std::string> workspace_prefix(const fs::path& top, const fs::path& folder) {
  auto at = folder.begin();
  for (const fs::path& part : top) {
    if (part.empty()) break;  // the top's trailing separator
    if (at == folder.end() || *at != part) return std::nullopt;
    ++at;
  }
  std::string prefix;
  for (; at != folder.end(); ++at) {
    const std::string& name = at->native();
    if (name.empty() || name == ".") continue;
    if (name == ".." || name == "/" || !core::is_valid_utf8(name)) return std::nullopt;
    prefix += name;
    prefix += '/';
  }
  return prefix;
}

boost::asio::awaitable<std::expected<std::optional<RepositoryHolding>, GitFailure>> repository_holding(
    pty::ReaperHandle reaper, fs::path git, fs::path folder) {
  auto asking = run_git(std::move(reaper), std::move(git), folder, {"rev-parse", "--show-toplevel"});
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->exit_code != 0) co_return std::nullopt;
  std::string spelling = first_line(decoded(answer->stdout_bytes));
  auto top = canonical_top(spelling);
  // top is canonical here, so `folder` must be canonical too; spelled through a link it would
  // count as outside.
  if (!top || !workspace_prefix(*top, folder)) co_return std::nullopt;
  co_return RepositoryHolding{.top = std::move(*top), .spelling = std::move(spelling)};
}

std::vector<std::string> root_spellings(const fs::path& top, std::string_view spelling) {
  const std::string text = decoded(top.native());
  std::string unprefixed = text.starts_with(R"(\\?\)") ? text.substr(4) : text;
  std::string slashed = unprefixed;
  std::ranges::replace(slashed, '\\', '/');
  std::vector<std::string> spellings;
  for (std::string candidate : {std::string(spelling), slashed, unprefixed, text}) {
    if (core::scalar_count(candidate) >= 4) spellings.push_back(std::move(candidate));
  }
  // Longest first matters when one spelling sits inside another: hiding "/a/repo" before
  // "/mnt/a/repo" would turn "/mnt/a/repo/x" into "/mntx". Equal lengths are ordered by text,
  // which puts repeats side by side for std::unique.
  std::ranges::sort(spellings, [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  spellings.erase(std::unique(spellings.begin(), spellings.end()), spellings.end());
  return spellings;
}

std::expected<void, GitFailure> validate_relative_path(std::string_view path) {
  const auto invalid = std::unexpected(GitFailure::InvalidPath);
  if (path.empty() || path.size() > kPathByteLimit || !core::is_valid_utf8(path) || core::has_control(path)) {
    return invalid;
  }
  // A leading "-" could be read as an option, and a leading "/" would make the join in
  // ensure_path_under_root drop the top. A backslash is refused only in front: "dir\file" passes.
  if (path.front() == '-' || path.front() == '/' || path.front() == '\\') return invalid;
  if (path.find(':') != std::string_view::npos) return invalid;
  bool named = false;
  // Checked by piece, so "a..b" is a valid name, while "a/../b" is refused even though it would
  // stay inside.
  for (const fs::path& part : fs::path(path)) {
    const std::string& name = part.native();
    if (name == "..") return invalid;
    if (!name.empty() && name != ".") named = true;
  }
  if (!named) return invalid;
  return {};
}

std::string normalized_relative_path(std::string_view path) {
  std::string normal;
  std::size_t start = 0;
  // The loop ends once start is one past the size, so an empty path is handled as a single empty
  // piece. "./a//b/./c/" yields "a/b/c". ".." is kept like a name; refusing it is the work of
  // validate_relative_path.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") {
      if (!normal.empty()) normal += '/';
      normal += piece;
    }
    start = end + 1;
  }
  return normal;
}

std::expected<void, WorkspaceChangesError> validate_path_list(const std::vector<std::string>& paths) {
  const auto count_refused = std::unexpected(WorkspaceChangesError::plain(WorkspaceChangesError::Kind::PathCount));
  if (paths.empty() || paths.size() > kPathCountLimit) return count_refused;
  for (const std::string& path : paths) {
    if (auto valid = validate_relative_path(path); !valid) {
      return std::unexpected(WorkspaceChangesError::of(valid.error()));
    }
  }
  // Repeats are judged on the normal form, "./a/b" and "a//b/" both being "a/b", and are answered
  // like a wrong count. Sorting puts them side by side for adjacent_find. The caller's list stays
  // as given.
  std::vector<std::string> normal;
  normal.reserve(paths.size());
  for (const std::string& path : paths) normal.push_back(normalized_relative_path(path));
  std::ranges::sort(normal);
  if (std::adjacent_find(normal.begin(), normal.end()) != normal.end()) return count_refused;
  return {};
}

// Climbs from the joined path until a parent resolves, then judges where that one really is. With
// "escape" linking out of the top, "escape/file" fails at "escape", while "new/folder/file" climbs
// to the top and passes.
std::expected<void, GitFailure> ensure_path_under_root(const fs::path& top, std::string_view path) {
  const auto canonical = resolved(top);
  if (!canonical) return std::unexpected(GitFailure::WorkspaceMissing);
  // A path that does not exist (a deleted file) is judged by its nearest
  // parent that does.
  for (fs::path probe = *canonical / fs::path(path);; probe = probe.parent_path()) {
    if (!begins_with(probe, *canonical)) return std::unexpected(GitFailure::InvalidPath);
    if (auto found = resolved(probe)) {
      if (begins_with(*found, *canonical)) return {};
      return std::unexpected(GitFailure::InvalidPath);
    }
    // The root is its own parent; without this the climb could go on for ever.
    if (probe.parent_path() == probe) return std::unexpected(GitFailure::InvalidPath);
  }
}

std::optional<fs::path> canonical_workspace_root(std::string_view root) {
  if (root.empty() || !root.starts_with('/')) return std::nullopt;
  std::error_code error;
  // fs::canonical would also accept a plain file, so the folder check comes first.
  if (!fs::is_directory(fs::path(root), error)) return std::nullopt;
  return resolved(fs::path(root));
}

}  // namespace vz::terminals::changes
