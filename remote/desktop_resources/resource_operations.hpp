#pragma once

// Carries out one resource request of a phone under the command's
// authority, and answers with its result. The request is validated and the
// authority asked first; every operation that succeeds asks the authority
// once more and is held to the result budget (resource_checks.hpp).
//
//   workspace.list     a page of the workspaces in rail order, `limit` 1 to
//                      128 (50 when absent) from `offset`; every one
//                      "local" and available
//   agent.read         the Agent, idle, with its default model and brief
//   chat.create        phone_chats.hpp; the new thread without items
//   chat.configure     engine, mode, model and title of a chat the request
//                      may change (`bind_thread`); an Agent chat keeps its
//                      engine, a general one never gets fullAccess
//   chat.rename        the trimmed title
//   chat.archive       the chat moved to the archive; its id alone
//   snapshot.refresh   the snapshot's workspaces, Agents and threads only
//   files.*, git.*     the workspace resolved (workspace_resolution.hpp),
//                      then workspace_operations.hpp
//
// Thread answers carry the thread without items and its revision as
// `digest`. The chat service's and database's failures are Unavailable;
// a change made before a later step fails stays made.
//
// Any task of the runtime.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "chat/service/views/chat_thread_view.hpp"
#include "remote/authority/authority.hpp"
#include "remote/desktop/desktop_snapshot.hpp"
#include "remote/kit/wire/resources.hpp"
#include "remote/remote_error.hpp"

namespace vz::remote::resources {

inline constexpr std::int64_t kDefaultWorkspacePage = 50;
inline constexpr std::int64_t kMaxWorkspacePage = 128;

boost::asio::awaitable<std::expected<kit::wire::ResourceResult, RemoteError>> execute(
    DesktopServices services, OperationScope scope, kit::wire::ResourceRequest request, std::string cmd_id);

// The `chat.configure` change of the chat `view` shows, once the request
// was bound to it.
boost::asio::awaitable<std::expected<chat::ChatThreadView, RemoteError>> configure(DesktopServices services,
                                                                                   OperationScope scope,
                                                                                   kit::wire::ResourceRequest request,
                                                                                   chat::ChatThreadView view);

}  // namespace vz::remote::resources
