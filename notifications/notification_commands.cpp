/*
 * Answers the window's notification commands by checking a request and handing it to the
 * notification service. The descriptions in the first half fix how each request is read from JSON;
 * the coroutine bodies in the second half receive the decoded structs. Each body first runs its
 * checks, which need only the caller and the request, and returns a fixed refusal at the first
 * that fails. It then calls the service, and most bodies await a snapshot that `reply` converts
 * into the window's answer. No state is kept here: whatever lasts between commands belongs to the
 * shared service.
 */
#include "notifications/notification_commands.hpp"

#include <array>
#include <string_view>
#include <unordered_set>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::notifications {
namespace {

namespace codec = core::codec;
using domain::CommandError;
using domain::NotificationAgentFaceView;
using domain::NotificationTarget;

// Five of these six refusals share the code `invalid_request`, so a client can tell those apart
// only by their text.
constexpr CommandError kSurfaceRefusal{"invalid_request", "This request is not allowed from this surface."};
constexpr CommandError kNewerSchema{"unsupported_schema", "This state was written by a newer Velmora build."};
constexpr CommandError kWaitInvalid{"invalid_request", "The notification wait is invalid."};
constexpr CommandError kTooManyTargets{"invalid_request", "Too many notification targets."};
constexpr CommandError kRecordInvalid{"invalid_request", "The notification is invalid."};
constexpr CommandError kTooManyRecords{"invalid_request", "Too many notifications."};

// Indexed by the numeric value of the face's section, so the order must follow that enumeration:
// value 2 writes `skills`. A new section needs its name here too, since the lookup has no bounds
// check.
constexpr std::array<std::string_view, 4> kSectionNames = {"chats", "memory", "skills", "settings"};

core::Json face_view_json(const NotificationAgentFaceView& face) {
  core::Json json = core::Json::object();
  json["section"] = kSectionNames[static_cast<std::size_t>(face.section)];
  // The member is written even without a thread, as null, so the object has the same two members
  // in both cases.
  json["threadId"] = face.thread_id ? codec::write_uuid(*face.thread_id) : core::Json(nullptr);
  return json;
}

// Pairs the two directions of one format: reading goes to the domain's reader with the path passed
// along, writing to `face_view_json`. A change to a section name or to `threadId` has to be made
// on both sides.
constexpr auto kFaceView = codec::custom<NotificationAgentFaceView>(
    [](const core::Json& value, const std::string& path) {
      return domain::read_notification_agent_face_view(value, path);
    },
    [](const NotificationAgentFaceView& face) { return face_view_json(face); });

// Describes one target; the attention request applies it to each element of `codePanes`.
constexpr auto kTarget = codec::via<NotificationTarget>(domain::read_notification_target);

// Lets a request arrive as an array, which makes the order of the fields below part of the format.
// Moving or inserting a field changes what existing array requests mean, even though object
// requests would still read the same.
constexpr codec::Policy kPositional{.positional = codec::Positional::Allowed};

constexpr auto kSnapshotRequest = codec::record<NotificationsSnapshotRequest>(
    "NotificationsSnapshotRequest", kPositional,
    codec::field("supportedSchemaVersion", &NotificationsSnapshotRequest::supported_schema_version));

// The minimum of 2 lets an array leave out the wait, as `defaulted` does for an object: [1, 40]
// reads as schema 1, revision 40 and a wait of 0.
constexpr auto kPollRequest = codec::record<NotificationsPollRequest>(
    "NotificationsPollRequest", {.positional = codec::Positional::Allowed, .positional_minimum = 2},
    codec::field("supportedSchemaVersion", &NotificationsPollRequest::supported_schema_version),
    codec::field("sinceRevision", &NotificationsPollRequest::since_revision),
    codec::field("waitMs", &NotificationsPollRequest::wait_ms).defaulted());

// No limit on `codePanes` is set here. The list is decoded in full and its length is checked in
// the body.
constexpr auto kAttentionRequest = codec::record<NotificationsAttentionRequest>(
    "NotificationsAttentionRequest", kPositional,
    codec::field("supportedSchemaVersion", &NotificationsAttentionRequest::supported_schema_version),
    codec::field("overlayUp", &NotificationsAttentionRequest::overlay_up),
    codec::field("agentFace", &NotificationsAttentionRequest::agent_face, kFaceView),
    codec::field("codePanes", &NotificationsAttentionRequest::code_panes, codec::array_of(kTarget)),
    codec::field("focusedPaneId", &NotificationsAttentionRequest::focused_pane_id));

constexpr auto kMarkReadRequest =
    codec::record<NotificationsMarkReadRequest>("NotificationsMarkReadRequest", kPositional,
                                                codec::field("recordId", &NotificationsMarkReadRequest::record_id));

// As with the panes, the limit on the number of ids is applied in the body, after decoding.
constexpr auto kMarkReviewedRequest = codec::record<NotificationsMarkReviewedRequest>(
    "NotificationsMarkReviewedRequest", kPositional,
    codec::field("recordIds", &NotificationsMarkReviewedRequest::record_ids));

constexpr auto kPreferencePatch = codec::record<NotificationPreferencePatch>(
    "NotificationPreferencePatch", kPositional,
    codec::field("osNotificationsEnabled", &NotificationPreferencePatch::os_notifications_enabled),
    codec::field("finishSoundEnabled", &NotificationPreferencePatch::finish_sound_enabled),
    codec::field("inputRequestsEnabled", &NotificationPreferencePatch::input_requests_enabled));

// The centre's answer as the window gets it.
SnapshotReply reply(SnapshotResult result) {
  // The service's error is wrapped as a `CommandFailure`, the error type that the window's answer
  // carries. On success the snapshot is moved out of the by-value parameter, which saves a copy.
  if (!result) return std::unexpected(domain::CommandFailure(result.error()));
  return std::move(*result);
}

}  // namespace

// One line for each type that the header marks with `VZ_DESCRIBED`; a new request type needs its
// description above and an entry in both places.
VZ_DESCRIBE(kSnapshotRequest)
VZ_DESCRIBE(kPollRequest)
VZ_DESCRIBE(kAttentionRequest)
VZ_DESCRIBE(kMarkReadRequest)
VZ_DESCRIBE(kMarkReviewedRequest)
VZ_DESCRIBE(kPreferencePatch)

boost::asio::awaitable<SnapshotReply> notifications_snapshot_body(domain::CommandCaller caller,
                                                                  std::shared_ptr<NotificationService> service,
                                                                  NotificationsSnapshotRequest request) {
  // Tests for equality, so 0 and 2 are both refused while the supported version is 1. The struct's
  // default is 0, so a request built without a version does not pass.
  if (request.supported_schema_version != kNotificationSchemaVersion) co_return std::unexpected(kNewerSchema);
  if (!caller.main_window()) co_return std::unexpected(kSurfaceRefusal);
  // The parameters are taken by value and live in the coroutine frame. The shared pointer
  // therefore keeps the service alive until the await ends, even if its other owners let go of it
  // meanwhile.
  auto taking = service->snapshot();
  co_return reply(co_await std::move(taking));
}

boost::asio::awaitable<SnapshotReply> notifications_poll_body(domain::CommandCaller caller,
                                                              std::shared_ptr<NotificationService> service,
                                                              NotificationsPollRequest request) {
  if (request.supported_schema_version != kNotificationSchemaVersion) co_return std::unexpected(kNewerSchema);
  // Has to come before the conversion below: 1,000 passes and 1,001 is refused, so the value that
  // reaches the signed cast is small. Without it, a wait of 2^63 would turn negative.
  if (request.wait_ms > kMaxPollWaitMs) co_return std::unexpected(kWaitInvalid);
  if (!caller.main_window()) co_return std::unexpected(kSurfaceRefusal);
  auto polling =
      service->poll_wait(request.since_revision, std::chrono::milliseconds(static_cast<std::int64_t>(request.wait_ms)));
  co_return reply(co_await std::move(polling));
}

boost::asio::awaitable<SnapshotReply> notifications_report_attention_body(domain::CommandCaller caller,
                                                                          std::shared_ptr<NotificationService> service,
                                                                          NotificationsAttentionRequest request) {
  if (request.supported_schema_version != kNotificationSchemaVersion) co_return std::unexpected(kNewerSchema);
  if (!caller.main_window()) co_return std::unexpected(kSurfaceRefusal);
  // Counted while the request still owns the list, since the next statement moves it out; 64 panes
  // pass and 65 do not.
  if (request.code_panes.size() > kMaxAttentionPanes) co_return std::unexpected(kTooManyTargets);
  // Designated initializers must follow the declaration order of the target struct, which is why
  // the order differs from that of the request. The panes are moved and the other members copied.
  // The schema version has done its work and is not passed on.
  domain::NotificationShellAttention attention{.code_panes = std::move(request.code_panes),
                                               .agent_face = request.agent_face,
                                               .overlay_up = request.overlay_up,
                                               .focused_pane_id = request.focused_pane_id};
  auto reporting = service->report_attention(std::move(attention));
  co_return reply(co_await std::move(reporting));
}

boost::asio::awaitable<SnapshotReply> notifications_mark_read_body(domain::CommandCaller caller,
                                                                   std::shared_ptr<NotificationService> service,
                                                                   NotificationsMarkReadRequest request) {
  if (!caller.main_window()) co_return std::unexpected(kSurfaceRefusal);
  // Tested after the surface, so a caller outside the main window gets the surface refusal even
  // when its id is nil.
  if (request.record_id.is_nil()) co_return std::unexpected(kRecordInvalid);
  auto marking = service->mark_read(request.record_id);
  co_return reply(co_await std::move(marking));
}

boost::asio::awaitable<SnapshotReply> notifications_mark_reviewed_body(domain::CommandCaller caller,
                                                                       std::shared_ptr<NotificationService> service,
                                                                       NotificationsMarkReviewedRequest request) {
  if (!caller.main_window()) co_return std::unexpected(kSurfaceRefusal);
  // Measures the list as sent: 101 copies of one id are refused, although they would merge into a
  // single entry.
  if (request.record_ids.size() > kMaxReviewedIds) co_return std::unexpected(kTooManyRecords);
  // The set drops repeats and the order of the ids. An empty list passes the check and reaches the
  // service as an empty set.
  std::unordered_set<core::Uuid> ids(request.record_ids.begin(), request.record_ids.end());
  auto marking = service->mark_reviewed(std::move(ids));
  co_return reply(co_await std::move(marking));
}

boost::asio::awaitable<SnapshotReply> notifications_mark_all_read_body(domain::CommandCaller caller,
                                                                       std::shared_ptr<NotificationService> service) {
  if (!caller.main_window()) co_return std::unexpected(kSurfaceRefusal);
  auto marking = service->mark_all_read();
  co_return reply(co_await std::move(marking));
}

boost::asio::awaitable<SnapshotReply> notifications_set_preferences_body(domain::CommandCaller caller,
                                                                         std::shared_ptr<NotificationService> service,
                                                                         NotificationPreferencePatch request) {
  if (!caller.main_window()) co_return std::unexpected(kSurfaceRefusal);
  // The patch goes on as decoded; no preference is read or compared here.
  auto saving = service->set_preferences(request);
  co_return reply(co_await std::move(saving));
}

boost::asio::awaitable<SnapshotReply> notifications_request_authorization_body(
    domain::CommandCaller caller, std::shared_ptr<NotificationService> service) {
  if (!caller.main_window()) co_return std::unexpected(kSurfaceRefusal);
  auto asking = service->request_authorization();
  // Returned without `reply`, unlike the other snapshot commands: this result already converts to
  // the window's answer, and its error is passed on as it stands.
  co_return co_await std::move(asking);
}

boost::asio::awaitable<SnapshotReply> notifications_refresh_authorization_body(
    domain::CommandCaller caller, std::shared_ptr<NotificationService> service) {
  if (!caller.main_window()) co_return std::unexpected(kSurfaceRefusal);
  auto refreshing = service->refresh_authorization();
  // Unlike the authorization request above, this result carries the service's own error type and
  // needs `reply`.
  co_return reply(co_await std::move(refreshing));
}

boost::asio::awaitable<NullReply> notifications_open_system_settings_body(domain::CommandCaller caller,
                                                                          std::shared_ptr<NotificationService> service) {
  if (!caller.main_window()) co_return std::unexpected(kSurfaceRefusal);
  auto opening = service->open_system_settings();
  const bool opened = co_await std::move(opening);
  // The service reports only true or false here, so a failure has no cause to pass on and is
  // answered with the general background-task error.
  if (!opened) co_return std::unexpected(domain::CommandFailure(domain::AppError::background_task()));
  // `std::monostate` is the empty success value, which the window receives as null.
  co_return std::monostate{};
}

boost::asio::awaitable<NullReply> notifications_play_sample_body(domain::CommandCaller caller,
                                                                 std::shared_ptr<NotificationService> service) {
  if (!caller.main_window()) co_return std::unexpected(kSurfaceRefusal);
  // Unconditional: neither the preference nor the ledger's spacing applies.
  service->bell()->play();
  // Nothing is awaited or read back from the bell, so the null answer says that playing was asked
  // for and not that a sound was heard.
  co_return std::monostate{};
}

}  // namespace vz::notifications
