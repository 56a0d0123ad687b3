/*
 * Carries out the git writes of a workspace: stage, unstage, discard, commit, pull and push. The
 * service methods check the paths or message they are given and hand a WriteAsk to written(),
 * which claims the workspace through begin_write, deals with a leftover index lock, runs the steps
 * and reads the changes anew for the answer. The GitWrite from begin_write holds the slot, the
 * repository's place and the spellings to hide until that last read is over. Questions to git go
 * through probe; changes go through demand or demand_network, where a non-zero exit becomes a
 * Rejected error.
 */
#include "terminals/changes/git_write.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include <unicode/uchar.h>

#include "libs/core/text/unicode.hpp"
#include "terminals/changes/file_diff.hpp"

namespace vz::terminals::changes {
namespace {

namespace fs = std::filesystem;
using Kind = WorkspaceChangesError::Kind;

enum class Operation : std::uint8_t { Stage, StageAll, Unstage, Discard, Commit, Pull, Push };

// What one write operation was asked to do, checked before admission.
struct WriteAsk {
  Operation operation;
  std::vector<std::string> paths = {};
  std::string message = {};
  bool stage_all = false;
};

std::expected<void, WorkspaceChangesError> fail(Kind kind) {
  return std::unexpected(WorkspaceChangesError::plain(kind));
}

// The heads given here end in "--", so that git takes what follows as paths even if one looks like
// an option.
std::vector<std::string> with_paths(std::initializer_list<std::string_view> head, const std::vector<std::string>& paths) {
  std::vector<std::string> arguments = git_argv::owned(head);
  arguments.insert(arguments.end(), paths.begin(), paths.end());
  return arguments;
}

// The first scalar at `at`, if any.
std::optional<char32_t> scalar_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  if (static_cast<unsigned char>(text[at]) < 0x80) return static_cast<char32_t>(text[at]);
  // Four bytes are the longest UTF-8 sequence, so decoding that much is enough; a following
  // character cut in half does no harm, as only the first scalar is used.
  const std::u32string scalars = core::to_utf32(text.substr(at, 4));
  if (scalars.empty()) return std::nullopt;
  return scalars.front();
}

// A character that continues a name, so the spelling before it is part of
// a longer one (a sibling folder "repo-old" of "repo").
bool continues_name(char32_t scalar) {
  // With "." in the set, "repo.git" beside "repo" stays as it is; a quote, a space or a colon
  // after the spelling ends the name.
  return u_isalnum(static_cast<UChar32>(scalar)) || scalar == U'-' || scalar == U'.' || scalar == U'_' ||
         scalar == U'~';
}

// One pass over `text`, so that many occurrences cost no more than one;
// the searcher skips ahead by the spelling's length where it can.
std::string hide_spelling(const std::string& text, std::string_view spelling) {
  // The spelling must not be empty, or the search could match at the same place for ever;
  // root_spellings keeps only those of four characters or more. With "/r/repo", "/r/repo/a.c"
  // becomes "a.c", "'/r/repo'" becomes "'.'" and "/r/repo-old" is left alone.
  const std::boyer_moore_horspool_searcher searcher(spelling.begin(), spelling.end());
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  auto at = text.begin();
  while (true) {
    at = std::search(at, text.end(), searcher);
    if (at == text.end()) break;
    const auto offset = static_cast<std::size_t>(at - text.begin());
    const std::optional<char32_t> next = scalar_at(text, offset + spelling.size());
    const bool separator = next == U'/' || next == U'\\';
    if (!separator && next && continues_name(*next)) {
      // A longer name: step over it without moving `from`, so its text is copied with the next
      // piece or with the tail.
      at += static_cast<std::ptrdiff_t>(spelling.size());
      continue;
    }
    out.append(text, from, offset - from);
    if (!separator) out.push_back('.');
    from = offset + spelling.size() + (separator ? 1 : 0);
    at = text.begin() + static_cast<std::ptrdiff_t>(from);
  }
  out.append(text, from, std::string::npos);
  return out;
}

// Both "\r\n" and a lone "\r", which git prints to redraw progress lines, count as one line end:
// "a\r\nb\rc" becomes "a\nb\nc".
std::string unified_line_ends(std::string text) {
  if (text.find('\r') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
    } else {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return out;
}

bool is_usable_remote(std::string_view name) {
  // git push gets the name with no "--" before it, so one with a leading "-" would be read as an
  // option.
  if (name.empty() || name.starts_with('-')) return false;
  bool usable = true;
  core::for_each_scalar(name, [&usable](char32_t scalar) {
    if (core::is_white_space(scalar) || core::is_control(scalar)) usable = false;
  });
  return usable;
}

// The paths, each confined under the top.
std::expected<void, WorkspaceChangesError> confined(const GitWrite& write, const std::vector<std::string>& paths) {
  // Paths count from the repository's top, the folder in which the commands that name them run. An
  // empty list passes, as operations without paths need.
  for (const std::string& path : paths) {
    if (auto inside = ensure_path_under_root(write.top(), path); !inside) {
      return std::unexpected(WorkspaceChangesError::of(inside.error()));
    }
  }
  return {};
}

boost::asio::awaitable<std::expected<void, WorkspaceChangesError>> unstage_steps(GitWrite& write,
                                                                                 std::vector<std::string> paths) {
  // Only the exit code matters: zero when HEAD names a commit. In the other case "--cached" takes
  // the paths out of the index and leaves the files on disk, and "-r" lets a path be a folder.
  auto asking = write.probe({"rev-parse", "--verify", "--quiet", "HEAD"});
  auto head = co_await std::move(asking);
  if (!head) co_return std::unexpected(head.error());
  // Before the first commit there is nothing to restore from: the paths
  // leave the index instead.
  auto arguments = head->exit_code == 0 ? with_paths({"--literal-pathspecs", "restore", "--staged", "--"}, paths)
                                        : with_paths({"--literal-pathspecs", "rm", "--cached", "-r", "-q", "--"}, paths);
  auto removing = write.demand(std::move(arguments), kWriteTimeout, WriteFolder::RepositoryTop);
  co_return co_await std::move(removing);
}

// Refuses the whole list as soon as one path is untracked, before anything is restored: the index
// holds no copy to bring such a file back from.
boost::asio::awaitable<std::expected<void, WorkspaceChangesError>> discard_steps(GitWrite& write,
                                                                                 std::vector<std::string> paths) {
  // With "all", git names each file in an untracked folder; otherwise it would print just "dir/",
  // and "dir/x" would not be found in the set.
  auto listing = write.probe({"status", "--porcelain=v1", "-z", "--untracked-files=all"});
  auto status = co_await std::move(listing);
  if (!status) co_return std::unexpected(status.error());
  if (status->exit_code != 0) co_return std::unexpected(WorkspaceChangesError::rejected(write.rejection(*status)));
  std::set<std::string> untracked;
  for (const ChangedFile& file : parse_porcelain_z(status->stdout_bytes)) {
    if (file.index == U'?' && file.worktree == U'?') untracked.insert(normalized_relative_path(file.path));
  }
  for (const std::string& path : paths) {
    if (untracked.contains(normalized_relative_path(path))) co_return fail(Kind::UntrackedDiscard);
  }
  auto restoring = write.demand(git_argv::discard(paths), kWriteTimeout, WriteFolder::RepositoryTop);
  co_return co_await std::move(restoring);
}

boost::asio::awaitable<std::expected<void, WorkspaceChangesError>> push_steps(GitWrite& write) {
  // The counts are not read; what matters is whether git can work out "@{upstream}". If it can, a
  // plain "push" follows. A non-zero exit is taken as a branch without an upstream, which has to
  // be published to a remote by name.
  auto asking = write.probe({"rev-list", "--left-right", "--count", "@{upstream}...HEAD"});
  auto upstream = co_await std::move(asking);
  if (!upstream) co_return std::unexpected(upstream.error());
  std::optional<std::string> remote;
  if (upstream->exit_code != 0) {
    auto listing = write.probe({"remote"});
    auto remotes = co_await std::move(listing);
    if (!remotes) co_return std::unexpected(remotes.error());
    if (remotes->exit_code != 0) co_return std::unexpected(WorkspaceChangesError::rejected(write.rejection(*remotes)));
    remote = publish_remote(decoded(remotes->stdout_bytes));
    if (!remote) co_return fail(Kind::NoRemote);
  }
  auto pushing = write.demand_network(git_argv::push(std::move(remote)));
  co_return co_await std::move(pushing);
}

boost::asio::awaitable<std::expected<void, WorkspaceChangesError>> write_steps(GitWrite& write, WriteAsk ask) {
  // All paths are judged before the first command that writes, so a bad one stops the operation
  // with nothing changed.
  if (auto inside = confined(write, ask.paths); !inside) co_return inside;
  // "." in the workspace folder limits this to that folder and what lies below, even when the
  // repository reaches further up; "-A" takes in deleted and new files too.
  const auto stage_all_step = [&write] {
    return write.demand(git_argv::owned({"--literal-pathspecs", "add", "-A", "--", "."}), kWriteTimeout,
                        WriteFolder::WorkspaceFolder);
  };
  switch (ask.operation) {
    case Operation::Stage: {
      auto staging = write.demand(with_paths({"--literal-pathspecs", "add", "--"}, ask.paths), kWriteTimeout,
                                  WriteFolder::RepositoryTop);
      co_return co_await std::move(staging);
    }
    case Operation::StageAll: {
      auto staging = stage_all_step();
      co_return co_await std::move(staging);
    }
    case Operation::Unstage: {
      auto unstaging = unstage_steps(write, std::move(ask.paths));
      co_return co_await std::move(unstaging);
    }
    case Operation::Discard: {
      auto discarding = discard_steps(write, std::move(ask.paths));
      co_return co_await std::move(discarding);
    }
    case Operation::Commit: {
      // A failed staging ends the commit. If the commit fails instead, what was staged stays
      // staged.
      if (ask.stage_all) {
        auto staging = stage_all_step();
        auto staged = co_await std::move(staging);
        if (!staged) co_return staged;
      }
      auto committing = write.demand(git_argv::commit(std::move(ask.message)), kCommitTimeout, WriteFolder::RepositoryTop);
      co_return co_await std::move(committing);
    }
    case Operation::Pull: {
      // "--ff-only" makes git refuse branches that have parted instead of merging them; the
      // refusal comes back as Rejected.
      auto pulling = write.demand_network(git_argv::owned({"pull", "--ff-only"}));
      co_return co_await std::move(pulling);
    }
    case Operation::Push: {
      auto pushing = push_steps(write);
      co_return co_await std::move(pushing);
    }
  }
  co_return fail(Kind::Git);
}

// Keeps the service by reference across every wait, so the service must outlive the operation.
// `write`, and the slot with it, lives to the end of the coroutine. Clearing the lock comes before
// the steps also because it sets lock_, without which demanded() opens no record; a push therefore
// runs without one.
boost::asio::awaitable<WorkspaceChangesService::WriteResult> written(const WorkspaceChangesService& service,
                                                                     core::Uuid workspace_id, std::string root,
                                                                     WriteAsk ask) {
  auto admitting = service.begin_write(workspace_id, std::move(root));
  auto write = co_await std::move(admitting);
  if (!write) co_return std::unexpected(std::move(write.error()));
  // A push writes no index: a lock there does not stand in its way.
  if (ask.operation != Operation::Push) {
    auto clearing = write->clear_interrupted_lock();
    auto cleared = co_await std::move(clearing);
    if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  }
  auto running = write_steps(*write, std::move(ask));
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(std::move(done.error()));
  // Read again while the slot is still held; a failure here is the answer
  // even though the write took effect.
  auto reading = service.read_changes_at(write->git(), write->workspace());
  auto view = co_await std::move(reading);
  if (!view) co_return std::unexpected(WorkspaceChangesError::of(view.error()));
  co_return std::move(*view);
}

}  // namespace

// A non-zero exit is not an error here: unstage and push draw their answer from it, and other
// callers turn it into a rejection themselves.
boost::asio::awaitable<std::expected<GitOutput, WorkspaceChangesError>> GitWrite::probe(
    std::vector<std::string> arguments) {
  auto reading =
      run_git_read_os(reaper_, GitRun{.git = git_, .folder = top_, .arguments = std::move(arguments), .timeout = kReadTimeout});
  auto output = co_await std::move(reading);
  if (!output) co_return std::unexpected(WorkspaceChangesError::of(output.error()));
  co_return std::move(*output);
}

boost::asio::awaitable<std::expected<void, WorkspaceChangesError>> GitWrite::demand(
    std::vector<std::string> arguments, std::chrono::steady_clock::duration limit, WriteFolder folder) {
  auto running = demanded(GitRun{.git = git_,
                                 .folder = folder == WriteFolder::RepositoryTop ? top_ : workspace_,
                                 .arguments = std::move(arguments),
                                 .timeout = limit});
  co_return co_await std::move(running);
}

// ssh finds its agent through SSH_AUTH_SOCK, which the cleared environment would otherwise
// withhold.
boost::asio::awaitable<std::expected<void, WorkspaceChangesError>> GitWrite::demand_network(
    std::vector<std::string> arguments) {
  auto running = demanded(GitRun{.git = git_,
                                 .folder = top_,
                                 .arguments = std::move(arguments),
                                 .timeout = kNetworkTimeout,
                                 .pass_through = {"SSH_AUTH_SOCK"}});
  co_return co_await std::move(running);
}

// run.timeout is read for the record before `run` is moved into the runner. Without a known lock
// path no record is opened.
boost::asio::awaitable<std::expected<void, WorkspaceChangesError>> GitWrite::demanded(GitRun run) {
  // Kept until git has ended, however it ends; a kill of the program keeps it.
  const std::optional<GitWriteRecords::Step> step = lock_ ? records_.begin(*lock_, run.timeout) : std::nullopt;
  auto running = run_git_os(reaper_, std::move(run));
  auto output = co_await std::move(running);
  if (!output) co_return std::unexpected(WorkspaceChangesError::of(output.error()));
  if (output->exit_code != 0) co_return std::unexpected(WorkspaceChangesError::rejected(rejection(*output)));
  co_return std::expected<void, WorkspaceChangesError>{};
}

// Asking git for the path matters in a linked worktree, whose index lies outside the top's ".git".
// lock_ is set for the records of later steps, even when the lock turns out to be held.
boost::asio::awaitable<std::expected<void, WorkspaceChangesError>> GitWrite::clear_interrupted_lock() {
  auto asking = probe({"rev-parse", "--git-path", "index.lock"});
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->exit_code != 0) co_return std::unexpected(WorkspaceChangesError::rejected(rejection(*answer)));
  const fs::path named(first_line(decoded(answer->stdout_bytes)));
  if (named.empty()) co_return fail(Kind::Git);
  // git may answer relative to the folder it ran in, which for a probe is the top:
  // ".git/index.lock" under "/r" becomes "/r/.git/index.lock".
  const fs::path lock = (named.is_absolute() ? named : top_ / named).lexically_normal();
  lock_ = lock;
  if (records_.clear_interrupted(lock, top_) != GitWriteRecords::Lock::Held) {
    co_return std::expected<void, WorkspaceChangesError>{};
  }
  const fs::path inside = lock.lexically_relative(top_);
  // A lock below the top is shown as ".git/index.lock". If it lies elsewhere, the relative form is
  // empty or begins with "..", and the full path is shown.
  const std::string shown = inside.empty() || inside.native().starts_with("..") ? lock.native() : inside.native();
  co_return std::unexpected(WorkspaceChangesError::rejected(
      "Another git process is using this repository: its lock " + shown +
      " is in place. If no git is running in this repository, remove that file and try again."));
}

std::string GitWrite::rejection(const GitOutput& output) const { return rejection_text(output, spellings_); }

// Turns git's output into a short message for the user: stderr, or stdout if that is blank, as
// when commit finds nothing to commit. Line ends are unified before the text is split, so that
// secret tokens are masked line by line.
std::string rejection_text(const GitOutput& output, const std::vector<std::string>& spellings) {
  std::string text = decoded(output.stderr_bytes);
  if (core::trim_white_space(text).empty()) text = decoded(output.stdout_bytes);
  text = unified_line_ends(std::move(text));
  for (const std::string& spelling : spellings) text = hide_spelling(text, spelling);

  // Only the first kRejectionLimit characters are shown, so masking stops once
  // the trimmed text is past them: what follows cannot change what is shown.
  // The check runs each time the text has doubled, which keeps it linear.
  std::string cleaned;
  // A text has at least as many bytes as characters, so up to this size it cannot be over the
  // limit and need not be counted.
  std::size_t next_check = kRejectionLimit;
  const std::vector<std::string_view> lines = core::split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) cleaned += '\n';
    cleaned += redact_secret_tokens(lines[i]);
    if (cleaned.size() > next_check) {
      if (core::scalar_count(core::trim_white_space(cleaned)) > kRejectionLimit) break;
      next_check = cleaned.size() * 2;
    }
  }
  std::string shown(core::trim_white_space(cleaned));
  if (core::scalar_count(shown) > kRejectionLimit) {
    // One character less than the limit leaves room for the ellipsis; trimming again keeps it from
    // standing behind a space.
    shown = std::string(core::trim_white_space(core::clip_scalars(shown, kRejectionLimit - 1)));
    shown += "\u2026";
  }
  if (!shown.empty()) return shown;
  if (output.exit_code) return "Git stopped with exit code " + std::to_string(*output.exit_code) + ".";
  return "Git was stopped before it finished.";
}

// The limit counts bytes of the trimmed text, which is also what gets committed. Tab and line ends
// are the only control characters let through; a NUL would cut the message short, as a process
// argument ends there.
std::expected<std::string, WorkspaceChangesError> commit_message(std::string_view text) {
  const std::string_view trimmed = core::trim_white_space(text);
  if (trimmed.empty() || trimmed.size() > kCommitMessageLimit || !core::is_valid_utf8(trimmed)) {
    return std::unexpected(WorkspaceChangesError::plain(Kind::CommitMessage));
  }
  bool allowed = true;
  core::for_each_scalar(trimmed, [&allowed](char32_t scalar) {
    if (core::is_control(scalar) && scalar != U'\t' && scalar != U'\n' && scalar != U'\r') allowed = false;
  });
  if (!allowed) return std::unexpected(WorkspaceChangesError::plain(Kind::CommitMessage));
  return std::string(trimmed);
}

// "origin" wins wherever it stands, otherwise the first usable name: "backup\norigin" gives
// "origin", "backup\nfork" gives "backup". When no line is usable the result is nothing, which
// push reports as NoRemote.
std::optional<std::string> publish_remote(std::string_view text) {
  std::optional<std::string> first;
  for (std::string_view line : core::split_lines(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::trim_white_space(line);
    if (!is_usable_remote(line)) continue;
    if (line == "origin") return std::string(line);
    if (!first) first = std::string(line);
  }
  return first;
}

namespace git_argv {

std::vector<std::string> owned(std::initializer_list<std::string_view> arguments) {
  std::vector<std::string> out;
  out.reserve(arguments.size());
  for (std::string_view argument : arguments) out.emplace_back(argument);
  return out;
}

// The message is the value of "-m", so one that starts with "-" is not taken for an option.
std::vector<std::string> commit(std::string message) { return {"commit", "-m", std::move(message)}; }

// Without a named source, "restore --worktree" takes the content from the index, so staged changes
// to the file are kept.
std::vector<std::string> discard(const std::vector<std::string>& paths) {
  return with_paths({"--literal-pathspecs", "restore", "--worktree", "--"}, paths);
}

std::vector<std::string> push(std::optional<std::string> remote) {
  if (!remote) return {"push"};
  // "HEAD" pushes the current branch under its own name and "-u" records the upstream, so the next
  // push finds one and takes the short form.
  return {"push", "-u", std::move(*remote), "HEAD"};
}

}  // namespace git_argv

// The slot is claimed before the first wait and moved into the GitWrite, so it is held while git
// looks for the repository and for as long as the write lives.
boost::asio::awaitable<std::expected<GitWrite, WorkspaceChangesError>> WorkspaceChangesService::begin_write(
    core::Uuid workspace_id, std::string root) const {
  auto canonical = canonical_workspace_root(root);
  if (!canonical) co_return std::unexpected(WorkspaceChangesError::of(GitFailure::WorkspaceMissing));
  const auto& located = git();
  if (!located) co_return std::unexpected(WorkspaceChangesError::of(GitFailure::GitUnavailable));
  auto slot = claim(workspace_id);
  if (!slot) co_return std::unexpected(WorkspaceChangesError::of(slot.error()));
  auto finding = repository_holding(reaper(), *located, *canonical);
  auto holding = co_await std::move(finding);
  if (!holding) co_return std::unexpected(WorkspaceChangesError::of(holding.error()));
  if (!*holding) co_return std::unexpected(WorkspaceChangesError::plain(Kind::NotRepository));
  // Must come before the next statement, which moves `top` away.
  std::vector<std::string> spellings = root_spellings((*holding)->top, (*holding)->spelling);
  co_return GitWrite(reaper(), write_records(), *located, std::move(*canonical), std::move((*holding)->top),
                     std::move(spellings), std::move(*slot));
}

boost::asio::awaitable<WorkspaceChangesService::WriteResult> WorkspaceChangesService::stage(
    core::Uuid workspace_id, std::string root, std::vector<std::string> paths) const {
  // The list is checked before the workspace is claimed, so a bad one costs neither a slot nor a
  // git process.
  if (auto valid = validate_path_list(paths); !valid) co_return std::unexpected(valid.error());
  auto writing = written(*this, workspace_id, std::move(root), {.operation = Operation::Stage, .paths = std::move(paths)});
  co_return co_await std::move(writing);
}

boost::asio::awaitable<WorkspaceChangesService::WriteResult> WorkspaceChangesService::stage_all(
    core::Uuid workspace_id, std::string root) const {
  auto writing = written(*this, workspace_id, std::move(root), {.operation = Operation::StageAll});
  co_return co_await std::move(writing);
}

boost::asio::awaitable<WorkspaceChangesService::WriteResult> WorkspaceChangesService::unstage(
    core::Uuid workspace_id, std::string root, std::vector<std::string> paths) const {
  if (auto valid = validate_path_list(paths); !valid) co_return std::unexpected(valid.error());
  auto writing =
      written(*this, workspace_id, std::move(root), {.operation = Operation::Unstage, .paths = std::move(paths)});
  co_return co_await std::move(writing);
}

boost::asio::awaitable<WorkspaceChangesService::WriteResult> WorkspaceChangesService::discard(
    core::Uuid workspace_id, std::string root, std::vector<std::string> paths) const {
  if (auto valid = validate_path_list(paths); !valid) co_return std::unexpected(valid.error());
  auto writing =
      written(*this, workspace_id, std::move(root), {.operation = Operation::Discard, .paths = std::move(paths)});
  co_return co_await std::move(writing);
}

boost::asio::awaitable<WorkspaceChangesService::WriteResult> WorkspaceChangesService::commit(
    core::Uuid workspace_id, std::string root, std::string message, bool stage_all) const {
  auto checked = commit_message(message);
  if (!checked) co_return std::unexpected(checked.error());
  // The trimmed message from commit_message is passed on, not the text that came in.
  auto writing = written(*this, workspace_id, std::move(root),
                         {.operation = Operation::Commit, .message = std::move(*checked), .stage_all = stage_all});
  co_return co_await std::move(writing);
}

boost::asio::awaitable<WorkspaceChangesService::WriteResult> WorkspaceChangesService::pull(core::Uuid workspace_id,
                                                                                           std::string root) const {
  auto writing = written(*this, workspace_id, std::move(root), {.operation = Operation::Pull});
  co_return co_await std::move(writing);
}

boost::asio::awaitable<WorkspaceChangesService::WriteResult> WorkspaceChangesService::push(core::Uuid workspace_id,
                                                                                           std::string root) const {
  auto writing = written(*this, workspace_id, std::move(root), {.operation = Operation::Push});
  co_return co_await std::move(writing);
}

}  // namespace vz::terminals::changes
