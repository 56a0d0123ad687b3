// The take commands: each binds the call to the signed-in session, whose
// binding owns the take, and hands over to the controller.

#include "voice/dictation/dictation_commands.hpp"

#include <array>
#include <string_view>

#include "libs/core/json/json_codec.hpp"
#include "voice/dictation/dictation_command_checks.hpp"

namespace vz::voice {

namespace {

namespace codec = core::codec;
using Failure = domain::CommandFailure;

// The array is all the codec gets besides the enum type, so position ties a name to its TakePhase
// value. A new phase needs its name at the same place here, or the page reads a wrong phase.
constexpr std::array<std::string_view, 6> kDictationPhaseNames = {"starting", "recording", "transcribing",
                                                                  "done",     "error",     "cancelled"};
// Same order as AvailabilityState, whose values run from 0 to 4: NoSafeDevice is 3 and so reads
// "noSafeDevice", the fourth name. Reordering one side without the other changes what the page is
// told.
constexpr std::array<std::string_view, 5> kAvailabilityStateNames = {"ready", "permissionRequired", "permissionDenied",
                                                                     "noSafeDevice", "unavailable"};
constexpr std::array<std::string_view, 2> kDictationEngineNames = {"whisper", "parakeet"};

// The quoted names are the JSON keys the page sends, the member pointers the fields they fill.
// Renaming a C++ member leaves the wire format alone; changing a quoted name breaks the page.
constexpr auto kDictationTakeRequest = codec::record<DictationTakeRequest>(
    "DictationTakeRequest", codec::field("supportedSchemaVersion", &DictationTakeRequest::supported_schema_version),
    codec::field("requestId", &DictationTakeRequest::request_id));
constexpr auto kDictationReadRequest = codec::record<DictationReadRequest>(
    "DictationReadRequest", codec::field("supportedSchemaVersion", &DictationReadRequest::supported_schema_version));

// Stands before the snapshot's record, which nests it as the codec of its error field.
constexpr auto kDictationErrorView =
    codec::record<DictationErrorView>("DictationErrorView", codec::field("code", &DictationErrorView::code),
                                      codec::field("message", &DictationErrorView::message));
constexpr auto kDictationSnapshotView = codec::record<DictationSnapshotView>(
    "DictationSnapshotView", codec::field("schemaVersion", &DictationSnapshotView::schema_version),
    codec::field("requestId", &DictationSnapshotView::request_id),
    codec::field("phase", &DictationSnapshotView::phase, codec::enumeration<TakePhase>(kDictationPhaseNames)),
    codec::field("level", &DictationSnapshotView::level),
    codec::field("durationMs", &DictationSnapshotView::duration_ms),
    codec::field("transcript", &DictationSnapshotView::transcript),
    codec::field("error", &DictationSnapshotView::error, kDictationErrorView));

// Describes one element; the availability record below wraps it in array_of for localEngines.
constexpr auto kDictationEngineView = codec::record<DictationLocalEngineView>(
    "DictationLocalEngineView",
    codec::field("id", &DictationLocalEngineView::id,
                 codec::enumeration<domain::LocalDictationEngine>(kDictationEngineNames)),
    codec::field("label", &DictationLocalEngineView::label),
    codec::field("available", &DictationLocalEngineView::available),
    codec::field("detail", &DictationLocalEngineView::detail));
constexpr auto kDictationAvailabilityView = codec::record<DictationAvailabilityView>(
    "DictationAvailabilityView", codec::field("schemaVersion", &DictationAvailabilityView::schema_version),
    codec::field("state", &DictationAvailabilityView::state,
                 codec::enumeration<AvailabilityState>(kAvailabilityStateNames)),
    codec::field("canRequestPermission", &DictationAvailabilityView::can_request_permission),
    codec::field("canStart", &DictationAvailabilityView::can_start),
    codec::field("guidance", &DictationAvailabilityView::guidance),
    codec::field("localEngines", &DictationAvailabilityView::local_engines, codec::array_of(kDictationEngineView)));

constexpr auto kDictationDeviceView = codec::record<DictationDeviceView>(
    "DictationDeviceView", codec::field("id", &DictationDeviceView::id),
    codec::field("name", &DictationDeviceView::name), codec::field("isBluetooth", &DictationDeviceView::is_bluetooth));
constexpr auto kDictationCatalogView = codec::record<DictationDeviceCatalogView>(
    "DictationDeviceCatalogView", codec::field("schemaVersion", &DictationDeviceCatalogView::schema_version),
    codec::field("devices", &DictationDeviceCatalogView::devices, codec::array_of(kDictationDeviceView)),
    codec::field("selectedId", &DictationDeviceCatalogView::selected_id));

// The held effect and the session binding that owns the take.
struct Bound {
  // Keeps the effect open: it lasts as long as this object, so a command body that keeps its Bound
  // until it returns holds the effect up to its answer.
  hosted::Entitled entitled;
  std::string owner;
};

// The gate of all four take commands. Both parameters are references and the coroutine copies
// neither, so the caller must keep the session and the request alive until the await is over; the
// bodies do so by owning both as value parameters.
boost::asio::awaitable<std::expected<Bound, Failure>> bind_take(const account::SignedInSession& session,
                                                                const DictationTakeRequest& request) {
  // Cheap checks come first, so a bad request never opens an effect. A request with version 2 and
  // a nil id is answered with the schema refusal, not the take one.
  if (request.supported_schema_version != 1) co_return std::unexpected(unsupported_dictation_schema());
  if (request.request_id.is_nil()) co_return std::unexpected(dictation_refusal(kTakeEnded));
  auto holding = hosted::hold_effect(session);
  auto held = co_await std::move(holding);
  // The failure of the effect is handed on unchanged, unlike the refusals built here.
  if (!held) co_return std::unexpected(std::move(held.error()));
  auto binding = held->command.session_binding();
  // Without a binding there is no owner to look a take up by, so the answer is the same as for a
  // take that has ended.
  if (!binding) co_return std::unexpected(dictation_refusal(kTakeEnded));
  co_return Bound{.entitled = std::move(*held), .owner = std::move(*binding)};
}

// The session's take of this request, with the effect held.
struct Found {
  // Carried along with the take so that the effect outlives the lookup and covers what the caller
  // does with the take.
  Bound bound;
  std::shared_ptr<Take> take;
};

// Used by read and stop, which need an existing take. It passes its references on to bind_take, so
// the same lifetime rule holds for its callers.
boost::asio::awaitable<std::expected<Found, Failure>> find_take(const account::SignedInSession& session,
                                                                DictationController& dictation,
                                                                const DictationTakeRequest& request) {
  auto binding = bind_take(session, request);
  auto bound = co_await std::move(binding);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  // Both the owner and the request id must match the active take. Another session that knows the
  // id is refused, and so is this session when it asks with the id of a take since replaced.
  auto found = dictation.take(bound->owner, request.request_id);
  if (!found) co_return std::unexpected(dictation_refusal(found.error()));
  // The shared handle keeps the take alive even if the controller installs another one before the
  // caller is finished with it.
  co_return Found{.bound = std::move(*bound), .take = std::move(*found)};
}

}  // namespace

// One line for each VZ_DESCRIBED type of the header, eight in all; a new request or view needs its
// record above, its line here and its declaration there.
VZ_DESCRIBE(kDictationTakeRequest)
VZ_DESCRIBE(kDictationReadRequest)
VZ_DESCRIBE(kDictationErrorView)
VZ_DESCRIBE(kDictationSnapshotView)
VZ_DESCRIBE(kDictationEngineView)
VZ_DESCRIBE(kDictationAvailabilityView)
VZ_DESCRIBE(kDictationDeviceView)
VZ_DESCRIBE(kDictationCatalogView)

DictationSnapshotView snapshot_view(const Snapshot& snapshot) {
  DictationSnapshotView view{.schema_version = snapshot.schema_version,
                             .request_id = snapshot.request_id,
                             .phase = snapshot.phase,
                             .level = snapshot.level,
                             .duration_ms = snapshot.duration_ms,
                             .transcript = snapshot.transcript,
                             .error = std::nullopt};
  // The key stays empty unless the take failed. Code and message are copied into strings of the
  // view's own, so the view does not depend on the snapshot afterwards.
  if (snapshot.error) {
    view.error = DictationErrorView{.code = std::string(snapshot.error->code),
                                    .message = std::string(snapshot.error->message.text())};
  }
  return view;
}

DictationAvailabilityView availability_view(const Availability& availability) {
  // The controller's texts are string views; the answer gets its own copies because it outlives
  // this call.
  DictationAvailabilityView view{.schema_version = availability.schema_version,
                                 .state = availability.state,
                                 .can_request_permission = availability.can_request_permission,
                                 .can_start = availability.can_start,
                                 .guidance = std::string(availability.guidance),
                                 .local_engines = {}};
  // Keeps the controller's order, Whisper and then Parakeet, which is also the order the page
  // receives.
  for (const LocalEngineChoice& engine : availability.local_engines) {
    view.local_engines.push_back({.id = engine.id,
                                  .label = std::string(engine.label),
                                  .available = engine.available,
                                  .detail = std::string(engine.detail)});
  }
  return view;
}

// Repeating a start with the same request id is harmless: the controller answers with the snapshot
// of the take already running under it.
boost::asio::awaitable<DictationReply<DictationSnapshotView>> start_dictation_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<DictationController> dictation,
    DictationTakeRequest request) {
  auto binding = bind_take(*session, request);
  auto bound = co_await std::move(binding);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  // An empty owner is refused before the command is moved into an authority, so nothing has been
  // handed over yet.
  if (bound->owner.empty()) co_return std::unexpected(dictation_refusal(kTakeEnded));
  // The take keeps the command's lease for its life; the effect ends with
  // this answer.
  auto authority = entitled_take_authority(std::move(bound->entitled.command), session->resources);
  // Owner and authority are moved away here; neither may be read below this line. The request id
  // is copied.
  auto starting = dictation->start(std::move(bound->owner), request.request_id, std::move(authority));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(dictation_refusal(started.error()));
  co_return snapshot_view(*started);
}

// Answers with the progress at this moment and does not wait for the take to advance; the page
// calls again for more.
boost::asio::awaitable<DictationReply<DictationSnapshotView>> read_dictation_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<DictationController> dictation,
    DictationTakeRequest request) {
  auto finding = find_take(*session, *dictation, request);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const std::shared_ptr<Take> take = std::move(found->take);
  // A take may outlast the right to it, so each read asks its authority again. When that no longer
  // holds, the take is cancelled and its text withheld, even if the transcript was complete.
  auto asking = take->authority().valid();
  if (!co_await std::move(asking)) {
    take->cancel();
    co_return std::unexpected(dictation_refusal(kTakeEnded));
  }
  // Taken after the wait above, so it shows the state at the answer and not the one at the lookup.
  co_return snapshot_view(take->snapshot());
}

boost::asio::awaitable<DictationReply<void>> stop_dictation_body(std::shared_ptr<account::SignedInSession> session,
                                                                 std::shared_ptr<DictationController> dictation,
                                                                 DictationTakeRequest request) {
  auto finding = find_take(*session, *dictation, request);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Not awaited: the null answer says only that the stop was passed on. The transcript, or an
  // error, comes through later reads.
  found->take->stop();
  co_return DictationReply<void>{};
}

boost::asio::awaitable<DictationReply<void>> cancel_dictation_body(std::shared_ptr<account::SignedInSession> session,
                                                                   std::shared_ptr<DictationController> dictation,
                                                                   DictationTakeRequest request) {
  // Binds without find_take on purpose: the id may name a pending permission request, for which no
  // take exists, and find_take would refuse it.
  auto binding = bind_take(*session, request);
  auto bound = co_await std::move(binding);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  // The controller tries the pending permission request of this owner and id first, and only then
  // the take.
  auto cancelled = dictation->cancel(bound->owner, request.request_id);
  if (!cancelled) co_return std::unexpected(dictation_refusal(cancelled.error()));
  co_return DictationReply<void>{};
}

}  // namespace vz::voice
