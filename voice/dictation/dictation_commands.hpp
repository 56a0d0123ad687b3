#pragma once

// The window's commands on dictation takes and on the microphone:
//
//   start_dictation               {request: {supportedSchemaVersion, requestId}}  -> DictationSnapshot
//   read_dictation                {request: {supportedSchemaVersion, requestId}}  -> DictationSnapshot
//   stop_dictation                {request: {supportedSchemaVersion, requestId}}  -> null
//   cancel_dictation              {request: {supportedSchemaVersion, requestId}}  -> null
//   read_dictation_availability   {request: {supportedSchemaVersion}}             -> DictationAvailability
//   list_dictation_input_devices  {request: {supportedSchemaVersion}}             -> DictationDeviceCatalog
//   request_dictation_permission  {request: {supportedSchemaVersion, requestId}}  -> DictationAvailability
//   select_dictation_whisper_model {request: {supportedSchemaVersion}}            -> DictationAvailability
//
// The caller must be the main window (the dispatcher's check, before the
// request is read). Then the schema version 1 ("unsupported_schema"), for
// the take commands a request id that is not nil, an effect of the signed-in
// session and its binding, which owns the take: only the session that
// started a take may read, stop or cancel it. The controller's sentences
// are answered as invalid_request. Progress is read, never pushed: the page
// calls read_dictation while a take runs, and each read answers at once.
//
// The two reads hold an effect until their answer and belong to the
// signed-in user's id. The permission request runs the microphone probe
// once for the session's binding, which is its authority: a sign-out during
// the probe ends it without an outcome.
//
// The model choice takes the application's picker gate without waiting and
// holds it until it answers; it opens the native file dialog and waits for
// it holding no effect, checks the session before it loads the picked file
// and holds an effect through the installation and again while the
// availability is computed. The choice is not stored: after a restart the
// engine is empty again. A replaced model is freed before the answer.
//
// Bodies run as tasks of the shared runtime.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "domain/voice/dictation_settings.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"
#include "voice/dictation/dictation_controller.hpp"
#include "voice/dictation/dictation_take.hpp"

namespace vz::account {
struct SignedInSession;
}
namespace vz::platform {
class Dialogs;
struct PickerGate;
}  // namespace vz::platform

namespace vz::voice {

struct DictationTakeRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid request_id;
};
VZ_DESCRIBED(DictationTakeRequest);

struct DictationReadRequest {
  std::uint16_t supported_schema_version = 0;
};
VZ_DESCRIBED(DictationReadRequest);

struct DictationErrorView {
  std::string code;
  std::string message;

  friend bool operator==(const DictationErrorView&, const DictationErrorView&) = default;
};
VZ_DESCRIBED(DictationErrorView);

// A take's snapshot as the page reads it.
struct DictationSnapshotView {
  std::uint16_t schema_version = 1;
  core::Uuid request_id;
  TakePhase phase = TakePhase::Starting;  // "starting" ... "cancelled"
  double level = 0.0;
  std::uint64_t duration_ms = 0;
  std::string transcript;
  std::optional<DictationErrorView> error;

  friend bool operator==(const DictationSnapshotView&, const DictationSnapshotView&) = default;
};
VZ_DESCRIBED(DictationSnapshotView);

struct DictationLocalEngineView {
  domain::LocalDictationEngine id = domain::LocalDictationEngine::Whisper;
  std::string label;
  bool available = false;
  std::string detail;

  friend bool operator==(const DictationLocalEngineView&, const DictationLocalEngineView&) = default;
};
VZ_DESCRIBED(DictationLocalEngineView);

struct DictationAvailabilityView {
  std::uint16_t schema_version = 1;
  // "ready", "permissionRequired", "permissionDenied", "noSafeDevice", "unavailable"
  AvailabilityState state = AvailabilityState::Unavailable;
  bool can_request_permission = false;
  bool can_start = false;
  std::string guidance;
  std::vector<DictationLocalEngineView> local_engines;

  friend bool operator==(const DictationAvailabilityView&, const DictationAvailabilityView&) = default;
};
VZ_DESCRIBED(DictationAvailabilityView);

struct DictationDeviceView {
  std::string id;
  std::string name;  // "<transport> microphone <position from 1>"
  bool is_bluetooth = false;

  friend bool operator==(const DictationDeviceView&, const DictationDeviceView&) = default;
};
VZ_DESCRIBED(DictationDeviceView);

struct DictationDeviceCatalogView {
  std::uint16_t schema_version = 1;
  std::vector<DictationDeviceView> devices;
  std::optional<std::string> selected_id;

  friend bool operator==(const DictationDeviceCatalogView&, const DictationDeviceCatalogView&) = default;
};
VZ_DESCRIBED(DictationDeviceCatalogView);

DictationSnapshotView snapshot_view(const Snapshot& snapshot);
DictationAvailabilityView availability_view(const Availability& availability);

template <typename T>
using DictationReply = std::expected<T, domain::CommandFailure>;

boost::asio::awaitable<DictationReply<DictationSnapshotView>> start_dictation_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<DictationController> dictation,
    DictationTakeRequest request);
boost::asio::awaitable<DictationReply<DictationSnapshotView>> read_dictation_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<DictationController> dictation,
    DictationTakeRequest request);
boost::asio::awaitable<DictationReply<void>> stop_dictation_body(std::shared_ptr<account::SignedInSession> session,
                                                                 std::shared_ptr<DictationController> dictation,
                                                                 DictationTakeRequest request);
boost::asio::awaitable<DictationReply<void>> cancel_dictation_body(std::shared_ptr<account::SignedInSession> session,
                                                                   std::shared_ptr<DictationController> dictation,
                                                                   DictationTakeRequest request);

boost::asio::awaitable<DictationReply<DictationAvailabilityView>> read_dictation_availability_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<DictationController> dictation,
    DictationReadRequest request);
boost::asio::awaitable<DictationReply<DictationDeviceCatalogView>> list_dictation_input_devices_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<DictationController> dictation,
    DictationReadRequest request);
boost::asio::awaitable<DictationReply<DictationAvailabilityView>> request_dictation_permission_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<DictationController> dictation,
    DictationTakeRequest request);
boost::asio::awaitable<DictationReply<DictationAvailabilityView>> select_dictation_whisper_model_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<DictationController> dictation,
    std::shared_ptr<platform::Dialogs> dialogs, std::shared_ptr<platform::PickerGate> gate,
    DictationReadRequest request);

}  // namespace vz::voice
