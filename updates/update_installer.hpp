#pragma once

// The installers of the shell updater: each replaces the installed
// application with the bytes of a verified installer, in the way of its
// installer kind.
//
//   AppImage  the bytes go to an exclusive 0700 temporary file beside the
//             running image (`$APPIMAGE`, which must be an absolute path to
//             a regular file of this user, never a link), are forced to disk
//             and renamed over it: a reader sees the old image or the new
//             one, never a mix.
//   deb, rpm  the bytes go to a private copy in a private folder of the
//             temporary folder; `pkexec /usr/bin/dpkg -i <copy>` or `pkexec
//             /usr/bin/rpm -U <copy>` installs it with administrator rights,
//             asked of the user by polkit. A fixed argument list, no shell.
//             The copy goes once the installer has ended.
//
// `install` blocks until the installation has ended (a package waits for
// the user's answer to polkit): call it on the blocking pool. Any thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/process/child_reaper.hpp"
#include "platform/desktop/update_target.hpp"
#include "updates/handoff_outcome.hpp"

namespace vz::updates {

struct UpdateRecord;

// The action the installer asks for, or what failed in fixed words (never
// a path).
using InstallResult = std::expected<InstallAction, std::string>;

class UpdateInstaller {
 public:
  virtual ~UpdateInstaller() = default;
  virtual InstallResult install(const UpdateRecord& update, std::string_view bytes) = 0;
};

// The AppImage at `image` (the running one's `$APPIMAGE`; none when the
// variable is not set).
std::shared_ptr<UpdateInstaller> make_appimage_installer(std::optional<std::string> image);

enum class PackageKind : std::uint8_t { Deb, Rpm };

struct PackageInstallerSettings {
  PackageKind kind = PackageKind::Deb;
  // The one child reaper of the process starts and reaps the installer.
  pty::ReaperHandle reaper;
  // The program that obtains the administrator rights; tests give a
  // stand-in.
  std::filesystem::path pkexec = "/usr/bin/pkexec";
  // Where the private copy's folder is made (empty: TMPDIR, else /tmp).
  std::filesystem::path temporary_folder = {};
};

std::shared_ptr<UpdateInstaller> make_package_installer(PackageInstallerSettings settings);

// The installer of the running build's kind, chosen when it installs:
// AppImage from `$APPIMAGE`, deb and rpm through pkexec; other kinds and a
// build without a target fail.
std::shared_ptr<UpdateInstaller> make_native_installer(std::function<std::optional<platform::UpdateTarget>()> target,
                                                       pty::ReaperHandle reaper);

// `$APPIMAGE` when it names an absolute path to a regular file (not a
// link) that this user owns; none otherwise. The restart starts it anew.
std::optional<std::filesystem::path> usable_appimage(std::string_view image);

}  // namespace vz::updates
