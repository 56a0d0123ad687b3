/*
 * Turns git's output into a workspace's changes view and one file's diff. Both reads pass the same
 * gate in the same order: the canonical root, the located git, then the workspace's slot, which
 * the coroutine holds until it ends. After that they run git one command at a time and stop at the
 * first run that gives no output at all, while a nonzero exit is judged command by command. The
 * raw bytes then go through the parsers here, which skip or reject what does not fit rather than
 * throw.
 */
#include "terminals/changes/workspace_changes_service.hpp"

#include <array>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::terminals::changes {

// The ids whose slot is taken. Held only to insert or remove one id; a
// holder that throws leaves the set as it was, so no workspace stays
// blocked.
class ProbeTable {
 public:
  // False when the id is already in the set, which is left unchanged, so the holder that took it
  // first keeps its slot.
  bool insert(core::Uuid id) {
    std::lock_guard lock(mutex_);
    return taken_.insert(id).second;
  }
  void erase(core::Uuid id) {
    std::lock_guard lock(mutex_);
    taken_.erase(id);
  }

 private:
  std::mutex mutex_;
  std::unordered_set<core::Uuid> taken_;
};

// Held through a shared pointer because a once flag and a mutex can be neither copied nor moved,
// while the service itself is copied freely.
struct WorkspaceChangesService::Shared {
  explicit Shared(std::filesystem::path write_records) : records(std::move(write_records)) {}

  pty::ReaperHandle reaper;
  GitWriteRecords records;
  // Guards `git`: the path is written only inside `call_once` on this flag, so after that call it
  // can be read without a lock.
  std::once_flag searched;
  std::optional<std::filesystem::path> git;
  // Has its own shared pointer, which each slot copies, so a slot that outlives the last copy of
  // the service still has a table to erase its id from.
  std::shared_ptr<ProbeTable> probes = std::make_shared<ProbeTable>();
};

namespace {

namespace codec = core::codec;
namespace fs = std::filesystem;

// In the order of the enumerators of `ChangeStatus`: the codec gets only these names, so position
// alone ties "renamed" to `Renamed`. A new or moved enumerator needs the same change here.
constexpr std::array<std::string_view, 6> kChangeStatuses{"modified", "added",     "deleted",
                                                          "renamed",  "untracked", "conflicted"};

constexpr auto kChangedFileView = codec::record<ChangedFileView>(
    "ChangedFileView", codec::field("path", &ChangedFileView::path),
    codec::field("status", &ChangedFileView::status, codec::enumeration<ChangeStatus>(kChangeStatuses)),
    codec::field("oldPath", &ChangedFileView::old_path), codec::field("staged", &ChangedFileView::staged),
    codec::field("unstaged", &ChangedFileView::unstaged));

constexpr auto kUpstreamCounts =
    codec::record<UpstreamCounts>("UpstreamCounts", codec::field("ahead", &UpstreamCounts::ahead),
                                  codec::field("behind", &UpstreamCounts::behind));

constexpr auto kWorkspaceChangesView = codec::record<WorkspaceChangesView>(
    "WorkspaceChangesView", codec::field("isRepo", &WorkspaceChangesView::is_repo),
    codec::field("branch", &WorkspaceChangesView::branch),
    codec::field("files", &WorkspaceChangesView::files, codec::array_of(kChangedFileView)),
    codec::field("workspacePrefix", &WorkspaceChangesView::workspace_prefix),
    codec::field("upstream", &WorkspaceChangesView::upstream, codec::nested(kUpstreamCounts)));

// The first two scalars of a record and what follows its third.
struct RecordParts {
  char32_t x;
  char32_t y;
  std::string rest;
};

// The byte length of the UTF-8 sequence that `lead` starts; the text is
// already well-formed.
std::size_t sequence_length(unsigned char lead) {
  // Examples: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3 and 0xF0 gives 4. A continuation byte such
  // as 0x82 would wrongly give 2, so the caller must stand at the start of a sequence.
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Steps over three scalars, keeps the first two and cuts all three off the front: "R  new.txt"
// gives 'R', ' ' and "new.txt". Counting scalars instead of bytes keeps the cut on a character
// boundary even when decoding has put a longer character in front.
std::optional<RecordParts> record_parts(std::string text) {
  std::array<char32_t, 2> letters{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    // A record of fewer than three scalars is no status record; the empty piece after the last NUL
    // ends here. Exactly three scalars pass, with an empty rest.
    if (at >= text.size()) return std::nullopt;
    const std::size_t length = sequence_length(static_cast<unsigned char>(text[at]));
    if (i < 2) {
      letters[i] = length == 1 ? static_cast<char32_t>(text[at]) : core::to_utf32(text.substr(at, length)).front();
    }
    at += length;
  }
  text.erase(0, at);
  return RecordParts{letters[0], letters[1], std::move(text)};
}

// Takes an optional single '+' and then one to ten decimal digits; a minus sign, a space or a
// second '+' gives nothing.
std::optional<std::uint32_t> count_of(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  // The largest 32-bit value, 4294967295, has ten digits. Ten digits cannot overflow the 64-bit
  // sum, so a value like 4294967296 is built correctly and then refused by the range check below.
  if (piece.empty() || piece.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Trimmed, decoded output of a successful run; nothing otherwise.
std::optional<std::string> answer_text(const GitOutput& output) {
  if (output.exit_code != 0) return std::nullopt;
  std::string text(core::trim_white_space(decoded(output.stdout_bytes)));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

VZ_DESCRIBE(kWorkspaceChangesView)

ProbeSlot::~ProbeSlot() {
  // Moving from a slot leaves its table pointer null, so only the slot that holds the claim last
  // erases the id.
  if (table_) table_->erase(workspace_);
}

WorkspaceChangesService WorkspaceChangesService::native(pty::ReaperHandle reaper, std::filesystem::path write_records) {
  auto shared = std::make_shared<Shared>(std::move(write_records));
  shared->reaper = std::move(reaper);
  return WorkspaceChangesService(std::move(shared));
}

WorkspaceChangesService WorkspaceChangesService::with_git(pty::ReaperHandle reaper,
                                                          std::optional<std::filesystem::path> git,
                                                          std::filesystem::path write_records) {
  WorkspaceChangesService service = native(std::move(reaper), std::move(write_records));
  // Uses up the once flag, so `git()` never searches for this service, even when the given
  // location is empty.
  std::call_once(service.shared_->searched, [&] { service.shared_->git = std::move(git); });
  return service;
}

std::expected<ProbeSlot, GitFailure> WorkspaceChangesService::claim(core::Uuid workspace_id) const {
  // A refused claim builds no slot; one built here would erase the running holder's id when it
  // went.
  if (!shared_->probes->insert(workspace_id)) return std::unexpected(GitFailure::Busy);
  return ProbeSlot(shared_->probes, workspace_id);
}

const std::optional<std::filesystem::path>& WorkspaceChangesService::git() const {
  // If the search throws, the flag stays unset and the next caller searches again; an empty result
  // counts as done and is kept.
  std::call_once(shared_->searched, [this] { shared_->git = agents::locate_executable(); });
  return shared_->git;
}

const pty::ReaperHandle& WorkspaceChangesService::reaper() const { return shared_->reaper; }

const GitWriteRecords& WorkspaceChangesService::write_records() const { return shared_->records; }

boost::asio::awaitable<std::expected<WorkspaceChangesView, GitFailure>> WorkspaceChangesService::read_changes(
    core::Uuid workspace_id, std::string root) const {
  auto canonical = canonical_workspace_root(root);
  if (!canonical) co_return std::unexpected(GitFailure::WorkspaceMissing);
  const auto& located = git();
  if (!located) co_return std::unexpected(GitFailure::GitUnavailable);
  // A local of the coroutine, so the claim lasts through the awaited read below and ends with the
  // coroutine's frame.
  auto slot = claim(workspace_id);
  if (!slot) co_return std::unexpected(slot.error());
  auto reading = read_changes_at(*located, std::move(*canonical));
  co_return co_await std::move(reading);
}

boost::asio::awaitable<std::expected<WorkspaceChangesView, GitFailure>> WorkspaceChangesService::read_changes_at(
    std::filesystem::path git, std::filesystem::path root) const {
  // Refers into the shared state, so a copy of the service must stay alive until this read ends.
  const pty::ReaperHandle& reaper = shared_->reaper;
  WorkspaceChangesView view;
  auto topping = run_git(reaper, git, root, {"rev-parse", "--show-toplevel"});
  auto top = co_await std::move(topping);
  if (!top) co_return std::unexpected(top.error());
  // A nonzero exit is an answer, not a failure: the default view goes back with `is_repo` false.
  if (top->exit_code != 0) co_return view;
  view.is_repo = true;
  if (auto canonical = canonical_top(first_line(decoded(top->stdout_bytes)))) {
    view.workspace_prefix = workspace_prefix(*canonical, root).value_or("");
  }

  auto naming = run_git(reaper, git, root, {"rev-parse", "--abbrev-ref", "HEAD"});
  auto name = co_await std::move(naming);
  if (!name) co_return std::unexpected(name.error());
  view.branch = answer_text(*name);
  // Git prints the bare word "HEAD" when no branch is checked out; the short commit id then takes
  // its place. Before the first commit both runs exit nonzero, so the branch stays unset and the
  // read goes on.
  if (view.branch == "HEAD") view.branch.reset();
  if (!view.branch) {
    auto shortening = run_git(reaper, git, root, {"rev-parse", "--short", "HEAD"});
    auto short_name = co_await std::move(shortening);
    if (!short_name) co_return std::unexpected(short_name.error());
    view.branch = answer_text(*short_name);
  }

  // With `-z` paths come unquoted and end in NUL, which `parse_porcelain_z` relies on;
  // `--untracked-files=all` lists the files inside a new folder instead of the folder alone.
  auto listing = run_git(reaper, git, root, {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
  auto status = co_await std::move(listing);
  if (!status) co_return std::unexpected(status.error());
  // A status that fails (a corrupt index, an unreadable object) is no
  // repository without changes.
  if (status->exit_code != 0) co_return std::unexpected(GitFailure::GitFailed);
  for (const ChangedFile& file : parse_porcelain_z(status->stdout_bytes)) view.files.push_back(file.view());

  auto counting = run_git(reaper, git, root, {"rev-list", "--left-right", "--count", "@{upstream}...HEAD"});
  auto counts = co_await std::move(counting);
  if (!counts) co_return std::unexpected(counts.error());
  // A branch without an upstream makes this run exit nonzero, which leaves the counts unset and
  // the rest of the view intact.
  if (counts->exit_code == 0) view.upstream = parse_upstream_counts(decoded(counts->stdout_bytes));
  co_return view;
}

// Splits at NUL first and reads the records second, because a rename spans two of them: "R
// new\0old\0 M x\0" splits into four pieces, the last empty, and gives two files, "new" with old
// path "old", and "x".
std::vector<ChangedFile> parse_porcelain_z(std::string_view output) {
  std::vector<std::string> records;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = output.find('\0', start);
    records.push_back(decoded(output.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::vector<ChangedFile> files;
  files.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto parts = record_parts(std::move(records[i]));
    if (!parts) continue;
    ChangedFile file{.path = std::move(parts->rest), .old_path = std::nullopt, .index = parts->x, .worktree = parts->y};
    const bool moved = parts->x == U'R' || parts->x == U'C' || parts->y == U'R' || parts->y == U'C';
    // Advancing `i` consumes the old path. Left in place, "old.txt" would be read as a record of
    // its own, with letters 'o' and 'l' and the path ".txt".
    if (moved && i + 1 < records.size()) file.old_path = std::move(records[++i]);
    files.push_back(std::move(file));
  }
  return files;
}

// The order of the tests decides mixed letters. Conflicts come before additions and deletions, or
// "AA" would read as added and "DD" as deleted; "AD" is added because the index letter 'A' is
// tested before either 'D'. What matches no test, such as "MM", stays modified.
ChangedFileView ChangedFile::view() const {
  const char32_t x = index;
  const char32_t y = worktree;
  ChangeStatus status = ChangeStatus::Modified;
  if (x == U'?' && y == U'?') {
    status = ChangeStatus::Untracked;
  } else if (x == U'U' || y == U'U' || (x == U'A' && y == U'A') || (x == U'D' && y == U'D')) {
    status = ChangeStatus::Conflicted;
  } else if (x == U'C' || x == U'R' || y == U'C' || y == U'R') {
    status = ChangeStatus::Renamed;
  } else if (x == U'A') {
    status = ChangeStatus::Added;
  } else if (x == U'D' || y == U'D') {
    status = ChangeStatus::Deleted;
  }
  // Untracked and conflicted files count as unstaged only, whatever their letters. For the others
  // each letter speaks for its side: "M " is staged, " M" is unstaged and "MM" is both.
  const bool whole = status == ChangeStatus::Untracked || status == ChangeStatus::Conflicted;
  return ChangedFileView{.path = path,
                         .status = status,
                         .old_path = old_path,
                         .staged = !whole && x != U' ',
                         .unstaged = whole || y != U' '};
}

std::optional<UpstreamCounts> parse_upstream_counts(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t begin = text.find_first_not_of(" \t\n\r\v\f", start);
    if (begin == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \t\n\r\v\f", begin);
    if (end == std::string_view::npos) end = text.size();
    pieces.push_back(text.substr(begin, end - begin));
    start = end;
  }
  // Exactly two counts are accepted. The left one counts commits only the upstream has, hence
  // behind; the right one counts those only HEAD has, hence ahead.
  if (pieces.size() != 2) return std::nullopt;
  auto behind = count_of(pieces[0]);
  auto ahead = count_of(pieces[1]);
  if (!behind || !ahead) return std::nullopt;
  return UpstreamCounts{.ahead = *ahead, .behind = *behind};
}

boost::asio::awaitable<std::expected<FileDiffView, GitFailure>> WorkspaceChangesService::read_file_diff(
    core::Uuid workspace_id, std::string root, std::string path, bool untracked) const {
  auto canonical = canonical_workspace_root(root);
  if (!canonical) co_return std::unexpected(GitFailure::WorkspaceMissing);
  // Checked before git is located or the slot claimed, so a malformed path never makes another
  // operation on the workspace fail with Busy.
  if (auto valid = validate_relative_path(path); !valid) co_return std::unexpected(valid.error());
  const auto& located = git();
  if (!located) co_return std::unexpected(GitFailure::GitUnavailable);
  auto slot = claim(workspace_id);
  if (!slot) co_return std::unexpected(slot.error());

  const pty::ReaperHandle& reaper = shared_->reaper;
  auto finding = repository_holding(reaper, *located, *canonical);
  auto holding = co_await std::move(finding);
  if (!holding) co_return std::unexpected(holding.error());
  if (!*holding) co_return std::unexpected(GitFailure::GitFailed);
  // The path is relative to the repository top, which may lie above the workspace folder, so both
  // the containment check and the diff runs start from here.
  const fs::path top = (*holding)->top;
  if (auto inside = ensure_path_under_root(top, path); !inside) co_return std::unexpected(inside.error());

  // `--literal-pathspecs` is an option of git itself and must stand before `diff`; with it a name
  // holding '*' or a leading ':' matches only itself. The others keep colour codes, external diff
  // programs and text conversion filters out of the output that is parsed.
  const std::vector<std::string> common = {"--literal-pathspecs", "diff", "--no-color", "--no-ext-diff",
                                           "--no-textconv"};
  const auto with = [&common](std::initializer_list<std::string> tail) {
    std::vector<std::string> arguments = common;
    arguments.insert(arguments.end(), tail);
    return arguments;
  };
  std::string diff;
  if (untracked) {
    auto differing = run_git(reaper, *located, top, with({"--no-index", "--", "/dev/null", path}));
    auto output = co_await std::move(differing);
    if (!output) co_return std::unexpected(output.error());
    // With `--no-index` git exits with 1 when the two sides differ, the usual case here, so only
    // other codes are failures.
    if (output->exit_code != 0 && output->exit_code != 1) co_return std::unexpected(GitFailure::GitFailed);
    diff = std::move(output->stdout_bytes);
  } else {
    // Comparing with HEAD shows staged and unstaged edits of the file together in one diff.
    auto against_head = run_git(reaper, *located, top, with({"HEAD", "--", path}));
    auto output = co_await std::move(against_head);
    if (!output) co_return std::unexpected(output.error());
    if (output->exit_code != 0) {
      // Before the first commit there is no HEAD: the work tree against the
      // index.
      auto against_index = run_git(reaper, *located, top, with({"--", path}));
      output = co_await std::move(against_index);
      if (!output) co_return std::unexpected(output.error());
      if (output->exit_code != 0) co_return std::unexpected(GitFailure::GitFailed);
    }
    diff = std::move(output->stdout_bytes);
  }
  co_return parse_unified_diff(decoded(diff), kDiffLineCap);
}

}  // namespace vz::terminals::changes
