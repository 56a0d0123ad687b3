#include "domain/notification/notification_snapshot.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "domain/value_json.hpp"

namespace vz::domain {
namespace {

constexpr std::array<std::string_view, 4> kAuthorizationNames = {"notDetermined", "denied", "authorized",
                                                                 "provisional"};

core::Json kind_json(const AppNotificationRecord& record) {
  core::Json out = core::Json::object();
  if (const auto* asking = std::get_if<AppNotificationRecord::NeedsInput>(&record.kind)) {
    out["kind"] = "needsInput";
    out["requestKind"] = name(asking->request_kind);
  } else {
    out["kind"] = "settled";
    out["outcome"] = name(std::get<AppNotificationRecord::Settled>(record.kind).outcome);
  }
  return out;
}

}  // namespace

std::string_view name(NotificationAuthorization authorization) {
  return kAuthorizationNames[static_cast<std::size_t>(authorization)];
}

core::Json to_json(const NotificationSnapshotRecord& entry) {
  const AppNotificationRecord& record = entry.record;
  core::Json out = core::Json::object();
  out["id"] = uuid_json(record.id);
  out["runId"] = uuid_json(record.run_id);
  out["target"] = record.target ? to_json(*record.target) : core::Json(nullptr);
  out["profileId"] = optional_uuid_json(record.profile_id);
  out["routineId"] = optional_uuid_json(record.routine_id);
  out["kind"] = kind_json(record);
  out["resolution"] = record.resolution ? core::Json(name(*record.resolution)) : core::Json(nullptr);
  out["createdAtUnixMs"] = record.created_at_unix_ms;
  out["isRead"] = record.is_read;
  out["isWaitingForInput"] = entry.is_waiting_for_input;
  return out;
}

core::Json to_json(const NotificationSnapshot& snapshot) {
  core::Json records = core::Json::array();
  for (const NotificationSnapshotRecord& record : snapshot.records) records.push_back(to_json(record));
  core::Json out = core::Json::object();
  out["schemaVersion"] = snapshot.schema_version;
  out["revision"] = snapshot.revision;
  out["records"] = std::move(records);
  out["unreadCount"] = snapshot.unread_count;
  out["openInputRequestCount"] = snapshot.open_input_request_count;
  out["authorization"] = name(snapshot.authorization);
  out["preferences"] = to_json(snapshot.preferences);
  out["persistenceError"] = snapshot.persistence_error ? core::Json(*snapshot.persistence_error) : core::Json(nullptr);
  out["archiveReadOnly"] = snapshot.archive_read_only;
  out["openRecordId"] = optional_uuid_json(snapshot.open_record_id);
  return out;
}

}  // namespace vz::domain
