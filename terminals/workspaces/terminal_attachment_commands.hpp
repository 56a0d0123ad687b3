#pragma once

// The commands that give files to a program running in a terminal by typing
// their paths into it, quoted for its shell, followed by one space and never
// by Enter:
//
//   `insert_terminal_drop_paths`: files dropped onto a terminal pane; each
//     path is checked and resolved on the blocking pool, outside any effect
//     of the session, and the text is typed inside a new effect.
//   `stage_terminal_clipboard_image`: an image pasted from the clipboard,
//     first stored owner-only in the session's attachment folder (it stays
//     there for the program to read, and is deleted again when a later step
//     fails).
//
// Both answer JSON null. The blocking work runs on `blocking`. The command surface has already refused callers
// other than the main window and read the request. Any task of the runtime.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/platform_error.hpp"
#include "terminals/workspaces/workspace_requests.hpp"

namespace vz::core {
class BlockingPool;
}
namespace vz::account {
class AuthenticatedResources;
class SessionLeases;
}  // namespace vz::account
namespace vz::terminals {
class TerminalAttachmentStore;
class TerminalManager;
}  // namespace vz::terminals

namespace vz::terminals::workspaces {

inline constexpr std::size_t kMaxDroppedPaths = 20;
// The Base64 length of the largest image.
inline constexpr std::size_t kMaxImageBase64Bytes = 34'952'536;

inline constexpr domain::CommandError kImageInvalid{"invalid_request", "The terminal image attachment is invalid."};
inline constexpr domain::CommandError kAttachmentUnprepared{"internal_error",
                                                            "Velmora could not prepare that terminal attachment."};

using AttachmentReply = std::expected<std::monostate, domain::CommandFailure>;

// The refusals every command that types into a terminal makes before
// anything else: a nil session, an owner that fails its check.
std::optional<domain::CommandFailure> terminal_attachment_refusal(const core::Uuid& session,
                                                                  const domain::TerminalOwner& owner);
// The WSL distribution the manager recorded for the terminal, when the
// owner holds it.
std::expected<std::optional<std::string>, core::PlatformError> recorded_distribution(const TerminalManager& manager,
                                                                                     const domain::TerminalOwner& owner,
                                                                                     core::Uuid session);

boost::asio::awaitable<AttachmentReply> insert_terminal_drop_paths(
    std::shared_ptr<TerminalManager> manager, std::shared_ptr<const account::SessionLeases> session,
    std::shared_ptr<account::AuthenticatedResources> resources, std::shared_ptr<core::BlockingPool> blocking,
    InsertTerminalDropPathsRequest request);
boost::asio::awaitable<AttachmentReply> stage_terminal_clipboard_image(
    std::shared_ptr<TerminalManager> manager, std::shared_ptr<TerminalAttachmentStore> attachments,
    std::shared_ptr<const account::SessionLeases> session, std::shared_ptr<account::AuthenticatedResources> resources,
    std::shared_ptr<core::BlockingPool> blocking, StageTerminalClipboardImageRequest request);

}  // namespace vz::terminals::workspaces
