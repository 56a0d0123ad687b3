#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// Window-state persistence: each window's size, position and maximized state,
// kept in ".window-state.json" in the application data folder and given back
// when a window of the same label is created again. Visibility, decorations
// and full screen are never stored.
//
//   {"main": {"x": 140, "y": 90, "width": 1320, "height": 820, "maximized": false}}
//
// Used on the main thread only.
namespace vz::app::shell {

inline constexpr std::string_view kWindowStateFileName = ".window-state.json";

struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool operator==(const WindowGeometry&) const = default;
};

using WindowStates = std::map<std::string, WindowGeometry, std::less<>>;

// Windows whose entry is malformed are left out; a file that is not a JSON
// object gives nothing at all.
WindowStates parse_window_states(std::string_view text);
std::string write_window_states(const WindowStates& states);

class WindowStateStore {
 public:
  // No folder: nothing is restored or saved.
  explicit WindowStateStore(std::optional<std::filesystem::path> folder);

  std::optional<WindowGeometry> restore(std::string_view label) const;
  void remember(std::string_view label, const WindowGeometry& geometry);
  // Writes the file (owner-only, atomically); false when that failed.
  bool save() const;

 private:
  std::optional<std::filesystem::path> folder_;
  WindowStates states_;
};

}  // namespace vz::app::shell
