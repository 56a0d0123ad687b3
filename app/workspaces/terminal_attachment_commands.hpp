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
// Both answer JSON null. The command surface has already refused callers
// other than the main window and read the request. Any task of the runtime.

#include <boost/asio/awaitable.hpp>

#include "app/workspaces/workspace_commands.hpp"
#include "app/workspaces/workspace_requests.hpp"

namespace vz::core {
class BlockingPool;
}

namespace vz::app::workspaces {

inline constexpr std::size_t kMaxDroppedPaths = 20;
// The Base64 length of the largest image.
inline constexpr std::size_t kMaxImageBase64Bytes = 34'952'536;

inline constexpr domain::CommandError kImageInvalid{"invalid_request", "The terminal image attachment is invalid."};
inline constexpr domain::CommandError kAttachmentUnprepared{"internal_error",
                                                            "Velmora could not prepare that terminal attachment."};

boost::asio::awaitable<CommandReply> insert_terminal_drop_paths(AppServices& services, core::BlockingPool& blocking,
                                                                InsertTerminalDropPathsRequest request);
boost::asio::awaitable<CommandReply> stage_terminal_clipboard_image(AppServices& services, core::BlockingPool& blocking,
                                                                    StageTerminalClipboardImageRequest request);

}  // namespace vz::app::workspaces
