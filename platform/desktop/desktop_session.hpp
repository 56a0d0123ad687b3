#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Environment overrides for the GUI toolkit. The program switches the web
// view's DMA-BUF renderer off in its own environment when it runs from an
// AppImage on a machine with an NVIDIA kernel driver (where that renderer
// paints nothing), unless the user already chose a value. The names it set
// are remembered for the whole process so that terminals started later do
// not inherit them.
namespace vz::platform::desktop_session {

inline constexpr std::string_view kDmabufRendererVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";

// True when `appdir` is an absolute folder other than the root and the
// executable lies inside "<appdir>/usr", compared by whole path components.
bool runs_from_appimage(const std::optional<std::filesystem::path>& executable, const char* appdir);

// /sys/module/nvidia_drm, and only when that is absent
// /proc/driver/nvidia/version; `exists` answers for a path.
bool nvidia_driver_present(const std::function<bool(const std::filesystem::path&)>& exists);

struct ToolkitFacts {
  std::optional<std::filesystem::path> executable;
  const char* dmabuf_renderer = nullptr;  // the variable's value; nullptr when unset
  const char* appdir = nullptr;
  bool nvidia_driver = false;
};

// The variables to set: empty, or exactly the DMA-BUF variable (a value the
// user set, even an empty one, is never changed).
std::vector<std::string> toolkit_overrides(const ToolkitFacts& facts);

// ENVIRONMENT_OVERRIDES: written once per process, the first writer wins.
// Returns whether this call stored the list.
bool store_environment_overrides(std::vector<std::string> names);
// The stored list; empty before it is stored. Any thread.
const std::vector<std::string>& environment_overrides();

// Reads the process's facts, sets the chosen variables to "1" in the process
// environment and stores the list. Main thread, before any other thread
// reads the environment. Returns the list.
std::vector<std::string> configure_toolkit_environment();

}  // namespace vz::platform::desktop_session
