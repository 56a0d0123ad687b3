#pragma once

// The composition root's own bodies that the command catalog binds (VZ_BUILT
// lines), in the form command_entry.hpp describes.

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_entry.hpp"
#include "app/lifecycle/app_menu_install.hpp"
#include "app/lifecycle/keep_alive.hpp"
#include "app/lifecycle/restore_summary.hpp"
#include "app/lifecycle/shell_quit_stages.hpp"
#include "app/window/bootstrap_command.hpp"
#include "app/window/shell_state_command.hpp"

namespace vz::app::commands {

// `save_shell_state`: stores the main window's preferences, then sets the
// live settings from them (window/shell_state_command.hpp).
boost::asio::awaitable<std::expected<void, domain::CommandFailure>> save_shell_state_body(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<ShellLiveSettings> live,
    SaveShellStateRequest request);

}  // namespace vz::app::commands
