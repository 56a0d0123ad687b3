#include "terminals/commands/staged_host_copies.hpp"

#include <system_error>

#include "libs/core/log.hpp"

namespace vz::terminals {
namespace {

constexpr std::size_t kMaxVersionFolderName = 64;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "1.2.3": exactly three runs of one or more digits.
bool is_core_version(std::string_view text) {
  int runs = 0;
  std::size_t run_length = 0;
  for (char c : text) {
    if (c == '.') {
      if (run_length == 0) return false;
      ++runs;
      run_length = 0;
    } else if (is_ascii_digit(c)) {
      ++run_length;
    } else {
      return false;
    }
  }
  return run_length > 0 && runs == 2;
}

bool is_staged_copy_entry(const std::filesystem::directory_entry& entry) {
  std::error_code error;
  if (!entry.is_regular_file(error) || entry.is_symlink(error)) return false;
  const std::string name = entry.path().filename().string();
  if (name == kHostProgramName) return true;
  const std::string temporary_prefix = std::string(kHostProgramName) + ".";
  return name.size() > temporary_prefix.size() && name.starts_with(temporary_prefix) && name.ends_with(".tmp");
}

}  // namespace

bool is_version_folder_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxVersionFolderName) return false;
  const auto cut = name.find_first_of("-+");
  if (cut == std::string_view::npos) return is_core_version(name);
  const std::string_view suffix = name.substr(cut + 1);
  if (!is_core_version(name.substr(0, cut)) || suffix.empty()) return false;
  for (char c : suffix) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool is_staged_copy_folder(const std::filesystem::path& folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; entry != end; entry.increment(error)) {
    if (error || !is_staged_copy_entry(*entry)) return false;
  }
  return !error;
}

std::size_t remove_staged_host_copies(const std::filesystem::path& host_folder,
                                      const std::set<std::string, std::less<>>& keep_versions) {
  std::size_t removed = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(host_folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::filesystem::path folder = entry->path();
    const std::string name = folder.filename().string();
    if (keep_versions.contains(name) || !is_version_folder_name(name)) continue;
    // A link to a folder is not a staged copy: never follow it.
    std::error_code status_error;
    if (entry->is_symlink(status_error) || !entry->is_directory(status_error) || !is_staged_copy_folder(folder)) {
      continue;
    }
    std::error_code remove_error;
    std::filesystem::remove_all(folder, remove_error);
    if (!remove_error) ++removed;
  }
  if (removed != 0) core::log_info("terminal_host.staged_copies_removed", {{"removed", removed}});
  return removed;
}

}  // namespace vz::terminals
