#pragma once

// The platform contracts: the only way services reach the operating system.
// Each is an abstract class held by the application state as a shared object,
// so every service also runs against other implementations (the terminal
// host router, the account-leasing wrapper, fakes in tests). Including this
// header gives all of them and the helpers their implementations share.

#include <string>
#include <string_view>

#include "platform/browser_integration.hpp"
#include "platform/browser_navigation.hpp"
#include "platform/credential_vault.hpp"
#include "platform/hook_relay_handler.hpp"
#include "platform/persistent_terminal_backend.hpp"
#include "platform/shell_discovery.hpp"
#include "platform/system_notifications.hpp"
#include "platform/terminal_backend.hpp"
#include "platform/wsl_backend.hpp"

namespace vz::platform {

// The form of a path shown to a child process or an agent: the Windows
// extended-length prefixes are removed ("\\?\C:\x" becomes "C:\x" and
// "\\?\UNC\server\share" becomes "\\server\share"); every other path, and
// one that is not UTF-8, is returned unchanged. Pure; any thread.
std::string child_visible_path(std::string_view path);

}  // namespace vz::platform
