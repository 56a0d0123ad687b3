#pragma once

// The window's commands on the notification centre:
//
//   notifications_snapshot              {request}  -> snapshot
//   notifications_poll                  {request}  -> snapshot, after a change or the wait
//   notifications_report_attention      {request}  -> snapshot
//   notifications_mark_read             {request}  -> snapshot
//   notifications_mark_reviewed         {request}  -> snapshot
//   notifications_mark_all_read         {}         -> snapshot
//   notifications_set_preferences       {request}  -> snapshot
//   notifications_request_authorization {}         -> snapshot
//   notifications_refresh_authorization {}         -> snapshot
//   notifications_open_system_settings  {}         -> null
//   notifications_play_sample           {}         -> null
//
// Each request is an object or an array of the same members in order. The
// checks of each command run in this order, and the first that fails
// answers before anything is loaded or changed:
//   snapshot          schema, surface
//   poll              schema, wait of at most 1,000 ms, surface
//   report attention  schema, surface, at most 64 code panes
//   mark read         surface, an id other than the nil UUID
//   mark reviewed     surface, at most 100 ids (counted before merging)
//   the others        surface
// The schema check answers unsupported_schema "This state was written by a
// newer Velmora build."; the surface check invalid_request "This request is
// not allowed from this surface.". The mark, attention and preference
// records carry no schema version of their own except where listed.
//
// Bodies run as tasks of the shared runtime; any number may run at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "domain/command_caller.hpp"
#include "domain/notification/notification_banner.hpp"
#include "domain/notification/notification_snapshot.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"
#include "notifications/notification_service.hpp"

namespace vz::notifications {

inline constexpr std::uint16_t kNotificationSchemaVersion = 1;
inline constexpr std::uint64_t kMaxPollWaitMs = 1'000;
inline constexpr std::size_t kMaxAttentionPanes = 64;
inline constexpr std::size_t kMaxReviewedIds = 100;

struct NotificationsSnapshotRequest {
  std::uint16_t supported_schema_version = 0;
};
VZ_DESCRIBED(NotificationsSnapshotRequest);

struct NotificationsPollRequest {
  std::uint16_t supported_schema_version = 0;
  std::uint64_t since_revision = 0;
  std::uint64_t wait_ms = 0;  // missing: answer at once
};
VZ_DESCRIBED(NotificationsPollRequest);

struct NotificationsAttentionRequest {
  std::uint16_t supported_schema_version = 0;
  bool overlay_up = false;
  std::optional<domain::NotificationAgentFaceView> agent_face;
  std::vector<domain::NotificationTarget> code_panes;
  std::optional<core::Uuid> focused_pane_id;
};
VZ_DESCRIBED(NotificationsAttentionRequest);

struct NotificationsMarkReadRequest {
  core::Uuid record_id;
};
VZ_DESCRIBED(NotificationsMarkReadRequest);

struct NotificationsMarkReviewedRequest {
  std::vector<core::Uuid> record_ids;
};
VZ_DESCRIBED(NotificationsMarkReviewedRequest);

VZ_DESCRIBED(NotificationPreferencePatch);

using SnapshotReply = std::expected<domain::NotificationSnapshot, domain::CommandFailure>;
using NullReply = std::expected<std::monostate, domain::CommandFailure>;

boost::asio::awaitable<SnapshotReply> notifications_snapshot_body(domain::CommandCaller caller,
                                                                  std::shared_ptr<NotificationService> service,
                                                                  NotificationsSnapshotRequest request);
boost::asio::awaitable<SnapshotReply> notifications_poll_body(domain::CommandCaller caller,
                                                              std::shared_ptr<NotificationService> service,
                                                              NotificationsPollRequest request);
boost::asio::awaitable<SnapshotReply> notifications_report_attention_body(domain::CommandCaller caller,
                                                                          std::shared_ptr<NotificationService> service,
                                                                          NotificationsAttentionRequest request);
boost::asio::awaitable<SnapshotReply> notifications_mark_read_body(domain::CommandCaller caller,
                                                                   std::shared_ptr<NotificationService> service,
                                                                   NotificationsMarkReadRequest request);
boost::asio::awaitable<SnapshotReply> notifications_mark_reviewed_body(domain::CommandCaller caller,
                                                                       std::shared_ptr<NotificationService> service,
                                                                       NotificationsMarkReviewedRequest request);
boost::asio::awaitable<SnapshotReply> notifications_mark_all_read_body(domain::CommandCaller caller,
                                                                       std::shared_ptr<NotificationService> service);
boost::asio::awaitable<SnapshotReply> notifications_set_preferences_body(domain::CommandCaller caller,
                                                                         std::shared_ptr<NotificationService> service,
                                                                         NotificationPreferencePatch request);
boost::asio::awaitable<SnapshotReply> notifications_request_authorization_body(
    domain::CommandCaller caller, std::shared_ptr<NotificationService> service);
boost::asio::awaitable<SnapshotReply> notifications_refresh_authorization_body(
    domain::CommandCaller caller, std::shared_ptr<NotificationService> service);
boost::asio::awaitable<NullReply> notifications_open_system_settings_body(domain::CommandCaller caller,
                                                                          std::shared_ptr<NotificationService> service);
boost::asio::awaitable<NullReply> notifications_play_sample_body(domain::CommandCaller caller,
                                                                 std::shared_ptr<NotificationService> service);

}  // namespace vz::notifications
