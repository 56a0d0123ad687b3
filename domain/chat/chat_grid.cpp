/*
 * Reads, writes and checks the stored grid layout. Reading settles only the JSON's shape: unknown
 * members are refused first, then one codec table, also used for writing, maps the rest. The rules
 * on version, thread count, ids and focus live in validate, which reading does not call, so a
 * caller has to run it on what was read.
 */
#include "domain/chat/chat_grid.hpp"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "libs/core/json/json_codec.hpp"

namespace vz::domain {
namespace {

constexpr std::string_view kMembers[] = {"schemaVersion", "threadIds", "focusedThreadId"};

std::optional<core::JsonError> unknown_member(const core::Json& value, const std::string& path) {
  // A value that is not an object passes here, so the positional array form reaches the codec.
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

constexpr auto kGrid = core::codec::record<ThreadGridDocument>(
    "struct ThreadGridDocument", {.positional = core::codec::Positional::Allowed},
    core::codec::field("schemaVersion", &ThreadGridDocument::schema_version),
    core::codec::field("threadIds", &ThreadGridDocument::thread_ids),
    core::codec::field("focusedThreadId", &ThreadGridDocument::focused_thread_id));

}  // namespace

bool ThreadGridDocument::validate() const {
  if (schema_version != kThreadGridSchemaVersion) return false;
  if (thread_ids.empty() || thread_ids.size() > kThreadGridMaxThreads) return false;
  if (std::any_of(thread_ids.begin(), thread_ids.end(), [](const core::Uuid& id) { return id.is_nil(); })) return false;
  if (std::find(thread_ids.begin(), thread_ids.end(), focused_thread_id) == thread_ids.end()) return false;
  // The set drops repeats: ids 1, 2, 1 leave two entries against three in the list.
  const std::unordered_set<core::Uuid> distinct(thread_ids.begin(), thread_ids.end());
  return distinct.size() == thread_ids.size();
}

core::Json to_json(const ThreadGridDocument& document) { return kGrid.write(document); }

std::expected<ThreadGridDocument, core::JsonError> read_thread_grid_document(const core::Json& value,
                                                                             const std::string& path) {
  // Runs ahead of the codec, so a document with a stray member reports that member's path, such as
  // $.zoom, whatever else is wrong with it.
  if (auto unknown = unknown_member(value, path)) return std::unexpected(*unknown);
  return kGrid.read(value, path);
}

}  // namespace vz::domain
