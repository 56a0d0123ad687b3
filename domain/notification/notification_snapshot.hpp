#pragma once

// The notification centre's snapshot as the notification commands answer
// it: the inbox with each record's waiting-for-input flag, the counts, the
// desktop permission, the preferences and the state of the stored inbox.
// Plain values; callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/notification/notification.hpp"
#include "libs/core/json/json.hpp"

namespace vz::domain {

// "notDetermined", "denied", "authorized", "provisional".
std::string_view name(NotificationAuthorization authorization);

// What a record is, as the snapshot tags it.
struct NotificationRecordKind {
  std::variant<AppNotificationRecord::Settled, AppNotificationRecord::NeedsInput> value =
      AppNotificationRecord::Settled{AgentRunOutcome::Completed};

  friend bool operator==(const NotificationRecordKind&, const NotificationRecordKind&) = default;
};

// One inbox record as the window sees it.
struct NotificationSnapshotRecord {
  core::Uuid id;
  core::Uuid run_id;
  std::optional<NotificationTarget> target;
  std::optional<core::Uuid> profile_id;
  std::optional<core::Uuid> routine_id;
  NotificationRecordKind kind;
  std::optional<InputRequestResolution> resolution;
  std::int64_t created_at_unix_ms = 0;
  bool is_read = false;
  bool is_waiting_for_input = false;

  static NotificationSnapshotRecord of(const AppNotificationRecord& record, bool is_waiting_for_input);

  friend bool operator==(const NotificationSnapshotRecord&, const NotificationSnapshotRecord&) = default;
};

struct NotificationSnapshot {
  std::uint16_t schema_version = 1;
  std::uint64_t revision = 0;
  std::vector<NotificationSnapshotRecord> records;
  std::uint64_t unread_count = 0;
  std::uint64_t open_input_request_count = 0;
  NotificationAuthorization authorization = NotificationAuthorization::NotDetermined;
  NotificationPreferences preferences;
  std::optional<std::string> persistence_error;
  bool archive_read_only = false;
  std::optional<core::Uuid> open_record_id;

  friend bool operator==(const NotificationSnapshot&, const NotificationSnapshot&) = default;
};

// {"id", "runId", "target", "profileId", "routineId", "kind" ({"kind":
// "needsInput", "requestKind"} or {"kind": "settled", "outcome"}),
// "resolution" (null when none), "createdAtUnixMs", "isRead",
// "isWaitingForInput"}.
core::Json to_json(const NotificationSnapshotRecord& record);
// {"schemaVersion", "revision", "records", "unreadCount",
// "openInputRequestCount", "authorization", "preferences",
// "persistenceError", "archiveReadOnly", "openRecordId"}.
core::Json to_json(const NotificationSnapshot& snapshot);

}  // namespace vz::domain
