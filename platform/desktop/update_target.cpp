/*
 * Decides which update package fits a build and what its files are called. An operating system,
 * architecture and bundle kind are first narrowed to a supported combination, or to nullopt; the
 * file name functions then work from the resulting target and rely on it holding only those known
 * values. The bundle kind of the running program is fixed when it is compiled.
 */
#include "platform/desktop/update_target.hpp"

#include <exception>
#include <system_error>

namespace vz::platform {
namespace {

constexpr std::string_view kProgramName = "velmora-zenth-desktop";

// The installer name as a static text.
std::optional<std::string_view> linux_installer(BundleKind bundle) {
  // There is no default label, so a compiler can warn when a new kind is left out; the return
  // after the switch covers values outside the enumeration.
  switch (bundle) {
    case BundleKind::Deb:
      return "deb";
    case BundleKind::Rpm:
      return "rpm";
    case BundleKind::AppImage:
      return "appimage";
    case BundleKind::Nsis:
    case BundleKind::App:
      return std::nullopt;
  }
  return std::nullopt;
}

// The result views a literal and not the argument, so it stays valid after the caller's buffer is
// gone.
std::optional<std::string_view> static_arch(std::string_view arch) {
  if (arch == "x86_64") return "x86_64";
  if (arch == "aarch64") return "aarch64";
  return std::nullopt;
}

// .../<name>.app/Contents/MacOS/velmora-zenth-desktop
bool is_macos_bundle_executable(const std::filesystem::path& executable) {
  // Works on the path's text alone and never touches the disk. For
  // "/Applications/X.app/Contents/MacOS/velmora-zenth-desktop" the three parents end in "MacOS",
  // "Contents" and "X.app". A bundle folder named just ".app" is refused, because std::filesystem
  // sees no extension in it.
  if (!executable.is_absolute() || executable.filename() != kProgramName) return false;
  std::filesystem::path macos = executable.parent_path();
  std::filesystem::path contents = macos.parent_path();
  std::filesystem::path bundle = contents.parent_path();
  return macos.filename() == "MacOS" && contents.filename() == "Contents" && bundle.extension() == ".app" &&
         bundle.stem() != "";
}

// Anything but "x86_64" becomes "arm64", which is right only because `static_arch` lets no third
// architecture through.
std::string_view debian_arch(const UpdateTarget& target) { return target.arch == "x86_64" ? "amd64" : "arm64"; }

// Only `resolve` makes targets, and it makes none with another installer.
[[noreturn]] void unknown_installer() { std::terminate(); }

}  // namespace

std::optional<UpdateTarget> UpdateTarget::resolve(std::string_view os, std::string_view arch,
                                                  std::optional<BundleKind> bundle) {
  std::optional<std::string_view> known_arch = static_arch(arch);
  // A build that does not know its bundle kind gets no target, whatever the platform.
  if (!known_arch || !bundle) return std::nullopt;
  if (os == "linux") {
    std::optional<std::string_view> installer = linux_installer(*bundle);
    if (!installer) return std::nullopt;
    return UpdateTarget{"linux", *known_arch, *installer};
  }
  if (os == "macos" && *bundle == BundleKind::App) return UpdateTarget{"macos", *known_arch, "app"};
  // Windows is supported for x86_64 alone: "aarch64" passes the check above but ends in nullopt
  // here.
  if (os == "windows" && *known_arch == "x86_64" && *bundle == BundleKind::Nsis) {
    return UpdateTarget{"windows", "x86_64", "nsis"};
  }
  return std::nullopt;
}

std::optional<UpdateTarget> UpdateTarget::resolve_for_build(std::string_view os, std::string_view arch,
                                                            std::optional<BundleKind> bundle,
                                                            std::string_view application_identifier, bool flag,
                                                            const std::filesystem::path& executable) {
  // The identifier, the flag and the executable's location matter only on macOS; elsewhere the
  // answer is that of `resolve`.
  if (os != "macos") return resolve(os, arch, bundle);
  if (application_identifier != kApplicationIdentifier || flag || !is_macos_bundle_executable(executable)) {
    return std::nullopt;
  }
  return resolve(os, arch, bundle);
}

// For version 1.2.3 on x86_64 this gives "velmora-zenth_1.2.3_amd64.deb" or
// "velmora-zenth-1.2.3-1.x86_64.rpm"; Debian has its own architecture names, while the others keep
// the target's. The "app" and "nsis" names carry no version, so they are the same for each
// release.
std::string UpdateTarget::file(const UpdateTarget& target, std::string_view version) {
  const std::string v(version);
  const std::string arch(target.arch);
  if (target.installer == "appimage") return "Velmora-Zenth-" + v + "-" + arch + ".AppImage";
  if (target.installer == "deb") return "velmora-zenth_" + v + "_" + std::string(debian_arch(target)) + ".deb";
  if (target.installer == "rpm") return "velmora-zenth-" + v + "-1." + arch + ".rpm";
  if (target.installer == "app") return "VelmoraZenth-universal.app.tar.gz";
  if (target.installer == "nsis") return "VelmoraZenth-x64-setup.exe";
  unknown_installer();
}

// These names never hold a version. "app" yields a disk image here where `file` yields an archive,
// while "nsis" has the same name in both.
std::string UpdateTarget::manual_file(const UpdateTarget& target) {
  const std::string arch(target.arch);
  if (target.installer == "appimage") return "VelmoraZenth-" + arch + ".AppImage";
  if (target.installer == "deb") return "VelmoraZenth-" + std::string(debian_arch(target)) + ".deb";
  if (target.installer == "rpm") return "VelmoraZenth-" + arch + ".rpm";
  if (target.installer == "app") return "VelmoraZenth-universal.dmg";
  if (target.installer == "nsis") return "VelmoraZenth-x64-setup.exe";
  unknown_installer();
}

std::optional<BundleKind> build_bundle_kind() {
#if defined(VZ_BUNDLE_KIND)
  // The macro must expand to a string literal. A build without it, or with a word not listed here,
  // has no bundle kind and therefore resolves to no update target.
  constexpr std::string_view kind = VZ_BUNDLE_KIND;
  if (kind == "deb") return BundleKind::Deb;
  if (kind == "rpm") return BundleKind::Rpm;
  if (kind == "appimage") return BundleKind::AppImage;
#endif
  return std::nullopt;
}

std::optional<UpdateTarget> native_update_target(std::string_view application_identifier) {
  std::error_code ec;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return UpdateTarget::resolve("linux", "x86_64", build_bundle_kind());
  return UpdateTarget::resolve_for_build("linux", "x86_64", build_bundle_kind(), application_identifier, false,
                                         executable);
}

}  // namespace vz::platform
