// import_transcript: one archived chat of the older application's chat
// archive as a new thread of the plan. The thread is assembled through its
// stored JSON form, so that every member copied from the archive passes the
// same strict reader as a stored thread, then validated whole.

#include <string>
#include <string_view>

#include "import/profile_folder/legacy_import_fields.hpp"
#include "import/profile_folder/legacy_import_service.hpp"
#include "libs/core/try.hpp"

namespace vz::import {
namespace {

ImportResult<domain::ChatThread> transcript_invalid() {
  return std::unexpected(LegacyImportFailure{LegacyImportFailureKind::Invalid, {}});
}

bool holds_something(const core::Json* value) {
  return value != nullptr && !value->is_null() && !(value->is_array() && value->empty());
}

// Plans are not carried: any plan, or an active one, refuses the chat.
bool carries_plans(const core::Json& archived) {
  if (holds_something(core::find_member(archived, "plans"))) return true;
  const core::Json* active = core::find_member(archived, "activePlanID");
  return active != nullptr && !active->is_null();
}

// A chat that was running, waiting or failed there ends in an error here.
domain::ChatThreadStatus thread_status(LegacyChatStatus status) {
  return status == LegacyChatStatus::Idle ? domain::ChatThreadStatus::Idle : domain::ChatThreadStatus::Error;
}

// The thread of the plan without items, in its JSON form.
std::expected<core::Json, LegacyImportFailure> planned_thread_json(const LegacyPlannedChat& planned) {
  auto provider = legacy_engine_agent_engine(planned.engine);
  if (!provider) return std::unexpected(LegacyImportFailure{LegacyImportFailureKind::Invalid, {}});
  domain::ChatThread thread;
  thread.id = planned.id;
  thread.profile_id = planned.owner_agent_id;
  thread.provider = *provider;
  thread.title = planned.title;
  thread.title_origin = domain::ChatTitleOrigin::Placeholder;
  thread.needs_provider_handoff = true;
  thread.mode = planned.mode;
  thread.plan = planned.plan;
  thread.status = thread_status(planned.status);
  thread.routine_id = planned.routine_id;
  thread.created_at_unix_ms = planned.created_at_unix_ms;
  thread.updated_at_unix_ms = planned.updated_at_unix_ms;
  return domain::to_json(thread);
}

// One archived item as a transcript item, or none when it is refused.
std::optional<domain::ChatItem> converted_item(const core::Json& archived) {
  const core::Json* kind = core::find_member(archived, "kind");
  if (kind != nullptr && kind->is_string() && kind->get_ref<const std::string&>() == "mail") return std::nullopt;
  if (const core::Json* mail = core::find_member(archived, "mail"); mail != nullptr && !mail->is_null())
    return std::nullopt;
  if (holds_something(core::find_member(archived, "attachments"))) return std::nullopt;
  const core::Json* created = core::find_member(archived, "createdAt");
  if (created == nullptr || !created->is_string()) return std::nullopt;
  // An RFC 3339 time with its offset; further fraction digits are dropped.
  const auto created_ms = parse_legacy_timestamp(created->get_ref<const std::string&>());
  if (!created_ms) return std::nullopt;

  const auto copied = [&archived](std::string_view name) {
    const core::Json* value = core::find_member(archived, name);
    return value == nullptr ? core::Json(nullptr) : *value;
  };
  core::Json item = core::Json::object();
  item["id"] = copied("id");
  item["kind"] = copied("kind");
  const core::Json* text = core::find_member(archived, "text");
  item["text"] = text == nullptr ? core::Json("") : *text;
  item["title"] = copied("title");
  item["detail"] = copied("detail");
  item["toolName"] = copied("toolName");
  item["status"] = copied("status");
  if (item["status"] == "inProgress") item["status"] = "failed";  // the run that wrote it is gone
  item["streaming"] = false;
  item["exitCode"] = copied("exitCode");
  item["createdAtUnixMs"] = *created_ms;
  item["attachments"] = core::Json::array();
  auto read = domain::read_chat_item(item);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace

ImportResult<domain::ChatThread> import_transcript(const LegacyPlannedChat& planned, const core::Json& archived) {
  if (carries_plans(archived)) return transcript_invalid();
  auto json = VZ_TRY(planned_thread_json(planned));
  for (std::string_view name : {"titleOrigin", "model", "providerOptions", "usage", "tabOrder", "pinned"}) {
    if (const core::Json* value = core::find_member(archived, name)) json[std::string(name)] = *value;
  }
  auto thread = domain::read_chat_thread(json);
  if (!thread) return transcript_invalid();

  const core::Json* items = core::find_member(archived, "items");
  if (items == nullptr || !items->is_array()) return transcript_invalid();
  thread->items.reserve(items->size());
  for (const core::Json& element : *items) {
    auto item = converted_item(element);
    if (!item) return transcript_invalid();
    thread->items.push_back(std::move(*item));
  }
  if (!thread->validate_scoped()) return transcript_invalid();
  thread->redact_plugin_results();
  return std::move(*thread);
}

}  // namespace vz::import
