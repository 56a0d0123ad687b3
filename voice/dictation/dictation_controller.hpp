#pragma once

// The dictation service: push-to-talk takes into the front end's text
// fields, one take at a time for the whole program, and the microphones,
// availability and settings around them.
//
// Takes. `start` checks the session, the settings, the local engine, the
// microphone permission and the microphone, then installs the new take
// (cancelling the previous one, finished or not) and starts its task,
// which records, transcribes and keeps the text (voice/dictation/dictation_take_task.hpp).
// A second start with the same request id answers the same take; a request
// id of the last 128 takes is not taken again. Starts run one at a time
// (the start gate, held across their waits); `cancel_all` raises the
// generation, so that a start still waiting fails at its last check rather
// than install a take for a session that ended.
//
// Lock order: the state lock before a take's record lock; both are held
// only for short sections that never suspend, and a take's task takes only
// its record lock.
//
// Sign-out order: a take keeps its command's session lease for its life
// and opens an effect (the shared side of the effect gate) only around each
// store read and hosted call. Sign-out calls `cancel_all` first and takes
// the gate exclusively after it: the cancelled take's task leaves its wait
// for an effect, so the teardown never waits on a take.
//
// Device ids. The backend's endpoint ids are process handles and its
// identities 32-byte digests; the front end sees instead random version-4
// UUIDs that stay the same for a microphone while it stays connected under
// the same endpoint. A microphone that comes back under a new endpoint (it
// was unplugged, or the sound server restarted) gets a new id; the stored
// settings keep its identity beside the id and find it again by that.
//
// Settings belong to the signed-in user's id (the owner, 1 to 512 bytes),
// so they follow the account across sign-ins and restarts. A stored
// document that cannot be used reads as the defaults with the recovery
// flag and stays as it is.
//
// Every failure is one of the fixed sentences below, for the commands to
// carry; `availability` never fails. Backend calls are bounded to 5 s on
// the clock and run outside the state lock, which a refresh takes for one
// short section; concurrent refreshes may run, the
// last to take the lock leaves its list, and ids stay stable across them.
//
// Any task of the runtime; the controller is shared by handle.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "domain/voice/dictation_settings.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"
#include "persistence/persistence_service.hpp"
#include "platform/voice/voice_capture.hpp"
#include "voice/dictation/dictation_take.hpp"
#include "voice/dictation/dictation_take_task.hpp"
#include "voice/dictation/local_speech_engine.hpp"
#include "voice/dictation/local_whisper_engine.hpp"
#include "voice/transcription/voice_transcriber.hpp"

namespace vz::platform {
class NotificationBell;
}

namespace vz::voice {

inline constexpr std::chrono::seconds kBackendWait{5};
inline constexpr std::size_t kMaxDictationDevices = 64;

inline constexpr domain::StaticSentence kDictationUnavailable =
    "Dictation is unavailable. Check Voice settings and try again.";
inline constexpr domain::StaticSentence kMicrophoneDisconnected =
    "The selected microphone is disconnected. Choose a microphone in Voice settings.";
inline constexpr domain::StaticSentence kSettingsInvalid = "The dictation settings are invalid.";
inline constexpr domain::StaticSentence kChooseMicrophoneAgain = "Choose an available microphone again.";
inline constexpr domain::StaticSentence kSettingsNotSaved =
    "These Voice settings could not be saved. Existing preferences were preserved.";
inline constexpr domain::StaticSentence kFinishActiveTake = "Finish the active dictation take first.";
inline constexpr domain::StaticSentence kFinishVoiceOperation =
    "Finish the active voice operation before changing models.";
inline constexpr domain::StaticSentence kFinishVoiceOperationFirst = "Finish the active voice operation first.";
inline constexpr domain::StaticSentence kSettingsNeedRecovery =
    "Voice settings need recovery. Existing preferences were preserved.";
inline constexpr domain::StaticSentence kEnableMicrophone = "Enable microphone access in Voice settings first.";
inline constexpr domain::StaticSentence kNoSafeMicrophone =
    "No safe microphone is available. Choose one in Voice settings.";
inline constexpr std::size_t kRecentRequestIds = 128;
// The last guard of a microphone probe; the backend's own steps end well
// before it.
inline constexpr std::chrono::seconds kPermissionLastGuard{120};

template <typename T>
using DictationResult = std::expected<T, domain::StaticSentence>;

struct ListedDevice {
  std::string device_id;  // lower-case hyphenated UUID
  platform::NativeVoiceInput input;

  friend bool operator==(const ListedDevice&, const ListedDevice&) = default;
};

struct ResolvedSettings {
  domain::DictationSettings settings;
  // A stored document exists but could not be used: these are the defaults.
  bool needs_recovery = false;

  friend bool operator==(const ResolvedSettings&, const ResolvedSettings&) = default;
};

enum class AvailabilityState : std::uint8_t {
  Ready = 0,
  PermissionRequired = 1,
  PermissionDenied = 2,
  NoSafeDevice = 3,
  Unavailable = 4,
};

struct LocalEngineChoice {
  domain::LocalDictationEngine id = domain::LocalDictationEngine::Whisper;
  std::string_view label;
  bool available = false;
  std::string_view detail;

  friend bool operator==(const LocalEngineChoice&, const LocalEngineChoice&) = default;
};

struct Availability {
  std::uint16_t schema_version = 1;
  AvailabilityState state = AvailabilityState::Unavailable;
  bool can_request_permission = false;
  bool can_start = false;
  std::string_view guidance;
  // Whisper, then Parakeet.
  std::vector<LocalEngineChoice> local_engines;

  friend bool operator==(const Availability&, const Availability&) = default;
};

class DictationController;

// Ends the microphone permission request it was handed for: cancels its
// control and forgets the request unless a newer one took its place. The
// controller must outlive it.
class PermissionGuard {
 public:
  PermissionGuard(PermissionGuard&& other) noexcept;
  PermissionGuard& operator=(PermissionGuard&& other) noexcept;
  PermissionGuard(const PermissionGuard&) = delete;
  PermissionGuard& operator=(const PermissionGuard&) = delete;
  ~PermissionGuard() { release(); }

 private:
  friend class DictationController;
  PermissionGuard(DictationController* controller, std::shared_ptr<platform::VoicePermissionControl> control,
                  core::Uuid request_id)
      : controller_(controller), control_(std::move(control)), request_id_(request_id) {}
  void release();

  DictationController* controller_ = nullptr;
  std::shared_ptr<platform::VoicePermissionControl> control_;
  core::Uuid request_id_;
};

class DictationController {
 public:
  using Parts = DictationParts;

  // Takes run on `executor`; destroying the controller cancels the tasks
  // still running.
  DictationController(Parts parts, boost::asio::any_io_executor executor);

  // The cues ring `bell` on the main window; install before the first take.
  void with_native_cues(std::shared_ptr<platform::NotificationBell> bell);
  void with_cues(DictationCues cues) { cues_ = std::move(cues); }

  // A new take for the session `owner` (its binding), answered with its
  // first snapshot; `authority` is the starting command's, kept by the take.
  boost::asio::awaitable<DictationResult<Snapshot>> start(std::string owner, core::Uuid request_id,
                                                          std::shared_ptr<TakeAuthority> authority);
  // The active take when it is this session's and this request's.
  DictationResult<std::shared_ptr<Take>> take(const std::string& owner, const core::Uuid& request_id);
  // Cancels the pending permission request of that owner and request id,
  // else that take.
  DictationResult<void> cancel(const std::string& owner, const core::Uuid& request_id);
  // Sign-out, account switch and quit: the take and any permission request
  // are cancelled and a start in flight fails. Never waits.
  void cancel_all();
  // Quit: `cancel_all`, then every take's task is joined.
  boost::asio::awaitable<void> shut_down();
  DictationResult<void> ensure_no_active_voice_operation();
  // Records the permission request in flight, unless one is pending or a
  // take is in progress; the guard ends it.
  DictationResult<PermissionGuard> hold_permission(std::string owner, core::Uuid request_id,
                                                   std::shared_ptr<platform::VoicePermissionControl> control);
  std::size_t running_takes() const { return takes_.running(); }
  // The microphone probe for the session `owner`, under its `authority`,
  // which must hold before the probe and after its answer: the
  // availability that follows for the signed-in user `settings_owner`.
  // Refused while another request is pending or a take is in progress;
  // cancelled by `cancel`, `cancel_all` or the loss of the authority (asked
  // every 200 ms), and given up after 120 s. Without the backend's answer
  // the take-ended sentence.
  boost::asio::awaitable<DictationResult<Availability>> request_permission(
      std::string owner, core::Uuid request_id, std::shared_ptr<account::DictationAuthority> authority,
      std::string settings_owner);

  // The backend's microphones in its order, each with its device id.
  boost::asio::awaitable<DictationResult<std::vector<ListedDevice>>> refresh_devices();
  // The endpoint a take records from: the device of `device_id` (which
  // must still be listed), else the automatic choice, which never opens a
  // Bluetooth input and may find none.
  boost::asio::awaitable<DictationResult<std::optional<std::uint64_t>>> selected_device(
      std::optional<std::string> device_id);
  boost::asio::awaitable<Availability> availability(std::string owner);

  boost::asio::awaitable<DictationResult<ResolvedSettings>> resolved_settings(std::string owner);
  // Checks and stores `settings` (with the identity of its microphone) and
  // answers them as given. Touches nothing else: a running take keeps the
  // settings it started with.
  boost::asio::awaitable<DictationResult<domain::DictationSettings>> update_settings(
      std::string owner, domain::DictationSettings settings);

  // A model change, first half: no voice operation may be active (checked
  // under the start gate, which is then let go), the engine's slot is taken
  // without waiting and the file at `path` is prepared on the blocking pool.
  // An engine that is not the Whisper engine (a test's stand-in) refuses
  // every file.
  boost::asio::awaitable<DictationResult<PreparedWhisperModel>> prepare_selected_model(std::filesystem::path path);
  // Second half, under the start gate: checked again, then installed; the
  // model it replaced, if any. On failure the prepared model is dropped and
  // the slot keeps what it had.
  boost::asio::awaitable<DictationResult<std::optional<RetiredWhisperModel>>> commit_selected_model(
      PreparedWhisperModel prepared);

 private:
  friend class PermissionGuard;

  struct PendingPermission {
    std::string owner;
    std::shared_ptr<platform::VoicePermissionControl> control;
    core::Uuid request_id;
  };
  struct State {
    std::deque<core::Uuid> recent_request_ids;
    std::optional<PendingPermission> pending_permission;
    std::map<std::string, platform::NativeVoiceInput> device_ids;
    std::uint64_t generation = 0;
    std::shared_ptr<Take> active;
  };
  // What a start found: the same take again, or the generation it began in.
  struct Admission {
    std::optional<Snapshot> existing;
    std::uint64_t generation = 0;
  };
  struct Prepared {
    domain::DictationSettings settings;
    std::uint64_t endpoint_id = 0;
    std::string settings_owner;
  };

  DictationResult<Admission> admit(const std::string& owner, const core::Uuid& request_id);
  boost::asio::awaitable<DictationResult<Prepared>> prepare(std::optional<std::string> settings_owner);
  boost::asio::awaitable<DictationResult<std::uint64_t>> microphone(std::optional<std::string> device_id);
  DictationResult<void> install(const std::shared_ptr<Take>& take, std::uint64_t generation);
  void forget_permission(const core::Uuid& request_id);

  std::vector<ListedDevice> remember(const std::vector<platform::NativeVoiceInput>& inputs);
  std::optional<platform::VoiceInputIdentity> identity_of(const std::string& device_id);
  boost::asio::awaitable<std::optional<Availability>> local_engine_refusal(const domain::DictationSettings& settings);
  boost::asio::awaitable<Availability> device_availability(const domain::DictationSettings& settings);

  persistence::PersistenceService persistence_;
  std::shared_ptr<platform::VoiceCaptureBackend> capture_;
  std::shared_ptr<DictationTranscriber> transcriber_;
  std::shared_ptr<LocalSpeechEngine> local_;
  // The same engine when it is the Whisper engine, which model changes need.
  std::shared_ptr<LocalWhisperEngine> whisper_;
  std::shared_ptr<const core::Clock> clock_;
  std::optional<DictationCues> cues_;
  core::AsyncMutex start_gate_;
  std::mutex mutex_;
  State state_;
  // Last: destroyed first, so that the tasks are cancelled while the rest
  // still stands.
  core::TaskSet takes_;
};

}  // namespace vz::voice
