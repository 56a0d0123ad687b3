#pragma once

// Checks that chat commands take before they change anything: a typed chat
// title, the engine options of a chat configuration request, and the claim
// of the attachments staged for a message.
//
// The two checks are pure and answer at once, from any thread. The claim
// runs the store's claim as one job on the blocking pool; call it from a
// coroutine on any executor.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "chat/attachments/chat_attachment_store.hpp"
#include "domain/agent/agent_engine.hpp"
#include "domain/app_error.hpp"
#include "domain/chat/chat_run_mode.hpp"

namespace vz::core {
class BlockingPool;
}

namespace vz::chat {

inline constexpr domain::CommandError kChatTitleInvalid{"invalid_request", "The chat title is invalid."};
inline constexpr domain::CommandError kChatConfigurationInvalid{"invalid_request",
                                                                "The chat configuration is invalid."};
inline constexpr domain::CommandError kAttachmentsUnopened{"invalid_request", "The attachments could not be opened."};

inline constexpr std::size_t kMaxChatTitleBytes = 1'024;
inline constexpr std::size_t kMaxChatTitleGraphemes = 160;
inline constexpr std::size_t kMaxRequestedProviderOptions = 16;

// Trimmed of white space at both ends: 1 to 1,024 bytes, at most 160
// grapheme clusters, no control character.
std::expected<void, domain::CommandError> validate_chat_title(std::string_view title);

// The provider options of an update_chat_configuration request, given as
// its `provider` (the chat engine), `model` and `providerOptions`: at most
// 16; none for cursor, grok, opencode and for claude's "haiku"; otherwise
// each the engine's one effort option with an allowed word, never twice.
std::expected<void, domain::CommandError> validate_chat_configuration_request(
    domain::AgentEngine provider, const std::optional<std::string>& model,
    std::span<const domain::ChatProviderOptionSelection> provider_options);

// Claims the message's attachments for the signed-in user `user_id`: no
// claim for an empty list (no job is started), the claim, or invalid_request
// with the store's sentence. Without a user id nothing is claimed. A claim
// whose caller stopped waiting is dropped, which releases it at once.
boost::asio::awaitable<std::expected<std::optional<AttachmentClaim>, domain::CommandError>> claim_chat_attachments(
    const ChatAttachmentStore& store, core::BlockingPool& pool, std::optional<std::string> user_id, core::Uuid thread,
    std::vector<core::Uuid> ids);

// The store's refusal as the window's error.
domain::CommandError attachment_command_error(AttachmentError error);

}  // namespace vz::chat
