/*
 * Puts an update's bytes in place, either by renaming a new file over an AppImage or by handing a
 * temporary copy to dpkg or rpm through pkexec. The native installer asks for the build's target
 * at install time and delegates to a newly made installer of that kind. In both ways the bytes are
 * written and synced before anything acts on them. Failures travel back as short texts; success is
 * a Restart action, which the caller has to carry out.
 */
#include "updates/update_installer.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/core/files/files.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "libs/core/try.hpp"
#include "libs/core/uuid.hpp"
#include "libs/process/process_exit_signal.hpp"
#include "updates/updater_shell.hpp"

extern char** environ;

namespace vz::updates {
namespace {

// The unexpected converts to an expected of any value type with a string error, so one helper
// serves the functions here that return a path, a PrivateCopy or an action.
std::unexpected<std::string> install_failure(std::string text) { return std::unexpected(std::move(text)); }

// Syncing a file does not cover its name: a rename is sure to outlast a power loss once the folder
// holding the entry is synced too.
bool sync_folder(const std::filesystem::path& folder) {
  core::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
}

// A fresh file beside `target`, created exclusively with `mode` (whatever the
// umask says), holding `bytes` on disk; its path.
std::expected<std::filesystem::path, std::string> write_beside(const std::filesystem::path& folder,
                                                               const std::string& stem, std::string_view bytes,
                                                               mode_t mode) {
  // The same folder means the same file system, which rename needs; from /tmp it could fail with
  // EXDEV. The random part keeps two installs from colliding on one name.
  const std::filesystem::path path = folder / ("." + stem + ".update-" + core::Uuid::v4().to_string());
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return install_failure("the new file could not be created");
  // open applies the umask: 0700 under a umask of 0177 would give 0600, an image that cannot be
  // executed. fchmod sets the exact bits.
  const bool written = ::fchmod(fd.get(), mode) == 0 && core::write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  // release gives up the descriptor so that close runs once and its result counts, since some file
  // systems report a write error only there.
  if (!written || ::close(fd.release()) != 0) {
    ::unlink(path.c_str());
    return install_failure("the new file could not be written");
  }
  return path;
}

class AppImageInstaller final : public UpdateInstaller {
 public:
  explicit AppImageInstaller(std::optional<std::string> image) : image_(std::move(image)) {}

  // The image is checked at install time, not when the installer is made. The update record is not
  // used.
  InstallResult install(const UpdateRecord&, std::string_view bytes) override {
    if (!image_) return install_failure("APPIMAGE is not set");
    const std::optional<std::filesystem::path> image = usable_appimage(*image_);
    if (!image) return install_failure("APPIMAGE is not an image of this user");
    const std::filesystem::path folder = image->parent_path();
    auto written = VZ_TRY(write_beside(folder, image->filename().string(), bytes, 0700));
    // The rename swaps the directory entry in one step. A process that has the old image open,
    // such as the running application, keeps reading the old file.
    if (::rename(written.c_str(), image->c_str()) != 0) {
      ::unlink(written.c_str());
      return install_failure("the image could not be replaced");
    }
    // The result is dropped because the new image is already in place; an error here would tell
    // the caller that nothing was replaced.
    sync_folder(folder);
    return InstallAction::Restart;
  }

 private:
  std::optional<std::string> image_;
};

std::vector<pty::EnvironmentEntry> own_environment() {
  std::vector<pty::EnvironmentEntry> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Splits at the first equals sign, so "A=b=c" becomes A with the value "b=c". Entries without
    // a sign or without a name are skipped.
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    entries.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return entries;
}

// A configured folder is taken as it is. TMPDIR counts when it starts with a slash; a relative one
// such as "tmp" gives /tmp.
std::filesystem::path temporary_root(const std::filesystem::path& configured) {
  if (!configured.empty()) return configured;
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && tmpdir[0] == '/' ? std::filesystem::path(tmpdir) : std::filesystem::path("/tmp");
}

// A private folder with the package's private copy in it; both go with it.
class PrivateCopy {
 public:
  static std::expected<PrivateCopy, std::string> make(const std::filesystem::path& root, std::string_view name,
                                                      std::string_view bytes) {
    // mkdtemp overwrites the six X in this string, so afterwards it holds the real folder name.
    // The folder is created with mode 0700.
    std::string folder = (root / "velmora-update-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return install_failure("the package's folder could not be created");
    // Takes ownership before the file is written, so the early return below also removes the
    // folder.
    PrivateCopy copy(folder);
    auto written = core::open_no_follow(copy.file(name), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!written || !core::write_all(written->get(), bytes) || ::fsync(written->get()) != 0) {
      return install_failure("the package could not be written");
    }
    return copy;
  }
  // Leaves the source with an empty path, which its destructor skips. Otherwise the moved-from
  // object could delete the folder while the new owner still uses it.
  PrivateCopy(PrivateCopy&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}
  PrivateCopy(const PrivateCopy&) = delete;
  PrivateCopy& operator=(const PrivateCopy&) = delete;
  PrivateCopy& operator=(PrivateCopy&&) = delete;
  ~PrivateCopy() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  std::filesystem::path file(std::string_view name) const { return folder_ / name; }

 private:
  explicit PrivateCopy(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

class PackageInstaller final : public UpdateInstaller {
 public:
  explicit PackageInstaller(PackageInstallerSettings settings) : settings_(std::move(settings)) {}

  InstallResult install(const UpdateRecord&, std::string_view bytes) override {
    const bool deb = settings_.kind == PackageKind::Deb;
    const std::string_view name = deb ? "update.deb" : "update.rpm";
    // Has to outlive the child: run_installer waits for the exit, and the folder is removed when
    // this function returns.
    auto copy = VZ_TRY(PrivateCopy::make(temporary_root(settings_.temporary_folder), name, bytes));
    std::vector<std::string> arguments = deb ? std::vector<std::string>{"/usr/bin/dpkg", "-i"}
                                             : std::vector<std::string>{"/usr/bin/rpm", "-U"};
    arguments.push_back(copy.file(name).string());
    return run_installer(std::move(arguments));
  }

 private:
  InstallResult run_installer(std::vector<std::string> arguments) const {
    // Opened for reading and writing because it is the child's input and may also be its output.
    core::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    auto stop = pty::StopState::create();
    if (!null || !stop) return install_failure("the package installer could not be started");
    // F_GETFD fails on a closed descriptor, so a process started without stderr sends the child's
    // output to /dev/null.
    const int output = ::fcntl(STDERR_FILENO, F_GETFD) >= 0 ? STDERR_FILENO : null.get();
    auto started = settings_.reaper.start_piped_child(pty::PipedChildStart{
        .command = {.program = settings_.pkexec.string(),
                    .arguments = std::move(arguments),
                    .working_directory = "/",
                    .environment = own_environment()},
        .stdio = {.input = null.get(), .output = output, .error = output},
        .stop = std::move(stop),
        .on_exit = pty::SessionSweep::Keep,
    });
    null.reset();
    if (!started) return install_failure("the package installer could not be started");
    const pty::TerminalExitStatus status = started->exit->wait_blocking();
    if (status.signal) return install_failure("the package installer was ended by a signal");
    // pkexec itself exits with 126 when the user dismisses the dialog, so a refusal ends here like
    // a dpkg or rpm error.
    if (status.code != 0) return install_failure("the package installer failed");
    return InstallAction::Restart;
  }

  PackageInstallerSettings settings_;
};

class NativeInstaller final : public UpdateInstaller {
 public:
  NativeInstaller(std::function<std::optional<platform::UpdateTarget>()> target, pty::ReaperHandle reaper)
      : target_(std::move(target)), reaper_(std::move(reaper)) {}

  InstallResult install(const UpdateRecord& update, std::string_view bytes) override {
    // Calling an empty std::function would throw, so a missing callback is treated like a build
    // without a target.
    const std::optional<platform::UpdateTarget> target = target_ ? target_() : std::nullopt;
    if (!target) return install_failure("this build has no installer kind");
    if (target->installer == "appimage") {
      const char* image = std::getenv("APPIMAGE");
      // An unset variable stays distinct from an empty one: the first fails as not set, the second
      // as not an image of this user.
      return make_appimage_installer(image != nullptr ? std::optional<std::string>(image) : std::nullopt)
          ->install(update, bytes);
    }
    if (target->installer == "deb" || target->installer == "rpm") {
      // The other settings keep their defaults: /usr/bin/pkexec, and a temporary folder chosen by
      // temporary_root.
      PackageInstallerSettings settings{.kind = target->installer == "deb" ? PackageKind::Deb : PackageKind::Rpm,
                                        .reaper = reaper_};
      return make_package_installer(std::move(settings))->install(update, bytes);
    }
    return install_failure("this installer kind is not installed here");
  }

 private:
  std::function<std::optional<platform::UpdateTarget>()> target_;
  pty::ReaperHandle reaper_;
};

}  // namespace

std::optional<std::filesystem::path> usable_appimage(std::string_view image) {
  const std::filesystem::path path(image);
  // A path ending in a slash, such as "/opt/apps/", has no filename and is refused before the file
  // system is asked.
  if (image.empty() || !path.is_absolute() || !path.has_filename()) return std::nullopt;
  struct stat facts {};
  // lstat looks at the link itself, so a symlink fails S_ISREG even when it points to a regular
  // file. The owner is compared with the effective user.
  if (::lstat(path.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode) || facts.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  return path.lexically_normal();
}

std::shared_ptr<UpdateInstaller> make_appimage_installer(std::optional<std::string> image) {
  return std::make_shared<AppImageInstaller>(std::move(image));
}

std::shared_ptr<UpdateInstaller> make_package_installer(PackageInstallerSettings settings) {
  return std::make_shared<PackageInstaller>(std::move(settings));
}

std::shared_ptr<UpdateInstaller> make_native_installer(std::function<std::optional<platform::UpdateTarget>()> target,
                                                       pty::ReaperHandle reaper) {
  return std::make_shared<NativeInstaller>(std::move(target), std::move(reaper));
}

}  // namespace vz::updates
