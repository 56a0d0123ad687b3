// unity-build: excluded (defines kStatusNames and optional_text_json, as chat_item.cpp does)
#include "domain/chat/chat_thread.hpp"

#include <cmath>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "domain/value_json.hpp"
#include "libs/core/unicode.hpp"

namespace vz::domain {
namespace {

constexpr std::pair<ChatThreadStatus, std::string_view> kStatusNames[] = {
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

// Member order of the payload, also the order of the positional form.
constexpr std::string_view kThreadMembers[] = {
    "id",
    "profileId",
    "provider",
    "places",
    "title",
    "titleOrigin",
    "items",
    "resumeCursor",
    "needsProviderHandoff",
    "mode",
    "plan",
    "plans",
    "builderPlanOverride",
    "builderModelOverride",
    "activePlanId",
    "model",
    "providerOptions",
    "status",
    "usage",
    "engineUsageTotal",
    "routineId",
    "tabOrder",
    "workspaceId",
    "pinned",
    "taskWorkspaceId",
    "createdAtUnixMs",
    "updatedAtUnixMs",
};
static_assert(std::size(kThreadMembers) == 27);

AppError thread_invalid() { return AppError::invalid_request("The chat thread is invalid."); }

bool optional_text_ok(const std::optional<std::string>& text, std::size_t max_chars) {
  if (!text) return true;
  return core::clip_scalars(*text, max_chars).size() == text->size() && text->find('\0') == std::string::npos;
}

bool cost_ok(const ChatUsage& usage) { return std::isfinite(usage.cost_usd) && usage.cost_usd >= 0.0; }

bool is_nil(const std::optional<core::Uuid>& id) { return id && id->is_nil(); }

// Limits of the record itself (steps 2 and 3 of the whole-thread check).
bool record_limits_ok(const ChatThread& thread) {
  if (!valid_title(thread.title) || thread.items.size() > kChatMaxItems || thread.places.size() > kChatMaxPlaces) {
    return false;
  }
  // A chat runs only on a chat engine; the stores' lists know no other.
  if (!is_chat_engine(thread.provider)) return false;
  // A non-finite tab position would be written as null and read back absent,
  // so the thread's revision would change across a reload.
  if (thread.tab_order && !std::isfinite(*thread.tab_order)) return false;
  return optional_text_ok(thread.resume_cursor, kChatResumeCursorMaxChars) &&
         optional_text_ok(thread.model, kChatModelMaxChars) &&
         thread.provider_options.size() <= kChatMaxProviderOptions && thread.created_at_unix_ms >= 0 &&
         thread.updated_at_unix_ms >= thread.created_at_unix_ms;
}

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
  if (touched) {
    for (std::size_t index : *touched) {
      if (index >= items.size())
        return std::unexpected(AppError::invalid_request("A chat transcript item is invalid."));
      if (auto checked = items[index].validate(); !checked) return checked;
    }
    return {};
  }
  std::unordered_set<std::string_view> ids;
  ids.reserve(items.size());
  for (const auto& item : items) {
    if (auto checked = item.validate(); !checked) return checked;
    if (!ids.insert(item.id).second) {
      return std::unexpected(AppError::invalid_request("Chat item identifiers must be unique."));
    }
  }
  return {};
}

bool provider_options_ok(const std::vector<ChatProviderOptionSelection>& options) {
  for (const auto& option : options) {
    if (!valid_text(option.id, kChatProviderOptionIdMaxChars)) return false;
    const auto* text = std::get_if<std::string>(&option.value);
    if (text != nullptr && !valid_text(*text, kChatProviderOptionValueMaxChars)) return false;
  }
  return true;
}

core::Json optional_text_json(const std::optional<std::string>& text) {
  return text ? core::Json(*text) : core::Json(nullptr);
}

// A boolean left out of the payload when it has its default; null is refused.
bool boolean_or(core::JsonObjectReader& reader, std::string_view name, bool fallback) {
  if (!reader.has(name)) return fallback;
  return reader.boolean(name);
}

template <typename T, typename F>
core::Json json_list(const std::vector<T>& list, F&& convert) {
  core::Json out = core::Json::array();
  for (const auto& element : list) out.push_back(convert(element));
  return out;
}

template <typename T, typename F>
std::optional<std::vector<T>> read_list(core::JsonObjectReader& reader, std::string_view name, F&& read_element) {
  return reader.nested<std::vector<T>>(name, [&](const core::Json& list, const std::string& path) {
    return core::read_array<T>(list, path, read_element);
  });
}

}  // namespace

std::string_view chat_thread_status_name(ChatThreadStatus status) {
  return core::enum_name<ChatThreadStatus>(status, kStatusNames);
}

std::string_view chat_title_origin_name(ChatTitleOrigin origin) {
  return core::enum_name<ChatTitleOrigin>(origin, kOriginNames);
}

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

ChatTitleOrigin ChatThread::effective_title_origin() const {
  if (title_origin) return *title_origin;
  const bool placeholder = title == kGeneralChatPlaceholderTitle || title == kAgentChatPlaceholderTitle;
  return placeholder && items.empty() ? ChatTitleOrigin::Placeholder : ChatTitleOrigin::Manual;
}

bool is_filesystem_root(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  if (path.empty()) return true;
  if (path.size() == 2 && path[1] == ':') return true;
  if (path.size() == 1 || !path.starts_with("\\\\")) return false;
  std::size_t separators = 0;
  for (char c : path) separators += (c == '/' || c == '\\') ? 1 : 0;
  return separators <= 3;
}

std::expected<void, AppError> ChatThread::validate_scoped(std::optional<std::span<const std::size_t>> touched) const {
  if (auto plans_ok = validate_plans(); !plans_ok) return plans_ok;
  if (!record_limits_ok(*this)) return std::unexpected(thread_invalid());
  if (auto owned = validate_ownership(); !owned) return owned;
  if (auto placed = check_places(places); !placed) return placed;
  if (auto listed = check_items(items, touched); !listed) return listed;
  if (!provider_options_ok(provider_options)) {
    return std::unexpected(AppError::invalid_request("A provider option is invalid."));
  }
  if (!cost_ok(usage) || (engine_usage_total && !cost_ok(*engine_usage_total))) {
    return std::unexpected(AppError::invalid_request("Chat usage is invalid."));
  }
  return {};
}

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

core::Json to_json(ChatThreadStatus status) { return core::Json(std::string(chat_thread_status_name(status))); }

core::Json to_json(ChatTitleOrigin origin) { return core::Json(std::string(chat_title_origin_name(origin))); }

core::Json to_json(const ChatThread& thread) {
  core::Json out = core::Json::object();
  out["id"] = uuid_json(thread.id);
  out["profileId"] = optional_uuid_json(thread.profile_id);
  out["provider"] = to_json(thread.provider);
  out["places"] = thread.places;
  out["title"] = thread.title;
  if (thread.title_origin) out["titleOrigin"] = to_json(*thread.title_origin);
  out["items"] = json_list(thread.items, [](const ChatItem& item) { return domain::to_json(item); });
  out["resumeCursor"] = optional_text_json(thread.resume_cursor);
  if (thread.needs_provider_handoff) out["needsProviderHandoff"] = true;
  out["mode"] = to_json(thread.mode);
  out["plan"] = thread.plan;
  out["plans"] = json_list(thread.plans, [](const ChatPlan& plan) { return domain::to_json(plan); });
  if (thread.builder_plan_override) out["builderPlanOverride"] = *thread.builder_plan_override;
  if (thread.builder_model_override) out["builderModelOverride"] = true;
  out["activePlanId"] = optional_uuid_json(thread.active_plan_id);
  out["model"] = optional_text_json(thread.model);
  out["providerOptions"] = json_list(thread.provider_options,
                                     [](const ChatProviderOptionSelection& option) { return domain::to_json(option); });
  out["status"] = to_json(thread.status);
  out["usage"] = to_json(thread.usage);
  out["engineUsageTotal"] = thread.engine_usage_total ? to_json(*thread.engine_usage_total) : core::Json(nullptr);
  out["routineId"] = optional_uuid_json(thread.routine_id);
  if (thread.tab_order) out["tabOrder"] = *thread.tab_order;  // nlohmann writes a non-finite value as null
  if (thread.workspace_id) out["workspaceId"] = uuid_json(*thread.workspace_id);
  if (thread.pinned) out["pinned"] = true;
  if (thread.task_workspace_id) out["taskWorkspaceId"] = uuid_json(*thread.task_workspace_id);
  out["createdAtUnixMs"] = thread.created_at_unix_ms;
  out["updatedAtUnixMs"] = thread.updated_at_unix_ms;
  return out;
}

std::string write_chat_thread_json(const ChatThread& thread) { return core::write_json(to_json(thread)); }

std::expected<ChatThreadStatus, core::JsonError> read_chat_thread_status(const core::Json& value,
                                                                         const std::string& path) {
  return core::read_enum<ChatThreadStatus>(value, kStatusNames, path);
}

std::expected<ChatTitleOrigin, core::JsonError> read_chat_title_origin(const core::Json& value,
                                                                       const std::string& path) {
  return core::read_enum<ChatTitleOrigin>(value, kOriginNames, path);
}

std::expected<ChatThread, core::JsonError> read_chat_thread(const core::Json& value, const std::string& path) {
  core::JsonObjectReader reader(value, path, "struct ChatThread", kThreadMembers);
  ChatThread out;
  out.id = uuid_member(reader, "id");
  out.profile_id = optional_uuid_member(reader, "profileId");
  out.provider = reader
                     .nested<AgentEngine>(
                         "provider", [](const core::Json& v, const std::string& p) { return read_agent_engine(v, p); })
                     .value_or(AgentEngine::ClaudeCode);
  out.places = reader.string_array("places");
  out.title = reader.string("title");
  out.title_origin = reader.optional_enumeration<ChatTitleOrigin>("titleOrigin", kOriginNames);
  out.items = read_list<ChatItem>(reader, "items", [](const core::Json& v, const std::string& p) {
                return read_chat_item(v, p);
              }).value_or(std::vector<ChatItem>{});
  out.resume_cursor = reader.optional_string("resumeCursor");
  out.needs_provider_handoff = boolean_or(reader, "needsProviderHandoff", false);
  out.mode = reader
                 .nested<ChatRunMode>(
                     "mode", [](const core::Json& v, const std::string& p) { return read_chat_run_mode(v, p); })
                 .value_or(ChatRunMode::AcceptEdits);
  out.plan = reader.boolean("plan");
  if (reader.has("plans")) {
    out.plans = read_list<ChatPlan>(reader, "plans", [](const core::Json& v, const std::string& p) {
                  return read_chat_plan(v, p);
                }).value_or(std::vector<ChatPlan>{});
  }
  out.builder_plan_override = reader.optional_boolean("builderPlanOverride");
  out.builder_model_override = boolean_or(reader, "builderModelOverride", false);
  out.active_plan_id = optional_uuid_member(reader, "activePlanId");
  out.model = reader.optional_string("model");
  out.provider_options =
      reader
          .nested<std::vector<ChatProviderOptionSelection>>(
              "providerOptions",
              [](const core::Json& v, const std::string& p) { return read_chat_provider_option_selections(v, p); })
          .value_or(std::vector<ChatProviderOptionSelection>{});
  out.status = reader.enumeration<ChatThreadStatus>("status", kStatusNames);
  out.usage =
      reader.nested<ChatUsage>("usage", [](const core::Json& v, const std::string& p) { return read_chat_usage(v, p); })
          .value_or(ChatUsage{});
  if (const core::Json* total = reader.member("engineUsageTotal"); total != nullptr && !total->is_null()) {
    auto read = read_chat_usage(*total, reader.member_path("engineUsageTotal"));
    if (read) {
      out.engine_usage_total = *read;
    } else {
      reader.fail_with(read.error());
    }
  }
  out.routine_id = optional_uuid_member(reader, "routineId");
  out.tab_order = reader.optional_number("tabOrder");
  out.workspace_id = optional_uuid_member(reader, "workspaceId");
  out.pinned = boolean_or(reader, "pinned", false);
  out.task_workspace_id = optional_uuid_member(reader, "taskWorkspaceId");
  out.created_at_unix_ms = reader.integer_as<std::int64_t>("createdAtUnixMs");
  out.updated_at_unix_ms = reader.integer_as<std::int64_t>("updatedAtUnixMs");
  if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return out;
}

std::expected<ChatThread, core::JsonError> parse_chat_thread_json(std::string_view text, core::JsonLimits limits) {
  auto json = core::parse_json(text, limits);
  if (!json) return std::unexpected(json.error());
  return read_chat_thread(*json);
}

}  // namespace vz::domain
