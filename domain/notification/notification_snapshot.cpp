/*
 * Writes the state of the notification centre as one JSON document. Each ledger record is first
 * copied by NotificationSnapshotRecord::of() into its snapshot form, and to_json() then writes the
 * whole through codecs nested in each other: snapshot, record, kind. Targets and preferences are
 * handed to their own to_json(), so they look the same here as wherever else those functions are
 * used.
 */
#include "domain/notification/notification_snapshot.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "libs/core/json/json_codec.hpp"

namespace vz::domain {
namespace {

namespace codec = core::codec;

// In enumerator order, since name() below uses the enumerator's value as the index: Authorized is
// 2 and gives "authorized".
constexpr std::array<std::string_view, 4> kAuthorizationNames = {"notDetermined", "denied", "authorized",
                                                                 "provisional"};
// This table and the next hold the same names as those behind name() for outcomes and request
// kinds, which are private to their own source file. A changed name has to be changed in both
// places to keep the texts equal.
constexpr std::array<std::string_view, 3> kSnapshotOutcomeNames = {"completed", "failed", "cancelled"};
constexpr std::array<std::string_view, 3> kSnapshotRequestKindNames = {"toolApproval", "question", "unknown"};
constexpr std::array<std::string_view, 4> kSnapshotResolutionNames = {"answered", "attended", "runSettled",
                                                                      "abandoned"};
// The tags stand in the order of the variant's alternatives and of the two record codecs passed
// below: Settled first, then NeedsInput.
constexpr std::array<std::string_view, 2> kKindTags = {"settled", "needsInput"};

// The snapshot is only ever written; the readers these hooks need exist
// for the codec's sake.
constexpr auto kSnapshotTarget = codec::custom<NotificationTarget>(
    [](const core::Json& value, const std::string& path) { return read_notification_target(value, path); },
    [](const NotificationTarget& target) { return to_json(target); });
constexpr auto kSnapshotPreferences = codec::custom<NotificationPreferences>(
    [](const core::Json& value, const std::string& path) { return read_notification_preferences(value, path); },
    [](const NotificationPreferences& preferences) { return to_json(preferences); });

// The tag is a member of the object itself, beside the alternative's own field: a failed run has
// "kind" as "settled" and "outcome" as "failed".
constexpr auto kSnapshotKind = codec::internal(
    "NotificationRecordKind", &NotificationRecordKind::value, "kind", kKindTags,
    codec::record<AppNotificationRecord::Settled>(
        "NotificationRecordKind", codec::field("outcome", &AppNotificationRecord::Settled::outcome,
                                               codec::enumeration<AgentRunOutcome>(kSnapshotOutcomeNames))),
    codec::record<AppNotificationRecord::NeedsInput>(
        "NotificationRecordKind", codec::field("requestKind", &AppNotificationRecord::NeedsInput::request_kind,
                                               codec::enumeration<InputRequestKind>(kSnapshotRequestKindNames))));

// The record's "kind" member is an object with a "kind" tag of its own inside, so a reader of the
// JSON finds the tag at kind.kind.
constexpr auto kRecord = codec::record<NotificationSnapshotRecord>(
    "NotificationSnapshotRecord", codec::field("id", &NotificationSnapshotRecord::id),
    codec::field("runId", &NotificationSnapshotRecord::run_id),
    codec::field("target", &NotificationSnapshotRecord::target, kSnapshotTarget),
    codec::field("profileId", &NotificationSnapshotRecord::profile_id),
    codec::field("routineId", &NotificationSnapshotRecord::routine_id),
    codec::field("kind", &NotificationSnapshotRecord::kind, codec::nested(kSnapshotKind)),
    codec::field("resolution", &NotificationSnapshotRecord::resolution,
                 codec::enumeration<InputRequestResolution>(kSnapshotResolutionNames)),
    codec::field("createdAtUnixMs", &NotificationSnapshotRecord::created_at_unix_ms),
    codec::field("isRead", &NotificationSnapshotRecord::is_read),
    codec::field("isWaitingForInput", &NotificationSnapshotRecord::is_waiting_for_input));

// The two counts are written as they stand in the struct. Nothing here derives them from
// `records`, so whoever fills the snapshot must keep them in step with the list.
constexpr auto kSnapshot = codec::record<NotificationSnapshot>(
    "NotificationSnapshot", codec::field("schemaVersion", &NotificationSnapshot::schema_version),
    codec::field("revision", &NotificationSnapshot::revision),
    codec::field("records", &NotificationSnapshot::records, codec::array_of(codec::nested(kRecord))),
    codec::field("unreadCount", &NotificationSnapshot::unread_count),
    codec::field("openInputRequestCount", &NotificationSnapshot::open_input_request_count),
    codec::field("authorization", &NotificationSnapshot::authorization,
                 codec::enumeration<NotificationAuthorization>(kAuthorizationNames)),
    codec::field("preferences", &NotificationSnapshot::preferences, kSnapshotPreferences),
    codec::field("persistenceError", &NotificationSnapshot::persistence_error),
    codec::field("archiveReadOnly", &NotificationSnapshot::archive_read_only),
    codec::field("openRecordId", &NotificationSnapshot::open_record_id));

}  // namespace

std::string_view name(NotificationAuthorization authorization) {
  return kAuthorizationNames[static_cast<std::size_t>(authorization)];
}

// Whether the record is waiting comes from the caller and is not worked out from the record's kind
// and resolution, so the caller has to pass a value that agrees with them.
NotificationSnapshotRecord NotificationSnapshotRecord::of(const AppNotificationRecord& record,
                                                          bool is_waiting_for_input) {
  NotificationSnapshotRecord out;
  out.id = record.id;
  out.run_id = record.run_id;
  // May be absent, as in records loaded from older data; the snapshot carries the absence on and
  // puts no default target in its place.
  out.target = record.target;
  out.profile_id = record.profile_id;
  out.routine_id = record.routine_id;
  // The snapshot wraps the variant in a struct of its own, whose `value` member is what the kind
  // codec above points at.
  out.kind.value = record.kind;
  // Copied for settled records as well, though it has a meaning only for input requests.
  out.resolution = record.resolution;
  out.created_at_unix_ms = record.created_at_unix_ms;
  out.is_read = record.is_read;
  out.is_waiting_for_input = is_waiting_for_input;
  return out;
}

// Uses the codec that the snapshot nests for its list, so a record written alone has the same
// shape as one inside a snapshot.
core::Json to_json(const NotificationSnapshotRecord& record) { return kRecord.write(record); }
core::Json to_json(const NotificationSnapshot& snapshot) { return kSnapshot.write(snapshot); }

}  // namespace vz::domain
