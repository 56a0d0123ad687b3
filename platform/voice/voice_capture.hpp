#pragma once

// The microphone as the services see it: which input devices there are,
// whether this process may record, and one capture of 16 kHz mono signed
// 16-bit samples at a time. The desktop program builds one backend and
// shares it between dictation and voice creation; at most one probe or
// capture runs in the whole process.
//
// Threads: every operation but `unavailable_guidance` is a coroutine that
// runs on the caller's executor and may be abandoned (its task cancelled)
// at any wait: a tool process it started is then killed and the backend is
// free again. The controls and the event channel may be used from any
// thread.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/channel.hpp"
#include "libs/core/async/watch.hpp"
#include "libs/core/platform_error.hpp"

namespace vz::platform {

// How a microphone is attached; the labels are the words device names show.
enum class VoiceInputTransport : std::uint8_t {
  BuiltIn = 0,
  Usb = 1,
  Wired = 2,
  Wireless = 3,
  Bluetooth = 4,
  Aggregate = 5,
  Virtual = 6,
  Unknown = 7,
};

std::string_view label(VoiceInputTransport transport);

using VoiceInputIdentity = std::array<std::uint8_t, 32>;

// One microphone as the backend reports it.
struct NativeVoiceInput {
  // Stable across restarts for the same backend kind and native id.
  VoiceInputIdentity identity{};
  // Valid in this process only; never 0. Addresses the device in `capture`.
  std::uint64_t id = 0;
  VoiceInputTransport transport = VoiceInputTransport::Unknown;
  bool is_default = false;

  // SHA-256 of "velmora-zenth:microphone:v1", NUL, kind, NUL, native id.
  static VoiceInputIdentity persistent_identity(std::string_view kind, std::string_view native_id);

  bool operator==(const NativeVoiceInput&) const = default;
};

enum class MicrophonePermission : std::uint8_t {
  Granted = 0,
  Denied = 1,         // the operating system refused access
  NotDetermined = 2,  // access not confirmed in this process
};

// Cancels one permission request. Shared between its owner, who cancels,
// and the backend, which waits for it.
class VoicePermissionControl {
 public:
  void cancel() { cancelled_.set(true); }
  bool is_cancelled() const { return cancelled_.get(); }
  // Completes once the request is cancelled (at once when it already is).
  boost::asio::awaitable<void> cancelled();

 private:
  core::Watch<bool> cancelled_{false};
};

// The parameters of one capture.
struct VoiceCaptureRequest {
  std::uint64_t max_duration_ms = 0;       // 1 to 90,000
  std::uint64_t trailing_silence_ms = 0;   // 1 to max_duration_ms
  std::uint32_t sample_rate_hz = 0;        // must be 16,000
};

inline constexpr std::uint32_t kVoiceSampleRateHz = 16'000;
inline constexpr std::uint64_t kVoiceMaxDurationMs = 90'000;
inline constexpr std::size_t kVoiceMaxSamples = 1'440'000;

enum class VoiceCaptureState : std::uint8_t { Running = 0, StopRequested = 1, Cancelled = 2 };

// The control of one capture, shared between its owner and the backend.
// The owner moves the state and every waiter wakes; the backend only reads.
// A stop request ends the capture with the audio so far, a cancel with a
// failure and no audio.
class VoiceCaptureControl {
 public:
  VoiceCaptureState state() const { return state_.get(); }
  // Running becomes StopRequested; a stop or cancel asked before stays.
  void request_stop() {
    std::lock_guard lock(moving_);
    if (state_.get() == VoiceCaptureState::Running) state_.set(VoiceCaptureState::StopRequested);
  }
  void cancel() {
    std::lock_guard lock(moving_);
    state_.set(VoiceCaptureState::Cancelled);
  }
  // Wakes every waiter without a change of state.
  void notify() {
    std::lock_guard lock(moving_);
    state_.set(state_.get());
  }

  // A mark of the notifications so far, and the wait for the next one
  // after it.
  std::uint64_t notifications() const { return state_.snapshot().version; }
  boost::asio::awaitable<void> notified_after(std::uint64_t seen);

 private:
  // Serialises the moves and wake-ups, so that a stop never follows a
  // cancel and a wake-up never puts back the state it read.
  std::mutex moving_;
  core::Watch<VoiceCaptureState> state_{VoiceCaptureState::Running};
};

struct VoiceCaptureEvent {
  enum class Kind : std::uint8_t { Started = 0, Level = 1 };
  Kind kind = Kind::Started;
  std::uint16_t level = 0;       // Level: 0 to 1,000
  std::uint64_t elapsed_ms = 0;  // Level: since recording started

  bool operator==(const VoiceCaptureEvent&) const = default;
};

using VoiceCaptureEvents = core::Channel<VoiceCaptureEvent>;

// The sending end of a capture's events. Sends never wait: an event that
// finds the channel full or closed is dropped. Releasing the sender (its
// destruction) closes the channel, which the owner reads to its end.
class VoiceCaptureEventSender {
 public:
  VoiceCaptureEventSender() = default;
  explicit VoiceCaptureEventSender(std::shared_ptr<VoiceCaptureEvents> channel) : channel_(std::move(channel)) {}
  VoiceCaptureEventSender(VoiceCaptureEventSender&&) noexcept = default;
  VoiceCaptureEventSender& operator=(VoiceCaptureEventSender&& other) noexcept {
    if (this != &other) {
      release();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  VoiceCaptureEventSender(const VoiceCaptureEventSender&) = delete;
  VoiceCaptureEventSender& operator=(const VoiceCaptureEventSender&) = delete;
  ~VoiceCaptureEventSender() { release(); }

  void send(VoiceCaptureEvent event) {
    if (channel_) channel_->try_send(event);
  }
  void release() {
    if (channel_) std::exchange(channel_, nullptr)->close();
  }

 private:
  std::shared_ptr<VoiceCaptureEvents> channel_;
};

template <typename T>
using VoiceResult = std::expected<T, core::PlatformError>;

// Failures: InvalidRequest (a request out of range), Unavailable (no tools,
// no server, no device, cancelled, no audio) and OperationFailed (an
// internal fault, or a probe or capture already running).
class VoiceCaptureBackend {
 public:
  virtual ~VoiceCaptureBackend() = default;

  virtual boost::asio::awaitable<VoiceResult<MicrophonePermission>> permission() = 0;
  // The probe that confirms access to the microphone.
  virtual boost::asio::awaitable<VoiceResult<MicrophonePermission>> request_permission(
      std::shared_ptr<VoicePermissionControl> control) = 0;
  virtual boost::asio::awaitable<VoiceResult<std::vector<NativeVoiceInput>>> devices() = 0;
  // Records from the device `endpoint_id` until the control, a limit of the
  // request or trailing silence ends it.
  virtual boost::asio::awaitable<VoiceResult<std::vector<std::int16_t>>> capture(
      std::uint64_t endpoint_id, VoiceCaptureRequest request, std::shared_ptr<VoiceCaptureControl> control,
      VoiceCaptureEventSender events) = 0;
  // What the user needs for capture to work, shown when it is unavailable.
  virtual std::string_view unavailable_guidance() const = 0;
};

}  // namespace vz::platform
