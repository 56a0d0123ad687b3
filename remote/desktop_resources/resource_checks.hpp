#pragma once

// The checks every phone command that touches the computer passes, and the
// small cutters its operations share. Failures are one of three kinds:
// Unverified (a malformed, missing or unknown member, identifier, offset,
// page or title), NotPermitted (not served, not allowed by the authority,
// or not to be shown or changed from a phone) and, from the operations
// themselves, Unavailable.
//
// A resource request passes `validate` before it runs: the kit's bounds,
// then the operation must be one the computer serves (twelve of thirty),
// then only the members that operation takes may be present, even valid
// ones it would ignore:
//
//   operation          scope            members besides `operation`
//   workspace.list     read             offset, limit
//   agent.read         read             agentID
//   chat.create        control          agentID, workspaceID, provider, mode, model, name, text
//   chat.configure     manage           threadID, agentID, provider, mode, model, name, expectedDigest
//   chat.rename        manage           threadID, agentID, name, expectedDigest
//   chat.archive       manage           threadID, agentID, expectedDigest
//   files.list         read+files_read  workspaceID, path, offset, limit
//   files.read         read+files_read  workspaceID, path, offset, limit
//   files.write        files:write      workspaceID, path, text, expectedDigest
//   git.status         read+files_read  workspaceID, offset, limit
//   git.diff           read+files_read  workspaceID, path, offset, limit
//   snapshot.refresh   read             none
//
// `authorize` asks the operation's authority (authority.hpp) and is asked
// again after every wait, since the authority may have been revoked or
// have expired meanwhile. Pure functions of their arguments and the
// authority's state; any thread.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "chat/service/views/chat_provider_view.hpp"
#include "libs/core/uuid.hpp"
#include "remote/authority/authority.hpp"
#include "remote/kit/wire/resources.hpp"
#include "remote/remote_error.hpp"

namespace vz::chat {
struct ChatThreadView;
}

namespace vz::remote::resources {

inline constexpr std::size_t kMaxTitleBytes = 200;
inline constexpr std::size_t kMaxChatCreateTextBytes = 65'536;
inline constexpr std::size_t kResultBudgetBytes = 262'144;

// Nothing but white space (Unicode), or empty.
bool blank(std::string_view text);

// An identifier member of a request (`agentID`, `threadID`,
// `workspaceID`): none when it is absent, empty, no UUID or the nil one.
std::optional<core::Uuid> request_id(const std::optional<std::string>& member);

// Whether the computer carries out requests of `kind`.
bool served(kit::wire::ResourceKind kind);

std::expected<void, RemoteError> validate(const kit::wire::ResourceRequest& request);
std::expected<void, RemoteError> authorize(const OperationScope& scope, const kit::wire::ResourceRequest& request);

// Trimmed of white space at both ends: 1 to 200 bytes without control
// characters (C0, DEL, C1) and nothing that looks like a secret.
std::expected<std::string, RemoteError> title(std::string_view text);

// "claude", "codex", "cursor", "grok" or "opencode", exactly.
std::expected<chat::ChatProviderView, RemoteError> engine(std::string_view provider);

// The request may change `view`: its `agentID`, when given, names the
// thread's own Agent (Unverified when it is no id, NotPermitted for another
// Agent or a general chat); a routine's thread is never changed; a given
// `expectedDigest` equals the thread's revision.
std::expected<void, RemoteError> bind_thread(const kit::wire::ResourceRequest& request,
                                             const chat::ChatThreadView& view);

// A mode asked for may not be below the thread's own (readOnly, then
// acceptEdits, then fullAccess); under a read-only authority, or none, the
// floor is readOnly, since the turn then runs read-only anyway.
std::expected<void, RemoteError> require_agent_mode(const OperationScope& scope,
                                                    std::optional<kit::wire::RemoteRunMode> mode,
                                                    const chat::ChatThreadView& view);

// The result unchanged while its "resource.result" event's canonical JSON
// is within 262,144 bytes; Unverified otherwise.
std::expected<kit::wire::ResourceResult, RemoteError> fit(kit::wire::ResourceResult result);

struct TextPage {
  std::string_view text;
  bool has_more = false;
  std::size_t next_offset = 0;
};

// The longest slice of `text` from `offset` within `budget` bytes that
// ends on a character boundary. Unverified for an offset past the text or
// inside a character, and for a budget smaller than the next character.
std::expected<TextPage, RemoteError> utf8_page(std::string_view text, std::size_t offset, std::size_t budget);

}  // namespace vz::remote::resources
