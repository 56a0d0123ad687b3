#pragma once

#include <filesystem>
#include <optional>

#include "libs/core/json/json.hpp"
#include "libs/tickets/ticket_error.hpp"

// The tickets tool that MCP clients start: the desktop program never runs it
// itself, it only keeps a private copy of the `velmora-tickets` installed
// beside its own executable and shows the configuration that starts it.
//
// The copy lives in "TicketMCP" beside the ticket storage folder, named
// "velmora-tickets-" and the first 16 hexadecimal digits of the SHA-256 of
// its bytes, so that every build of the tool gets a copy of its own and a
// client's configuration keeps naming the build it was made for. Older copies
// stay. Every call reads and hashes the installed program and any existing
// copy again; nothing is kept between calls.
//
// Both functions block on the file system and take no lock; call them on the
// blocking pool. Any thread.
namespace vz::tasks::tickets {

// The running program's executable, as the operating system names it.
std::optional<std::filesystem::path> running_executable();

// The staged copy of the tool installed beside `executable`, for the storage
// folder `tickets_folder`: created when missing, verified when present (a
// copy whose bytes differ, say one left half-written by a crash of an older
// build, is replaced atomically), and given the installed program's
// permission bits. Every failure is `helper_unavailable`; a missing
// installed program creates nothing at all.
vz::tickets::Result<std::filesystem::path> helper_path(const std::filesystem::path& executable,
                                                       const std::filesystem::path& tickets_folder);

// The MCP client configuration that starts the staged copy for one folder
// and one connection:
//   {"mcpServers": {"velmora-tickets": {"args": ["mcp", "--directory",
//    <folder>, "--connection", <connection>], "command": <staged>}}}
// Nothing when a path is not valid UTF-8. Reads no file.
std::optional<core::Json> client_configuration(const std::filesystem::path& tickets_folder,
                                               const core::Json& connection, const std::filesystem::path& staged);

}  // namespace vz::tasks::tickets
