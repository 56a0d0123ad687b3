/*
 * Scripted doubles of the microphone backend and the on-device engine let a test choose each
 * answer and change it while coroutines run. Setters write state that the overridden calls read
 * when they run, so a change reaches later calls, not one that has already taken its answer. The
 * microphone list and the permission share one mutex; the switches are atomics. Capture and
 * permission requests have no script and answer Unavailable.
 */
#pragma once

// For the tests of dictation: a microphone backend whose answers the test
// sets, and microphones made from one byte. Header-only; tests only.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <string_view>
#include <vector>

#include "libs/core/clock.hpp"
#include "platform/voice_capture.hpp"
#include "voice/local_speech_engine.hpp"

namespace vz::voice::testing {

using platform::MicrophonePermission;
using platform::NativeVoiceInput;
using platform::VoiceInputTransport;

// Whether `done` holds within 20 s, asked every millisecond.
template <typename Done>
bool eventually(Done&& done) {
  // The limit is real time, so advancing a test's own clock neither shortens nor extends it.
  // `done` is asked before the limit is checked, so it runs at least once and a late success still
  // counts.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline constexpr std::string_view kGuidance = "Install PulseAudio's tools to dictate.";

// Every byte equals `fill`, so equal fills give equal identities and different fills different
// ones.
inline platform::VoiceInputIdentity identity(std::uint8_t fill) {
  platform::VoiceInputIdentity bytes{};
  bytes.fill(fill);
  return bytes;
}
inline NativeVoiceInput mic(std::uint8_t fill, std::uint64_t endpoint, VoiceInputTransport transport = VoiceInputTransport::Usb,
                     bool is_default = false) {
  return {.identity = identity(fill), .id = endpoint, .transport = transport, .is_default = is_default};
}

// A microphone backend whose answers the test sets; a hanging call waits
// on the clock until it is abandoned.
class ScriptedMicrophones final : public platform::VoiceCaptureBackend {
 public:
  // The clock is kept by reference and must outlive this object.
  explicit ScriptedMicrophones(const core::Clock& clock) : clock_(clock) {}

  void list(std::vector<NativeVoiceInput> inputs) {
    std::lock_guard lock(mutex_);
    inputs_ = std::move(inputs);
  }
  void answer(platform::VoiceResult<MicrophonePermission> permission) {
    std::lock_guard lock(mutex_);
    permission_ = permission;
  }
  void fail_devices(bool fail) { failing_ = fail; }
  void hang(bool hang) { hanging_ = hang; }

  boost::asio::awaitable<platform::VoiceResult<MicrophonePermission>> permission() override {
    // The switch is read once, on entry: hang(false) spares later calls but does not wake one
    // already waiting. The wait comes before the lock, so the setters stay usable while a call
    // hangs.
    if (hanging_) co_await clock_.sleep_until(core::SteadyTime::max());
    std::lock_guard lock(mutex_);
    co_return permission_;
  }
  boost::asio::awaitable<platform::VoiceResult<MicrophonePermission>> request_permission(
      std::shared_ptr<platform::VoicePermissionControl>) override {
    co_return std::unexpected(core::PlatformError::Unavailable);
  }
  boost::asio::awaitable<platform::VoiceResult<std::vector<NativeVoiceInput>>> devices() override {
    if (hanging_) co_await clock_.sleep_until(core::SteadyTime::max());
    // A hang comes before a failure when both are set. The failure touches the device list only;
    // permission() still gives its scripted answer.
    if (failing_) co_return std::unexpected(core::PlatformError::Unavailable);
    std::lock_guard lock(mutex_);
    co_return inputs_;
  }
  boost::asio::awaitable<platform::VoiceResult<std::vector<std::int16_t>>> capture(
      std::uint64_t, platform::VoiceCaptureRequest, std::shared_ptr<platform::VoiceCaptureControl>,
      platform::VoiceCaptureEventSender) override {
    co_return std::unexpected(core::PlatformError::Unavailable);
  }
  std::string_view unavailable_guidance() const override { return kGuidance; }

 private:
  const core::Clock& clock_;
  std::mutex mutex_;
  std::vector<NativeVoiceInput> inputs_;
  platform::VoiceResult<MicrophonePermission> permission_ = MicrophonePermission::Granted;
  std::atomic<bool> failing_ = false;
  std::atomic<bool> hanging_ = false;
};

// An on-device engine whose readiness and slot the test sets; a loaded one
// answers `text`.
class ScriptedEngine final : public LocalSpeechEngine {
 public:
  bool model_ready() const override { return ready; }
  LocalEngineSlot probe_slot() override { return slot; }
  std::atomic<bool> ready = false;
  std::atomic<LocalEngineSlot> slot = LocalEngineSlot::Empty;
  std::string text = "local words";

 protected:
  boost::asio::awaitable<std::expected<std::string, domain::StaticSentence>> transcribe_checked(
      std::vector<std::int16_t>, std::string) override {
    // Reads the slot alone, not `ready`, so a test can set the two apart. `text` has neither lock
    // nor atomic: set it before a transcription can run.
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
