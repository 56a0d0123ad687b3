#pragma once

// What a paired phone's checked command does on this computer, for every
// command type but `approval.decide` and `rekey`, which command delivery
// routes elsewhere. The operation's authority must hold the command's
// scope before anything of the command is read:
//
//   resource.request   the request validated, then run (resource_operations.hpp),
//                      answered with its "resource.result"
//   chat.stop          the thread's live turn stopped, if there is one
//   thread.fetch       one page of the thread ("thread.upsert"): at most
//                      `limit` items (1 to 200) ending before the item
//                      `before`, or at the end
//   ping               the answer alone
//   chat.send          the text sent into the chat (phone_chats.hpp), answered
//                      with its last 40 items ("thread.upsert") for its thread
//   chat.start         a chat created as the "chat.create" request the
//                      command stands for, answered as a send
//   approval.decide, routine.run, rekey
//                      refused (NotPermitted)
//
// The events end with the command's "command.result" (`ok`, no message);
// on a failure nothing built so far is kept, and command delivery answers
// with the failure's sentence. A thread id that is no UUID, or the nil
// one, is Unverified; a chat service that fails is Unavailable.
//
// Any task of the runtime; one call per command, holding nothing between.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "remote/authority/authority.hpp"
#include "remote/desktop/desktop_snapshot.hpp"
#include "remote/kit/wire/commands.hpp"
#include "remote/kit/wire/events.hpp"
#include "remote/remote_error.hpp"

namespace vz::remote {

inline constexpr std::int64_t kMaxFetchItems = 200;
// The items of a chat a send or a start answers with.
inline constexpr std::size_t kChangedThreadItems = 40;

// The items a `thread.fetch` of `limit` gives at most: 1 to 200.
std::size_t fetch_limit(std::int64_t limit);

boost::asio::awaitable<std::expected<std::vector<kit::wire::RemoteEvent>, RemoteError>> execute_command(
    DesktopServices services, OperationScope scope, kit::wire::RemoteCommand command, std::string cmd_id);

}  // namespace vz::remote
