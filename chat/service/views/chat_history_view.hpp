#pragma once

// Lists of chats as the window sees them (`ChatHistoryView` of
// `ChatSummaryView`s), the projections of drafts, live working copies and
// stored summary rows into summaries, and the Agent rail's entry of a chat.
//
// Plain values and pure functions; any thread may call them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "chat/service/views/chat_provider_view.hpp"
#include "domain/chat/chat_application_error.hpp"
#include "domain/chat/chat_thread.hpp"

namespace vz::persistence {
struct ChatSummaryRecord;
}

namespace vz::chat {

struct ChatSummaryView {
  core::Uuid id;
  std::optional<core::Uuid> profile_id;
  std::uint64_t place_count = 0;
  std::optional<core::Uuid> routine_id;
  std::string title;
  ChatProviderView provider = ChatProviderView::Claude;
  domain::ChatThreadStatus status = domain::ChatThreadStatus::Idle;
  bool has_content = false;
  std::optional<double> tab_order;  // written as null when not finite
  std::optional<core::Uuid> workspace_id;
  bool pinned = false;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t updated_at_unix_ms = 0;

  friend bool operator==(const ChatSummaryView&, const ChatSummaryView&) = default;
};

struct ChatHistoryView {
  std::vector<ChatSummaryView> summaries;
  ChatProviderView last_provider = ChatProviderView::Claude;
  std::uint64_t skipped_threads = 0;
  std::optional<std::string> recovery_message;
  bool read_only = false;

  friend bool operator==(const ChatHistoryView&, const ChatHistoryView&) = default;
};

// A draft's or a live working copy's summary: the thread validated (failure
// converted), not found for an engine that cannot chat.
std::expected<ChatSummaryView, domain::ChatApplicationError> project_summary(const domain::ChatThread& thread);
// A stored summary row: "The selected provider does not support chat." for
// an engine that cannot chat; a running or waiting status of a chat without
// a routine shows as idle (its run is gone or shows itself live).
// The rvalue form moves the title out of the row.
std::expected<ChatSummaryView, domain::ChatApplicationError> project_persisted_summary(
    const persistence::ChatSummaryRecord& summary);
std::expected<ChatSummaryView, domain::ChatApplicationError> project_persisted_summary(
    persistence::ChatSummaryRecord&& summary);

// {"schemaVersion": 1, "summaries", "lastProvider", "skippedThreads",
//  "recoveryMessage", "readOnly"}, as compact JSON text.
std::string chat_history_view_json(const ChatHistoryView& view);
// The same documents as values, built member by member: what
// core::Json::parse would make of the writers' text, without the text.
// The rvalue forms move the texts out of the view.
core::Json chat_summary_view_value(const ChatSummaryView& view);
core::Json chat_summary_view_value(ChatSummaryView&& view);
core::Json chat_history_view_value(const ChatHistoryView& view);
core::Json chat_history_view_value(ChatHistoryView&& view);

// An Agent's chat on the Agent rail.
// The newest of the thread's last 40 items that is a user or assistant item
// with a displayable text: the one item of a transcript that the rail's
// line can come from.
std::optional<domain::ChatItem> rail_activity_item(const domain::ChatThread& thread);

struct LiveRailThread {
  std::string title;
  core::Uuid agent_id;
  core::Uuid thread_id;
  // The newest of the last 40 items that is a user or assistant item with
  // a displayable text, copied whole.
  std::optional<domain::ChatItem> activity;
  std::int64_t updated_at_unix_ms = 0;
  domain::ChatThreadStatus status = domain::ChatThreadStatus::Idle;

  // Nothing for a chat without an owning Agent.
  static std::optional<LiveRailThread> capture(const domain::ChatThread& thread);
};

// The Agent rail's choice of each Agent's newest chat: offered chats one by
// one, an Agent keeps the first with the greatest update time (a later
// offer replaces it only when strictly newer).
struct NewestAgentThread {
  core::Uuid thread_id;
  std::int64_t updated_at_unix_ms = 0;
};
using NewestAgentThreads = std::unordered_map<core::Uuid, NewestAgentThread>;
void offer_newest_agent_thread(NewestAgentThreads& table, const core::Uuid& agent_id, const core::Uuid& thread_id,
                               std::int64_t updated_at_unix_ms);

}  // namespace vz::chat
