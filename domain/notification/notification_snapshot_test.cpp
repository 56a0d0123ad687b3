/*
 * Checks the exact JSON text that to_json produces for a notification snapshot, and the wire names
 * of the four authorization states. Two ledger records go through NotificationSnapshotRecord::of
 * into a snapshot, which is then written out and compared as one string, so a reordered, renamed
 * or dropped member fails the test.
 */
#include "domain/notification/notification_snapshot.hpp"

#include <gtest/gtest.h>

namespace vz::domain {
namespace {

TEST(NotificationSnapshot, WritesEveryMemberInOrder) {
  AppNotificationRecord asking;
  asking.id = *core::Uuid::parse("00000000-0000-4000-8000-000000000001");
  asking.run_id = *core::Uuid::parse("00000000-0000-4000-8000-000000000002");
  asking.target =
      NotificationTarget{AgentRunSource::AgentChat, *core::Uuid::parse("00000000-0000-4000-8000-000000000003")};
  asking.kind = AppNotificationRecord::NeedsInput{InputRequestKind::ToolApproval};
  asking.created_at_unix_ms = 42;
  // Copied from the open request, so id, run id, target and creation time repeat in the second
  // JSON record; kind, resolution, routine and read flag are what differ.
  AppNotificationRecord settled = asking;
  settled.kind = AppNotificationRecord::Settled{AgentRunOutcome::Completed};
  settled.resolution = InputRequestResolution::RunSettled;
  settled.routine_id = *core::Uuid::parse("00000000-0000-4000-8000-000000000004");
  settled.is_read = true;

  NotificationSnapshot snapshot;
  // The largest 64-bit unsigned value. It would not survive a detour through a double, which
  // rounds it up by one, or through a signed integer.
  snapshot.revision = 18'446'744'073'709'551'615u;
  // The waiting flag is handed in beside the record, here true for the request and false for the
  // settled one.
  snapshot.records = {NotificationSnapshotRecord::of(asking, true), NotificationSnapshotRecord::of(settled, false)};
  snapshot.unread_count = 1;
  snapshot.open_input_request_count = 1;
  snapshot.authorization = NotificationAuthorization::Provisional;
  snapshot.persistence_error = "Notifications could not be saved.";
  snapshot.archive_read_only = true;
  snapshot.open_record_id = asking.id;

  // The preferences were left untouched, so their part of the expected text shows the default
  // values.
  EXPECT_EQ(core::write_json(to_json(snapshot)),
            R"({"schemaVersion":1,"revision":18446744073709551615,"records":[)"
            R"({"id":"00000000-0000-4000-8000-000000000001","runId":"00000000-0000-4000-8000-000000000002",)"
            R"("target":{"source":"agentChat","id":"00000000-0000-4000-8000-000000000003"},"profileId":null,)"
            R"("routineId":null,"kind":{"kind":"needsInput","requestKind":"toolApproval"},"resolution":null,)"
            R"("createdAtUnixMs":42,"isRead":false,"isWaitingForInput":true},)"
            R"({"id":"00000000-0000-4000-8000-000000000001","runId":"00000000-0000-4000-8000-000000000002",)"
            R"("target":{"source":"agentChat","id":"00000000-0000-4000-8000-000000000003"},"profileId":null,)"
            R"("routineId":"00000000-0000-4000-8000-000000000004","kind":{"kind":"settled","outcome":"completed"},)"
            R"("resolution":"runSettled","createdAtUnixMs":42,"isRead":true,"isWaitingForInput":false}],)"
            R"("unreadCount":1,"openInputRequestCount":1,"authorization":"provisional",)"
            R"("preferences":{"schemaVersion":1,"osNotificationsEnabled":false,"finishSoundEnabled":true,)"
            R"("inputRequestsEnabled":true},"persistenceError":"Notifications could not be saved.",)"
            R"("archiveReadOnly":true,"openRecordId":"00000000-0000-4000-8000-000000000001"})");
}

TEST(NotificationSnapshot, NamesEveryAuthorization) {
  EXPECT_EQ(name(NotificationAuthorization::NotDetermined), "notDetermined");
  EXPECT_EQ(name(NotificationAuthorization::Denied), "denied");
  EXPECT_EQ(name(NotificationAuthorization::Authorized), "authorized");
  EXPECT_EQ(name(NotificationAuthorization::Provisional), "provisional");
}

}  // namespace
}  // namespace vz::domain
