#pragma once

// For the tests of dictation: a microphone backend whose answers the test
// sets, and microphones made from one byte. Header-only; tests only.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/core/clock.hpp"
#include "platform/voice/voice_capture.hpp"
#include "voice/dictation/local_speech_engine.hpp"

namespace vz::voice::testing {

using platform::MicrophonePermission;
using platform::NativeVoiceInput;
using platform::VoiceInputTransport;

// Whether `done` holds within 20 s, asked every millisecond.
template <typename Done>
bool eventually(Done&& done) {
  // The condition is asked before the deadline is looked at, so it runs at least once and one that
  // already holds returns without sleeping. The limit is checked only between calls: a `done` that
  // blocks is not interrupted.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline constexpr std::string_view kGuidance = "Install PulseAudio's tools to dictate.";

// Every byte gets the same value, so two microphones are told apart by identity exactly when their
// fill bytes differ; the endpoint id is set separately in `mic`.
inline platform::VoiceInputIdentity identity(std::uint8_t fill) {
  platform::VoiceInputIdentity bytes{};
  bytes.fill(fill);
  return bytes;
}
inline NativeVoiceInput mic(std::uint8_t fill, std::uint64_t endpoint,
                            VoiceInputTransport transport = VoiceInputTransport::Usb, bool is_default = false) {
  return {.identity = identity(fill), .id = endpoint, .transport = transport, .is_default = is_default};
}

// A microphone backend whose answers the test sets; a hanging call waits
// on the clock until it is abandoned.
class ScriptedMicrophones final : public platform::VoiceCaptureBackend {
 public:
  explicit ScriptedMicrophones(const core::Clock& clock) : clock_(clock) {}

  void list(std::vector<NativeVoiceInput> inputs) {
    std::lock_guard lock(mutex_);
    inputs_ = std::move(inputs);
  }
  void answer(platform::VoiceResult<MicrophonePermission> permission) {
    std::lock_guard lock(mutex_);
    permission_ = permission;
  }
  // Affects only `devices`; permission answers and captures go on as set.
  void fail_devices(bool fail) { failing_ = fail; }
  void hang(bool hang) { hanging_ = hang; }

  boost::asio::awaitable<platform::VoiceResult<MicrophonePermission>> permission() override {
    // The flag is read once on entry, so `hang(false)` does not wake a call that is already
    // waiting. The mutex is taken only after this wait; held across it, it would block the setters
    // and the other calls.
    if (hanging_) co_await clock_.sleep_until(core::SteadyTime::max());
    std::lock_guard lock(mutex_);
    co_return permission_;
  }
  // The probe's answer; a granted one grants the microphone from then on.
  // A held probe waits until its control is cancelled.
  void probe_answer(platform::VoiceResult<MicrophonePermission> answer) {
    std::lock_guard lock(mutex_);
    probe_answer_ = answer;
  }
  void hold_probe(bool held) { probe_held_ = held; }
  // Captures record (one second of a loud signal) until they are stopped.
  void record_until_stopped(bool recording) { recording_ = recording; }

  boost::asio::awaitable<platform::VoiceResult<MicrophonePermission>> request_permission(
      std::shared_ptr<platform::VoicePermissionControl> control) override {
    // Counted before the hold, so a test can wait for the count to rise and then cancel a probe
    // that is known to have started.
    ++probes;
    if (probe_held_) {
      auto waiting = control->cancelled();
      co_await std::move(waiting);
      co_return std::unexpected(core::PlatformError::Unavailable);
    }
    std::lock_guard lock(mutex_);
    // The stored permission changes only on a grant. After a denial or an error, `permission`
    // still gives what `answer` last set.
    if (probe_answer_ && *probe_answer_ == MicrophonePermission::Granted) permission_ = MicrophonePermission::Granted;
    co_return probe_answer_;
  }
  boost::asio::awaitable<platform::VoiceResult<std::vector<NativeVoiceInput>>> devices() override {
    if (hanging_) co_await clock_.sleep_until(core::SteadyTime::max());
    if (failing_) co_return std::unexpected(core::PlatformError::Unavailable);
    std::lock_guard lock(mutex_);
    co_return inputs_;
  }
  boost::asio::awaitable<platform::VoiceResult<std::vector<std::int16_t>>> capture(
      std::uint64_t, platform::VoiceCaptureRequest, std::shared_ptr<platform::VoiceCaptureControl> control,
      platform::VoiceCaptureEventSender events) override {
    if (!recording_) co_return std::unexpected(core::PlatformError::Unavailable);
    ++captures_running;
    // The destructor lowers the count on each way out, including when the coroutine is destroyed
    // while it waits, so zero means that no capture is left.
    struct Ended {
      std::atomic<int>& running;
      ~Ended() { --running; }
    } ended{captures_running};
    events.send({.kind = platform::VoiceCaptureEvent::Kind::Started});
    for (;;) {
      // The count is read before the state. A stop that lands between the state check and the wait
      // is then newer than `seen`, and the wait does not miss it. In the other order the capture
      // could sleep through its only notification.
      const std::uint64_t seen = control->notifications();
      if (control->state() != platform::VoiceCaptureState::Running) break;
      auto waiting = control->notified_after(seen);
      co_await std::move(waiting);
    }
    if (control->state() == platform::VoiceCaptureState::Cancelled) {
      co_return std::unexpected(core::PlatformError::Unavailable);
    }
    // Any end other than a cancel yields the samples. 16,000 of them are well over the 1,600 that
    // the local engine requires, so the take passes its length check.
    co_return std::vector<std::int16_t>(16'000, 8'000);
  }
  std::string_view unavailable_guidance() const override { return kGuidance; }

  std::atomic<int> probes = 0;
  std::atomic<int> captures_running = 0;

 private:
  // Held by reference: the clock must outlive this backend and its waiting calls.
  const core::Clock& clock_;
  std::mutex mutex_;
  std::vector<NativeVoiceInput> inputs_;
  platform::VoiceResult<MicrophonePermission> permission_ = MicrophonePermission::Granted;
  std::atomic<bool> failing_ = false;
  std::atomic<bool> hanging_ = false;
  platform::VoiceResult<MicrophonePermission> probe_answer_ = MicrophonePermission::Granted;
  std::atomic<bool> probe_held_ = false;
  std::atomic<bool> recording_ = false;
};

// An on-device engine whose readiness and slot the test sets; a loaded one
// answers `text`.
class ScriptedEngine final : public LocalSpeechEngine {
 public:
  bool model_ready() const override { return ready; }
  LocalEngineSlot probe_slot() override { return slot; }
  // With the defaults `require` refuses. A test has to set both `ready` to true and `slot` to
  // `Loaded` before a local take is let through.
  std::atomic<bool> ready = false;
  std::atomic<LocalEngineSlot> slot = LocalEngineSlot::Empty;
  // Not atomic, unlike the two above: set it before a transcription can run on another thread.
  std::string text = "local words";

 protected:
  boost::asio::awaitable<std::expected<std::string, domain::StaticSentence>> transcribe_checked(
      std::vector<std::int16_t>, std::string) override {
    // Reached through `transcribe`, so the language and length checks have already passed. `ready`
    // is not consulted here; the slot alone decides.
    switch (slot.load()) {
      case LocalEngineSlot::Busy:
        co_return std::unexpected(kLocalEngineBusy);
      case LocalEngineSlot::Empty:
        co_return std::unexpected(kChooseWhisper);
      case LocalEngineSlot::Loaded:
        break;
    }
    co_return text;
  }
};

}  // namespace vz::voice::testing
