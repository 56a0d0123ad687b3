/*
 * Checks which combinations of system, architecture and bundle kind yield an update target, and
 * which artifact names follow from one. The tables compare whole targets through the defaulted
 * equality operator. The macOS test starts from an accepted set of conditions and breaks them one
 * at a time. The last test depends on how the test program itself is built and fails if a bundle
 * kind is recorded for it.
 */
#include "platform/desktop/update_target.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vz::platform {
namespace {

TEST(UpdateTarget, ResolvesOnlySupportedCombinations) {
  struct Case {
    std::string os;
    std::string arch;
    std::optional<BundleKind> bundle;
    std::optional<UpdateTarget> expected;
  };
  // The near misses matter as much as the supported rows: "arm64" and "X86_64" are refused because
  // the match is exact, with no aliases or case folding, and Deb on macOS is refused although the
  // architecture fits.
  const std::vector<Case> cases = {
      {"linux", "x86_64", BundleKind::Deb, UpdateTarget{"linux", "x86_64", "deb"}},
      {"linux", "aarch64", BundleKind::Rpm, UpdateTarget{"linux", "aarch64", "rpm"}},
      {"linux", "x86_64", BundleKind::AppImage, UpdateTarget{"linux", "x86_64", "appimage"}},
      {"linux", "x86_64", BundleKind::App, std::nullopt},
      {"linux", "x86_64", std::nullopt, std::nullopt},
      {"linux", "arm64", BundleKind::Deb, std::nullopt},
      {"linux", "X86_64", BundleKind::Deb, std::nullopt},
      {"macos", "aarch64", BundleKind::App, UpdateTarget{"macos", "aarch64", "app"}},
      {"macos", "x86_64", BundleKind::Deb, std::nullopt},
      {"windows", "x86_64", BundleKind::Nsis, UpdateTarget{"windows", "x86_64", "nsis"}},
      {"windows", "aarch64", BundleKind::Nsis, std::nullopt},
      {"freebsd", "x86_64", BundleKind::Deb, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpdateTarget::resolve(c.os, c.arch, c.bundle), c.expected) << c.os << " " << c.arch;
  }
}

TEST(UpdateTarget, MacOsBuildsNeedTheProductBundle) {
  const std::filesystem::path good = "/Applications/Velmora Zenth.app/Contents/MacOS/velmora-zenth-desktop";
  // System, architecture and bundle kind stay at values that resolve, so a refusal below can come
  // only from the identifier, the flag or the path.
  auto resolve = [](std::string_view identifier, bool flag, const std::filesystem::path& exe) {
    return UpdateTarget::resolve_for_build("macos", "aarch64", BundleKind::App, identifier, flag, exe);
  };
  EXPECT_EQ(resolve(kApplicationIdentifier, false, good), (UpdateTarget{"macos", "aarch64", "app"}));
  EXPECT_FALSE(resolve("com.example.other", false, good).has_value());
  EXPECT_FALSE(resolve(kApplicationIdentifier, true, good).has_value());
  // Each path breaks one part of the expected shape, in order: not absolute, no .app suffix, the
  // wrong folder under Contents, another executable name.
  for (const char* bad : {"Velmora Zenth.app/Contents/MacOS/velmora-zenth-desktop",
                          "/Applications/Velmora Zenth/Contents/MacOS/velmora-zenth-desktop",
                          "/Applications/Velmora Zenth.app/Contents/Resources/velmora-zenth-desktop",
                          "/Applications/Velmora Zenth.app/Contents/MacOS/other"}) {
    EXPECT_FALSE(resolve(kApplicationIdentifier, false, bad).has_value()) << bad;
  }
  // Other systems ignore the extra conditions.
  EXPECT_EQ(UpdateTarget::resolve_for_build("linux", "x86_64", BundleKind::Deb, "x", true, "relative"),
            (UpdateTarget{"linux", "x86_64", "deb"}));
}

TEST(UpdateTarget, ArtifactNames) {
  struct Case {
    UpdateTarget target;
    std::string file;
    std::string manual;
  };
  // The spelling of an architecture depends on the format: x86_64 stays as it is for AppImage and
  // rpm, but becomes amd64 for deb and x64 for nsis. Only the Linux update names carry the
  // version.
  const std::vector<Case> cases = {
      {{"linux", "x86_64", "appimage"}, "Velmora-Zenth-1.2.3-x86_64.AppImage", "VelmoraZenth-x86_64.AppImage"},
      {{"linux", "aarch64", "deb"}, "velmora-zenth_1.2.3_arm64.deb", "VelmoraZenth-arm64.deb"},
      {{"linux", "x86_64", "deb"}, "velmora-zenth_1.2.3_amd64.deb", "VelmoraZenth-amd64.deb"},
      {{"linux", "x86_64", "rpm"}, "velmora-zenth-1.2.3-1.x86_64.rpm", "VelmoraZenth-x86_64.rpm"},
      {{"macos", "aarch64", "app"}, "VelmoraZenth-universal.app.tar.gz", "VelmoraZenth-universal.dmg"},
      {{"windows", "x86_64", "nsis"}, "VelmoraZenth-x64-setup.exe", "VelmoraZenth-x64-setup.exe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpdateTarget::file(c.target, "1.2.3"), c.file);
    EXPECT_EQ(UpdateTarget::manual_file(c.target), c.manual);
  }
}

TEST(UpdateTarget, UnpackagedBuildHasNoTarget) {
  // The test program is built without a bundle kind.
  EXPECT_FALSE(build_bundle_kind().has_value());
  // Even the accepted identifier gives no target without a bundle kind.
  EXPECT_FALSE(native_update_target(kApplicationIdentifier).has_value());
}

}  // namespace
}  // namespace vz::platform
