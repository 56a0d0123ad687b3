#pragma once

// The notification centre's snapshot as the notification commands answer
// it: the inbox with each record's waiting-for-input flag, the counts, the
// desktop permission, the preferences and the state of the stored inbox.
// Plain values; callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/notification/notification.hpp"
#include "libs/core/json.hpp"

namespace vz::domain {

// "notDetermined", "denied", "authorized", "provisional".
std::string_view name(NotificationAuthorization authorization);

struct NotificationSnapshotRecord {
  AppNotificationRecord record;
  bool is_waiting_for_input = false;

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
