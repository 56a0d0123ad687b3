#pragma once

// One chat: identity and owner, granted folders, title, the whole transcript,
// plans, engine settings, token and cost totals and timestamps.
//
// A thread is a plain value. Every whole-thread change is made on a copy that
// is validated whole before it replaces the thread, so a stored thread is
// always valid and a failed operation leaves the thread exactly as it was.
// The chat thread store keeps the thread as its compact JSON payload and the
// thread's revision is that payload's SHA-256, so the JSON form is byte-exact:
// member order, which members are left out when absent, and every enumeration
// name decide the revision.
//
// Three scopes, told apart by `profile_id` and `routine_id`:
//   general chat   neither set; may have a workspace and a pin, no places
//   Agent chat     profile_id only; places, task workspace
//   routine chat   both (one run of a routine); places
//
// The operations are spread over the files of their features:
//   chat_thread.cpp           record, JSON, new_general, validation
//   chat_run_mode.cpp         refit_configuration_for_provider
//   chat_transcript_edit.cpp  prompts, items, deltas, titles, pin, settling
//   chat_redaction.cpp        redact_plugin_results
//   chat_settings.cpp         Agent and routine chats, engine settings
//   chat_handoff.cpp          provider_handoff_prompt
//   chat_plan.cpp             plan actions and capture
//
// Plain value; not synchronised: the owner serialises access.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/agent/agent_engine.hpp"
#include "domain/app_error.hpp"
#include "domain/chat/chat_item.hpp"
#include "domain/chat/chat_plan.hpp"
#include "domain/chat/chat_run_mode.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::domain {

struct AgentChatProfile;  // chat_settings.hpp

inline constexpr std::size_t kChatMaxItems = 100000;

// The refusal of an item or a delta that would take the transcript past its
// caps (kChatMaxItems items, kChatItemTextMaxBytes of text in one item).
inline constexpr std::string_view kChatTranscriptTooLarge = "The chat transcript is too large.";

// How a new item's id is known to be new (ChatThread::upsert_item_at).
enum class NewItemId : std::uint8_t {
  Searched,  // the transcript is searched for it
  Indexed,   // the caller's index of every item lacks it
};
inline constexpr std::size_t kChatMaxPlaces = 64;
inline constexpr std::size_t kChatResumeCursorMaxChars = 4096;
inline constexpr std::size_t kChatModelMaxChars = 256;
inline constexpr std::size_t kChatMaxProviderOptions = 32;
inline constexpr std::size_t kChatProviderOptionIdMaxChars = 64;
inline constexpr std::size_t kChatProviderOptionValueMaxChars = 256;

inline constexpr std::string_view kGeneralChatPlaceholderTitle = "New thread";
inline constexpr std::string_view kAgentChatPlaceholderTitle = "New chat";

// State of the chat's turn. JSON: "idle", "running", "waiting", "error".
// Running and waiting together are an active turn.
enum class ChatThreadStatus : std::uint8_t { Idle, Running, Waiting, Error };

// Where the current title came from. JSON: "placeholder", "fallback",
// "generated", "manual".
enum class ChatTitleOrigin : std::uint8_t {
  Placeholder,  // "New thread" / "New chat" of a new thread
  Fallback,     // cut from the first prompt; a generated title may replace it
  Generated,    // a title run's title, accepted
  Manual,       // set by the user; never replaced automatically
};

std::string_view chat_thread_status_name(ChatThreadStatus status);
std::string_view chat_title_origin_name(ChatTitleOrigin origin);

struct ChatThread {
  // Fields in JSON member order.
  core::Uuid id;
  std::optional<core::Uuid> profile_id;  // owning Agent (Agent and routine chats)
  AgentEngine provider = AgentEngine::ClaudeCode;
  std::vector<std::string> places;  // granted folders; empty for a general chat
  std::string title;
  std::optional<ChatTitleOrigin> title_origin;  // absent in threads older than the field
  std::vector<ChatItem> items;                  // oldest first
  std::optional<std::string> resume_cursor;     // the engine's own conversation id
  bool needs_provider_handoff = false;          // the next turn hands the conversation over
  ChatRunMode mode = ChatRunMode::AcceptEdits;
  bool plan = false;  // plan mode
  std::vector<ChatPlan> plans;
  std::optional<bool> builder_plan_override;  // Agent chat: the user's own plan-mode choice
  bool builder_model_override = false;        // Agent chat: the user chose provider and model
  std::optional<core::Uuid> active_plan_id;
  std::optional<std::string> model;  // already normalized for `provider`
  std::vector<ChatProviderOptionSelection> provider_options;
  ChatThreadStatus status = ChatThreadStatus::Idle;
  ChatUsage usage;                              // all turns of this chat
  std::optional<ChatUsage> engine_usage_total;  // the engine's last running total
  std::optional<core::Uuid> routine_id;
  std::optional<double> tab_order;              // tab position key
  std::optional<core::Uuid> workspace_id;       // general chat only
  bool pinned = false;                          // general chat only
  std::optional<core::Uuid> task_workspace_id;  // Agent chat only
  std::int64_t created_at_unix_ms = 0;
  std::int64_t updated_at_unix_ms = 0;

  // Transient, never written: set by a plan action request before a turn and
  // consumed when the turn begins.
  std::optional<ChatPlanAction> pending_plan_action;

  // Deep equality, the pending plan action included; floats by IEEE equality.
  friend bool operator==(const ChatThread&, const ChatThread&) = default;

  bool is_general() const { return !profile_id && !routine_id; }
  bool is_agent_chat() const { return profile_id && !routine_id; }
  bool is_routine_chat() const { return profile_id && routine_id; }
  bool has_active_turn() const { return status == ChatThreadStatus::Running || status == ChatThreadStatus::Waiting; }

  // --- Record and validation (chat_thread.cpp) -----------------------------

  // A general chat with a random id, titled "New thread", `acceptEdits`,
  // idle, created and updated at `now_unix_ms`. Does not validate.
  static ChatThread new_general(AgentEngine provider, std::optional<core::Uuid> workspace_id, std::int64_t now_unix_ms);

  // The stored origin; for a thread without one, Placeholder when the title
  // is a placeholder and the transcript is empty, otherwise Manual.
  ChatTitleOrigin effective_title_origin() const;

  // A copy of every member but the transcript, whose items stay behind: for
  // readers of the chat's settings, which a long transcript would cost a
  // copy of thousands of items.
  ChatThread settings_copy() const;

  // The whole-thread check. With `touched_items` only those transcript items
  // are checked (the chat runs pass the indices a batch changed); without it
  // every item is checked and item ids must be distinct.
  std::expected<void, AppError> validate_scoped(
      std::optional<std::span<const std::size_t>> touched_items = std::nullopt) const;
  // The scope rules alone: "The chat thread ownership is invalid."
  std::expected<void, AppError> validate_ownership() const;

  // --- Engine settings (chat_run_mode.cpp, chat_settings.cpp) -------------

  // After `provider` changed: a non-chat engine loses plan mode, model and
  // options; a chat engine gets its mode, model and options refitted.
  void refit_configuration_for_provider();

  // An Agent chat of `profile` over the resolved places.
  static std::expected<ChatThread, AppError> new_agent(const AgentChatProfile& profile,
                                                       std::vector<std::string> resolved_places,
                                                       std::int64_t now_unix_ms);
  // The chat of one routine run, with the caller's id, title and places.
  static std::expected<ChatThread, AppError> new_routine(core::Uuid chat_id, core::Uuid routine_id,
                                                         std::string_view title, const AgentChatProfile& profile,
                                                         std::vector<std::string> places, std::int64_t now_unix_ms);
  std::expected<void, AppError> configure_general(AgentEngine provider, ChatRunMode mode, bool plan_mode,
                                                  const std::optional<std::string>& model,
                                                  const std::vector<ChatProviderOptionSelection>& selections,
                                                  std::int64_t now_unix_ms);
  std::expected<void, AppError> configure_agent_model(AgentEngine provider, const std::optional<std::string>& model,
                                                      std::int64_t now_unix_ms);
  // Provider, model, options, run mode and plan mode from the profile. Never
  // fails; does not validate.
  void apply_profile_defaults(const AgentChatProfile& profile);
  // Carries a profile update into this chat; true when the chat changed.
  std::expected<bool, AppError> apply_agent_profile_update(const AgentChatProfile& before,
                                                           const AgentChatProfile& after);
  // An untouched Agent draft follows later changes of its profile.
  std::expected<void, AppError> refresh_agent_draft(const AgentChatProfile& profile,
                                                    std::vector<std::string> resolved_places, std::int64_t now_unix_ms);

  // --- Transcript editing (chat_transcript_edit.cpp) ----------------------

  // Appends the user's prompt (trimmed) as a `user` item, titles a
  // placeholder-titled chat from it, and starts the turn (`running`).
  std::expected<void, AppError> append_user_prompt_with_attachments(std::string_view item_id, std::string_view prompt,
                                                                    std::int64_t now_unix_ms,
                                                                    std::vector<LocalFileAttachment> attachments);
  // Replaces the item with the same id or appends it. Checks only that item.
  std::expected<void, AppError> upsert_item(ChatItem item);
  // `existing_index` is the item's index when it is known to exist, nothing
  // when the item is new. Returns the item's index. Checks only that item and
  // leaves `updated_at_unix_ms` alone. A new item's id is looked for in the
  // transcript first, unless the caller's own index of every item shows it
  // is new (`NewItemId::Indexed`): a turn of many items then appends each
  // without walking the transcript.
  std::expected<std::size_t, AppError> upsert_item_at(std::optional<std::size_t> existing_index, ChatItem item,
                                                      NewItemId new_id = NewItemId::Searched);
  // Appends streamed text to an item, creating an `assistant` item when it is
  // new. Returns the item's index.
  std::expected<std::size_t, AppError> append_delta_at(std::optional<std::size_t> existing_index,
                                                       std::string_view item_id, std::string_view delta,
                                                       std::int64_t now_unix_ms,
                                                       NewItemId new_id = NewItemId::Searched);
  std::expected<void, AppError> rename_title(std::string_view title, std::int64_t now_unix_ms);
  static std::string derive_title(std::string_view prompt);
  // Takes a title run's title when the title is still the first prompt's
  // fallback and `prompt` is still the first user item. True when applied.
  bool apply_generated_title(std::string_view title, std::string_view prompt);
  std::expected<bool, AppError> set_pinned(bool pinned);
  // A routine chat whose turn a restart cut off: `error`, nothing streaming.
  std::expected<void, AppError> settle_interrupted_routine_after_hydration(std::int64_t now_unix_ms);

  // --- Plugin redaction (chat_redaction.cpp) ------------------------------

  // Empties the text and detail of every plugin tool item. Never fails; does
  // not validate or touch `updated_at_unix_ms`.
  void redact_plugin_results();

  // --- Provider handoff (chat_handoff.cpp) --------------------------------

  // The prompt for the engine: unchanged unless `needs_provider_handoff`;
  // then an instruction, the recent conversation as quoted JSON and the
  // request.
  std::string provider_handoff_prompt(std::string_view prompt) const;

  // --- Plans (chat_plan.cpp) ----------------------------------------------

  std::expected<void, AppError> validate_plans() const;
  // Checks a plan action before a turn and stores it as the pending action;
  // returns the prompt to send (the implementing prompt for "implement").
  std::expected<std::string, AppError> prepare_plan_action(const ChatPlanAction& action, std::string prompt);
  // Consumes the pending action when the run begins.
  void apply_plan_action();
  // Reads a proposed plan from the completed turn's last assistant reply.
  void capture_plan(const core::Uuid& turn_id);
};

// A path made only of separators, a drive root ("C:", "C:\") or a network
// share root ("\\server", "\\server\share").
bool is_filesystem_root(std::string_view path);

// JSON: the compact stored payload. Optional members are written as null or
// left out as the record defines; a non-finite float is written as null.
core::Json to_json(ChatThreadStatus status);
core::Json to_json(ChatTitleOrigin origin);
core::Json to_json(const ChatThread& thread);
// The payload bytes whose SHA-256 is the thread's revision.
std::string write_chat_thread_json(const ChatThread& thread);

// Walks the payload of write_chat_thread_json one member at a time and the
// transcript one item at a time (chat_payload_visitor.hpp). False when the
// visitor stopped the walk.
bool visit_chat_thread_json(const ChatThread& thread, ChatPayloadVisitor& visitor);

// Strict: unknown or repeated members, a missing required member, a wrong type
// or a value outside an enumeration are refused. Also accepts the positional
// form (an array of the 27 values in member order).
std::expected<ChatThread, core::JsonError> read_chat_thread(const core::Json& value, const std::string& path = "$");
// The largest payload a stored thread may have: a thread that validates can
// be far larger than the general JSON cap, and must still read back.
inline constexpr std::size_t kChatThreadMaxPayloadBytes = 268'435'456;
std::expected<ChatThread, core::JsonError> parse_chat_thread_json(std::string_view text,
                                                                  core::JsonLimits limits = {
                                                                      .max_bytes = kChatThreadMaxPayloadBytes});

std::expected<ChatThreadStatus, core::JsonError> read_chat_thread_status(const core::Json& value,
                                                                         const std::string& path = "$");
std::expected<ChatTitleOrigin, core::JsonError> read_chat_title_origin(const core::Json& value,
                                                                       const std::string& path = "$");

}  // namespace vz::domain
