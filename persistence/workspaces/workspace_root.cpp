/*
 * Decides whether a folder may serve as a workspace root and turns each refusal into a stable code
 * and a sentence for the user. Enrolment checks the raw path, resolves it with realpath, requires
 * a directory, applies the placement rules and finally looks at the name; the first failure ends
 * it. The placement rules can also be run alone on a root that is already canonical. They resolve
 * the home folder afresh on each call, and their home and XDG rules compare whole components,
 * which works only when both sides are resolved. Nothing is cached between calls, and the
 * overloads without an XdgHomes argument read the environment each time.
 */
#include "persistence/workspaces/workspace_root.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include <sys/stat.h>

#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::persistence {

using domain::AppError;
using Kind = WorkspaceEnrollmentErrorKind;

namespace {

// Inclusive limit in bytes, applied to the path as selected, before links are resolved.
constexpr std::size_t kMaxSelectedPathBytes = 4'096;

// Folders that are never a root, nor is anything inside them.
constexpr std::string_view kSystemTrees[] = {
    "/System", "/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/lib", "/usr/libexec", "/dev", "/proc", "/sys", "/boot",
};

// Folders that are never a root themselves; projects inside them are fine.
constexpr std::string_view kSystemFolders[] = {
    "/usr",         "/etc",         "/var",     "/tmp",     "/opt",     "/lib",          "/lib64",   "/mnt",
    "/srv",         "/run",         "/home",    "/snap",    "/media",   "/Users",        "/private", "/private/etc",
    "/private/var", "/private/tmp", "/Library", "/Volumes", "/Network", "/Applications",
};

// Credential and application-data folders directly under home. The first
// seven are those of every desktop this product has run on; the rest are
// where Linux keeps keys and other programs' tokens.
constexpr std::string_view kHomeSensitiveFolders[] = {
    ".ssh",    ".gnupg",          ".aws",    ".azure", ".kube", "AppData", "Library",
    ".docker", ".password-store", ".claude", ".codex",
};

// Synced-drive folders under Library whose insides hold ordinary projects.
constexpr std::string_view kLibraryProjectFolders[] = {"Mobile Documents", "CloudStorage"};

// The components of a path without the empty one a trailing separator
// leaves.
std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const std::filesystem::path& part : path) {
    if (!part.native().empty()) parts.push_back(part.native());
  }
  return parts;
}

// True for folders below the base but not for the base itself, which path_within alone would
// accept.
bool strictly_within(const std::filesystem::path& path, const std::filesystem::path& base) {
  return path_within(path, base) && components(path).size() > components(base).size();
}

bool in_system_folders(std::string_view root) {
  for (std::string_view tree : kSystemTrees) {
    // The character after the prefix must be a separator: "/bin" and "/bin/tool" match, "/binary"
    // does not. The size test comes before the index, so root[tree.size()] stays inside the text.
    if (root == tree || (root.starts_with(tree) && root.size() > tree.size() && root[tree.size()] == '/')) return true;
  }
  for (std::string_view folder : kSystemFolders) {
    // Exact match on the canonical text, which has no trailing separator: "/opt" is refused, while
    // "/opt/app" passes this rule.
    if (root == folder) return true;
  }
  return false;
}

// Expects a canonical home, because the folders are formed by joining names to it and compared
// with a canonical root.
bool in_home_sensitive_folder(const std::filesystem::path& root, const std::filesystem::path& home) {
  for (std::string_view name : kHomeSensitiveFolders) {
    const std::filesystem::path folder = home / name;
    if (!path_within(root, folder)) continue;
    // Library is the one entry with an exception: "Library/CloudStorage/drive/app" is let through,
    // but "Library/CloudStorage" itself and "Library/Other" are refused.
    if (name == "Library") {
      bool synced_project = false;
      for (std::string_view synced : kLibraryProjectFolders) {
        if (strictly_within(root, folder / synced)) synced_project = true;
      }
      // Goes on to the next name instead of returning, so the exception lifts the Library rule and
      // no other.
      if (synced_project) continue;
    }
    return true;
  }
  return false;
}

// The XDG folder as the comparison needs it: canonical when it exists, and
// none when it is home itself or above it (such a setting would make every
// folder sensitive; the home rule already covers it).
std::optional<std::filesystem::path> usable_xdg_folder(const std::optional<std::filesystem::path>& configured,
                                                       const std::filesystem::path& home) {
  // Checked here as well as in from_environment, because a caller may fill XdgHomes itself.
  if (!configured || !configured->is_absolute()) return std::nullopt;
  // The root is canonical, so a setting that runs through a link has to be resolved or its
  // components would not match. A folder that does not exist yet cannot be resolved, and then only
  // "." and ".." are removed.
  auto canonical = canonicalize_path(*configured);
  std::filesystem::path folder = canonical ? *canonical : configured->lexically_normal();
  // With home at "/home/u", a setting of "/home/u" or "/home" is dropped here, while
  // "/home/u/data" is kept.
  if (path_within(home, folder)) return std::nullopt;
  return folder;
}

bool in_xdg_folder(const std::filesystem::path& root, const std::filesystem::path& home, const XdgHomes& xdg) {
  // The defaults under home are put in first whatever the settings say, so pointing a variable
  // elsewhere adds a refused folder and does not free the default one.
  std::vector<std::filesystem::path> folders = {home / ".config", home / ".local" / "share", home / ".local" / "state"};
  for (const auto* configured : {&xdg.config, &xdg.data, &xdg.state}) {
    if (auto folder = usable_xdg_folder(*configured, home)) folders.push_back(std::move(*folder));
  }
  // Inside one, or above one: an agent in ~/.local reaches ~/.local/share.
  for (const std::filesystem::path& folder : folders) {
    if (path_within(root, folder) || path_within(folder, root)) return true;
  }
  return false;
}

// Compares the plain error value with errno constants, which works because canonicalize_path
// stores errno unchanged.
WorkspaceEnrollmentError canonicalize_failure(std::error_code error) {
  switch (error.value()) {
    case ENOENT:
      return WorkspaceEnrollmentError::plain(Kind::FolderMissing);
    case EACCES:
      return WorkspaceEnrollmentError::plain(Kind::FolderUnreadable);
    // realpath reports this when something in the middle of the path is a file; a path that ends
    // in a file resolves and is refused later by is_root_folder.
    case ENOTDIR:
      return WorkspaceEnrollmentError::plain(Kind::RootNotFolder);
    case ENAMETOOLONG:
    case EILSEQ:
      return WorkspaceEnrollmentError::plain(Kind::RootUnsupportedName);
    // Other errors, such as an I/O error, keep their code so that the failure report can carry it.
    default:
      return WorkspaceEnrollmentError::unresolvable(error);
  }
}

// A failed stat counts as not a folder, so a folder that vanishes after it was resolved is refused
// as RootNotFolder.
bool is_root_folder(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A folder name may consist of spaces alone, which would leave nothing to read in the list.
bool has_visible_text(std::string_view text) { return !core::trim_white_space(text).empty(); }

}  // namespace

WorkspaceEnrollmentError WorkspaceEnrollmentError::plain(WorkspaceEnrollmentErrorKind kind) {
  return WorkspaceEnrollmentError(kind, {}, std::nullopt);
}

WorkspaceEnrollmentError WorkspaceEnrollmentError::unresolvable(std::error_code io) {
  return WorkspaceEnrollmentError(Kind::FolderUnresolvable, io, std::nullopt);
}

WorkspaceEnrollmentError WorkspaceEnrollmentError::app(AppError error) {
  return WorkspaceEnrollmentError(Kind::App, {}, std::move(error));
}

// The switch names every kind and has no default, so a compiler that checks enum switches can
// point out a kind added later. The return after it covers a value outside the enum.
std::string_view WorkspaceEnrollmentError::code() const {
  switch (kind_) {
    case Kind::RootNotFolder:
      return "workspace_root_not_folder";
    case Kind::RootHome:
      return "workspace_root_home";
    case Kind::RootSensitive:
      return "workspace_root_sensitive";
    case Kind::RootUnsupportedName:
      return "workspace_root_unsupported_name";
    case Kind::FolderMissing:
      return "workspace_folder_missing";
    case Kind::FolderUnreadable:
      return "workspace_folder_unreadable";
    case Kind::FolderUnresolvable:
      return "workspace_folder_unresolvable";
    case Kind::App:
      return "internal_error";
  }
  return "internal_error";
}

// Built like code(): a new kind needs a case in both, or it falls through to the generic sentence.
std::string_view WorkspaceEnrollmentError::message() const {
  switch (kind_) {
    case Kind::RootNotFolder:
      return "Choose a folder rather than a file or a drive root.";
    case Kind::RootHome:
      return "Your user folder and the folders above it can't be workspaces, because agents there could reach your "
             "saved sign-ins, keys and app data. Choose or create a project folder inside your user folder instead, "
             "such as one in Documents.";
    case Kind::RootSensitive:
      return "Choose a project folder \u2014 credential and app-data folders can't be workspaces.";
    case Kind::RootUnsupportedName:
      return "That folder's name can't be used here. Choose a folder with a plain name.";
    case Kind::FolderMissing:
      return "That folder could not be found. Choose one that still exists.";
    case Kind::FolderUnreadable:
      return "That folder could not be opened. Check that this account can read it.";
    case Kind::FolderUnresolvable:
      return "That folder's drive couldn't be read. If it's on a cloud, network or virtual drive, check that the "
             "drive is connected, or choose a folder on a local disk.";
    case Kind::App:
      return "Velmora could not complete that operation.";
  }
  return "Velmora could not complete that operation.";
}

domain::CommandFailure to_command_failure(const WorkspaceEnrollmentError& error) {
  switch (error.kind()) {
    case Kind::App:
      // Dereferences the optional, so an App error has to come from app(), which fills it; plain()
      // leaves it empty.
      return domain::CommandFailure(*error.app_error());
    case Kind::FolderUnresolvable:
      // The user sees the folder sentence; telemetry learns the drive's I/O error.
      return domain::CommandFailure(domain::CommandError{error.code(), error.message()}, domain::FailureForm::Record,
                                    domain::FailureReport::filesystem(error.io_error()));
    // The remaining kinds carry neither a system error nor an AppError, so code and sentence are
    // all there is to pass on.
    default:
      return domain::CommandError{error.code(), error.message()};
  }
}

XdgHomes XdgHomes::from_environment() {
  auto read = [](const char* name) -> std::optional<std::filesystem::path> {
    const char* value = std::getenv(name);
    // Testing the first character covers an empty value, whose first character is the terminator,
    // as well as a relative one. The null test must come first.
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
  };
  return XdgHomes{.config = read("XDG_CONFIG_HOME"), .data = read("XDG_DATA_HOME"), .state = read("XDG_STATE_HOME")};
}

std::expected<std::filesystem::path, std::error_code> canonicalize_path(const std::filesystem::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free and not with delete.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  // errno is read straight after the failed call, before another library call can overwrite it.
  if (!resolved) return std::unexpected(std::error_code(errno, std::generic_category()));
  return std::filesystem::path(resolved.get());
}

// Works on the text alone and does not touch the file system, so links and ".." must be resolved
// beforehand on both sides. An empty base has no components and therefore contains every path.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base) {
  const std::vector<std::string> inner = components(path);
  const std::vector<std::string> outer = components(base);
  if (inner.size() < outer.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (inner[i] != outer[i]) return false;
  }
  return true;
}

std::expected<void, WorkspaceEnrollmentError> validate_workspace_root(const std::filesystem::path& root,
                                                                      const std::filesystem::path& home,
                                                                      const XdgHomes& xdg) {
  // The home folder may itself be reached through a link; unresolved, it would not match a
  // canonical root. If it cannot be resolved, the root is refused, since the home rules could not
  // be applied.
  auto canonical_home = canonicalize_path(home);
  if (!canonical_home)
    return std::unexpected(WorkspaceEnrollmentError::app(AppError::filesystem(canonical_home.error())));
  // Must precede the home rule: "/" lies above every home and would otherwise be reported as
  // RootHome.
  if (components(root).size() < 2) return std::unexpected(WorkspaceEnrollmentError::plain(Kind::RootNotFolder));
  // Asks whether home lies within the root, not the reverse. With home at "/home/u", both
  // "/home/u" and "/home" are refused and "/home/u/app" goes on. Running before the system rule,
  // it gives "/home" the sentence about the user folder.
  if (path_within(*canonical_home, root)) return std::unexpected(WorkspaceEnrollmentError::plain(Kind::RootHome));
  const std::string& text = root.native();
  if (core::is_valid_utf8(text) && in_system_folders(text)) {
    return std::unexpected(WorkspaceEnrollmentError::plain(Kind::RootSensitive));
  }
  // Both helpers get the resolved home, not the caller's path, because they build the folders to
  // compare from it.
  if (in_home_sensitive_folder(root, *canonical_home) || in_xdg_folder(root, *canonical_home, xdg)) {
    return std::unexpected(WorkspaceEnrollmentError::plain(Kind::RootSensitive));
  }
  return {};
}

std::expected<void, WorkspaceEnrollmentError> validate_workspace_root(const std::filesystem::path& root,
                                                                      const std::filesystem::path& home) {
  // The variables are read at each call, so a stored root checked again later is judged by the
  // settings of that moment.
  return validate_workspace_root(root, home, XdgHomes::from_environment());
}

std::expected<PreparedEnrollment, WorkspaceEnrollmentError> prepare_enrollment(const std::filesystem::path& selected,
                                                                               const std::filesystem::path& home,
                                                                               const XdgHomes& xdg) {
  const std::string& bytes = selected.native();
  // A NUL byte has to be refused here: the system calls take a C string and would stop at it,
  // checking a shorter path than the one selected.
  if (bytes.empty() || bytes.size() > kMaxSelectedPathBytes || bytes.find('\0') != std::string::npos) {
    return std::unexpected(WorkspaceEnrollmentError::app(AppError::invalid_request("The selected folder is invalid.")));
  }
  auto canonical = canonicalize_path(selected);
  if (!canonical) return std::unexpected(canonicalize_failure(canonical.error()));
  // The directory test comes before the placement rules, so a file inside a credential folder is
  // reported as not being a folder.
  if (components(*canonical).size() < 2 || !is_root_folder(*canonical)) {
    return std::unexpected(WorkspaceEnrollmentError::plain(Kind::RootNotFolder));
  }
  // Passes on the canonical path: a link in a project folder that leads to "~/.ssh" is judged by
  // its target.
  VZ_TRY(validate_workspace_root(*canonical, home, xdg));
  const std::string& root = canonical->native();
  // Copied because filename() returns a temporary path. It is the name of the resolved folder, so
  // picking a link shows its target's name.
  const std::string name = canonical->filename().native();
  // The encoding is checked on the whole path, not just the last component, as both strings are
  // handed on as text. Coming after the placement rules, it leaves a badly named folder under
  // "~/.ssh" reported as sensitive.
  if (!core::is_valid_utf8(root) || name.empty() || !has_visible_text(name)) {
    return std::unexpected(WorkspaceEnrollmentError::plain(Kind::RootUnsupportedName));
  }
  return PreparedEnrollment{.canonical_root = root, .display_name = name};
}

std::expected<PreparedEnrollment, WorkspaceEnrollmentError> prepare_enrollment(const std::filesystem::path& selected,
                                                                               const std::filesystem::path& home) {
  return prepare_enrollment(selected, home, XdgHomes::from_environment());
}

}  // namespace vz::persistence
