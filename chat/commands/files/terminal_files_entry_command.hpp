#pragma once

// `insert_terminal_files_entry`: an entry chosen in the Files pane typed
// into a terminal as its path, quoted for the terminal's shell and followed
// by one space, never by Enter. It stands with the Files commands because
// it needs the pane's registry, and shares the rest with the terminal's
// file drop (terminals/workspaces/terminal_attachment_commands.hpp).
//
// The registry's lock is held only for the entry's lookup, and no effect of
// the session while the entry is resolved on the blocking pool; one effect
// then covers the terminal's steps, so a sign-out waits for the typing.
// Answers JSON null. The command surface has already refused callers other
// than the main window and read the request. Any task of the runtime.

#include <expected>
#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "domain/shell/terminal_owner.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"

namespace vz::core {
class BlockingPool;
}
namespace vz::account {
class AuthenticatedResources;
class SessionLeases;
}  // namespace vz::account
namespace vz::files {
class FilesPane;
}
namespace vz::terminals {
class TerminalManager;
}

namespace vz::chat_commands {

struct InsertTerminalFilesEntryRequest {
  core::Uuid session_id;
  domain::TerminalOwner owner;
  core::Uuid workspace_id;
  core::Uuid resource_id;
  core::Uuid entry_id;
};
VZ_DESCRIBED(InsertTerminalFilesEntryRequest);

boost::asio::awaitable<std::expected<std::monostate, domain::CommandFailure>> insert_terminal_files_entry_body(
    std::shared_ptr<terminals::TerminalManager> manager, std::shared_ptr<const account::SessionLeases> session,
    std::shared_ptr<account::AuthenticatedResources> resources, std::shared_ptr<files::FilesPane> pane,
    std::shared_ptr<core::BlockingPool> blocking, InsertTerminalFilesEntryRequest request);

}  // namespace vz::chat_commands
