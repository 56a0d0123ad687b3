#pragma once

// The steps every chat turn start of the window takes, general or an
// Agent's, in this order: the request's revision and prompt checked before
// any lock; under the service's thread lock, no live run in the way (of
// the thread, of the Agent, or 16 in all); the loaded thread at the
// caller's revision and idle; the prompt prepared with the plan action; the
// prompt the engine reads, with the claimed attachments.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat/attachments/chat_attachment_store.hpp"
#include "domain/chat/chat_application_error.hpp"
#include "domain/chat/chat_plan.hpp"
#include "domain/chat/chat_thread.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/chat/chat_thread_store.hpp"

namespace vz::chat {

class ChatService;

inline constexpr std::size_t kMaxTurnPromptBytes = 262'144;
inline constexpr std::size_t kMaxTurnPromptGraphemes = 64'000;
inline constexpr std::uint64_t kMaxLiveRuns = 16;
inline constexpr std::string_view kAttachmentsOnlyPrompt = "Review attached items";

// The prompt as the turn sends it: trimmed, "Review attached items" for
// attachments alone; "The chat prompt is invalid." when empty, too large or
// holding a control character other than tab, line feed and carriage return.
std::expected<std::string, domain::ChatApplicationError> checked_turn_prompt(std::string_view prompt,
                                                                             bool has_attachments);

// The revision's form, then the prompt (checked_turn_prompt).
std::expected<std::string, domain::ChatApplicationError> checked_turn_request(std::string_view expected_revision,
                                                                              std::string_view prompt,
                                                                              bool has_attachments);

// The service's thread lock, held once no live run is in the way: already
// running for a run of the thread (or of `agent_id`'s chats), provider
// unavailable with 16 unfinished runs.
boost::asio::awaitable<std::expected<core::AsyncMutex::Guard, domain::ChatApplicationError>> lock_turn_start(
    ChatService& service, core::Uuid thread_id, std::optional<core::Uuid> agent_id = std::nullopt);

// The chat a turn starts on, read once under the thread lock: a draft the
// service holds, else the stored chat with the mark of its payload.
struct TurnThread {
  domain::ChatThread thread;
  bool from_draft = false;
  std::optional<persistence::ChatStoreMark> stored_mark;
};

// The loaded thread is at the caller's revision and shows no turn. With
// the mark of the payload it was read from, a payload whose digest is the
// revision needs no digest of the thread: it is the payload the revision
// was made from.
std::expected<void, domain::ChatApplicationError> check_turn_thread(
    const domain::ChatThread& thread, std::string_view expected_revision,
    const std::optional<persistence::ChatStoreMark>& stored = std::nullopt);

// The prompt with the plan action's text (the thread's pending action set).
std::expected<std::string, domain::ChatApplicationError> prepare_turn_prompt(
    domain::ChatThread& thread, std::string prompt, const std::optional<domain::ChatPlanAction>& plan_action);

// The prompt the engine reads: with the claim's attachments rendered in,
// and the folders the claim exposes to the engine.
struct EnginePrompt {
  std::string text;
  std::vector<std::filesystem::path> exposed;
};
std::expected<EnginePrompt, domain::ChatApplicationError> engine_prompt(const std::optional<AttachmentClaim>& claim,
                                                                        std::string prompt);

// The refusal of attachments outside a local Claude Code or Codex chat.
domain::ChatApplicationError attachments_need_local_engine();

}  // namespace vz::chat
