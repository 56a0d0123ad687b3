#include "platform/desktop/desktop_session.hpp"

#include <gtest/gtest.h>

namespace vz::platform::desktop_session {
namespace {

TEST(DesktopSession, RunsFromAppImage) {
  const std::filesystem::path exe = "/tmp/.mount_Velmora/usr/bin/velmora-zenth-desktop";
  struct Case {
    std::optional<std::filesystem::path> executable;
    const char* appdir;
    bool expected;
  };
  const std::vector<Case> cases = {
      {exe, "/tmp/.mount_Velmora", true},
      {exe, "/tmp/.mount_Velmora/", true},
      {exe, nullptr, false},
      {exe, "", false},
      {exe, "/", false},
      {exe, "//", false},
      {exe, "tmp/.mount_Velmora", false},
      {exe, "/tmp/.mount_Other", false},
      {std::filesystem::path("/tmp/.mount_Velmora/usr2/bin/x"), "/tmp/.mount_Velmora", false},
      {std::filesystem::path("/tmp/.mount_Velmora/opt/x"), "/tmp/.mount_Velmora", false},
      {std::nullopt, "/tmp/.mount_Velmora", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runs_from_appimage(c.executable, c.appdir), c.expected) << (c.appdir ? c.appdir : "(unset)");
  }
}

TEST(DesktopSession, NvidiaProbeAsksForTheVersionFileOnlyWithoutTheModule) {
  std::vector<std::string> asked;
  auto probe = [&](bool module, bool version) {
    asked.clear();
    return nvidia_driver_present([&](const std::filesystem::path& path) {
      asked.push_back(path.string());
      return path == "/sys/module/nvidia_drm" ? module : version;
    });
  };
  EXPECT_TRUE(probe(true, false));
  EXPECT_EQ(asked, std::vector<std::string>{"/sys/module/nvidia_drm"});
  EXPECT_TRUE(probe(false, true));
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_FALSE(probe(false, false));
}

TEST(DesktopSession, DmabufRendererIsSwitchedOffOnlyWhenUnsetInAnAppImageWithNvidia) {
  const std::filesystem::path exe = "/tmp/.mount_V/usr/bin/velmora-zenth-desktop";
  const std::vector<std::string> off = {"WEBKIT_DISABLE_DMABUF_RENDERER"};
  struct Case {
    const char* value;
    const char* appdir;
    bool nvidia;
    bool overrides;
  };
  const std::vector<Case> cases = {
      {nullptr, "/tmp/.mount_V", true, true},   {"", "/tmp/.mount_V", true, false}, {"0", "/tmp/.mount_V", true, false},
      {nullptr, "/tmp/.mount_V", false, false}, {nullptr, nullptr, true, false},    {nullptr, "/", true, false},
  };
  for (const Case& c : cases) {
    const auto names = toolkit_overrides(
        {.executable = exe, .dmabuf_renderer = c.value, .appdir = c.appdir, .nvidia_driver = c.nvidia});
    EXPECT_EQ(names, c.overrides ? off : std::vector<std::string>{});
  }
}

TEST(DesktopSession, OverrideListIsWrittenOnce) {
  // This test program stores the list once; later writers change nothing.
  const bool first = store_environment_overrides({"WEBKIT_DISABLE_DMABUF_RENDERER"});
  EXPECT_FALSE(store_environment_overrides({}));
  if (first) {
    EXPECT_EQ(environment_overrides(), std::vector<std::string>{"WEBKIT_DISABLE_DMABUF_RENDERER"});
  }
}

}  // namespace
}  // namespace vz::platform::desktop_session
