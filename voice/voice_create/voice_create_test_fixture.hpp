/*
 * Plays a scripted microphone into a real VoiceCreateController and gives tests the helpers to
 * start a run, wait for a phase and count the requests sent. A test sets the backend's script and
 * the hosted answers before it starts a run, because a capture copies the script once, as it
 * begins. The capture then sends its events and waits on its control until the controller stops or
 * cancels it. The backend's counters are atomic, so a test can read them while a capture is under
 * way. At the end the controller is shut down before the transcriber it uses.
 */
#pragma once

// For the tests of voice creation: a microphone backend that follows a
// script, and the controller over it with the program's own transcriber
// and Create-with-AI drafting against a fake hosted service on loopback
// TLS, the real sign-in service over fake ports signed in with "access-1"
// (refreshed to "access-2") and a manual clock. Tests only.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/commands/agent_drafting_test_fixture.hpp"
#include "hosted/hosted_commands.hpp"
#include "hosted/velmora_bearer_api.hpp"
#include "platform/voice/voice_capture.hpp"
#include "voice/transcription/velmora_voice_transcriber.hpp"
#include "voice/voice_create/voice_create_controller.hpp"

namespace vz::voice::testing {

using platform::MicrophonePermission;
using platform::NativeVoiceInput;
using platform::VoiceCaptureEvent;
using platform::VoiceInputTransport;

inline NativeVoiceInput microphone(std::uint64_t id, VoiceInputTransport transport = VoiceInputTransport::Usb,
                                   bool is_default = false) {
  return {.identity = {}, .id = id, .transport = transport, .is_default = is_default};
}

// The defaults describe a recording that passes the core's checks: level 400 is above the 60 that
// counts as voice, and 16,000 samples are above the minimum of 5,600. With until_stopped off it
// still goes on to transcription, since voice was heard.
struct CaptureScript {
  std::vector<VoiceCaptureEvent> events = {{.kind = VoiceCaptureEvent::Kind::Started},
                                           {.kind = VoiceCaptureEvent::Kind::Level, .level = 400, .elapsed_ms = 100}};
  std::size_t samples = 16'000;
  // Records until stopped or cancelled; otherwise ends after its events.
  bool until_stopped = true;
  // Looked at only once the recording ends. For a capture that fails without waiting for a stop,
  // until_stopped has to be false too.
  bool fails = false;
};

// One microphone backend whose answers the test sets.
class ScriptedVoiceBackend final : public platform::VoiceCaptureBackend {
 public:
  // Takes effect with the next capture; one already recording keeps the copy it made.
  void script(CaptureScript script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  void list(std::vector<NativeVoiceInput> inputs) {
    std::lock_guard lock(mutex_);
    inputs_ = std::move(inputs);
  }
  // The permission's answer, the inputs and whether listing them fails.
  struct Microphones {
    platform::VoiceResult<MicrophonePermission> permission = MicrophonePermission::Granted;
    std::vector<NativeVoiceInput> inputs;
    bool devices_fail = false;
  };
  // Replaces all three answers together, so nothing is left over from an earlier setting; list()
  // changes the inputs alone.
  void offer(Microphones microphones) {
    std::lock_guard lock(mutex_);
    permission_answer = microphones.permission;
    inputs_ = std::move(microphones.inputs);
    devices_fail = microphones.devices_fail;
  }

  // The body starts when the result is awaited, so permission_reads counts awaited reads and not
  // mere calls.
  boost::asio::awaitable<platform::VoiceResult<MicrophonePermission>> permission() override {
    ++permission_reads;
    std::lock_guard lock(mutex_);
    co_return permission_answer;
  }
  // Waits for its cancellation while `probe_holds`.
  boost::asio::awaitable<platform::VoiceResult<MicrophonePermission>> request_permission(
      std::shared_ptr<platform::VoicePermissionControl> control) override {
    ++probes;
    // The wait happens before the lock is taken, since a held std::mutex must not be carried
    // across a suspension. A held probe ends as Unavailable, whatever probe_answer says.
    if (probe_holds) {
      co_await control->cancelled();
      co_return std::unexpected(core::PlatformError::Unavailable);
    }
    std::lock_guard lock(mutex_);
    co_return probe_answer;
  }
  boost::asio::awaitable<platform::VoiceResult<std::vector<NativeVoiceInput>>> devices() override {
    // A failed listing is an error, unlike an empty list, which is a successful answer without
    // devices.
    if (devices_fail) co_return std::unexpected(core::PlatformError::Unavailable);
    std::lock_guard lock(mutex_);
    co_return inputs_;
  }
  boost::asio::awaitable<platform::VoiceResult<std::vector<std::int16_t>>> capture(
      std::uint64_t endpoint, platform::VoiceCaptureRequest request,
      std::shared_ptr<platform::VoiceCaptureControl> control, platform::VoiceCaptureEventSender events) override {
    ++captures;
    ++recording;
    // Lowers the count on every way out, also when the coroutine is destroyed while it waits, so
    // recording returns to 0 once no capture is left.
    struct Ended {
      std::atomic<int>& recording;
      ~Ended() { --recording; }
    } ended{recording};
    CaptureScript script;
    {
      // The lock covers only the copying and ends with this block, before the wait below.
      std::lock_guard lock(mutex_);
      script = script_;
      last_endpoint = endpoint;
      last_request = request;
    }
    for (const VoiceCaptureEvent& event : script.events) events.send(event);
    while (script.until_stopped) {
      // The count is read before the state. A stop that lands between the check and the wait has
      // then already moved the count past seen, so the wait does not miss it.
      const std::uint64_t seen = control->notifications();
      if (control->state() != platform::VoiceCaptureState::Running) break;
      co_await control->notified_after(seen);
    }
    // A stop hands over the samples, a cancel only an error. The run looks at the control's state
    // before the result, so a cancel is not reported as a failing device.
    if (script.fails || control->state() == platform::VoiceCaptureState::Cancelled) {
      co_return std::unexpected(core::PlatformError::Unavailable);
    }
    // Round brackets matter: this is script.samples copies of the value 900, not a list of two
    // numbers.
    co_return std::vector<std::int16_t>(script.samples, 900);
  }
  std::string_view unavailable_guidance() const override { return "Install PulseAudio's tools."; }

  platform::VoiceResult<MicrophonePermission> permission_answer = MicrophonePermission::Granted;
  platform::VoiceResult<MicrophonePermission> probe_answer = MicrophonePermission::Granted;
  std::atomic<bool> probe_holds = false;
  std::atomic<bool> devices_fail = false;
  std::atomic<int> permission_reads = 0;
  std::atomic<int> probes = 0;
  // Captures begun so far, never lowered; recording below is how many are under way now.
  std::atomic<int> captures = 0;
  std::atomic<int> recording = 0;
  std::uint64_t last_endpoint = 0;
  platform::VoiceCaptureRequest last_request{};

 private:
  std::mutex mutex_;
  CaptureScript script_;
  // Without a request the choice falls on 7, as Bluetooth is not picked automatically; 9 has to be
  // asked for.
  std::vector<NativeVoiceInput> inputs_ = {microphone(7, VoiceInputTransport::BuiltIn, true),
                                           microphone(9, VoiceInputTransport::Bluetooth)};
};

class VoiceCreateFixture : public agent_commands::testing::DraftingFixture {
 protected:
  static constexpr std::string_view kTranscription = "/transcription/audio";
  static constexpr std::string_view kDrafts = "/agents/ai";

  VoiceCreateFixture() {
    // Has to come before make_controller, which wraps this drafting for the controller. The
    // backend and the transcriber are already there, made by their member initialisers.
    drafting = make_drafting();
    controller = make_controller(backend);
  }
  void SetUp() override {
    sign_in();
    api->script_refresh(account::testing::ScriptedTokens{"user-1", "access-2", "refresh-2"});
  }
  void TearDown() override {
    // The controller goes first, so that no run is still using the transcriber when it stops.
    run(controller->shut_down());
    run(transcriber->stop());
  }

  std::shared_ptr<const core::Clock> shared_clock() {
    // Shares the fixture's clock without owning it: the empty owner never deletes anything.
    // Whatever holds this pointer must not use it after the fixture is gone.
    return std::shared_ptr<const core::Clock>(std::shared_ptr<void>(), &clock);
  }
  // Over the program's transcriber unless given another.
  std::shared_ptr<VoiceCreateController> make_controller(std::shared_ptr<platform::VoiceCaptureBackend> capture,
                                                         std::shared_ptr<VoiceTranscriber> other = nullptr) {
    return std::make_shared<VoiceCreateController>(
        VoiceCreateController::Parts{.capture = std::move(capture),
                                     .transcriber = other ? other : transcriber,
                                     .drafting = std::make_shared<NativeVoiceDraftingBackend>(drafting),
                                     .clock = shared_clock()},
        runtime.executor());
  }

  void answer_transcript(std::string text) {
    hosted_.answer("POST", std::string(kTranscription), {.body = core::Json{{"text", std::move(text)}}.dump()});
  }
  void answer_agent(std::string_view name, std::string_view brief) {
    answer_draft(agent_commands::testing::draft_answer(name, brief));
  }
  std::size_t sent(std::string_view path) const { return requests("POST", path); }

  VoiceCreateView view_of(const core::Uuid& id) {
    auto view = run(controller->snapshot(id));
    // Throws because a fatal assertion cannot be used in a function that returns a value. It
    // happens when another request has replaced this one, and also ends a wait in reaches().
    if (!view) throw std::runtime_error("not the current request");
    return *view;
  }
  bool reaches(const core::Uuid& id, std::string_view phase) {
    return account::testing::eventually([&] { return view_of(id).phase == phase; });
  }
  // A started run, listening.
  core::Uuid listening() {
    // Works only with a script that sends Started, since that event is what takes the core from
    // starting to listening. The default script then keeps recording until the test stops or
    // cancels it.
    const core::Uuid id = core::Uuid::v4();
    auto started = run(controller->start_voice(id, domain::AgentEngine::Codex));
    if (!started || started->phase != "starting") throw std::runtime_error("the run did not start");
    if (!reaches(id, "listening")) throw std::runtime_error("the run never listened");
    return id;
  }

  std::shared_ptr<ScriptedVoiceBackend> backend = std::make_shared<ScriptedVoiceBackend>();
  std::shared_ptr<VelmoraVoiceTranscriber> transcriber = make_transcriber();
  std::shared_ptr<VoiceCreateController> controller;

 private:
  std::shared_ptr<VelmoraVoiceTranscriber> make_transcriber() {
    const account::HostedClientSettings settings{.app_version = "0.3.4", .extra_trust_pem = authority_.authority_pem};
    auto client = account::build_client(settings, runtime.blocking());
    if (!client) throw std::runtime_error("hosted client refused");
    auto clients = hosted::BearerClients::build(std::move(*client), settings, runtime.blocking());
    if (!clients) throw std::runtime_error("bearer clients refused");
    // An upload given up on runs on to its client's bound: 3 s here, so that
    // the transcriber's stop joins it soon.
    auto quick = settings;
    quick.total_timeout = std::chrono::seconds(3);
    auto transcription = account::build_client(quick, runtime.blocking());
    if (!transcription) throw std::runtime_error("hosted client refused");
    // Only the transcription client gets the short bound; the other bearer clients keep the
    // ordinary settings.
    clients->transcription = std::move(*transcription);
    auto bearer = std::make_shared<hosted::BearerHandle>();
    *bearer = {
        std::make_shared<const hosted::VelmoraBearerApi>(std::move(*clients), *account::parse_origin(hosted_.origin())),
        service};
    return std::make_shared<VelmoraVoiceTranscriber>(bearer, shared_clock(), runtime.executor());
  }
};

}  // namespace vz::voice::testing
