#include "agents/usage/usage_scan.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agents/usage/parsers/usage_file_parser.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::agents::agent_usage {
namespace {

namespace fs = std::filesystem;

struct ScanRoot {
  UsageSource source;
  fs::path path;
};

struct FoundFile {
  fs::path path;
  std::uint64_t size = 0;
  UsageSource source;
  std::int64_t mtime_ms = 0;
};

// The roots of every source, in source order.
std::vector<ScanRoot> scan_roots(const fs::path& home, const AccountHomes& accounts) {
  std::vector<ScanRoot> roots{{UsageSource::ClaudeCode, home / ".claude/projects"}};
  for (const fs::path& account : accounts.claude_code) roots.push_back({UsageSource::ClaudeCode, account / "projects"});
  roots.push_back({UsageSource::Codex, home / ".codex/sessions"});
  for (const fs::path& account : accounts.codex) roots.push_back({UsageSource::Codex, account / "sessions"});
  const fs::path open_code = home / ".local/share/opencode";
  roots.insert(roots.end(), {{UsageSource::Grok, home / ".grok/sessions"},
                             {UsageSource::OpenCode, open_code / "opencode.db"},
                             {UsageSource::OpenCode, open_code / "opencode-local.db"},
                             {UsageSource::OpenCode, open_code / "storage/message"},
                             {UsageSource::Gemini, home / ".gemini/tmp"},
                             {UsageSource::Droid, home / ".factory/sessions"},
                             {UsageSource::Cursor, home / ".config/tokscale/cursor-cache"}});
  return roots;
}

// Drops every root whose canonical path an earlier one had.
std::vector<ScanRoot> without_duplicates(std::vector<ScanRoot> roots) {
  std::set<fs::path> seen;
  std::vector<ScanRoot> kept;
  for (ScanRoot& root : roots) {
    std::error_code error;
    fs::path canonical = fs::canonical(root.path, error);
    if (error) canonical = root.path;
    if (seen.insert(std::move(canonical)).second) kept.push_back(std::move(root));
  }
  return kept;
}

bool ends_with(std::string_view name, std::string_view suffix) { return name.ends_with(suffix); }

bool name_taken(UsageSource source, std::string_view name, std::string_view folder_name) {
  switch (source) {
    case UsageSource::ClaudeCode:
      return ends_with(name, ".jsonl");
    case UsageSource::Codex:
      return name.starts_with("rollout-") && ends_with(name, ".jsonl");
    case UsageSource::Grok:
      return name == "updates.jsonl";
    case UsageSource::OpenCode:
      return ends_with(name, ".json");
    case UsageSource::Gemini:
      return ends_with(name, ".json") && name != "logs.json" &&
             (name.starts_with("session-") || folder_name == "chats");
    case UsageSource::Droid:
      return ends_with(name, ".settings.json");
    case UsageSource::Cursor:
      return ends_with(name, ".csv");
  }
  return false;
}

std::int64_t mtime_ms_of(const struct stat& status) {
  const struct timespec& time = status.st_mtim;
  if (time.tv_sec < 0 || time.tv_nsec < 0 || time.tv_nsec >= 1'000'000'000) return 0;
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(time.tv_sec), 1000, &ms)) return 0;
  return ms + time.tv_nsec / 1'000'000;
}

// The walk's shared state over every root.
class Walk {
 public:
  explicit Walk(const UsageScanLimits& limits) : limits_(limits) {}

  void root(const ScanRoot& root);
  std::vector<FoundFile> take_files() && { return std::move(files_); }
  bool incomplete() const { return incomplete_; }

 private:
  struct Pending {
    fs::path folder;
    std::uint32_t depth;
  };
  // False when a limit ended the walk.
  bool folder(const ScanRoot& root, const Pending& pending, std::vector<Pending>& stack);
  bool entry(const ScanRoot& root, const Pending& pending, int folder_fd, const struct dirent& entry,
             std::vector<Pending>& stack);
  bool take(FoundFile file);

  const UsageScanLimits& limits_;
  std::vector<FoundFile> files_;
  std::uint32_t folders_visited_ = 0;
  bool incomplete_ = false;
  bool ended_ = false;
};

void Walk::root(const ScanRoot& root) {
  if (ended_) return;
  struct stat status {};
  if (::stat(root.path.c_str(), &status) != 0) return;  // missing: skipped
  if (S_ISREG(status.st_mode)) {
    take({root.path, static_cast<std::uint64_t>(status.st_size), root.source, mtime_ms_of(status)});
    return;
  }
  if (!S_ISDIR(status.st_mode)) return;
  std::vector<Pending> stack{{root.path, 0}};
  while (!stack.empty() && !ended_) {
    Pending pending = std::move(stack.back());
    stack.pop_back();
    if (!folder(root, pending, stack)) ended_ = true;
  }
}

bool Walk::folder(const ScanRoot& root, const Pending& pending, std::vector<Pending>& stack) {
  if (folders_visited_ >= limits_.max_folders) {
    incomplete_ = true;
    return false;
  }
  ++folders_visited_;
  // The root itself may be a link (an account's "projects"); below it no
  // link is followed.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (pending.depth == 0 ? 0 : O_NOFOLLOW);
  core::UniqueFd fd(::open(pending.folder.c_str(), flags));
  if (!fd) return true;  // unreadable: skipped
  DIR* listing = ::fdopendir(fd.get());
  if (listing == nullptr) return true;
  const int folder_fd = fd.release();
  bool going = true;
  while (going) {
    const struct dirent* item = ::readdir(listing);
    if (item == nullptr) break;
    going = entry(root, pending, folder_fd, *item, stack);
  }
  ::closedir(listing);
  return going;
}

bool Walk::entry(const ScanRoot& root, const Pending& pending, int folder_fd, const struct dirent& item,
                 std::vector<Pending>& stack) {
  const std::string_view name = item.d_name;
  if (name == "." || name == "..") return true;
  unsigned char type = item.d_type;
  struct stat status {};
  const bool stated = ::fstatat(folder_fd, item.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0;
  if (type == DT_UNKNOWN) {
    if (!stated) return true;
    type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_LNK;
  }
  if (type == DT_DIR) {
    if (pending.depth + 1 > limits_.max_depth) {
      incomplete_ = true;
    } else {
      stack.push_back({pending.folder / name, pending.depth + 1});
    }
    return true;
  }
  if (type != DT_REG || !stated || !S_ISREG(status.st_mode) || !core::is_valid_utf8(name)) return true;
  const std::string folder_name = pending.folder.filename().string();
  if (!name_taken(root.source, name, folder_name)) return true;
  return take({pending.folder / name, static_cast<std::uint64_t>(status.st_size), root.source, mtime_ms_of(status)});
}

bool Walk::take(FoundFile file) {
  if (files_.size() >= limits_.max_files) {
    incomplete_ = true;
    ended_ = true;
    return false;
  }
  files_.push_back(std::move(file));
  return true;
}

// The text after the last dot of a path's file name, a leading dot aside.
std::string_view extension_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool open_code_with(UsageSource source, std::string_view path, std::string_view extension) {
  return source == UsageSource::OpenCode && extension_of(path) == extension;
}

// An OpenCode database stands for the message files: once one is seen (on
// disk or in the cache), message files are neither counted nor kept.
bool prune_open_code(std::vector<FoundFile>& found, UsageFiles& files) {
  const bool database =
      std::ranges::any_of(found, [](const FoundFile& f) { return open_code_with(f.source, f.path.native(), "db"); }) ||
      std::ranges::any_of(files, [](const auto& kv) { return open_code_with(kv.second.source, kv.first, "db"); });
  if (!database) return false;
  std::erase_if(found, [](const FoundFile& f) { return open_code_with(f.source, f.path.native(), "json"); });
  return std::erase_if(files, [](const auto& kv) { return open_code_with(kv.second.source, kv.first, "json"); }) != 0;
}

std::optional<UsageWalStamp> wal_stamp_of(const FoundFile& file) {
  if (!open_code_with(file.source, file.path.native(), "db")) return std::nullopt;
  struct stat status {};
  fs::path wal = file.path;
  wal += "-wal";
  if (::stat(wal.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  UsageWalStamp stamp{.size = static_cast<std::uint64_t>(status.st_size), .modified_unix_ns = std::nullopt};
  const struct timespec& time = status.st_mtim;
  std::uint64_t ns = 0;
  if (time.tv_sec >= 0 && time.tv_nsec >= 0 && time.tv_nsec < 1'000'000'000 &&
      !__builtin_mul_overflow(static_cast<std::uint64_t>(time.tv_sec), 1'000'000'000ULL, &ns) &&
      !__builtin_add_overflow(ns, static_cast<std::uint64_t>(time.tv_nsec), &ns)) {
    stamp.modified_unix_ns = ns;
  }
  return stamp;
}

std::uint32_t saturating_count(std::size_t count) {
  return count > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(count);
}

// Re-parses the files whose records cannot be reused, within the budget.
class Refresh {
 public:
  Refresh(UsageScanOutcome& outcome, const UsageZone& zone, const UsageScanLimits& limits)
      : outcome_(outcome), zone_(zone), limits_(limits) {}

  // False once the budget is spent.
  bool file(const FoundFile& file);

 private:
  void store(const std::string& key, UsageFileRecord record, bool partial);

  UsageScanOutcome& outcome_;
  const UsageZone& zone_;
  const UsageScanLimits& limits_;
  std::uint64_t used_ = 0;
};

bool Refresh::file(const FoundFile& file) {
  std::string key = usage_file_key(file.path);
  if (key.size() > kMaxUsageKeyBytes) {
    outcome_.incomplete = true;
    return true;
  }
  std::optional<UsageWalStamp> stamp = wal_stamp_of(file);
  const auto held = outcome_.files.find(key);
  if (held != outcome_.files.end() && !held->second.partial && held->second.size == file.size &&
      held->second.mtime_ms == file.mtime_ms && held->second.wal_stamp == stamp) {
    return true;
  }
  if (used_ >= limits_.byte_budget) {
    outcome_.incomplete = true;
    return false;
  }
  ParsedUsageFile parsed = parse_file(file.path, file.source, file.mtime_ms, zone_, limits_.byte_budget - used_);
  used_ = std::min(limits_.byte_budget, used_ + parsed.bytes_read);
  if (parsed.incomplete) outcome_.incomplete = true;
  if (parsed.unreadable) return true;
  store(key,
        UsageFileRecord{.size = file.size,
                        .mtime_ms = file.mtime_ms,
                        .wal_stamp = std::move(stamp),
                        .source = file.source,
                        .days = std::move(parsed.days),
                        .partial = parsed.partial},
        parsed.partial);
  return true;
}

void Refresh::store(const std::string& key, UsageFileRecord record, bool partial) {
  const auto held = outcome_.files.find(key);
  if (held != outcome_.files.end()) {
    if (partial) return;  // a cut parse never replaces a whole one
    held->second = std::move(record);
  } else {
    if (outcome_.files.size() >= limits_.max_records) {
      outcome_.incomplete = true;
      return;
    }
    outcome_.files.emplace(key, std::move(record));
  }
  if (outcome_.stored_files < UINT32_MAX) ++outcome_.stored_files;
}

UsageFiles first_records(const UsageFiles& cached, std::size_t max, bool& incomplete) {
  if (cached.size() <= max) return cached;
  incomplete = true;
  return UsageFiles(cached.begin(), std::next(cached.begin(), static_cast<std::ptrdiff_t>(max)));
}

}  // namespace

std::string usage_file_key(const fs::path& path) {
  constexpr char kHex[] = "0123456789ABCDEF";
  const std::string_view text = path.native();
  std::string key;
  key.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const core::Utf8Step step = core::decode_utf8(text, at);
    if (step.well_formed && text[at] != '%') {
      key.append(text.substr(at, step.length));
    } else {
      for (std::size_t i = 0; i < step.length; ++i) {
        const auto byte = static_cast<unsigned char>(text[at + i]);
        key += '%';
        key += kHex[byte >> 4];
        key += kHex[byte & 0xF];
      }
    }
    at += step.length;
  }
  return key;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const core::Utf8Step step = core::decode_utf8(bytes, at);
    if (step.well_formed) {
      text.append(bytes.substr(at, step.length));
    } else {
      core::append_utf8(text, core::kReplacementCharacter);
    }
    at += step.length;
  }
  return text;
}

AccountHomes account_homes_in(const fs::path& app_data) {
  const auto homes = [&](const char* registry) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(app_data / registry / "homes", error), end; !error && it != end;
         it.increment(error)) {
      // The entry's own type: a link to a folder is no account home.
      if (it->is_directory(error) && !it->is_symlink(error)) found.push_back(it->path());
    }
    std::ranges::sort(found, {}, [](const fs::path& p) { return p.filename().native(); });
    if (found.size() > kMaxAccountHomes) found.resize(kMaxAccountHomes);
    return found;
  };
  return AccountHomes{.claude_code = homes("ClaudeAccounts"), .codex = homes("CodexAccounts")};
}

UsageScanOutcome scan_within(const fs::path& home, const AccountHomes& accounts, const UsageFiles& cached,
                             const UsageZone& zone, const UsageScanLimits& limits) {
  Walk walk(limits);
  for (const ScanRoot& root : without_duplicates(scan_roots(home, accounts))) walk.root(root);
  UsageScanOutcome outcome;
  outcome.incomplete = walk.incomplete();
  std::vector<FoundFile> found = std::move(walk).take_files();
  outcome.files = first_records(cached, limits.max_records, outcome.incomplete);
  outcome.pruned = prune_open_code(found, outcome.files);
  outcome.files_found = saturating_count(found.size());
  Refresh refresh(outcome, zone, limits);
  for (const FoundFile& file : found) {
    if (!refresh.file(file)) break;
  }
  return outcome;
}

UsageScanOutcome scan_within(const fs::path& home, const fs::path& app_data, const UsageFiles& cached,
                             const UsageZone& zone) {
  return scan_within(home, account_homes_in(app_data), cached, zone);
}

}  // namespace vz::agents::agent_usage
