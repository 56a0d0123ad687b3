#pragma once

// What the Files command bodies share: the refusals of a request's form,
// the replies of the registry's kinds, of its broken lock and of a blocking
// step that did not complete, and the workspace lookup's failures as the
// Files pane answers them.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>

#include "chat/files/files_pane.hpp"
#include "chat/files/files_registry_error.hpp"
#include "domain/app_error.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat_commands {

inline constexpr domain::CommandError kFilesNewerSchema{"unsupported_schema",
                                                        "This state was written by a newer Velmora build."};

// Schema first, then every id of the request.
inline std::optional<domain::CommandError> files_request_refusal(std::uint16_t schema,
                                                                 std::initializer_list<core::Uuid> ids) {
  if (schema != 1) return kFilesNewerSchema;
  for (const core::Uuid& id : ids) {
    if (id.is_nil()) return files::kFilesRequestInvalid;
  }
  return std::nullopt;
}

using domain::refused;

// An optional id given as nil.
inline bool given_nil(const std::optional<core::Uuid>& id) { return id && id->is_nil(); }

inline domain::CommandFailure files_failure(files::FilesRegistryError error) {
  return domain::CommandFailure(files::command_error(error));
}
inline domain::CommandFailure files_failure(files::FilesRegistryUnavailable) {
  return domain::CommandFailure(files::kFilesTemporarilyUnavailable);
}

// A registry step's outcome: the lock's failure or the step's own.
template <typename T>
std::expected<T, domain::CommandFailure> files_outcome(
    std::expected<files::FilesResult<T>, files::FilesRegistryUnavailable> outcome) {
  if (!outcome) return std::unexpected(files_failure(outcome.error()));
  if (!*outcome) return std::unexpected(files_failure(outcome->error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**outcome);
  }
}

// The workspace's root could not be looked up: a folder that is gone or
// refused, an unknown or SSH workspace, a newer build's data, or a failure
// of storage (which crash telemetry learns about).
inline domain::CommandFailure workspace_root_failure(const domain::AppError& error) {
  switch (error.kind()) {
    case domain::AppErrorKind::Filesystem:
    case domain::AppErrorKind::WorkspaceMissing:
    case domain::AppErrorKind::InvalidRequest:
      return domain::CommandFailure(files::kFilesWorkspaceUnavailable);
    case domain::AppErrorKind::UnsupportedSchema:
      return domain::CommandFailure(kFilesNewerSchema);
    default:
      return domain::CommandFailure(files::kFilesOperationFailed, domain::FailureForm::Record,
                                    domain::failure_report(error));
  }
}

}  // namespace vz::chat_commands
