/*
 * Builds, checks and serialises one chat thread. One table, kThread, ties each JSON member to a
 * struct field, so writing, reading and the member-by-member walk share the same names and order.
 * Checking is separate from reading: validate_scoped runs the plan, limit, ownership, place, item,
 * option and usage checks in turn and returns the first refusal. The readers here call none of it,
 * so code that needs a valid thread has to call it after parsing. Nothing here keeps state between
 * calls.
 */
#include "domain/chat/chat_thread.hpp"

#include <cmath>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "domain/chat/payload_members.hpp"
#include "domain/record_codecs.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::domain {
namespace {

// The name lookup and the JSON codec both read this table. Changing a string therefore changes the
// payload bytes, and so the revision, of threads with that status, and payloads already stored
// under the old string are refused on reading.
constexpr std::pair<ChatThreadStatus, std::string_view> kThreadStatusNames[] = {
    {ChatThreadStatus::Idle, "idle"},
    {ChatThreadStatus::Running, "running"},
    {ChatThreadStatus::Waiting, "waiting"},
    {ChatThreadStatus::Error, "error"},
};

constexpr std::pair<ChatTitleOrigin, std::string_view> kOriginNames[] = {
    {ChatTitleOrigin::Placeholder, "placeholder"},
    {ChatTitleOrigin::Fallback, "fallback"},
    {ChatTitleOrigin::Generated, "generated"},
    {ChatTitleOrigin::Manual, "manual"},
};

AppError thread_invalid() { return AppError::invalid_request("The chat thread is invalid."); }

// Absent text passes. The limit counts Unicode scalars, not bytes: the text is clipped to
// max_chars, and if the clipped size differs from the full size, the text was too long. An
// embedded NUL is refused whatever the length.
bool optional_text_ok(const std::optional<std::string>& text, std::size_t max_chars) {
  if (!text) return true;
  return core::clip_scalars(*text, max_chars).size() == text->size() && text->find('\0') == std::string::npos;
}

// The finite check is needed beside the sign check because positive infinity would pass `>= 0.0`.
// NaN fails both.
bool cost_ok(const ChatUsage& usage) { return std::isfinite(usage.cost_usd) && usage.cost_usd >= 0.0; }

// True only for an id that is present and all zero; an absent id is not nil, since optional owners
// may be missing.
bool is_nil(const std::optional<core::Uuid>& id) { return id && id->is_nil(); }

// Limits of the record itself, which the whole-thread check makes after the
// plans: title, sizes, engine, tab position, optional texts and times.
bool record_limits_ok(const ChatThread& thread) {
  // The limits are inclusive: 100000 items pass and 100001 are refused.
  if (!valid_title(thread.title) || thread.items.size() > kChatMaxItems || thread.places.size() > kChatMaxPlaces) {
    return false;
  }
  // A chat runs only on a chat engine; the stores' lists know no other.
  if (!is_chat_engine(thread.provider)) return false;
  // A non-finite tab position would be written as null and read back absent,
  // so the thread's revision would change across a reload.
  if (thread.tab_order && !std::isfinite(*thread.tab_order)) return false;
  // With created at least 0 and updated at least created, the update time cannot be negative
  // either. A thread created at 1000 and updated at 999 is refused.
  return optional_text_ok(thread.resume_cursor, kChatResumeCursorMaxChars) &&
         optional_text_ok(thread.model, kChatModelMaxChars) &&
         thread.provider_options.size() <= kChatMaxProviderOptions && thread.created_at_unix_ms >= 0 &&
         thread.updated_at_unix_ms >= thread.created_at_unix_ms;
}

// Each grant must be a valid local absolute path, not a root, and not a repeat. The set holds
// views into `places`, so it costs no string copies but depends on the vector staying unchanged
// during the loop. Repeats are found by exact bytes; of two "/srv/data" entries the second fails
// to insert and is refused.
std::expected<void, AppError> check_places(const std::vector<std::string>& places) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(places.size());
  for (const auto& place : places) {
    if (!valid_local_absolute_path(place) || is_filesystem_root(place) || !seen.insert(place).second) {
      return std::unexpected(AppError::invalid_request("A chat place grant is invalid."));
    }
  }
  return {};
}

std::expected<void, AppError> check_items(const std::vector<ChatItem>& items,
                                          std::optional<std::span<const std::size_t>> touched) {
  // The narrow check compares no ids, so a caller passing indices must itself keep ids distinct.
  // An empty span checks no item at all, unlike an absent one, which checks the whole transcript.
  if (touched) {
    for (std::size_t index : *touched) {
      // Guards the subscript below: with 3 items, index 3 is refused rather than read past the
      // end.
      if (index >= items.size())
        return std::unexpected(AppError::invalid_request("A chat transcript item is invalid."));
      VZ_TRY(items[index].validate());
    }
    return {};
  }
  std::unordered_set<std::string_view> ids;
  ids.reserve(items.size());
  for (const auto& item : items) {
    VZ_TRY(item.validate());
    if (!ids.insert(item.id).second) {
      return std::unexpected(AppError::invalid_request("Chat item identifiers must be unique."));
    }
  }
  return {};
}

// Only string values have a length to check; an option holding another alternative passes once its
// id is valid. The number of options is limited in record_limits_ok.
bool provider_options_ok(const std::vector<ChatProviderOptionSelection>& options) {
  for (const auto& option : options) {
    if (!valid_text(option.id, kChatProviderOptionIdMaxChars)) return false;
    const auto* text = std::get_if<std::string>(&option.value);
    if (text != nullptr && !valid_text(*text, kChatProviderOptionValueMaxChars)) return false;
  }
  return true;
}

namespace codec = core::codec;

constexpr auto kThreadStatus = codec::enumeration(kThreadStatusNames);
constexpr auto kOrigin = codec::enumeration(kOriginNames);

// Member order of the payload, also the order of the positional form (all
// 27 members). Members a thread leaves out when they have their default are read as
// defaulted: absent takes the default, null is refused.
constexpr auto kThread = codec::record<ChatThread>(
    "struct ChatThread", {.positional = codec::Positional::Allowed}, codec::field("id", &ChatThread::id),
    codec::field("profileId", &ChatThread::profile_id),
    codec::field("provider", &ChatThread::provider, codecs::kAgentEngine), codec::field("places", &ChatThread::places),
    codec::field("title", &ChatThread::title),
    codec::field("titleOrigin", &ChatThread::title_origin, kOrigin).omit_when_empty(),
    codec::field("items", &ChatThread::items, codec::array_of(codec::via<ChatItem>(read_chat_item))),
    codec::field("resumeCursor", &ChatThread::resume_cursor),
    codec::field("needsProviderHandoff", &ChatThread::needs_provider_handoff).defaulted().omit_when_empty(),
    codec::field("mode", &ChatThread::mode, codec::via<ChatRunMode>(read_chat_run_mode)),
    codec::field("plan", &ChatThread::plan),
    codec::field("plans", &ChatThread::plans, codec::array_of(codec::via<ChatPlan>(read_chat_plan))).defaulted(),
    codec::field("builderPlanOverride", &ChatThread::builder_plan_override).omit_when_empty(),
    codec::field("builderModelOverride", &ChatThread::builder_model_override).defaulted().omit_when_empty(),
    codec::field("activePlanId", &ChatThread::active_plan_id), codec::field("model", &ChatThread::model),
    codec::field("providerOptions", &ChatThread::provider_options,
                 codec::array_of(codec::via<ChatProviderOptionSelection>(read_chat_provider_option_selection))),
    codec::field("status", &ChatThread::status, kThreadStatus),
    codec::field("usage", &ChatThread::usage, codec::via<ChatUsage>(read_chat_usage)),
    codec::field("engineUsageTotal", &ChatThread::engine_usage_total, codec::via<ChatUsage>(read_chat_usage)),
    codec::field("routineId", &ChatThread::routine_id),
    // nlohmann writes a non-finite tab order as null.
    codec::field("tabOrder", &ChatThread::tab_order).omit_when_empty(),
    codec::field("workspaceId", &ChatThread::workspace_id).omit_when_empty(),
    codec::field("pinned", &ChatThread::pinned).defaulted().omit_when_empty(),
    codec::field("taskWorkspaceId", &ChatThread::task_workspace_id).omit_when_empty(),
    codec::field("createdAtUnixMs", &ChatThread::created_at_unix_ms),
    codec::field("updatedAtUnixMs", &ChatThread::updated_at_unix_ms));

}  // namespace

std::string_view chat_thread_status_name(ChatThreadStatus status) {
  return core::enum_name<ChatThreadStatus>(status, kThreadStatusNames);
}

std::string_view chat_title_origin_name(ChatTitleOrigin origin) {
  return core::enum_name<ChatTitleOrigin>(origin, kOriginNames);
}

// Members not set here keep their defaults from the struct. The title origin is stored explicitly,
// so effective_title_origin does not have to infer it once items arrive.
ChatThread ChatThread::new_general(AgentEngine provider, std::optional<core::Uuid> workspace_id,
                                   std::int64_t now_unix_ms) {
  ChatThread thread;
  thread.id = core::Uuid::v4();
  thread.provider = provider;
  thread.title = std::string(kGeneralChatPlaceholderTitle);
  thread.title_origin = ChatTitleOrigin::Placeholder;
  thread.workspace_id = workspace_id;
  thread.created_at_unix_ms = now_unix_ms;
  thread.updated_at_unix_ms = now_unix_ms;
  return thread;
}

// Copied member by member so the transcript is never touched. A field added to ChatThread must be
// added here too, or the copy silently carries its default. Because the copy has no items, ask the
// full thread for effective_title_origin: an old thread titled "New thread" with messages and no
// stored origin gives Manual, but its copy gives Placeholder.
ChatThread ChatThread::settings_copy() const {
  ChatThread copy;
  copy.id = id;
  copy.profile_id = profile_id;
  copy.provider = provider;
  copy.places = places;
  copy.title = title;
  copy.title_origin = title_origin;
  copy.resume_cursor = resume_cursor;
  copy.needs_provider_handoff = needs_provider_handoff;
  copy.mode = mode;
  copy.plan = plan;
  copy.plans = plans;
  copy.builder_plan_override = builder_plan_override;
  copy.builder_model_override = builder_model_override;
  copy.active_plan_id = active_plan_id;
  copy.model = model;
  copy.provider_options = provider_options;
  copy.status = status;
  copy.usage = usage;
  copy.engine_usage_total = engine_usage_total;
  copy.routine_id = routine_id;
  copy.tab_order = tab_order;
  copy.workspace_id = workspace_id;
  copy.pinned = pinned;
  copy.task_workspace_id = task_workspace_id;
  copy.created_at_unix_ms = created_at_unix_ms;
  copy.updated_at_unix_ms = updated_at_unix_ms;
  copy.pending_plan_action = pending_plan_action;
  return copy;
}

// A stored origin wins. Without one, a placeholder title counts as such only while the transcript
// is empty; once there are items it is treated as Manual.
ChatTitleOrigin ChatThread::effective_title_origin() const {
  if (title_origin) return *title_origin;
  const bool placeholder = title == kGeneralChatPlaceholderTitle || title == kAgentChatPlaceholderTitle;
  return placeholder && items.empty() ? ChatTitleOrigin::Placeholder : ChatTitleOrigin::Manual;
}

bool is_filesystem_root(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  // Trailing separators are already stripped, so "/" and "\\" end up empty here, and so does an
  // empty path. "C:\" has become "C:" and is caught by the next test.
  if (path.empty()) return true;
  if (path.size() == 2 && path[1] == ':') return true;
  if (path.size() == 1 || !path.starts_with("\\\\")) return false;
  // Counts separators of a network path, the two leading ones included. "\\server\share" has 3 and
  // is a root; "\\server\share\dir" has 4 and is not. Stripping first keeps "\\server\share\" at
  // 3.
  std::size_t separators = 0;
  for (char c : path) separators += (c == '/' || c == '\\') ? 1 : 0;
  return separators <= 3;
}

// The order decides which message a thread with several problems gets, plans first. `touched`
// narrows only the item check; plans, limits, ownership, places, options and usage are checked in
// full on every call.
std::expected<void, AppError> ChatThread::validate_scoped(std::optional<std::span<const std::size_t>> touched) const {
  VZ_TRY(validate_plans());
  if (!record_limits_ok(*this)) return std::unexpected(thread_invalid());
  VZ_TRY(validate_ownership());
  VZ_TRY(check_places(places));
  VZ_TRY(check_items(items, touched));
  if (!provider_options_ok(provider_options)) {
    return std::unexpected(AppError::invalid_request("A provider option is invalid."));
  }
  // The engine's running total is optional, so its cost is checked only when present.
  if (!cost_ok(usage) || (engine_usage_total && !cost_ok(*engine_usage_total))) {
    return std::unexpected(AppError::invalid_request("Chat usage is invalid."));
  }
  return {};
}

// Each clause refuses one mix of scopes: a nil id, a routine without a profile, places on a
// general chat, a workspace or pin on an owned chat, and a task workspace outside an Agent chat.
// For example, a pinned chat with a workspace passes while it has no owner, but is refused once
// profile_id is set.
std::expected<void, AppError> ChatThread::validate_ownership() const {
  const bool nil_id = is_nil(profile_id) || is_nil(routine_id) || is_nil(workspace_id) || is_nil(task_workspace_id);
  const bool owned = profile_id || routine_id;
  const bool broken = nil_id || (routine_id && !profile_id) || (!owned && !places.empty()) ||
                      (owned && (workspace_id || pinned)) || (task_workspace_id && !is_agent_chat());
  if (broken) return std::unexpected(AppError::invalid_request("The chat thread ownership is invalid."));
  return {};
}

// ---------------------------------------------------------------------------
// JSON

core::Json to_json(ChatThreadStatus status) { return kThreadStatus.write(status); }

core::Json to_json(ChatTitleOrigin origin) { return kOrigin.write(origin); }

core::Json to_json(const ChatThread& thread) { return kThread.write(thread); }

std::string write_chat_thread_json(const ChatThread& thread) { return core::write_json(to_json(thread)); }

std::expected<ChatThreadStatus, core::JsonError> read_chat_thread_status(const core::Json& value,
                                                                         const std::string& path) {
  return kThreadStatus.read(value, path);
}

std::expected<ChatTitleOrigin, core::JsonError> read_chat_title_origin(const core::Json& value,
                                                                       const std::string& path) {
  return kOrigin.read(value, path);
}

std::expected<ChatThread, core::JsonError> read_chat_thread(const core::Json& value, const std::string& path) {
  return kThread.read(value, path);
}

// The limits apply while the text is parsed, before any member is read. The pending plan action
// has no member in the record, so a parsed thread never has one.
std::expected<ChatThread, core::JsonError> parse_chat_thread_json(std::string_view text, core::JsonLimits limits) {
  auto json = VZ_TRY(core::parse_json(text, limits));
  return read_chat_thread(json);
}

// The callback returns nothing for a member it leaves to the codec, true when it wrote the member
// itself, and false to stop. The joined pieces must equal the output of write_chat_thread_json, or
// a revision computed from the walk would differ.
bool visit_chat_thread_json(const ChatThread& thread, ChatPayloadVisitor& visitor) {
  // The transcript goes item by item; every other member through its codec.
  return payload::visit_members(kThread, thread, visitor, [&](const auto& field, auto& names) -> std::optional<bool> {
    // Chosen at compile time by the member's type, which only `items` has. Another field of type
    // std::vector<ChatItem> would also take this branch.
    if constexpr (std::is_same_v<decltype(field.member), std::vector<ChatItem> ChatThread::*>) {
      if (!names(field.name) || !visitor.raw("[")) return false;
      const std::vector<ChatItem>& items = thread.*field.member;
      for (std::size_t i = 0; i < items.size(); ++i) {
        // The comma goes before every item but the first, so no items give "[]" and two give
        // "[a,b]".
        if (i > 0 && !visitor.raw(",")) return false;
        if (!visit_chat_item_json(items[i], visitor)) return false;
      }
      return visitor.raw("]");
    } else {
      return std::nullopt;
    }
  });
}

}  // namespace vz::domain
