#pragma once

// The voice-create controller's state and the task of one run, shared
// between the controller (voice_create_controller.cpp) and the run
// (voice_create_run.cpp). Internal to the voice module.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "voice/voice_create/voice_create_controller.hpp"

namespace vz::voice {

inline constexpr platform::VoiceCaptureRequest kVoiceCreateCapture{
    .max_duration_ms = 90'000, .trailing_silence_ms = 1'800, .sample_rate_hz = 16'000};
inline constexpr std::size_t kVoiceCreateEvents = 8;

struct ActiveVoiceRun {
  std::shared_ptr<platform::VoiceCaptureControl> control;
  std::shared_ptr<VoiceRunCancellation> cancellation;
  core::Uuid request_id;
  std::uint64_t run = 0;

  bool is(const core::Uuid& id, std::uint64_t number) const { return request_id == id && run == number; }
};

struct PendingVoicePermission {
  std::shared_ptr<VoiceRunCancellation> cancellation;
  core::Uuid request_id;
};

struct VoiceCreateState {
  VoiceCreateCore core;
  std::optional<ActiveVoiceRun> active;
  std::optional<PendingVoicePermission> pending_permission;
  std::uint16_t level = 0;  // the last input level, at most 1,000
  std::optional<core::Uuid> current_request;
  std::optional<VoiceCreateErrorKind> error;

  bool runs(const core::Uuid& id, std::uint64_t number) const { return active && active->is(id, number); }
};

struct VoiceCreateShared {
  VoiceCreateController::Parts parts;
  core::SteadyTime origin;
  core::AsyncMutex mutex;
  VoiceCreateState state;  // guarded by `mutex`

  // Milliseconds since the origin, saturating.
  std::uint64_t now() const;
};

// The request id as the drafting's caller id: lower-case and hyphenated.
std::string caller_id(const core::Uuid& request_id);

// With the state lock held. The capture effects of the core for that run:
// false (stale) unless each names the run and the active run is it.
bool apply_capture_effects(VoiceCreateState& state, const core::Uuid& request_id, std::uint64_t run,
                           const VoiceCreateEffects& effects);
// Ends that run with `kind`, unless another run overtook it.
void retire_locked(VoiceCreateState& state, const core::Uuid& request_id, std::uint64_t run, std::uint64_t now,
                   VoiceCreateErrorKind kind);
// Removes the active run, cancelling its capture and its cancellation.
void end_active_run(VoiceCreateState& state);
VoiceCreateView snapshot_locked(const VoiceCreateState& state, const core::Uuid& request_id);

struct VoiceRunTask {
  std::shared_ptr<VoiceCreateShared> shared;
  core::Uuid request_id;
  std::uint64_t run = 0;
  std::uint64_t device = 0;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  std::shared_ptr<platform::VoiceCaptureControl> control;
  std::shared_ptr<VoiceRunCancellation> cancellation;
};

// Records, transcribes and drafts one run.
boost::asio::awaitable<void> drive_voice_run(VoiceRunTask task);

}  // namespace vz::voice
