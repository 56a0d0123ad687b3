#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

// Which front-end calls the shell admits, settled when the program is built:
// a map from command name to the one grant that allows it. A call is
// admitted only when its command is in the map, the calling web view's label
// matches the grant and the page was loaded from the application origin.
// Everything else is refused before any command body runs (deny by default).
namespace vz::web {

enum class OriginScope : std::uint8_t {
  Local,  // pages of the application origin only
};

struct CommandGrant {
  std::string webview_label;  // exact label; no patterns are granted
  OriginScope origin = OriginScope::Local;
};

class CommandAuthority {
 public:
  // Build-time only: adds one command's grant (a second grant of the same
  // command is ignored, so a command never has two).
  void allow(std::string command, CommandGrant grant);

  // Byte-for-byte lookup: no case folding, "-" never matches "_".
  bool admits(std::string_view command, std::string_view webview_label, bool origin_is_local) const;
  bool contains(std::string_view command) const;
  std::size_t size() const { return allowed_.size(); }

 private:
  std::map<std::string, CommandGrant, std::less<>> allowed_;
};

// The main window's authority: each given command (the command catalog's
// allowed list: the application's commands and the shell's own window
// commands) for the web view labelled "main" on the application origin.
CommandAuthority main_window_authority(std::span<const std::string_view> allowed_commands);

}  // namespace vz::web
