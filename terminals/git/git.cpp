/*
 * Runs git as a child process with a time and output limit, and turns what it prints into commits,
 * root paths, worktree entries and filter driver names. Commands start in `run`, which finds git
 * once, adds a shared option and reports a failure to run as a Message, leaving the exit code to
 * the caller. `run_without_filters` first asks git for the configured filter drivers and then
 * passes overrides that blank them. Adding a worktree follows a fixed order: check the path, write
 * the ignore entry, run git, check the path again. The coroutines share no state beyond the cached
 * git location.
 */
#include "terminals/git/git.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/core/files/child_visible_path.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::tasks::execution::git {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBranchPrefix = "refs/heads/";
// Matches the configuration keys that give a filter driver a command or make it mandatory.
// `filter.x.clean` matches, while `filter.x.other` does not. `scan_filter_drivers` accepts the
// same four settings, so a change here has to be made there and in `append_overrides` too.
constexpr std::string_view kFilterQuery = R"(^filter\..*\.(clean|smudge|process|required)$)";
constexpr Message kRedirected = "A worktree folder is redirected or unavailable. No workspace was enrolled.";
constexpr Message kNotRepresentable = "The worktree path is not representable.";
constexpr Message kUnsupportedFilters = "The repository's filter configuration is not supported here.";

// Git's output as text, each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string text_of(std::string_view bytes) {
  if (core::is_valid_utf8(bytes)) return std::string(bytes);
  std::string text;
  core::for_each_scalar(bytes, [&text](char32_t scalar) { core::append_utf8(text, scalar); });
  return text;
}

std::string trimmed(std::string_view text) { return std::string(core::trim_white_space(text)); }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One component that names an entry of its folder and nothing else.
bool is_plain_component(std::string_view name) {
  // A slash would let the name reach into another folder, and a NUL would cut the path short once
  // it is passed to the system as a C string.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A directory itself, not a link to one.
bool is_real_folder(const fs::path& path) {
  // `lstat` describes the link itself, where `stat` would follow it and report a linked folder as
  // real. A path that cannot be examined counts as not a folder.
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<fs::path> resolved_path(const fs::path& path) {
  std::error_code error;
  // `canonical` follows all links and needs the path to exist, so a missing path ends as nullopt
  // here rather than as an exception.
  fs::path resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

// The canonical path of `path` when it is a real folder directly inside the
// canonical folder `parent`.
std::optional<fs::path> folder_inside(const fs::path& path, const fs::path& parent) {
  // The link test has to come before resolving, because the canonical path no longer shows that
  // the last component was a link. `parent` is compared as it stands, so it must already be
  // canonical: `/r/c/t` passes with parent `/r/c`.
  if (!is_real_folder(path)) return std::nullopt;
  auto resolved = resolved_path(path);
  if (!resolved || resolved->parent_path() != parent) return std::nullopt;
  return resolved;
}

// The four overrides of one driver: no clean, smudge or process command,
// and not required.
void append_overrides(std::vector<std::string>& arguments, const std::string& driver) {
  // `driver` is the key without its setting, so `filter.x` yields `-c filter.x.clean=`, `-c
  // filter.x.smudge=`, `-c filter.x.process=` and `-c filter.x.required=false`. The last one
  // matters because git treats a required filter without a command as an error.
  for (std::string_view setting : {".clean=", ".smudge=", ".process=", ".required=false"}) {
    arguments.emplace_back("-c");
    arguments.push_back(driver + std::string(setting));
  }
}

// The components of a path's text: absolute or not, then the names, without
// empty and "." components (a leading "." of a relative path stays).
std::pair<bool, std::vector<std::string_view>> components(std::string_view text) {
  // `/a//b/./c` gives true with a, b, c, and `./a` gives false with `.`, a. A `..` is kept as a
  // name, not resolved. The returned views point into `text`, which must outlive them.
  const bool absolute = text.starts_with('/');
  std::vector<std::string_view> names;
  std::size_t start = 0;
  // The bound is inclusive so that a start equal to the size is still a valid, empty `substr`. The
  // last round sets `start` one past the size, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view name = text.substr(start, end - start);
    if (!name.empty() && (name != "." || (names.empty() && !absolute && start == 0))) names.push_back(name);
    start = end + 1;
  }
  return {absolute, names};
}

// Backslashes count as separators, so `a\b\` and `a/b` give the same text. Trailing slashes go,
// but a lone `/` stays so that the root does not become an empty path.
std::string normalised(const fs::path& path) {
  std::string text = text_of(path.native());
  std::ranges::replace(text, '\\', '/');
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

// Looks at the exit code alone, so callers first make sure that `run` returned an Output at all.
bool succeeded(const Output& output) { return output.exit_code == 0; }

const std::optional<fs::path>& git_executable() {
  // The search runs once, on first use, and its result is kept for the life of the process. That
  // includes a failed search: git installed later is not noticed until a restart.
  static const std::optional<fs::path> location = agents::locate_executable();
  return location;
}

boost::asio::awaitable<std::expected<Output, Message>> run(pty::ReaperHandle reaper, fs::path folder,
                                                           std::vector<std::string> arguments) {
  const std::optional<fs::path>& git = git_executable();
  if (!git) co_return std::unexpected(Message("Git is not installed or could not be found."));
  // Options given with `-c` must stand before the subcommand, so they are put in front of the
  // caller's arguments. Turning `core.fsmonitor` off keeps git from starting a file system monitor
  // that the repository's configuration names.
  std::vector<std::string> prefixed = {"-c", "core.fsmonitor=false"};
  prefixed.insert(prefixed.end(), std::make_move_iterator(arguments.begin()), std::make_move_iterator(arguments.end()));
  agents::BoundedCommandRequest request{.timeout = kCommandTimeout,
                                        .program = *git,
                                        .arguments = std::move(prefixed),
                                        .working_directory = core::child_visible_path(folder.native()),
                                        .extra_environment_names = {},
                                        .output_limit = kOutputLimit};
  auto command = agents::run_bounded_command_forwarding(std::move(request), std::move(reaper));
  auto output = co_await std::move(command);
  if (!output) co_return std::unexpected(Message("Git could not be run in the workspace."));
  co_return std::move(*output);
}

boost::asio::awaitable<std::expected<Output, Message>> run_without_filters(pty::ReaperHandle reaper, fs::path folder,
                                                                           std::vector<fs::path> configuration_folders,
                                                                           std::vector<std::string> arguments) {
  // One set is filled from all configuration folders, so the final command overrides the union of
  // their drivers. Any failed query or refused key returns before that command is started.
  FilterDrivers drivers;
  for (const fs::path& configured : configuration_folders) {
    // `--null` ends each key with a NUL, so a driver name holding unusual characters still arrives
    // as one key. The reaper handle is copied here because later rounds and the final command need
    // it as well.
    auto query = run(reaper, configured,
                     {"config", "--includes", "--null", "--name-only", "--get-regexp", std::string(kFilterQuery)});
    auto keys = co_await std::move(query);
    if (!keys) co_return std::unexpected(keys.error());
    if (keys->exit_code == 0) {
      if (auto collected = collect_filter_drivers(keys->stdout_bytes, drivers); !collected) {
        co_return std::unexpected(collected.error());
      }
    } else if (keys->exit_code != 1 || !keys->stdout_bytes.empty()) {
      co_return std::unexpected(Message("The repository's configuration could not be read."));
    }
  }
  // The overrides go ahead of the caller's arguments, whose first element is expected to be the
  // subcommand: `-c filter.x.clean= ... status`.
  std::vector<std::string> overridden = filter_override_arguments(drivers);
  overridden.insert(overridden.end(), std::make_move_iterator(arguments.begin()),
                    std::make_move_iterator(arguments.end()));
  auto command = run(std::move(reaper), std::move(folder), std::move(overridden));
  co_return co_await std::move(command);
}

// Adds to `drivers` the driver part of each NUL-terminated key in `output`. Empty output is valid
// and adds nothing. On a fault, the drivers found before it stay in the set.
std::expected<void, FilterListingFault> scan_filter_drivers(std::string_view output, FilterDrivers& drivers) {
  // A list that was cut off lacks its final NUL and is refused instead of being read in part. The
  // check also guarantees that the `find` in the loop succeeds.
  if (!output.empty() && output.back() != '\0') return std::unexpected(FilterListingFault::Malformed);
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = output.find('\0', start);
    const std::string_view key = output.substr(start, end - start);
    start = end + 1;
    if (key.empty()) continue;
    // An `=` in the key would break the override, since git splits a `-c` argument at the first
    // one: `filter.a=b.clean=` would set `filter.a` to `b.clean=`.
    if (key.size() > kFilterKeyLimit || !core::is_valid_utf8(key) || key.find('=') != std::string_view::npos ||
        core::has_control(key)) {
      return std::unexpected(FilterListingFault::Malformed);
    }
    // Driver names may contain dots themselves, so the split is at the last one:
    // `filter.a.b.clean` gives driver `filter.a.b` and setting `clean`.
    const std::size_t dot = key.rfind('.');
    if (dot == std::string_view::npos) return std::unexpected(FilterListingFault::Malformed);
    const std::string_view driver = key.substr(0, dot);
    const std::string_view setting = key.substr(dot + 1);
    const bool known = setting == "clean" || setting == "smudge" || setting == "process" || setting == "required";
    // `filter.` has seven characters, so a length of at least eight means a name follows.
    // `filter..clean` leaves just `filter.` and is refused.
    if (!known || !driver.starts_with("filter.") || driver.size() < 8) {
      return std::unexpected(FilterListingFault::Malformed);
    }
    drivers.emplace(driver);
    // The limit applies to the whole set, including drivers that earlier calls put there, not to
    // this output alone.
    if (drivers.size() > kFilterDriverLimit) return std::unexpected(FilterListingFault::TooManyDrivers);
  }
  return {};
}

std::expected<void, Message> collect_filter_drivers(std::string_view output, FilterDrivers& drivers) {
  if (!scan_filter_drivers(output, drivers)) return std::unexpected(kUnsupportedFilters);
  return {};
}

std::vector<std::string> filter_override_arguments(const FilterDrivers& drivers) {
  std::vector<std::string> arguments;
  // Each driver takes eight arguments: four settings, each with its own `-c`.
  arguments.reserve(drivers.size() * 8);
  for (const std::string& driver : drivers) append_overrides(arguments, driver);
  return arguments;
}

boost::asio::awaitable<std::optional<std::string>> head_commit(pty::ReaperHandle reaper, fs::path folder) {
  // `^{commit}` makes git resolve HEAD to a commit, and `--verify` makes it fail when there is
  // none, as on a branch without commits. That case returns nullopt, just as a failure to run git
  // does.
  auto command = run(std::move(reaper), std::move(folder), {"rev-parse", "--verify", "HEAD^{commit}"});
  auto output = co_await std::move(command);
  if (!output || !succeeded(*output)) co_return std::nullopt;
  std::string commit = trimmed(text_of(output->stdout_bytes));
  // A full object name has 40 hex digits with SHA-1 and 64 with SHA-256. Anything else is not
  // passed on as a commit.
  if ((commit.size() != 40 && commit.size() != 64) || !std::ranges::all_of(commit, is_hex_digit)) {
    co_return std::nullopt;
  }
  co_return commit;
}

boost::asio::awaitable<std::optional<std::string>> repository_root(pty::ReaperHandle reaper, fs::path folder) {
  auto command = run(std::move(reaper), std::move(folder), {"rev-parse", "--show-toplevel"});
  auto output = co_await std::move(command);
  if (!output || !succeeded(*output)) co_return std::nullopt;
  const std::string text = text_of(output->stdout_bytes);
  // Without a newline `find` returns npos and `substr` takes the whole text. The view refers to
  // `text`, which therefore has to stay a named local.
  std::string_view line = std::string_view(text).substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string root = trimmed(line);
  if (root.empty()) co_return std::nullopt;
  co_return root;
}

boost::asio::awaitable<std::expected<std::vector<WorktreeEntry>, Message>> list_worktrees(pty::ReaperHandle reaper,
                                                                                          fs::path folder) {
  auto command = run(std::move(reaper), std::move(folder), {"worktree", "list", "--porcelain"});
  auto output = co_await std::move(command);
  if (!output) co_return std::unexpected(output.error());
  if (!succeeded(*output)) co_return std::unexpected(Message("The repository's worktrees could not be listed."));
  co_return parse_worktree_list(text_of(output->stdout_bytes));
}

// Reads records that open with a `worktree` line and end at a blank line, at the next `worktree`
// line or at the end of the text. Other lines, such as `HEAD` or `detached`, are skipped, so a
// worktree with a detached head keeps an empty `branch`.
std::vector<WorktreeEntry> parse_worktree_list(std::string_view text) {
  std::vector<WorktreeEntry> entries;
  std::optional<WorktreeEntry> open;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("worktree ")) {
      if (open) entries.push_back(std::move(*open));
      open = WorktreeEntry{.path = trimmed(line.substr(9)), .branch = std::nullopt};
    } else if (open && line.starts_with("branch ")) {
      std::string_view branch = core::trim_white_space(line.substr(7));
      // `refs/heads/fix/a` becomes `fix/a`; a ref outside that prefix keeps its full name.
      if (branch.starts_with(kBranchPrefix)) branch.remove_prefix(kBranchPrefix.size());
      open->branch = std::string(branch);
    } else if (open && core::trim_white_space(line).empty()) {
      entries.push_back(std::move(*open));
      open.reset();
    }
  }
  // The last record may lack a closing blank line and would otherwise be lost.
  if (open) entries.push_back(std::move(*open));
  return entries;
}

fs::path worktree_directory(const fs::path& repository, std::string_view name) {
  // Joins the parts without looking at the disk. An absolute `name` would replace everything to
  // its left, which is why `checked_worktree_directory` tests the name first.
  return repository / kWorktreesFolder / name;
}

// Returns the worktree path if nothing exists there yet or if it is a real folder directly inside
// the container. `folder` governs the container alone: a worktree that does not exist is accepted
// with either value.
std::expected<fs::path, Message> checked_worktree_directory(const fs::path& repository, std::string_view name,
                                                            WorktreesFolder folder) {
  if (!is_plain_component(name) || !is_real_folder(repository)) return std::unexpected(kRedirected);
  const auto repository_path = resolved_path(repository);
  if (!repository_path) return std::unexpected(kRedirected);

  const fs::path container = repository / kWorktreesFolder;
  struct stat info {};
  if (::lstat(container.c_str(), &info) != 0) {
    // Only a container that is plainly absent may be created. Other errors, such as denied access,
    // say nothing about what is there and are refused.
    if (errno != ENOENT || folder != WorktreesFolder::Create) return std::unexpected(kRedirected);
    // EEXIST is tolerated because another process may have made the entry since the `lstat`.
    // Whatever now stands there still has to pass `folder_inside` below.
    if (::mkdir(container.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(kRedirected);
  }
  const auto container_path = folder_inside(container, *repository_path);
  if (!container_path) return std::unexpected(kRedirected);

  const fs::path worktree = worktree_directory(repository, name);
  if (::lstat(worktree.c_str(), &info) != 0) {
    if (errno != ENOENT) return std::unexpected(kRedirected);
    return worktree;
  }
  if (!folder_inside(worktree, *container_path)) return std::unexpected(kRedirected);
  // The path is returned as built from `repository`, not in canonical form, because `add_worktree`
  // compares it with the path its caller passed.
  return worktree;
}

namespace {

// The leading slash ties the pattern to the top of the repository, and the trailing slash limits
// it to directories.
constexpr std::string_view kExcludeLine = "/.worktrees/";
constexpr std::size_t kExcludeFileLimit = 1'048'576;

// A line of the ignore list that already leaves `.worktrees` out.
bool excludes_worktrees(std::string_view text) {
  for (std::string_view rest = text; !rest.empty();) {
    // `min` turns npos into the remaining length, so a last line without a newline is still
    // examined. The second `min` keeps `remove_prefix` within the view in that same case.
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = core::trim_white_space(rest.substr(0, end));
    if (line == "/.worktrees/" || line == ".worktrees/" || line == "/.worktrees" || line == ".worktrees") return true;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return false;
}

// `/.worktrees/` added to the ignore list `file` unless a line there says so.
// The list is written whole to a temporary file renamed over it, so git never
// reads a half-written list; a link in its place is refused by the read.
bool add_exclude_line(const fs::path& file) {
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error) return false;
  auto text = core::read_bounded(file, kExcludeFileLimit);
  // A missing list counts as empty. After any other read error the function stops, since writing
  // then would replace contents it has not seen.
  if (!text && text.error().kind != core::FileErrorKind::NotFound) return false;
  const std::string existing = text ? std::move(*text) : std::string();
  if (excludes_worktrees(existing)) return true;
  std::string next = existing;
  // Without this newline the pattern would join an unfinished last line: `*.log` would turn into
  // `*.log/.worktrees/`, spoiling both entries.
  if (!next.empty() && !next.ends_with('\n')) next.push_back('\n');
  next.append(kExcludeLine).push_back('\n');
  return core::atomic_write(file, next, core::FileMode::Shared).has_value();
}

// Keeps the task worktrees out of the project's own status and `git add`:
// `/.worktrees/` goes into the repository's private ignore list (git's
// info/exclude of its common folder, never committed). Without it a worktree
// would be staged by `git add -A` as an embedded repository, so a failure
// stops the add.
boost::asio::awaitable<bool> exclude_worktrees_folder(pty::ReaperHandle reaper, fs::path repository) {
  auto asking = run(std::move(reaper), repository, {"rev-parse", "--git-path", "info/exclude"});
  auto asked = co_await std::move(asking);
  // Failure to run, a non-zero exit and blank output all end as an empty path, so they share the
  // warning and the false result below.
  fs::path file = asked && succeeded(*asked) ? fs::path(trimmed(text_of(asked->stdout_bytes))) : fs::path();
  // Git may print the path relative to the folder it ran in, which is `repository`, and not
  // relative to this process's own working directory.
  if (!file.empty() && file.is_relative()) file = repository / file;
  if (file.empty() || !add_exclude_line(file)) {
    core::log_warn("task_git.worktrees_not_excluded", {{"repository", repository.native()}});
    co_return false;
  }
  co_return true;
}

}  // namespace

// Can be repeated: once the line is present, the list is left unwritten. `add_worktree` performs
// this step itself and needs no earlier call.
boost::asio::awaitable<bool> exclude_worktrees(pty::ReaperHandle reaper, fs::path repository) {
  co_return co_await exclude_worktrees_folder(std::move(reaper), repository);
}

// Creates `branch` at `base` and checks it out at `path`, which must be the path
// `worktree_directory` gives for `repository` and the last component of `path`.
boost::asio::awaitable<std::expected<void, Message>> add_worktree(pty::ReaperHandle reaper, fs::path repository,
                                                                  fs::path path, std::string branch, std::string base) {
  const std::string name = path.filename().native();
  if (!is_plain_component(name) || !core::is_valid_utf8(name)) co_return std::unexpected(kNotRepresentable);
  auto checked = checked_worktree_directory(repository, name, WorktreesFolder::Create);
  if (!checked) co_return std::unexpected(checked.error());
  // Only the last component of `path` was used so far. This comparison is by components and
  // resolves no links, so `path` must spell the repository the same way as `repository` does.
  if (*checked != path) co_return std::unexpected(Message("The worktree path is outside the repository."));
  std::string visible = core::child_visible_path(path.native());
  if (!core::is_valid_utf8(visible)) co_return std::unexpected(kNotRepresentable);
  // Comes before git runs, so that no worktree is made while the ignore entry is missing. The
  // handle is copied because the command below still needs it.
  if (!co_await exclude_worktrees_folder(reaper, repository)) {
    co_return std::unexpected(Message("Worktrees could not be updated. Check the repository and retry."));
  }

  auto command = run(std::move(reaper), repository,
                     {"worktree", "add", "-b", std::move(branch), std::move(visible), std::move(base)});
  auto added = co_await std::move(command);
  if (!added) co_return std::unexpected(added.error());
  if (!succeeded(*added)) {
    co_return std::unexpected(Message("The task worktree could not be created. Check the repository and try again."));
  }
  // The folders may have changed while git was running, so the result is checked again, this time
  // without creating the container. An error here does not remove what git has made.
  auto made = checked_worktree_directory(repository, name, WorktreesFolder::MustExist);
  if (!made) co_return std::unexpected(made.error());
  co_return std::expected<void, Message>{};
}

bool same_path(const fs::path& a, const fs::path& b) {
  // Comparing text first lets paths that do not exist match, such as `/r/a/` and `/r//a`. The
  // component views point into the temporary strings, which live until the end of this condition,
  // so the calls cannot be split into separate statements without naming the strings.
  if (components(normalised(a)) == components(normalised(b))) return true;
  const auto first = resolved_path(a);
  const auto second = resolved_path(b);
  // Links and `..` are settled here, which needs both paths to exist. If either cannot be
  // resolved, the paths count as different.
  return first && second && *first == *second;
}

}  // namespace vz::tasks::execution::git
