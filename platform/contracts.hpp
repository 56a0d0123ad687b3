#pragma once

// The platform contracts: the only way services reach the operating system.
// Each is an abstract class held by the application state as a shared object,
// so every service also runs against other implementations (the terminal
// host router, the account-leasing wrapper, fakes in tests). Including this
// header gives all of them and the helpers their implementations share.

#include "libs/core/files/child_visible_path.hpp"
#include "platform/browser/browser_integration.hpp"
#include "platform/browser/browser_navigation.hpp"
#include "platform/notifications/system_notifications.hpp"
#include "platform/terminals/hook_relay_handler.hpp"
#include "platform/terminals/persistent_terminal_backend.hpp"
#include "platform/terminals/shell_discovery.hpp"
#include "platform/terminals/terminal_backend.hpp"
#include "platform/terminals/wsl_backend.hpp"
#include "platform/vault/credential_vault.hpp"

namespace vz::platform {

// The form of a path shown to a child process or an agent (it lives in the
// core library, where the stores reach it too).
using core::child_visible_path;

}  // namespace vz::platform
