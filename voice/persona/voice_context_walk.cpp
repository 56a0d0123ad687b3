/*
 * Walks the folders below a target and builds the JSON answer for a "list" or "search" request.
 * walk() turns away an unsuitable target, then gives the work to one ContextWalk, whose run() must
 * finish before an answer is taken from it. A list covers the target's direct entries only, while
 * a search pushes subfolders onto a stack and goes deeper. Unreadable folders and spent limits do
 * not fail the request: they set partial_, and the answer carries what was found so far.
 */
#include "voice/persona/voice_context_walk.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "agents/mind/briefing_redaction.hpp"
#include "libs/core/text/unicode.hpp"
#include "voice/persona/voice_context_policy.hpp"

namespace vz::voice::voice_context {
namespace {

namespace fs = std::filesystem;

// Stop ends the whole walk but keeps its findings, while Fail discards them and makes walk()
// return Unavailable.
enum class Step : std::uint8_t { Next, Stop, Fail };

struct ListedEntry {
  std::string path;
  core::Json json;
};

// One walk's counters and findings; the stack holds the folders still to
// visit with their depth below the target, the latest added taken first.
class ContextWalk {
 public:
  explicit ContextWalk(const WalkInput& input)
      : input_(input), search_(input.request.operation == "search"), started_(input.clock.now_monotonic()) {}

  Step run() {
    stack_.emplace_back(input_.target, 0);
    while (!stack_.empty()) {
      // The pair is moved out before the pop because visit_folder pushes onto the same stack, and
      // a reference into it could dangle.
      auto [folder, depth] = std::move(stack_.back());
      stack_.pop_back();
      const Step step = visit_folder(folder, depth);
      if (step == Step::Fail) return step;
      if (step == Step::Stop || exhausted()) {
        partial_ = true;
        break;
      }
    }
    return Step::Next;
  }

  core::Json list_answer() {
    // Directory iteration has no fixed order; sorting by path gives an offset the same meaning
    // from page to page while the folder is unchanged.
    std::ranges::sort(listed_, {}, &ListedEntry::path);
    const std::size_t offset = input_.request.offset.value_or(0);
    core::Json entries = core::Json::array();
    std::size_t bytes = 0;
    bool cut = false;
    for (std::size_t at = offset; at < listed_.size() && entries.size() < input_.limits.page_entries; ++at) {
      const std::size_t size = listed_[at].json.dump().size();
      if (bytes + size > input_.limits.page_bytes) {
        cut = true;
        break;
      }
      bytes += size;
      entries.push_back(std::move(listed_[at].json));
    }
    // With 250 entries, offset 200 and room for 100, 50 are returned, next is 250 and next_offset
    // is null. An offset past the end gives an empty page and null as well.
    const std::size_t next = offset + entries.size();
    core::Json answer = core::Json::object();
    answer["entries"] = std::move(entries);
    answer["next_offset"] = next < listed_.size() ? core::Json(next) : core::Json(nullptr);
    answer["partial"] = next < listed_.size() || cut || partial_;
    answer["root_version"] = input_.root_version;
    return answer;
  }

  core::Json search_answer() {
    core::Json answer = core::Json::object();
    answer["matches"] = std::move(matches_);
    answer["partial"] = partial_;
    answer["root_version"] = input_.root_version;
    return answer;
  }

 private:
  bool over_time() const { return input_.clock.now_monotonic() - started_ >= input_.limits.time; }
  bool exhausted() const {
    return counted_ > input_.limits.entries || over_time() || searched_ > input_.limits.searched_bytes ||
           matches_.size() >= input_.limits.matches;
  }

  Step visit_folder(const fs::path& folder, std::size_t depth) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    // A folder below the root with its own .git is left out and only marks the answer partial; the
    // root itself may be a repository.
    if (error || (folder != input_.root && holds_repository(folder))) {
      partial_ = true;
      return Step::Next;
    }
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
      if (error) {
        partial_ = true;
        return Step::Next;
      }
      // Entries count before the policy sees them, and across all folders. With a limit of 1000
      // the 1001st entry ends the walk.
      if (++counted_ > input_.limits.entries || over_time() || searched_ > input_.limits.searched_bytes) {
        return Step::Stop;
      }
      const Step step = visit_entry(entries->path(), depth);
      if (step != Step::Next) return step;
    }
    // A listing that broke off part way leaves the rest of the folder unseen.
    if (error) partial_ = true;
    return Step::Next;
  }

  // A .git of whatever kind counts, be it a folder, file or link, and so does a status that cannot
  // be read: only a clear not_found lets the folder in.
  static bool holds_repository(const fs::path& folder) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(folder / ".git", error);
    return status.type() != fs::file_type::not_found;
  }

  Step visit_entry(const fs::path& entry, std::size_t depth) {
    if (!permitted(input_.root, entry, &policy_)) return Step::Next;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(entry, error);
    // Links are skipped, so the walk can neither leave the root through one nor run in a circle.
    if (error || fs::is_symlink(status)) return Step::Next;
    std::optional<std::string> relative = relative_text(entry);
    if (!relative) return Step::Fail;
    const bool folder = fs::is_directory(status);
    if (!search_) {
      if (folder || fs::is_regular_file(status)) listed(std::move(*relative), folder);
      return Step::Next;
    }
    if (folder) {
      // The target has depth 0. With a limit of 2, folders at depth 2 are still searched and their
      // subfolders are skipped.
      if (depth >= input_.limits.depth) {
        partial_ = true;
      } else {
        stack_.emplace_back(entry, depth + 1);
      }
      return Step::Next;
    }
    if (fs::is_regular_file(status)) search_file(entry, *relative);
    return matches_.size() >= input_.limits.matches ? Step::Stop : Step::Next;
  }

  void listed(std::string relative, bool folder) {
    core::Json json = core::Json::object();
    json["kind"] = folder ? "directory" : "file";
    json["path"] = relative;
    listed_.push_back(ListedEntry{.path = std::move(relative), .json = std::move(json)});
  }

  void search_file(const fs::path& entry, const std::string& relative) {
    auto file = read_admitted_source(input_.root, entry);
    if (!file) return;
    // Added after the file is read, so the last file may carry the total past the limit.
    searched_ += file->text.size();
    const std::string& query = *input_.request.query;
    const std::vector<std::string_view> lines = agents::redaction_lines(file->text);
    std::size_t line = 0;
    while (line < lines.size() && lines[line].find(query) == std::string_view::npos) ++line;
    if (line == lines.size()) {
      if (relative.find(query) == std::string::npos) return;
      line = 0;
    }
    core::Json match = core::Json::object();
    match["excerpt"] = bounded(line < lines.size() ? lines[line] : std::string_view(), kMaxMatchExcerptBytes);
    match["line"] = line + 1;
    match["path"] = relative;
    match["version"] = std::move(file->version);
    matches_.push_back(std::move(match));
  }

  // The entry's path below the root as text: "/" between components, and
  // bytes that are no UTF-8 shown as U+FFFD.
  std::optional<std::string> relative_text(const fs::path& entry) const {
    const std::string& base = input_.root.native();
    const std::string& full = entry.native();
    // The closing slash keeps a sibling out: with root /srv/app, /srv/app2/x lacks the prefix,
    // while /srv/app/src/a.cpp becomes src/a.cpp.
    const std::string prefix = base.ends_with('/') ? base : base + '/';
    if (!full.starts_with(prefix)) return std::nullopt;
    std::string text;
    core::for_each_scalar(std::string_view(full).substr(prefix.size()),
                          [&text](char32_t c) { core::append_utf8(text, c == U'\\' ? U'/' : c); });
    return text;
  }

  const WalkInput& input_;
  const bool search_;
  const core::SteadyTime started_;
  std::vector<std::pair<fs::path, std::size_t>> stack_;
  PolicyCache policy_;
  std::vector<ListedEntry> listed_;
  core::Json matches_ = core::Json::array();
  std::size_t counted_ = 0;
  std::size_t searched_ = 0;
  bool partial_ = false;
};

}  // namespace

std::expected<core::Json, ContextError> walk(const WalkInput& input) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(input.target, error);
  const bool repository =
      input.target != input.root && fs::symlink_status(input.target / ".git", error).type() != fs::file_type::not_found;
  // A target that is itself a link fails here, as symlink_status does not look through it; so does
  // one whose status cannot be read.
  if (!fs::is_directory(status) || repository) return std::unexpected(ContextError::DirectoryExcluded);
  ContextWalk walk(input);
  if (walk.run() == Step::Fail) return std::unexpected(ContextError::Unavailable);
  return input.request.operation == "search" ? walk.search_answer() : walk.list_answer();
}

}  // namespace vz::voice::voice_context
