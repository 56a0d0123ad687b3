#pragma once

// The dictation service's device, availability and settings side: the
// microphones as the front end sees them, the choice of the one a take
// records from, whether dictation can start now, and each account's
// settings.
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
// the clock and run outside the state lock, which guards only the device
// map, in one short section per refresh; concurrent refreshes may run, the
// last to take the lock leaves its list, and ids stay stable across them.
//
// Any task of the runtime; the controller is shared by handle.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "domain/voice/dictation_settings.hpp"
#include "libs/core/clock.hpp"
#include "persistence/persistence_service.hpp"
#include "platform/voice_capture.hpp"
#include "voice/local_speech_engine.hpp"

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

class DictationController {
 public:
  DictationController(persistence::PersistenceService persistence,
                      std::shared_ptr<platform::VoiceCaptureBackend> capture,
                      std::shared_ptr<LocalSpeechEngine> local, std::shared_ptr<const core::Clock> clock);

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

 private:
  struct State {
    std::map<std::string, platform::NativeVoiceInput> device_ids;
  };

  std::vector<ListedDevice> remember(const std::vector<platform::NativeVoiceInput>& inputs);
  std::optional<platform::VoiceInputIdentity> identity_of(const std::string& device_id);
  boost::asio::awaitable<std::optional<Availability>> local_engine_refusal(const domain::DictationSettings& settings);
  boost::asio::awaitable<Availability> device_availability(const domain::DictationSettings& settings);

  persistence::PersistenceService persistence_;
  std::shared_ptr<platform::VoiceCaptureBackend> capture_;
  std::shared_ptr<LocalSpeechEngine> local_;
  std::shared_ptr<const core::Clock> clock_;
  std::mutex mutex_;
  State state_;
};

}  // namespace vz::voice
