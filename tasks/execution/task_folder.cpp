#include "tasks/execution/task_folder.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/core/files/files.hpp"
#include "libs/core/files/unique_fd.hpp"

namespace vz::tasks::execution {
namespace {

constexpr std::size_t kMarkerBytes = 36;

TaskExecutionError failure(domain::StaticSentence sentence) { return TaskExecutionError(sentence); }

std::string upper_case(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::expected<std::filesystem::path, TaskExecutionError> write_marker(const std::filesystem::path& folder,
                                                                      const std::string& content) {
  const std::filesystem::path marker = folder / kTaskFolderMarker;
  core::UniqueFd file(::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return std::unexpected(failure("Task folder ownership cannot be verified."));
  if (!core::write_all(file.get(), content) || ::fsync(file.get()) != 0) {
    return std::unexpected(failure("Task folder ownership could not be saved."));
  }
  return folder;
}

std::expected<std::filesystem::path, TaskExecutionError> check_marker(const std::filesystem::path& folder,
                                                                      const std::string& content) {
  const std::filesystem::path marker = folder / kTaskFolderMarker;
  struct stat info {};
  if (::lstat(marker.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::unexpected(failure("Task folder ownership cannot be verified."));
  }
  if (info.st_nlink > 1) return std::unexpected(failure("Task folder ownership changed."));
  if (static_cast<std::size_t>(info.st_size) != kMarkerBytes) {
    return std::unexpected(failure("An unrelated folder occupies the task workspace."));
  }
  auto bytes = core::read_bounded(marker, kMarkerBytes + 1);
  if (!bytes) return std::unexpected(failure("Task folder ownership cannot be verified."));
  if (*bytes != content) return std::unexpected(failure("An unrelated folder occupies the task workspace."));
  return folder;
}

}  // namespace

std::expected<std::filesystem::path, TaskExecutionError> create_task_folder(const std::filesystem::path& parent,
                                                                            const core::Uuid& owner) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(parent, error);
  if (error || !std::filesystem::is_directory(canonical, error)) {
    return std::unexpected(failure("The task's parent folder is unavailable."));
  }
  const std::filesystem::path folder = canonical / ("task-" + owner.to_string());
  const bool created = ::mkdir(folder.c_str(), 0777) == 0;
  if (!created && errno != EEXIST) return std::unexpected(failure("Could not create the task folder."));

  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::unexpected(failure("The task folder is not a regular directory."));
  }
  const std::string content = upper_case(owner.to_string());
  return created ? write_marker(folder, content) : check_marker(folder, content);
}

}  // namespace vz::tasks::execution
