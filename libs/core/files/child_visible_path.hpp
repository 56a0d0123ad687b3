#pragma once

#include <string>
#include <string_view>

namespace vz::core {

// The form of a path shown to a child process or an agent: the Windows
// extended-length prefixes are removed ("\\?\C:\x" becomes "C:\x" and
// "\\?\UNC\server\share" becomes "\\server\share"); every other path, and
// one that is not UTF-8, is returned unchanged. Pure; any thread.
std::string child_visible_path(std::string_view path);

}  // namespace vz::core
