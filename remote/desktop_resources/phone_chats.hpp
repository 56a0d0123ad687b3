#pragma once

// Chats a paired phone opens and writes into. Every step runs inside the
// operation's authority and asks it again before each change, so a phone
// revoked halfway stops at the next step; what was done before stays.
//
// `create_chat` opens a general chat or one of an Agent's:
//
//   general    the engine asked for, else the remembered last general
//              engine when it can chat, else claude; the draft limit
//              holds; the run mode is never fullAccess (acceptEdits in its
//              place) and readOnly under a read-only authority, or none;
//              a blank model clears it, an absent one keeps it
//   Agent      the Agent's own engine only (another provider is
//              NotPermitted); an Agent whose default is fullAccess only
//              when it runs codex; a workspace named must exist and not be
//              placed over SSH (NotPermitted); the mode asked may not be
//              below the chat's; the model as `agent_model` sets it
//
// then titles it (`name`) and sends its first message (`text`, unless
// blank). `send` starts a turn through the window's own entry points, with
// the operation's authority handed to the run, so the run ends when the
// phone is revoked and runs read-only under a read-only authority. A
// message is at most 65,536 bytes and not blank (Unverified); a fullAccess
// chat takes none from a phone (NotPermitted). A general chat's turn is
// first admitted into its workspace, as the window's start is.
//
// The chat service's failures (a draft limit, an unknown workspace, a stale
// revision, a run already live) are Unavailable. Any task of the runtime.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "chat/service/views/chat_thread_view.hpp"
#include "remote/authority/authority.hpp"
#include "remote/desktop/desktop_snapshot.hpp"
#include "remote/kit/wire/commands.hpp"
#include "remote/kit/wire/resources.hpp"
#include "remote/remote_error.hpp"

namespace vz::remote::resources {

inline constexpr std::size_t kMaxPhoneMessageBytes = 65'536;

// The "chat.create" request a "chat.start" command stands for: its Agent,
// provider and text, and its title as `name` unless blank. No checks.
kit::wire::ResourceRequest chat_start_request(const kit::wire::ChatStart& command);

boost::asio::awaitable<std::expected<chat::ChatThreadView, RemoteError>> create_chat(
    DesktopServices services, OperationScope scope, kit::wire::ResourceRequest request);

// The Agent chat with the model the request asks for: unchanged (and the
// authority not asked) when it asks for none or for the model it has; a
// blank model clears it.
boost::asio::awaitable<std::expected<chat::ChatThreadView, RemoteError>> agent_model(
    DesktopServices services, OperationScope scope, chat::ChatThreadView view, kit::wire::ResourceRequest request);

// The chat renamed to a checked title, an Agent's through its Agent.
boost::asio::awaitable<std::expected<chat::ChatThreadView, RemoteError>> rename(DesktopServices services,
                                                                                chat::ChatThreadView view,
                                                                                std::string title);

// The chat's view once the turn of `text` (as given) started.
boost::asio::awaitable<std::expected<chat::ChatThreadView, RemoteError>> send(DesktopServices services,
                                                                              OperationScope scope,
                                                                              chat::ChatThreadView view,
                                                                              std::string text);

// The run mode a phone may give a general chat: fullAccess lowered to
// acceptEdits, and readOnly whatever was asked under a read-only
// authority or none.
domain::ChatRunMode phone_general_mode(const OperationScope& scope, domain::ChatRunMode asked);

domain::ChatRunMode chat_mode(kit::wire::RemoteRunMode mode);

}  // namespace vz::remote::resources
