#pragma once

// The platform contracts: the only way services reach the operating system.
// Each is an abstract class held by the application state as a shared object,
// so every service also runs against other implementations (the terminal
// host router, the account-leasing wrapper, fakes in tests). Including this
// header gives all of them and the helpers their implementations share.

#include "libs/core/child_visible_path.hpp"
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

// The form of a path shown to a child process or an agent (it lives in the
// core library, where the stores reach it too).
using core::child_visible_path;

}  // namespace vz::platform
