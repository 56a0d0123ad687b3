#pragma once

// Creating an Agent by voice: the one voice-create run of the program,
// driven through capture, hosted transcription and hosted drafting over the
// pure core (voice_create_core.hpp), and the answers the front end reads.
//
// A start makes its request id the current request, whether the start
// succeeds or fails, and the outcome stays readable until the next start
// replaces it. A successful start records the active run (its capture
// control, its cancellation, the request id and the core's run number) and
// starts the run's task:
//
//   1. capture from the chosen microphone (at most 90 s, 1.8 s of trailing
//      silence, 16 kHz) with its events on a channel of 8; each event is
//      checked against the active run and fed to the core, whose stop is
//      passed on to the capture;
//   2. the recording goes to the hosted transcriber ("auto");
//   3. the transcript goes to the hosted drafting under the request id as
//      caller id (lower-case, hyphenated);
//   4. the draft is kept and the active run removed.
// Each step races the run's cancellation; a cancelled drafting is cancelled
// at the drafting service too. A failed step ends the run with an error
// kind on the request (`retire`); a result for a run that is no longer
// active is dropped.
//
// Locks: the state is behind one asynchronous mutex, held only for memory
// work, never across a call to the capture backend, the transcriber or the
// drafting backend. The operation gate serialises starts with each other
// and with microphone permission requests; its holder is the caller (the
// commands).
//
// Time: milliseconds since the controller was made, on its clock,
// saturating.
//
// Voice creation does not coordinate with dictation: both use the one
// capture backend and transcriber, whose own limits apply to both.
//
// Any task of the runtime; shared by handle. Run tasks belong to the
// controller's task set; `shut_down` cancels every activity and joins them.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "domain/agent/agent_drafting_error.hpp"
#include "domain/agent/agent_engine.hpp"
#include "domain/app_error.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"
#include "platform/voice/voice_capture.hpp"
#include "voice/transcription/voice_transcriber.hpp"
#include "voice/voice_create/voice_create_core.hpp"

namespace vz::agent_commands {
class AgentDraftingService;
}

namespace vz::voice {

enum class VoiceCreateErrorKind : std::uint8_t {
  Busy,
  MicrophonePermission,
  DeviceUnavailable,
  VoiceUnavailable,
  NoSpeech,
  NotSignedIn,
  RateLimited,
  EngineUnavailable,
  Cancelled,
  InvalidResponse,
};

// The code of the view ("microphonePermission", "engineUnavailable", ...).
std::string_view view_code(VoiceCreateErrorKind kind);
// The code and message of a command's refusal ("microphone_permission",
// "unavailable", "stale_request", ...); the message is the view's too.
domain::CommandError command_error(VoiceCreateErrorKind kind);

VoiceCreateErrorKind voice_create_error(VoiceTranscriptionError error);
VoiceCreateErrorKind voice_create_error(domain::AgentDraftingErrorKind error);

// claude-code, codex, open-code, cursor and grok.
bool voice_create_engine(domain::AgentEngine engine);

// The cancellation of one run or one microphone permission request; a
// permission request hands it to the backend as its permission control.
class VoiceRunCancellation final : public platform::VoicePermissionControl {};

struct VoiceCreateErrorView {
  std::string code;
  std::string message;
};

struct VoiceCreateView {
  std::uint16_t schema_version = 1;
  core::Uuid request_id;
  std::string phase;
  // The input level, 0.0 to 1.0, written as the nearest 32-bit float.
  double level = 0;
  std::string transcript;
  std::optional<VoiceCreateErrorView> error;
  std::optional<VoiceDraft> draft;
};

struct VoiceInputAvailabilityView {
  std::uint16_t schema_version = 1;
  std::string state;
  bool can_request_permission = false;
  bool can_start = false;
  std::string guidance;
};

VZ_DESCRIBED(VoiceCreateErrorView);
VZ_DESCRIBED(VoiceDraft);
VZ_DESCRIBED(VoiceCreateView);
VZ_DESCRIBED(VoiceInputAvailabilityView);

using VoiceDraftOutcome = std::expected<VoiceDraft, domain::AgentDraftingErrorKind>;

class VoiceDraftingBackend {
 public:
  virtual ~VoiceDraftingBackend() = default;
  virtual boost::asio::awaitable<VoiceDraftOutcome> draft_hosted(std::string transcript, std::string caller_id,
                                                                 domain::AgentEngine engine) = 0;
  // Returns once the drafting service has cancelled the caller's request.
  virtual boost::asio::awaitable<void> cancel(std::string caller_id) = 0;
};

// Drafting through "Create with AI": the transcript is the seed; a draft
// whose name is over 512 bytes or whose brief is over 32,768 bytes (or
// either blank) is an invalid response.
class NativeVoiceDraftingBackend final : public VoiceDraftingBackend {
 public:
  explicit NativeVoiceDraftingBackend(std::shared_ptr<agent_commands::AgentDraftingService> drafting)
      : drafting_(std::move(drafting)) {}
  boost::asio::awaitable<VoiceDraftOutcome> draft_hosted(std::string transcript, std::string caller_id,
                                                         domain::AgentEngine engine) override;
  boost::asio::awaitable<void> cancel(std::string caller_id) override;

 private:
  std::shared_ptr<agent_commands::AgentDraftingService> drafting_;
};

struct VoiceCreateShared;

template <typename T>
using VoiceCreateResult = std::expected<T, VoiceCreateErrorKind>;

class VoiceCreateController {
 public:
  struct Parts {
    std::shared_ptr<platform::VoiceCaptureBackend> capture;
    std::shared_ptr<VoiceTranscriber> transcriber;
    std::shared_ptr<VoiceDraftingBackend> drafting;
    std::shared_ptr<const core::Clock> clock;
  };

  VoiceCreateController(Parts parts, boost::asio::any_io_executor executor);
  ~VoiceCreateController();
  VoiceCreateController(const VoiceCreateController&) = delete;
  VoiceCreateController& operator=(const VoiceCreateController&) = delete;

  // The view of the new request (phase starting, or error with its
  // reason), or Busy while a run is active. The caller holds the gate.
  boost::asio::awaitable<VoiceCreateResult<VoiceCreateView>> start_voice(core::Uuid request_id,
                                                                         domain::AgentEngine engine);
  // Cancelled unless `request_id` is the current request.
  boost::asio::awaitable<VoiceCreateResult<VoiceCreateView>> snapshot(core::Uuid request_id);
  // Ends the recording by hand; what was recorded is transcribed.
  boost::asio::awaitable<VoiceCreateResult<void>> stop(core::Uuid request_id);
  // Cancels the pending permission request of that id, else the request,
  // which then reads idle without an error.
  boost::asio::awaitable<VoiceCreateResult<void>> cancel(core::Uuid request_id);
  // Sign-out, quit and a new page: every activity is abandoned.
  boost::asio::awaitable<void> cancel_all();
  // The same, started as a task of the controller without waiting.
  void begin_cancel_all();
  boost::asio::awaitable<VoiceInputAvailabilityView> input_availability();
  // The automatic choice among the backend's inputs, none for an invalid
  // list (an input id of 0 included).
  static std::optional<std::uint64_t> select_native_input(std::span<const platform::NativeVoiceInput> inputs);

  // The gate that serialises starts and permission requests.
  boost::asio::awaitable<core::AsyncMutex::Guard> enter_gate() { return gate_.lock(); }
  std::optional<core::AsyncMutex::Guard> try_enter_gate() { return gate_.try_lock(); }

  // A microphone permission request: recorded as pending unless a run is
  // active or another one is pending (false), then the backend's probe
  // with `cancellation` as its control, and the pending record forgotten.
  boost::asio::awaitable<bool> begin_permission(core::Uuid request_id,
                                                std::shared_ptr<VoiceRunCancellation> cancellation);
  boost::asio::awaitable<platform::VoiceResult<platform::MicrophonePermission>> probe_permission(
      std::shared_ptr<VoiceRunCancellation> cancellation);
  boost::asio::awaitable<void> end_permission(core::Uuid request_id);
  // Forgets and cancels the pending request of that id (sign-out).
  boost::asio::awaitable<void> withdraw_permission(core::Uuid request_id);

  // Quit: `cancel_all`, then the run tasks are joined.
  boost::asio::awaitable<void> shut_down();
  std::size_t running_tasks() const { return tasks_.running(); }

 private:
  std::shared_ptr<VoiceCreateShared> shared_;
  core::AsyncMutex gate_;
  // Last: destroyed first, so that the tasks are cancelled while the rest
  // still stands.
  core::TaskSet tasks_;
};

}  // namespace vz::voice
