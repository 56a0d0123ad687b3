#include "domain/chat/chat_grid.hpp"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "domain/value_json.hpp"

namespace vz::domain {
namespace {

constexpr std::string_view kMembers[] = {"schemaVersion", "threadIds", "focusedThreadId"};

std::optional<core::JsonError> unknown_member(const core::Json& value, const std::string& path) {
  if (!value.is_object()) return std::nullopt;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (std::find(std::begin(kMembers), std::end(kMembers), it.key()) == std::end(kMembers)) {
      return core::JsonError{
          path + "." + it.key(),
          "unknown field `" + it.key() + "`, expected one of `schemaVersion`, `threadIds`, `focusedThreadId`"};
    }
  }
  return std::nullopt;
}

}  // namespace

bool ThreadGridDocument::validate() const {
  if (schema_version != kThreadGridSchemaVersion) return false;
  if (thread_ids.empty() || thread_ids.size() > kThreadGridMaxThreads) return false;
  if (std::any_of(thread_ids.begin(), thread_ids.end(), [](const core::Uuid& id) { return id.is_nil(); })) return false;
  if (std::find(thread_ids.begin(), thread_ids.end(), focused_thread_id) == thread_ids.end()) return false;
  const std::unordered_set<core::Uuid> distinct(thread_ids.begin(), thread_ids.end());
  return distinct.size() == thread_ids.size();
}

core::Json to_json(const ThreadGridDocument& document) {
  core::Json out = core::Json::object();
  out["schemaVersion"] = document.schema_version;
  core::Json ids = core::Json::array();
  for (const auto& id : document.thread_ids) ids.push_back(id.to_string());
  out["threadIds"] = std::move(ids);
  out["focusedThreadId"] = document.focused_thread_id.to_string();
  return out;
}

std::expected<ThreadGridDocument, core::JsonError> read_thread_grid_document(const core::Json& value,
                                                                             const std::string& path) {
  if (auto unknown = unknown_member(value, path)) return std::unexpected(*unknown);
  core::JsonObjectReader reader(value, path, "struct ThreadGridDocument", kMembers);
  ThreadGridDocument out;
  out.schema_version = reader.integer_as<std::uint16_t>("schemaVersion");
  auto ids = reader.nested<std::vector<core::Uuid>>("threadIds", [](const core::Json& list, const std::string& p) {
    return core::read_array<core::Uuid>(list, p, read_uuid);
  });
  if (ids) out.thread_ids = std::move(*ids);
  out.focused_thread_id = uuid_member(reader, "focusedThreadId");
  if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return out;
}

}  // namespace vz::domain
