/*
 * Projects whole chat threads and stored summary records into one summary view, and writes such
 * views as JSON. Both projections map the engine first and refuse one that cannot chat, but they
 * differ in the error, in validation and in how they treat a running status. The writers push text
 * into a sink and return whether that worked, so a long history need not be built as one JSON
 * tree. The remaining functions condense an agent's thread to a short entry and keep the newest
 * thread of each agent.
 */
#include "chat/chat_history_view.hpp"

#include <algorithm>
#include <cmath>

#include "chat/chat_revision.hpp"
#include "chat/chat_thread_view.hpp"
#include "chat/json_sink.hpp"
#include "domain/chat/chat_live_run.hpp"
#include "persistence/chat_summary_listing.hpp"

namespace vz::chat {
namespace {

using domain::ChatApplicationError;

// The caller passes the error to give, so each projection refuses in its own way; it is dropped
// when the engine is accepted.
std::expected<ChatProviderView, ChatApplicationError> summary_provider(domain::AgentEngine engine,
                                                                       ChatApplicationError refusal) {
  const auto provider = chat_provider_view_of(engine);
  if (!provider) return std::unexpected(std::move(refusal));
  return *provider;
}

}  // namespace

// Takes the status as it stands in the thread, whereas the projection of a stored record may turn
// it into Idle.
std::expected<ChatSummaryView, ChatApplicationError> project_summary(const domain::ChatThread& thread) {
  // A thread of an engine that cannot chat is no chat at all, whatever its
  // validation (which refuses it too) would say.
  auto provider = summary_provider(thread.provider, chat_not_found());
  if (!provider) return std::unexpected(std::move(provider.error()));
  if (auto valid = thread.validate_scoped(); !valid) return std::unexpected(chat_error(std::move(valid.error())));
  return ChatSummaryView{.id = thread.id,
                         .profile_id = thread.profile_id,
                         .place_count = thread.places.size(),
                         .routine_id = thread.routine_id,
                         .title = thread.title,
                         .provider = *provider,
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
  auto provider = summary_provider(
      summary.provider, ChatApplicationError::invalid_request("The selected provider does not support chat."));
  if (!provider) return std::unexpected(std::move(provider.error()));
  // A stored Running or Waiting status is reported as Idle unless the chat belongs to a routine. A
  // Running record without a routine id gives Idle, the same record with one stays Running, and
  // every other status passes through.
  const bool active =
      summary.status == domain::ChatThreadStatus::Running || summary.status == domain::ChatThreadStatus::Waiting;
  // A negative stored place count is raised to 0 before the cast to unsigned; without that, -1
  // would become 18446744073709551615.
  return ChatSummaryView{.id = summary.thread_id,
                         .profile_id = summary.profile_id,
                         .place_count = static_cast<std::uint64_t>(std::max<std::int64_t>(summary.place_count, 0)),
                         .routine_id = summary.routine_id,
                         .title = summary.title,
                         .provider = *provider,
                         .status = active && !summary.routine_id ? domain::ChatThreadStatus::Idle : summary.status,
                         .has_content = summary.has_content,
                         .tab_order = summary.tab_order,
                         .workspace_id = summary.workspace_id,
                         .pinned = summary.pinned,
                         .created_at_unix_ms = summary.created_at_unix_ms,
                         .updated_at_unix_ms = summary.updated_at_unix_ms};
}

bool write_chat_summary_view(const ChatSummaryView& view, JsonSink& sink) {
  JsonObjectWriter out(sink);
  out.uuid("id", view.id)
      .optional_uuid("profileId", view.profile_id)
      .unsigned_integer("placeCount", view.place_count)
      .optional_uuid("routineId", view.routine_id)
      .text("title", view.title)
      .json("provider", to_json(view.provider))
      .json("status", to_json(view.status))
      .boolean("hasContent", view.has_content);
  // JSON has no NaN or infinity, so a tab order that is not finite is written as null, just like a
  // missing one.
  if (view.tab_order && std::isfinite(*view.tab_order)) {
    out.json("tabOrder", core::Json(*view.tab_order));
  } else {
    out.null("tabOrder");
  }
  out.optional_uuid("workspaceId", view.workspace_id)
      .boolean("pinned", view.pinned)
      .integer("createdAtUnixMs", view.created_at_unix_ms)
      .integer("updatedAtUnixMs", view.updated_at_unix_ms);
  return out.close();
}

bool write_chat_history_view(const ChatHistoryView& view, JsonSink& sink) {
  JsonObjectWriter out(sink);
  out.unsigned_integer("schemaVersion", kChatViewSchemaVersion)
      .value("summaries",
             [&](JsonSink& s) {
               // The callback writes the raw array, so it has to place the brackets and commas
               // itself.
               if (!s.write("[")) return false;
               for (std::size_t i = 0; i < view.summaries.size(); ++i) {
                 // The comma goes before each element except the first: two summaries give [a,b]
                 // and none gives []. The first failed write ends the loop, so the rest of a long
                 // history is not produced for nothing.
                 if (i > 0 && !s.write(",")) return false;
                 if (!write_chat_summary_view(view.summaries[i], s)) return false;
               }
               return s.write("]");
             })
      .json("lastProvider", to_json(view.last_provider))
      .unsigned_integer("skippedThreads", view.skipped_threads)
      .optional_text("recoveryMessage", view.recovery_message)
      .boolean("readOnly", view.read_only);
  return out.close();
}

// Collects the output of the same writer in a string, so streamed and in-memory JSON cannot drift
// apart.
std::string chat_history_view_json(const ChatHistoryView& view) {
  std::string out;
  StringSink sink(out);
  write_chat_history_view(view, sink);
  return out;
}

// A thread without a profile id gives nothing, because that id becomes the entry's agent id.
std::optional<LiveRailThread> LiveRailThread::capture(const domain::ChatThread& thread) {
  if (!thread.profile_id) return std::nullopt;
  LiveRailThread entry{.title = thread.title,
                       .agent_id = *thread.profile_id,
                       .thread_id = thread.id,
                       .activity = std::nullopt,
                       .updated_at_unix_ms = thread.updated_at_unix_ms,
                       .status = thread.status};
  // Bounds the search however long the thread is. The minimum keeps the index below in range, and
  // an empty thread skips the loop.
  const std::size_t window = std::min(thread.items.size(), domain::kPreviewItemWindow);
  // Counts from the end: with 5 items, back 1 reads index 4 and back 2 reads index 3. It must
  // start at 1, as 0 would read one past the last item.
  for (std::size_t back = 1; back <= window; ++back) {
    const domain::ChatItem& item = thread.items[thread.items.size() - back];
    const bool spoken = item.kind == domain::ChatItemKind::User || item.kind == domain::ChatItemKind::Assistant;
    // Items of other kinds, and spoken ones for which flatten gives nothing, are passed over. If
    // no item in the window qualifies, the entry is still returned, without an activity.
    if (spoken && domain::flatten(item.text)) {
      entry.activity = item;
      break;
    }
  }
  return entry;
}

// Keeps one thread per agent, whatever the order of the offers. Only a strictly later time
// replaces the entry: after X at 100, an offer of Y at 100 leaves X, and Z at 101 takes its place.
void offer_newest_agent_thread(NewestAgentThreads& table, const core::Uuid& agent_id, const core::Uuid& thread_id,
                               std::int64_t updated_at_unix_ms) {
  // Looks up and inserts in one step; an entry that already exists is left untouched and compared
  // below.
  auto [entry, inserted] = table.try_emplace(agent_id, NewestAgentThread{thread_id, updated_at_unix_ms});
  if (!inserted && updated_at_unix_ms > entry->second.updated_at_unix_ms) {
    entry->second = NewestAgentThread{thread_id, updated_at_unix_ms};
  }
}

}  // namespace vz::chat
