#include "platform/desktop/desktop_session.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <system_error>

namespace vz::platform::desktop_session {
namespace {

// Path components as a list, without empty and "." parts.
std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

// Set once and never freed: readers on any thread may hold a reference for
// the life of the process.
std::atomic<const std::vector<std::string>*> g_overrides{nullptr};

}  // namespace

bool runs_from_appimage(const std::optional<std::filesystem::path>& executable, const char* appdir) {
  if (!executable || appdir == nullptr || appdir[0] != '/') return false;
  const std::filesystem::path folder(appdir);
  if (folder.relative_path().empty()) return false;  // the root itself
  const std::vector<std::string> prefix = components(folder / "usr");
  const std::vector<std::string> path = components(*executable);
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

bool nvidia_driver_present(const std::function<bool(const std::filesystem::path&)>& exists) {
  return exists("/sys/module/nvidia_drm") || exists("/proc/driver/nvidia/version");
}

std::vector<std::string> toolkit_overrides(const ToolkitFacts& facts) {
  if (facts.dmabuf_renderer != nullptr || !facts.nvidia_driver || !runs_from_appimage(facts.executable, facts.appdir)) {
    return {};
  }
  return {std::string(kDmabufRendererVariable)};
}

bool store_environment_overrides(std::vector<std::string> names) {
  auto* stored = new std::vector<std::string>(std::move(names));
  const std::vector<std::string>* expected = nullptr;
  if (g_overrides.compare_exchange_strong(expected, stored, std::memory_order_acq_rel)) return true;
  delete stored;
  return false;
}

const std::vector<std::string>& environment_overrides() {
  static const std::vector<std::string> kNone;
  const std::vector<std::string>* stored = g_overrides.load(std::memory_order_acquire);
  return stored != nullptr ? *stored : kNone;
}

std::vector<std::string> configure_toolkit_environment() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::string dmabuf_name(kDmabufRendererVariable);
  ToolkitFacts facts{
      .executable = error ? std::nullopt : std::optional(executable),
      .dmabuf_renderer = std::getenv(dmabuf_name.c_str()),
      .appdir = std::getenv("APPDIR"),
      .nvidia_driver = nvidia_driver_present([](const std::filesystem::path& path) {
        std::error_code ignored;
        return std::filesystem::exists(path, ignored);
      }),
  };
  std::vector<std::string> names = toolkit_overrides(facts);
  for (const std::string& name : names) ::setenv(name.c_str(), "1", 0);
  store_environment_overrides(names);
  return names;
}

}  // namespace vz::platform::desktop_session
