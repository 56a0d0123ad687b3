#pragma once

// Whether a local folder may become (or stay) a workspace root. Agents run
// in a workspace with the user's rights, so the rules keep them away from
// the home folder as a whole (and everything above it), from system folders
// and from credential and application-data folders.
//
// `prepare_enrollment` checks a folder the user has just picked and yields
// its canonical root and display name; the enrolment calls it before it
// touches the database. `validate_workspace_root` holds the rules about where
// a root may lie; root resolution calls it again every time a stored root is
// used, so a root that has become unacceptable is refused at use.
//
// Both only read the file system; any thread may call them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "domain/app_error.hpp"

namespace vz::persistence {

enum class WorkspaceEnrollmentErrorKind : std::uint8_t {
  RootNotFolder,
  RootHome,
  RootSensitive,
  RootUnsupportedName,
  FolderMissing,
  FolderUnreadable,
  FolderUnresolvable,  // carries the operating-system error
  App,                 // carries an AppError (bad request, home unreadable, database)
};

// The error of enrolling a local folder.
class WorkspaceEnrollmentError {
 public:
  // One of the six plain kinds (not FolderUnresolvable or App).
  static WorkspaceEnrollmentError plain(WorkspaceEnrollmentErrorKind kind);
  static WorkspaceEnrollmentError unresolvable(std::error_code io);
  static WorkspaceEnrollmentError app(domain::AppError error);

  WorkspaceEnrollmentErrorKind kind() const { return kind_; }
  // FolderUnresolvable only.
  std::error_code io_error() const { return io_; }
  // App only.
  const std::optional<domain::AppError>& app_error() const { return app_; }

  // The stable code and the user sentence of the folder kinds
  // ("workspace_root_home", ...). For App they are those of the generic
  // internal failure; the reply for App comes from the AppError conversion
  // (to_command_failure below).
  std::string_view code() const;
  std::string_view message() const;

 private:
  WorkspaceEnrollmentError(WorkspaceEnrollmentErrorKind kind, std::error_code io, std::optional<domain::AppError> app)
      : kind_(kind), io_(io), app_(std::move(app)) {}

  WorkspaceEnrollmentErrorKind kind_;
  std::error_code io_;
  std::optional<domain::AppError> app_;
};

// The add-workspace command's failure. The six plain kinds give their code
// and sentence; FolderUnresolvable gives its sentence and a file-system
// failure report for crash telemetry; App converts its AppError with its
// report.
domain::CommandFailure to_command_failure(const WorkspaceEnrollmentError& error);

// The XDG base folders of this session. Each holds other programs' secrets
// (keyrings, tokens) and this application's own data folder with its
// accounts, so no workspace may lie inside one of them or contain one. A
// folder left unset is its default under the home folder (~/.config,
// ~/.local/share, ~/.local/state), which is refused in every case.
struct XdgHomes {
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> data;
  std::optional<std::filesystem::path> state;

  // XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_STATE_HOME; relative or empty
  // values are ignored as the base-directory rules say.
  static XdgHomes from_environment();
};

struct PreparedEnrollment {
  std::string canonical_root;  // every link, "." and ".." resolved
  std::string display_name;    // the last component, unchanged
};

// Checks a picked folder (raw path bytes) against the rules, in order:
// shape of the path; canonicalisation (missing, unreadable, not a folder,
// unusable name, or unresolvable); not "/" and a directory; the root rules;
// UTF-8 path and a last component that is not only white space.
std::expected<PreparedEnrollment, WorkspaceEnrollmentError> prepare_enrollment(const std::filesystem::path& selected,
                                                                               const std::filesystem::path& home,
                                                                               const XdgHomes& xdg);
std::expected<PreparedEnrollment, WorkspaceEnrollmentError> prepare_enrollment(const std::filesystem::path& selected,
                                                                               const std::filesystem::path& home);

// The rules about where a root may lie. `root` must already be canonical.
// Refuses "/", the home folder and its ancestors (RootHome), the system
// folders, and the credential and data folders under home and the XDG base
// folders (RootSensitive). A home folder that cannot be canonicalised is App
// carrying AppError::Filesystem.
std::expected<void, WorkspaceEnrollmentError> validate_workspace_root(const std::filesystem::path& root,
                                                                      const std::filesystem::path& home,
                                                                      const XdgHomes& xdg);
std::expected<void, WorkspaceEnrollmentError> validate_workspace_root(const std::filesystem::path& root,
                                                                      const std::filesystem::path& home);

// realpath(3): the canonical absolute path, or the operating-system error.
std::expected<std::filesystem::path, std::error_code> canonicalize_path(const std::filesystem::path& path);

// True when `path` equals `base` or lies inside it, compared component by
// component ("/a/bc" is not inside "/a/b").
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace vz::persistence
