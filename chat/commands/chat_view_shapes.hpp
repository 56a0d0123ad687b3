#pragma once

// The shapes of the chat views the commands answer with, for the front end's
// check and for tests that read a writer's output back. The views are written
// by the bounded writers of chat_thread_view.hpp and chat_history_view.hpp
// (a view may reach 16 MiB, counted as it is written), never through these
// descriptions. Names of kinds, states and providers are checked as text;
// plans, usage and a pending approval are passed through unchecked.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "domain/chat/chat_run_mode.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat_commands {

struct ChatAttachmentShape {
  core::Uuid resource_id;
  std::string display_name;
  bool is_directory = false;
  std::optional<std::uint64_t> byte_size;

  friend bool operator==(const ChatAttachmentShape&, const ChatAttachmentShape&) = default;
};

struct ChatItemShape {
  std::string id;
  std::string kind;
  std::string text;
  std::optional<std::string> title;
  std::optional<std::string> detail;
  std::optional<std::string> status;
  bool streaming = false;
  std::optional<std::int32_t> exit_code;
  std::int64_t created_at_unix_ms = 0;
  std::vector<ChatAttachmentShape> attachments;
  // Only while the call's approval dialog is open, then true.
  std::optional<bool> waiting_for_approval;

  friend bool operator==(const ChatItemShape&, const ChatItemShape&) = default;
};

struct ChatThreadShape {
  std::uint16_t schema_version = 1;
  std::string revision;
  core::Uuid id;
  std::optional<core::Uuid> profile_id;
  std::uint64_t place_count = 0;
  std::optional<core::Uuid> routine_id;
  std::string provider;
  std::optional<double> tab_order;
  std::string title;
  std::optional<std::string> title_origin;
  std::vector<ChatItemShape> items;
  domain::ChatRunMode mode = domain::ChatRunMode::AcceptEdits;
  bool plan = false;
  std::vector<core::Json> plans;
  std::optional<core::Uuid> active_plan_id;
  std::optional<std::string> model;
  std::vector<domain::ChatProviderOptionSelection> provider_options;
  std::string status;
  core::Json usage;
  std::optional<core::Uuid> workspace_id;
  bool pinned = false;
  core::Json pending_approval;  // null when none
  std::int64_t created_at_unix_ms = 0;
  std::int64_t updated_at_unix_ms = 0;

  friend bool operator==(const ChatThreadShape&, const ChatThreadShape&) = default;
};

struct ChatSummaryShape {
  core::Uuid id;
  std::optional<core::Uuid> profile_id;
  std::uint64_t place_count = 0;
  std::optional<core::Uuid> routine_id;
  std::string title;
  std::string provider;
  std::string status;
  bool has_content = false;
  std::optional<double> tab_order;
  std::optional<core::Uuid> workspace_id;
  bool pinned = false;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t updated_at_unix_ms = 0;

  friend bool operator==(const ChatSummaryShape&, const ChatSummaryShape&) = default;
};

struct ChatHistoryShape {
  std::uint16_t schema_version = 1;
  std::vector<ChatSummaryShape> summaries;
  std::string last_provider;
  std::uint64_t skipped_threads = 0;
  std::optional<std::string> recovery_message;
  bool read_only = false;

  friend bool operator==(const ChatHistoryShape&, const ChatHistoryShape&) = default;
};

// What archiving or deleting a chat answers: {"deleted": true, "history"}.
struct ChatRemovalShape {
  bool deleted = true;
  ChatHistoryShape history;

  friend bool operator==(const ChatRemovalShape&, const ChatRemovalShape&) = default;
};

// What starting a turn answers: {"schemaVersion":1,"runId","thread"}.
struct ChatTurnStartShape {
  std::uint16_t schema_version = 1;
  core::Uuid run_id;
  ChatThreadShape thread;

  friend bool operator==(const ChatTurnStartShape&, const ChatTurnStartShape&) = default;
};

// What a read of a run's updates answers; "snapshot" only with a resync.
// Each event is passed through unchecked.
struct ChatTurnUpdatesShape {
  std::uint16_t schema_version = 1;
  core::Uuid run_id;
  std::uint64_t after_sequence = 0;
  std::uint64_t next_sequence = 0;
  std::string revision;
  bool resync_required = false;
  std::optional<ChatThreadShape> snapshot;
  std::optional<bool> partial_snapshot;
  std::vector<core::Json> events;

  friend bool operator==(const ChatTurnUpdatesShape&, const ChatTurnUpdatesShape&) = default;
};

VZ_DESCRIBED(ChatAttachmentShape);
VZ_DESCRIBED(ChatThreadShape);
VZ_DESCRIBED(ChatHistoryShape);
VZ_DESCRIBED(ChatRemovalShape);
VZ_DESCRIBED(ChatTurnStartShape);
VZ_DESCRIBED(ChatTurnUpdatesShape);

}  // namespace vz::chat_commands
