#pragma once

#include <expected>
#include <filesystem>

#include "libs/core/uuid.hpp"
#include "tasks/execution/task_execution.hpp"

// The working folder of an attempt that does not run in a git worktree:
// "task-<owner>" directly inside the source folder, marked as ours by a
// ".velmora-task" file that holds the owner in upper case (36 bytes, no line
// end). A later attempt with the same owner adopts the folder, whatever it
// holds; a folder of that name that is not marked for that owner is never
// taken over.
namespace vz::tasks::execution {

inline constexpr std::string_view kTaskFolderMarker = ".velmora-task";

// Blocking (file system); call it on the blocking pool. The folder and its
// marker get the process's default permissions. A folder made here stays
// when a later step fails.
std::expected<std::filesystem::path, TaskExecutionError> create_task_folder(const std::filesystem::path& parent,
                                                                            const core::Uuid& owner);

}  // namespace vz::tasks::execution
