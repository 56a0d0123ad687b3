/*
 * Turns chat threads and stored summary rows into the summaries a listing shows, and writes
 * summaries and whole histories as JSON. The JSON exists in two forms, text appended to one string
 * and a core::Json value built member by member, so a member added, renamed or reordered in one
 * form has to change in the other too. Where the two could differ, as with stray bytes, number
 * types and non-finite doubles, the value form is bent to what parsing the text would give. The
 * last functions serve the Agent rail: they pick the item a chat's line can come from, copy a live
 * chat's rail entry, and keep the newest chat per Agent.
 */
#include "chat/service/views/chat_history_view.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "chat/service/chat_revision.hpp"
#include "chat/service/views/chat_payload_json.hpp"
#include "chat/service/views/chat_thread_view.hpp"
#include "domain/chat/runs/chat_live_run.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "persistence/chat/chat_summary_listing.hpp"

namespace vz::chat {
namespace {

using domain::ChatApplicationError;

// The caller supplies the refusal because the same unsupported engine means different things: not
// found for a thread, an invalid request for a stored row.
std::expected<ChatProviderView, ChatApplicationError> summary_provider(domain::AgentEngine engine,
                                                                       ChatApplicationError refusal) {
  const auto provider = chat_provider_view_of(engine);
  if (!provider) return std::unexpected(std::move(refusal));
  return *provider;
}

}  // namespace

std::expected<ChatSummaryView, ChatApplicationError> project_summary(const domain::ChatThread& thread) {
  // A thread of an engine that cannot chat is no chat at all, whatever its
  // validation (which refuses it too) would say.
  const auto provider = VZ_TRY(summary_provider(thread.provider, chat_not_found()));
  // The error goes up to the caller, and list_history_unlocked gives up the whole listing on it,
  // so one invalid draft or live chat is not merely left out. The status below is taken as it
  // stands; the change to idle belongs to stored rows.
  if (auto valid = thread.validate_scoped(); !valid) return std::unexpected(chat_error(std::move(valid.error())));
  return ChatSummaryView{.id = thread.id,
                         .profile_id = thread.profile_id,
                         .place_count = thread.places.size(),
                         .routine_id = thread.routine_id,
                         .title = thread.title,
                         .provider = provider,
                         .status = thread.status,
                         .has_content = !thread.items.empty(),
                         .tab_order = thread.tab_order,
                         .workspace_id = thread.workspace_id,
                         .pinned = thread.pinned,
                         .created_at_unix_ms = thread.created_at_unix_ms,
                         .updated_at_unix_ms = thread.updated_at_unix_ms};
}

std::expected<ChatSummaryView, ChatApplicationError> project_persisted_summary(
    const persistence::ChatSummaryRecord& summary) {
  // The explicit temporary selects the rvalue overload. Passing summary itself would choose this
  // overload again and recurse without end.
  return project_persisted_summary(persistence::ChatSummaryRecord(summary));
}

std::expected<ChatSummaryView, ChatApplicationError> project_persisted_summary(
    persistence::ChatSummaryRecord&& summary) {
  const auto provider = VZ_TRY(summary_provider(
      summary.provider, ChatApplicationError::invalid_request("The selected provider does not support chat.")));
  const bool active =
      summary.status == domain::ChatThreadStatus::Running || summary.status == domain::ChatThreadStatus::Waiting;
  // The count is clamped before the cast: a stored -1 becomes 0, where a bare cast would give
  // 18446744073709551615. The title is moved, so the row's title must not be read after a
  // successful call.
  return ChatSummaryView{.id = summary.thread_id,
                         .profile_id = summary.profile_id,
                         .place_count = static_cast<std::uint64_t>(std::max<std::int64_t>(summary.place_count, 0)),
                         .routine_id = summary.routine_id,
                         .title = std::move(summary.title),
                         .provider = provider,
                         .status = active && !summary.routine_id ? domain::ChatThreadStatus::Idle : summary.status,
                         .has_content = summary.has_content,
                         .tab_order = summary.tab_order,
                         .workspace_id = summary.workspace_id,
                         .pinned = summary.pinned,
                         .created_at_unix_ms = summary.created_at_unix_ms,
                         .updated_at_unix_ms = summary.updated_at_unix_ms};
}

namespace {

// One summary's object, appended to `out`: the member names and the fixed
// texts of the enumerations go out as constant pieces, so that a listing of
// thousands of summaries builds no value and no string per member.
void append_chat_summary_view(const ChatSummaryView& view, std::string& out) {
  // The constant pieces carry the punctuation around the values: a piece that follows a quoted
  // value starts with its closing quote, as the status value's is closed by the hasContent piece.
  // Moving a member therefore means recutting the pieces on both sides of it.
  out += "{\"id\":";
  append_json_uuid(out, view.id);
  out += ",\"profileId\":";
  append_json_optional_uuid(out, view.profile_id);
  out += ",\"placeCount\":";
  append_json_integer(out, view.place_count);
  out += ",\"routineId\":";
  append_json_optional_uuid(out, view.routine_id);
  out += ",\"title\":";
  // A title is free text and has to be escaped, since a raw quote in it would end the JSON string
  // early. The provider and status names are appended as they are, so they must stay free of
  // characters that need escaping.
  StringSink title(out);
  write_json_string(view.title, title);
  out += ",\"provider\":\"";
  out += chat_provider_view_name(view.provider);
  out += "\",\"status\":\"";
  out += domain::chat_thread_status_name(view.status);
  out += view.has_content ? "\",\"hasContent\":true,\"tabOrder\":" : "\",\"hasContent\":false,\"tabOrder\":";
  // JSON has no notation for NaN or infinity, so those are written like an absent order.
  if (view.tab_order && std::isfinite(*view.tab_order)) {
    // Doubles in nlohmann's shortest round-trip form ("1.0" stays "1.0").
    out += core::write_json(core::Json(*view.tab_order));
  } else {
    out += "null";
  }
  out += ",\"workspaceId\":";
  append_json_optional_uuid(out, view.workspace_id);
  out += view.pinned ? ",\"pinned\":true,\"createdAtUnixMs\":" : ",\"pinned\":false,\"createdAtUnixMs\":";
  append_json_integer(out, view.created_at_unix_ms);
  out += ",\"updatedAtUnixMs\":";
  append_json_integer(out, view.updated_at_unix_ms);
  out += '}';
}

// Room for one summary with a title of usual length, so that a long listing
// grows its text once.
constexpr std::size_t kSummaryTextEstimate = 400;

void append_chat_history_view(const ChatHistoryView& view, std::string& out) {
  // Ten summaries reserve 256 + 10 * 400 = 4256 bytes beyond what out already holds. This is an
  // estimate and no limit: longer titles still fit, at the price of another growth.
  out.reserve(out.size() + 256 + view.summaries.size() * kSummaryTextEstimate);
  out += "{\"schemaVersion\":";
  append_json_integer(out, kChatViewSchemaVersion);
  out += ",\"summaries\":[";
  for (std::size_t i = 0; i < view.summaries.size(); ++i) {
    if (i > 0) out += ',';
    append_chat_summary_view(view.summaries[i], out);
  }
  out += "],\"lastProvider\":\"";
  out += chat_provider_view_name(view.last_provider);
  out += "\",\"skippedThreads\":";
  append_json_integer(out, view.skipped_threads);
  out += ",\"recoveryMessage\":";
  if (view.recovery_message) {
    StringSink message(out);
    write_json_string(*view.recovery_message, message);
  } else {
    out += "null";
  }
  out += view.read_only ? ",\"readOnly\":true}" : ",\"readOnly\":false}";
}

}  // namespace

std::string chat_history_view_json(const ChatHistoryView& view) {
  std::string out;
  append_chat_history_view(view, out);
  return out;
}

namespace {

// A text value as the writer's text reads back: a string with a stray byte
// comes back with nlohmann's replacement characters.
core::Json history_text_value(std::string&& text) {
  // Valid text is moved in directly; the round trip through the writer and parser is paid for
  // broken text alone.
  if (core::is_valid_utf8(text)) return core::Json(std::move(text));
  return core::Json::parse(core::write_json(core::Json(text)));
}

// Whole numbers read back unsigned unless negative.
core::Json history_integer_value(std::int64_t value) {
  return value >= 0 ? core::Json(static_cast<std::uint64_t>(value)) : core::Json(value);
}

core::Json history_uuid_value(const std::optional<core::Uuid>& id) {
  return id ? core::Json(id->to_string()) : core::Json(nullptr);
}

}  // namespace

core::Json chat_summary_view_value(const ChatSummaryView& view) {
  // The copy leaves the caller's view intact while the rvalue form moves the title out of its
  // argument.
  ChatSummaryView copy = view;
  return chat_summary_view_value(std::move(copy));
}

core::Json chat_summary_view_value(ChatSummaryView&& view) {
  // Thirteen members, each name once: appended in place, without the
  // lookup of operator[] and without regrowing the member list.
  core::Json out = core::Json::object();
  auto& members = out.get_ref<core::Json::object_t&>();
  members.reserve(13);
  auto add = [&members](const char* name, core::Json value) {
    // This appends to the object's underlying container, which does not look for an existing name:
    // adding "id" twice would leave two such members.
    members.core::Json::object_t::Container::emplace_back(name, std::move(value));
  };
  add("id", view.id.to_string());
  add("profileId", history_uuid_value(view.profile_id));
  add("placeCount", view.place_count);
  add("routineId", history_uuid_value(view.routine_id));
  add("title", history_text_value(std::move(view.title)));
  add("provider", to_json(view.provider));
  add("status", to_json(view.status));
  add("hasContent", view.has_content);
  // A Json made from NaN would still be a number value, though it prints as null, so the null is
  // chosen here.
  add("tabOrder", view.tab_order && std::isfinite(*view.tab_order) ? core::Json(*view.tab_order) : core::Json(nullptr));
  add("workspaceId", history_uuid_value(view.workspace_id));
  add("pinned", view.pinned);
  // Times are signed in the view, so 1000 has to be turned into an unsigned value to match the
  // parser's type, while place_count is unsigned already.
  add("createdAtUnixMs", history_integer_value(view.created_at_unix_ms));
  add("updatedAtUnixMs", history_integer_value(view.updated_at_unix_ms));
  return out;
}

core::Json chat_history_view_value(const ChatHistoryView& view) {
  ChatHistoryView copy = view;
  return chat_history_view_value(std::move(copy));
}

core::Json chat_history_view_value(ChatHistoryView&& view) {
  core::Json summaries = core::Json::array();
  auto& entries = summaries.get_ref<core::Json::array_t&>();
  entries.reserve(view.summaries.size());
  // entries refers to the array inside summaries, so it must be filled before summaries is moved
  // into out.
  for (ChatSummaryView& summary : view.summaries) entries.push_back(chat_summary_view_value(std::move(summary)));
  core::Json out = core::Json::object();
  out["schemaVersion"] = static_cast<std::uint64_t>(kChatViewSchemaVersion);
  out["summaries"] = std::move(summaries);
  out["lastProvider"] = to_json(view.last_provider);
  out["skippedThreads"] = view.skipped_threads;
  out["recoveryMessage"] =
      view.recovery_message ? history_text_value(std::move(*view.recovery_message)) : core::Json(nullptr);
  out["readOnly"] = view.read_only;
  return out;
}

std::optional<domain::ChatItem> rail_activity_item(const domain::ChatThread& thread) {
  const std::size_t window = std::min(thread.items.size(), domain::kPreviewItemWindow);
  // Counting back from 1 keeps the unsigned index in range: three items are visited as 2, 1, 0,
  // and an empty thread skips the loop. Items of other kinds use up the window as well, so a
  // message behind a full window of them is not found.
  for (std::size_t back = 1; back <= window; ++back) {
    const domain::ChatItem& item = thread.items[thread.items.size() - back];
    const bool spoken = item.kind == domain::ChatItemKind::User || item.kind == domain::ChatItemKind::Assistant;
    // flatten serves as a test here; the item is returned with its original text.
    if (spoken && domain::flatten(item.text)) return item;
  }
  return std::nullopt;
}

std::optional<LiveRailThread> LiveRailThread::capture(const domain::ChatThread& thread) {
  if (!thread.profile_id) return std::nullopt;
  // Everything is copied, because agent_rail_activity releases a run's state lock before its
  // digest records point into these entries.
  return LiveRailThread{.title = thread.title,
                        .agent_id = *thread.profile_id,
                        .thread_id = thread.id,
                        .activity = rail_activity_item(thread),
                        .updated_at_unix_ms = thread.updated_at_unix_ms,
                        .status = thread.status};
}

void offer_newest_agent_thread(NewestAgentThreads& table, const core::Uuid& agent_id, const core::Uuid& thread_id,
                               std::int64_t updated_at_unix_ms) {
  auto [entry, inserted] = table.try_emplace(agent_id, NewestAgentThread{thread_id, updated_at_unix_ms});
  // On a tie the earlier offer stays: after offers at 100, 100 and 120, the first is kept over the
  // second and the third replaces it. Live chats are offered before stored rows, so they win ties.
  if (!inserted && updated_at_unix_ms > entry->second.updated_at_unix_ms) {
    entry->second = NewestAgentThread{thread_id, updated_at_unix_ms};
  }
}

}  // namespace vz::chat
