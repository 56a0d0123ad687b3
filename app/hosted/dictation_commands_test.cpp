// The dictation take and microphone commands through the program's
// dispatcher, as the page calls them, over a real database file and the
// local session: their refusals in order, the views in their key order, a
// take from its permission to its text, and then a real PulseAudio server
// whose microphone hears a spoken sentence and one that has only a
// Bluetooth microphone.

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/session/local_session.hpp"
#include "account/session/signed_in_session.hpp"
#include "app/settings_command_test_fixture.hpp"
#include "app/test_support/fake_app_handle.hpp"
#include "app/window/shell_handlers.hpp"
#include "app/window/startup_flag.hpp"
#include "libs/process/child_reaper.hpp"
#include "platform/voice/voice_capture_linux.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/scripted_pickers.hpp"
#include "tests/support/temp_dir.hpp"
#include "voice/dictation/dictation_controller.hpp"
#include "voice/dictation/dictation_test_support.hpp"
#include "voice/dictation/whisper_test_support.hpp"
#include "voice/voice_module.hpp"

namespace vz::app {
namespace {

using platform::VoiceInputTransport;
using voice::testing::eventually;
using voice::testing::mic;

// The commands compare ids as parsed values, not as text. This id also goes out later in capitals
// without hyphens and still finds the same take, and the second id is written in braces.
constexpr std::string_view kId = "6f9619ff-8b86-4d11-b42d-00c04fc964ff";
constexpr std::string_view kOtherId = "{7f9619ff-8b86-4d11-b42d-00c04fc964ff}";
// This one parses as a UUID but names no usable take, so the take commands refuse it even at the
// accepted schema version. That lets a test place a bad id behind other faults.
constexpr std::string_view kNilDictationId = "00000000-0000-0000-0000-000000000000";
// One refusal covers several causes: a nil id, an id nobody started, a take of another session, a
// session that no longer holds, and a permission probe that found only a Bluetooth microphone.
constexpr std::string_view kTakeEnded = "This dictation take ended or belongs to another session.";

// Its text carries the number of samples it was handed, so a transcript read through the commands
// shows how much audio reached the hosted path. It ignores the string argument and never fails.
class CountingTranscriber final : public voice::DictationTranscriber {
 public:
  boost::asio::awaitable<std::expected<std::string, domain::StaticSentence>> transcribe(
      std::vector<std::int16_t> samples, std::string) override {
    heard = samples.size();
    co_return "dictated " + std::to_string(samples.size()) + " samples";
  }
  // Atomic because the coroutine writes it while the test body reads it from its own thread.
  std::atomic<std::size_t> heard = 0;
};

// An authority that holds until the test lets the session go.
class HeldAuthority final : public voice::TakeAuthority {
 public:
  // Reads the flag at each check, so a test can withdraw the authority in the middle of a take.
  // begin_effect() below doesn't look at the flag, which leaves this method as the one that
  // reports the loss.
  boost::asio::awaitable<bool> valid() override { co_return holds.load(); }
  // The same user the fixture saves settings for, so a take started with this authority belongs to
  // a user whose mode is Cloud.
  std::optional<std::string> user_id() const override { return std::string(account::kLocalUserId); }
  boost::asio::awaitable<std::optional<account::AuthenticatedEffect>> begin_effect() override {
    co_return account::AuthenticatedEffect{};
  }
  std::atomic<bool> holds = true;
};

// The defaults make a request that passes the schema and id checks. Tests pass version 0 or 2 to
// get one below or above the accepted version 1.
std::string take_request(std::string_view id = kId, int version = 1) {
  return core::write_json(core::Json{{"request", {{"supportedSchemaVersion", version}, {"requestId", id}}}});
}
// The body for commands that take no request id. Sent to a take command, it also serves as the
// request whose id is missing.
std::string dictation_read_request(int version = 1) {
  return core::write_json(core::Json{{"request", {{"supportedSchemaVersion", version}}}});
}
// Returns the names in the order the object holds them. The views expect an order that isn't
// alphabetical, such as "schemaVersion" before "canStart", so the comparisons depend on core::Json
// keeping insertion order.
std::vector<std::string> keys(const core::Json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

// Fixture that swaps the dictation controller for one with a scripted microphone and transcriber,
// then drives it through the command dispatcher. Derived fixtures replace the capture side or the
// local engine and keep the rest.
class DictationCommands : public testing::SettingsCommandTest {
 protected:
  // The base set-up comes first because controller() reads services_. Cloud mode sends the takes
  // to the counting transcriber; the local engine here is an empty one and could not produce text.
  void SetUp() override {
    SettingsCommandTest::SetUp();
    domain::DictationSettings cloud;
    cloud.mode = domain::DictationMode::Cloud;
    ASSERT_TRUE(run(controller()->update_settings(std::string(account::kLocalUserId), cloud)).has_value());
  }
  // GoogleTest runs TearDown even when SetUp skipped the test, and then services_ was never built,
  // hence the check. run() waits for the shutdown to finish before the members it uses are
  // destroyed.
  void TearDown() override {
    if (services_) run(controller()->shut_down());
  }
  // Builds the controller over the modules' own persistence, so settings go to the real database,
  // and on the runtime's executor, the same one run() uses for direct calls.
  void adjust(AppModules& modules) override {
    modules.voice->dictation = std::make_shared<voice::DictationController>(
        voice::DictationController::Parts{.persistence = modules.persistence,
                                          .capture = backend(),
                                          .transcriber = transcriber_,
                                          .local = std::make_shared<voice::EmptyLocalEngine>(),
                                          .clock = clock_},
        state_.runtime().executor());
  }
  // Virtual so that a fixture over real sound tools can supply its own backend without repeating
  // adjust(). The call happens after construction, so the override of the most derived fixture is
  // the one that runs.
  virtual std::shared_ptr<platform::VoiceCaptureBackend> backend() { return microphones_; }

  // Runs a controller coroutine on the runtime's executor and hands its result back to the test
  // thread. Tests use it for steps that bypass the dispatcher, such as saving settings or starting
  // a take under a foreign binding.
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return vz::testing::run_on(state_.runtime().executor(), std::move(operation));
  }
  const std::shared_ptr<voice::DictationController>& controller() { return services_->voice->dictation; }
  // The binding of the local session, which owns the window's takes.
  std::string binding() { return state_.registered<account::SignedInSession>()->entitle().session_binding().value(); }
  // A refused read returns the whole error object in place of the phase. It compares unequal to
  // any phase name, so reaches() keeps polling and a direct comparison fails without an exception.
  core::Json phase_of(std::string_view id = kId) {
    core::Json read = call("read_dictation", take_request(id));
    return read.contains("ok") ? read["ok"]["phase"] : read;
  }
  // Polls through read_dictation, so it works for takes owned by the window's session only. The
  // polling isn't passive: a read after the take's authority has lapsed cancels that take.
  bool reaches(std::string_view phase, std::string_view id = kId) {
    return eventually([&] { return phase_of(id) == phase; });
  }

  // Declared before the microphones because their initializer dereferences it, and members are
  // initialized in declaration order. The controller and the child reaper of the PulseAudio
  // fixture share this clock.
  std::shared_ptr<core::SystemClock> clock_ = std::make_shared<core::SystemClock>();
  std::shared_ptr<voice::testing::ScriptedMicrophones> microphones_ =
      std::make_shared<voice::testing::ScriptedMicrophones>(*clock_);
  std::shared_ptr<CountingTranscriber> transcriber_ = std::make_shared<CountingTranscriber>();
};

// Each request carries several faults at once, and the answer shows which check came first. A
// foreign surface with version 2 and a nil id gets the surface refusal; the same body from the
// allowed surface gets the schema refusal; with version 1 the nil id is what remains.
TEST_F(DictationCommands, EachCommandChecksTheSurfaceTheSchemaAndTheRequestIdInThatOrder) {
  const core::Json not_allowed = error("invalid_request", "This request is not allowed from this surface.");
  const core::Json unsupported = error("unsupported_schema", "This state was written by a newer Velmora build.");
  const core::Json ended = error("invalid_request", kTakeEnded);
  const std::vector<std::string> take_commands = {"start_dictation", "read_dictation", "stop_dictation",
                                                  "cancel_dictation", "request_dictation_permission"};
  const std::vector<std::string> read_commands = {"read_dictation_availability", "list_dictation_input_devices"};
  for (const std::string& command : take_commands) {
    EXPECT_EQ(call(command, take_request(kNilDictationId, 2), "browser-pane-1"), not_allowed) << command;
    // Version 0 gets the same answer as version 2: whatever differs from the supported version is
    // refused with one sentence, older or newer.
    EXPECT_EQ(call(command, take_request(kNilDictationId, 0)), unsupported) << command;
    EXPECT_EQ(call(command, take_request(kNilDictationId, 2)), unsupported) << command;
    EXPECT_EQ(call(command, take_request(kNilDictationId)), ended) << command;
    // For malformed bodies just the error code is compared, which leaves the wording of the parse
    // error free to change.
    const core::Json missing = call(command, dictation_read_request());
    EXPECT_EQ(missing["error"]["code"], "invalid_request") << command << ": no request id";
    // The id and version are valid here, so the extra "microphone" key alone causes the refusal.
    // Requests are strict about keys they don't know.
    const core::Json unknown =
        call(command, core::write_json(core::Json{
                          {"request", {{"supportedSchemaVersion", 1}, {"requestId", kId}, {"microphone", true}}}}));
    EXPECT_EQ(unknown["error"]["code"], "invalid_request") << command << ": an unknown key";
  }
  for (const std::string& command : read_commands) {
    EXPECT_EQ(call(command, dictation_read_request(2), "browser-pane-1"), not_allowed) << command;
    EXPECT_EQ(call(command, dictation_read_request(0)), unsupported) << command;
    EXPECT_EQ(call(command, dictation_read_request(2)), unsupported) << command;
  }
  // No take under that id yet.
  for (const std::string command : {"read_dictation", "stop_dictation", "cancel_dictation"}) {
    // start_dictation is left out of this list because a valid unused id is exactly what it
    // accepts. It would create the take the others must not find.
    EXPECT_EQ(call(command, take_request()), ended) << command;
  }
}

TEST_F(DictationCommands, TheViewsKeepTheirKeysInOrderWithGeneratedNames) {
  // One microphone for each kind of generated name. Unknown is the case without a transport word
  // and comes out as "Available microphone".
  microphones_->list({mic(1, 10, VoiceInputTransport::BuiltIn, true), mic(2, 20, VoiceInputTransport::Bluetooth),
                      mic(3, 30, VoiceInputTransport::Usb), mic(4, 40, VoiceInputTransport::Unknown)});
  // An undecided permission is reported as one the page may ask for: canRequestPermission is true
  // while canStart stays false.
  microphones_->answer(platform::MicrophonePermission::NotDetermined);
  const core::Json availability = call("read_dictation_availability", dictation_read_request())["ok"];
  EXPECT_EQ(keys(availability), (std::vector<std::string>{"schemaVersion", "state", "canRequestPermission", "canStart",
                                                          "guidance", "localEngines"}));
  EXPECT_EQ(availability["state"], "permissionRequired");
  EXPECT_EQ(availability["canRequestPermission"], true);
  EXPECT_EQ(availability["canStart"], false);
  // Both engines are listed although the fixture's local engine is empty, so the page can show
  // them as unavailable with their detail.
  ASSERT_EQ(availability["localEngines"].size(), 2u);
  EXPECT_EQ(keys(availability["localEngines"][0]), (std::vector<std::string>{"id", "label", "available", "detail"}));
  EXPECT_EQ(availability["localEngines"][0]["id"], "whisper");
  EXPECT_EQ(availability["localEngines"][1]["id"], "parakeet");

  const core::Json catalog = call("list_dictation_input_devices", dictation_read_request())["ok"];
  EXPECT_EQ(keys(catalog), (std::vector<std::string>{"schemaVersion", "devices", "selectedId"}));
  EXPECT_EQ(catalog["selectedId"], nullptr) << "automatic choice";
  std::vector<std::string> names;
  for (const core::Json& device : catalog["devices"]) {
    EXPECT_EQ(keys(device), (std::vector<std::string>{"id", "name", "isBluetooth"}));
    // Compares two booleans, so it checks both directions: the flag must be true for the Bluetooth
    // device and false for the other three.
    EXPECT_EQ(device["isBluetooth"], device["name"] == "Bluetooth microphone 2");
    names.push_back(device["name"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Built-in microphone 1", "Bluetooth microphone 2", "USB microphone 3",
                                             "Available microphone 4"}));

  // The chosen microphone is the selected one while it is listed.
  domain::DictationSettings settings;
  // The call takes a complete settings object, so the mode is set again beside the device id.
  settings.mode = domain::DictationMode::Cloud;
  // Index 2 is the USB microphone. The id is taken from the catalog because that is the form the
  // page receives and sends back.
  settings.device_id = catalog["devices"][2]["id"].get<std::string>();
  ASSERT_TRUE(run(controller()->update_settings(std::string(account::kLocalUserId), settings)).has_value());
  EXPECT_EQ(call("list_dictation_input_devices", dictation_read_request())["ok"]["selectedId"],
            catalog["devices"][2]["id"]);
  // The saved choice isn't touched here; just the device list shrinks. A choice that matches no
  // listed device must read as null, so the page never gets a selectedId that its list lacks.
  microphones_->list({mic(1, 10, VoiceInputTransport::BuiltIn, true)});
  EXPECT_EQ(call("list_dictation_input_devices", dictation_read_request())["ok"]["selectedId"], nullptr)
      << "it is gone";
  // A failure to list devices has to surface as an error. An empty list would look to the page
  // like a machine without microphones.
  microphones_->fail_devices(true);
  EXPECT_EQ(call("list_dictation_input_devices", dictation_read_request()),
            error("invalid_request", "Dictation is unavailable. Check Voice settings and try again."));
}

// Follows one id through the whole life of a take: refused for want of permission, starting,
// recording, done, cancelled. The refused start doesn't use up the id, since the same id starts
// the take later.
TEST_F(DictationCommands, ATakeRunsFromThePermissionToItsTextAndIsCancelledAfterwards) {
  microphones_->list({mic(1, 10, VoiceInputTransport::Usb, true)});
  microphones_->answer(platform::MicrophonePermission::NotDetermined);
  // Keeps the scripted capture running until it is told to stop, so the take stays in "recording"
  // while the conflicting commands are tried.
  microphones_->record_until_stopped(true);
  EXPECT_EQ(call("start_dictation", take_request()),
            error("invalid_request", "Enable microphone access in Voice settings first."));
  // The permission request has an id of its own, separate from the take's. Its answer is the
  // availability view, so the page sees the new state without a second call.
  const core::Json granted = call("request_dictation_permission", take_request(kOtherId));
  EXPECT_EQ(granted["ok"]["state"], "ready") << granted;
  EXPECT_EQ(granted["ok"]["canStart"], true);

  const core::Json first = call("start_dictation", take_request());
  ASSERT_TRUE(first.contains("ok")) << first;
  EXPECT_EQ(keys(first["ok"]), (std::vector<std::string>{"schemaVersion", "requestId", "phase", "level", "durationMs",
                                                         "transcript", "error"}));
  EXPECT_EQ(first["ok"]["requestId"], kId);
  // The command answers before the capture runs, so the first view says "starting" and the
  // recording phase has to be polled for.
  EXPECT_EQ(first["ok"]["phase"], "starting");
  EXPECT_EQ(first["ok"]["error"], nullptr);
  ASSERT_TRUE(reaches("recording"));
  // Starting again with the id of the running take returns its current view, so a repeated call
  // from the page is harmless. A different id is refused below, because one take runs at a time.
  EXPECT_EQ(call("start_dictation", take_request())["ok"]["phase"], "recording") << "the same take answers again";
  EXPECT_EQ(call("request_dictation_permission", take_request(kOtherId)),
            error("invalid_request", "Finish the active voice operation first."));
  EXPECT_EQ(call("start_dictation", take_request(kOtherId)),
            error("invalid_request", "Finish the active dictation take first."));

  // Stop acknowledges at once and the transcription goes on behind it, which is why "done" is
  // awaited separately.
  EXPECT_EQ(call("stop_dictation", take_request()), saved());
  EXPECT_EQ(call("stop_dictation", take_request()), saved()) << "a second stop changes nothing";
  ASSERT_TRUE(reaches("done"));
  // The first id again, in capitals and without hyphens. Ids must be matched after parsing for
  // this read to find the take.
  const core::Json done = call("read_dictation", take_request("6F9619FF8B864D11B42D00C04FC964FF"))["ok"];
  // The transcriber writes the size of the buffer it got, so this shows that the scripted
  // capture's 16000 samples arrived complete.
  EXPECT_EQ(done["transcript"], "dictated 16000 samples");
  EXPECT_EQ(done["level"], 0.0);
  EXPECT_EQ(call("stop_dictation", take_request()), saved()) << "stopping a finished take";
  EXPECT_EQ(microphones_->captures_running, 0);

  // Cancelling a finished take is allowed and erases its text. The take stays readable as
  // "cancelled", unlike after a page load, where its id is no longer known.
  EXPECT_EQ(call("cancel_dictation", take_request()), saved());
  const core::Json cancelled = call("read_dictation", take_request())["ok"];
  EXPECT_EQ(cancelled["phase"], "cancelled");
  EXPECT_EQ(cancelled["transcript"], "");
}

// Covers the two conditions for reading a take separately: first a valid authority under a foreign
// binding, then the right binding with an authority that stops holding.
TEST_F(DictationCommands, OnlyTheSessionThatStartedATakeReadsItAndOnlyWhileThatSessionHolds) {
  microphones_->list({mic(1, 10, VoiceInputTransport::Usb, true)});
  microphones_->record_until_stopped(true);
  const core::Uuid id = core::Uuid::parse(kId).value();
  auto authority = std::make_shared<HeldAuthority>();
  // Started on the controller directly, because a command would use the window's own session
  // binding and could not create a foreign take.
  ASSERT_TRUE(run(controller()->start("binding-of-another-session", id, authority)).has_value());
  for (const std::string command : {"read_dictation", "stop_dictation", "cancel_dictation"}) {
    EXPECT_EQ(call(command, take_request()), error("invalid_request", kTakeEnded)) << command;
  }
  // Looks past the dispatcher at the take itself: the refused stop and cancel above must not have
  // reached it.
  EXPECT_EQ(controller()->take("binding-of-another-session", id).value()->snapshot().phase, voice::TakePhase::Recording)
      << "the other session's take runs on";
  // Frees the single take slot. Without it the next start would be refused because a take is still
  // active.
  controller()->cancel_all();

  const core::Uuid own = core::Uuid::parse(kOtherId).value();
  // Now the binding is the window's, so the commands find the take, while the authority remains
  // the one the test can switch off.
  ASSERT_TRUE(run(controller()->start(binding(), own, authority)).has_value());
  ASSERT_TRUE(reaches("recording", kOtherId));
  authority->holds = false;
  EXPECT_EQ(call("read_dictation", take_request(kOtherId)), error("invalid_request", kTakeEnded));
  // The controller still holds the take, so its phase can be inspected even though the page is
  // told that it ended.
  EXPECT_EQ(controller()->take(binding(), own).value()->snapshot().phase, voice::TakePhase::Cancelled)
      << "a read after the session ended cancels the take";
  // The capture winds down after the take is marked cancelled, so its end is polled for and not
  // asserted at once.
  EXPECT_TRUE(eventually([&] { return microphones_->captures_running == 0; }));
}

// The page that started a take is gone after a reload and could never stop it, so the start of a
// page load has to release the microphone.
TEST_F(DictationCommands, ANewPageCancelsTheTakeAndThePendingPermission) {
  microphones_->list({mic(1, 10, VoiceInputTransport::Usb, true)});
  microphones_->record_until_stopped(true);
  ASSERT_TRUE(call("start_dictation", take_request()).contains("ok"));
  ASSERT_TRUE(reaches("recording"));
  testing::FakeAppHandle app;
  // The handler is called directly with the Started phase of the main webview, so no window is
  // needed. The same call is made over PulseAudio further down.
  make_page_load_handler(state_, StartupFailedFlag())(
      app, shell::PageLoadEvent{
               .webview_label = "main", .url = "velmora://localhost/", .phase = shell::PageLoadPhase::Started});
  EXPECT_TRUE(eventually([&] { return microphones_->captures_running == 0; }));
  EXPECT_EQ(call("read_dictation", take_request()), error("invalid_request", kTakeEnded)) << "the take is gone";
  // Besides the take being gone, the controller must report no voice operation at all; otherwise
  // the new page could not begin one.
  EXPECT_TRUE(controller()->ensure_no_active_voice_operation().has_value());
}

// The same commands over PulseAudio's tools and a real server.
class DictationCommandsOnPulseAudio : public DictationCommands {
 protected:
  // The order matters. The skip comes before anything is built, and the server is up before the
  // base set-up creates a capture backend that points at its runtime folder.
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/pulseaudio") || !std::filesystem::exists("/usr/bin/espeak-ng")) {
      GTEST_SKIP() << "pulseaudio and espeak-ng are not installed (scripts/install-deps installs them)";
    }
    for (const char* name : {"run", "home"}) {
      std::filesystem::create_directories(sound_ / name);
      // Replaces the default mode with access for the owner alone, as PulseAudio expects its
      // runtime directory to be private to the user.
      std::filesystem::permissions(sound_ / name, std::filesystem::perms::owner_all);
    }
    server_.emplace(vz::testing::PulseServerOptions{
        .runtime_folder = sound_ / "run", .home = sound_ / "home", .sources = sources()});
    DictationCommands::SetUp();
  }
  // The controller shuts down first so that its sound tools can exit; then the reaper must have no
  // children left. After a skipped set-up server_ is empty and there is nothing to wait for.
  void TearDown() override {
    DictationCommands::TearDown();
    // The last tool ends with the take; its reaping may trail it a little.
    if (server_) {
      EXPECT_TRUE(eventually([&] { return reaper_.watched_children() == 0; })) << reaper_.watched_children();
    }
  }
  // The first string is the source name that pactl and feed() use later, the second its bus, from
  // which the transport is derived. SetUp calls this virtually, so a derived fixture changes the
  // hardware by overriding it alone.
  virtual std::vector<vz::testing::PulsePipeSource> sources() { return {{"alsa_input.test", "usb"}}; }
  // The backend gets the same runtime folder as the test server. That is how its tools reach this
  // server and not the sound server of the user who runs the tests.
  std::shared_ptr<platform::VoiceCaptureBackend> backend() override {
    return std::make_shared<platform::NativeVoiceCaptureBackend>(
        reaper_.handle(), platform::VoiceCaptureLocations{.tool_folder = "/usr/bin", .runtime_folder = sound_ / "run"});
  }
  std::size_t recorders() const;

  // Members are destroyed in reverse order, so the server stops before the reaper goes and before
  // the folder with its socket is removed.
  vz::testing::TempDir sound_;
  pty::ChildReaper reaper_{*clock_};
  std::optional<vz::testing::PulseServer> server_;
};

// Counts the parec processes whose command line names this server's socket, so recorders of other
// tests or of the desktop don't disturb the result. A process that has exited but isn't reaped has
// an empty cmdline on Linux and isn't counted; TearDown checks the reaping.
std::size_t DictationCommandsOnPulseAudio::recorders() const {
  std::size_t count = 0;
  const std::string socket = server_->socket().native();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().native();
    // Entries of /proc that aren't purely digits are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The arguments in cmdline are separated by NUL bytes. std::string carries them along, so
    // find() still sees the arguments after the first.
    const std::string command = vz::testing::read_file(entry.path() / "cmdline");
    if (command.starts_with("/usr/bin/parec") && command.find(socket) != std::string::npos) ++count;
  }
  return count;
}

TEST_F(DictationCommandsOnPulseAudio, ASpokenSentenceIsStoppedAndReadUntilItsTextAndAReloadEndsTheNextTake) {
  ASSERT_TRUE(server_->pactl({"set-default-source", "alsa_input.test"}));
  server_->feed("alsa_input.test", vz::testing::fixture_path("voice/pipe_feeder.py"));
  EXPECT_EQ(call("read_dictation_availability", dictation_read_request())["ok"]["state"], "permissionRequired");
  // The probe needs the default source and its feeder from the lines above, since it has to hear a
  // working microphone before it answers "ready".
  const core::Json granted = call("request_dictation_permission", take_request(kOtherId));
  ASSERT_EQ(granted["ok"]["state"], "ready") << granted;

  ASSERT_TRUE(call("start_dictation", take_request()).contains("ok"));
  ASSERT_TRUE(reaches("recording"));
  // Spoken after the recording phase is reached, so the sentence falls inside the take.
  server_->say("Velmora records this sentence for the dictation test.");
  // Stopped while the sentence plays: what was heard so far is transcribed.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(call("stop_dictation", take_request()), saved());
  // Also stops waiting on "error", so a failed take shows its view in the next assertion and
  // doesn't run into the timeout.
  ASSERT_TRUE(eventually([&] { return phase_of() == "done" || phase_of() == "error"; }));
  const core::Json done = call("read_dictation", take_request())["ok"];
  ASSERT_EQ(done["phase"], "done") << done;
  // The expected count comes from the transcriber, because a real recording has no fixed length.
  EXPECT_EQ(done["transcript"], "dictated " + std::to_string(transcriber_->heard.load()) + " samples");
  // At 16 samples per millisecond, the 800 ms pause alone gives 16 * 800 = 12800 samples. The take
  // began before the pause, so more than that must have arrived.
  EXPECT_GT(transcriber_->heard, 16u * 800u);
  EXPECT_LT(done["durationMs"].get<std::uint64_t>(), 20'000u);
  EXPECT_TRUE(eventually([&] { return recorders() == 0; }));

  ASSERT_TRUE(call("start_dictation", take_request(kOtherId)).contains("ok"));
  ASSERT_TRUE(reaches("recording", kOtherId));
  // Exactly one recorder must be running before the reload; otherwise the zero counted afterwards
  // would prove nothing.
  ASSERT_EQ(recorders(), 1u);
  testing::FakeAppHandle app;
  make_page_load_handler(state_, StartupFailedFlag())(
      app, shell::PageLoadEvent{
               .webview_label = "main", .url = "velmora://localhost/", .phase = shell::PageLoadPhase::Started});
  EXPECT_TRUE(eventually([&] { return recorders() == 0; })) << "the reload ended the recording";
  EXPECT_EQ(call("read_dictation", take_request(kOtherId)), error("invalid_request", kTakeEnded));
}

class DictationCommandsWithOnlyABluetoothMicrophone : public DictationCommandsOnPulseAudio {
 protected:
  // The rest of the fixture is inherited, so the tests differ from the ones above just in the bus
  // of the single source.
  std::vector<vz::testing::PulsePipeSource> sources() override { return {{"bluez_input.test", "bluetooth"}}; }
};

// The Bluetooth microphone is listed but isn't used for the permission probe. The request fails,
// and the state must stay requestable so the user can try again with another microphone.
TEST_F(DictationCommandsWithOnlyABluetoothMicrophone, TheProbeFailsAndThePermissionStaysRequired) {
  EXPECT_EQ(call("request_dictation_permission", take_request()), error("invalid_request", kTakeEnded));
  const core::Json availability = call("read_dictation_availability", dictation_read_request())["ok"];
  EXPECT_EQ(availability["state"], "permissionRequired");
  EXPECT_EQ(availability["canRequestPermission"], true);
  const core::Json catalog = call("list_dictation_input_devices", dictation_read_request())["ok"];
  ASSERT_EQ(catalog["devices"].size(), 1u);
  EXPECT_EQ(catalog["devices"][0]["name"], "Bluetooth microphone 1");
  EXPECT_EQ(catalog["devices"][0]["isBluetooth"], true);
}

// The fixture's session, until the test ends it: then every lease it
// issued fails its next check.
class EndableSession final : public account::SessionLeases, public std::enable_shared_from_this<EndableSession> {
 public:
  explicit EndableSession(std::shared_ptr<const account::SessionLeases> inner) : inner_(std::move(inner)) {}
  // The issuer is redirected to this object. Left as it was, later checks would go to the inner
  // source and never see the switch. Leases are still issued after the end; they fail when they
  // are checked.
  std::expected<account::SessionLease, domain::AuthServiceError> issue_lease() const override {
    auto lease = inner_->issue_lease();
    if (lease) lease->issuer = weak_from_this();
    return lease;
  }
  // The switch is asked first, so an ended session fails whatever the inner source says. Until
  // then the inner source decides.
  bool revalidate_lease(const account::SessionLease& lease) const override {
    return !ended && inner_->revalidate_lease(lease);
  }
  void revoke_lease(std::uint64_t lease_number) const override { inner_->revoke_lease(lease_number); }
  std::atomic<bool> ended = false;

 private:
  std::shared_ptr<const account::SessionLeases> inner_;
};

// The Whisper model choice over a scripted whisper.cpp that accepts the
// tiny model as the supported one, with scripted native pickers.
class WhisperModelCommands : public DictationCommands {
 protected:
  // The file has the real model's name but the tiny model's bytes. The engine accepts it because
  // adjust() gave it the tiny model's description as the supported one.
  void SetUp() override {
    DictationCommands::SetUp();
    state_.register_state(std::shared_ptr<platform::Dialogs>(pickers_));
    model_ = dir_.write("models/ggml-large-v3-turbo-q5_0.bin", tiny_.bytes);
    microphones_->list({mic(1, 10, VoiceInputTransport::Usb, true)});
    microphones_->record_until_stopped(true);
  }
  // Builds the controller anew with this engine as its local side. engine_ is kept as a member so
  // that tests can look at the slot and the readiness behind the commands.
  void adjust(AppModules& modules) override {
    engine_ = std::make_shared<voice::LocalWhisperEngine>(whisper_, state_.blocking_pool(), tiny_.supported());
    modules.voice->dictation = std::make_shared<voice::DictationController>(
        voice::DictationController::Parts{.persistence = modules.persistence,
                                          .capture = backend(),
                                          .transcriber = transcriber_,
                                          .local = engine_,
                                          .clock = clock_},
        state_.runtime().executor());
  }
  core::Json select() { return call("select_dictation_whisper_model", dictation_read_request()); }
  // Scripts the picker's answer ahead of time, so it has to be called before select().
  void pick(vz::testing::PickerAnswer answer) { pickers_->script(std::move(answer)); }
  // select() blocks until the load is over, so it runs on its own thread while the test holds the
  // load and tries other commands. Release hold_load before get(), or get() has nothing to wait
  // for that can finish.
  std::future<core::Json> select_later() {
    return std::async(std::launch::async, [this] { return select(); });
  }
  // In Local mode a take needs the Whisper engine; in the Cloud mode set by the base fixture it
  // goes to the counting transcriber.
  void use_local_mode() {
    domain::DictationSettings local;
    local.mode = domain::DictationMode::Local;
    ASSERT_TRUE(run(controller()->update_settings(std::string(account::kLocalUserId), local)).has_value());
  }

  voice::testing::TinyModel tiny_;
  std::shared_ptr<voice::testing::ScriptedWhisper> whisper_ = std::make_shared<voice::testing::ScriptedWhisper>();
  std::shared_ptr<voice::LocalWhisperEngine> engine_;
  std::shared_ptr<vz::testing::ScriptedPickers> pickers_ = std::make_shared<vz::testing::ScriptedPickers>();
  vz::testing::TempDir dir_;
  std::filesystem::path model_;
};

constexpr std::string_view kWhisperReady = "Whisper Turbo Q5 is ready on this device for this app session.";
constexpr std::string_view kChooseModel =
    "Choose the Whisper Turbo Q5 model in Voice settings to enable local dictation. It is the file "
    "ggml-large-v3-turbo-q5_0.bin (about 574 MB), which Velmora does not download.";

// Walks through the picker's answers from cancelled to a wrong file. Each must end without a load,
// which the counter confirms at the end.
TEST_F(WhisperModelCommands, ThePickerAnswersAreCheckedBeforeAnythingLoads) {
  EXPECT_EQ(call("select_dictation_whisper_model", dictation_read_request(), "settings"),
            error("invalid_request", "This request is not allowed from this surface."));
  EXPECT_EQ(call("select_dictation_whisper_model", dictation_read_request(2)),
            error("unsupported_schema", "This state was written by a newer Velmora build."));
  // An empty list is a cancelled picker. That is no error: the answer is the availability view,
  // unchanged, with the engine still asking for a model.
  pick(std::vector<std::filesystem::path>{});
  const core::Json cancelled = select();
  ASSERT_TRUE(cancelled.contains("ok")) << cancelled;
  EXPECT_EQ(cancelled["ok"]["localEngines"][0]["available"], false);
  EXPECT_EQ(cancelled["ok"]["localEngines"][0]["detail"], kChooseModel);
  // Differs from a cancelled picker: the dialog ended without any answer, and the page gets an
  // error.
  pick(vz::testing::EndWithoutAnswer{});
  EXPECT_EQ(select(), error("invalid_request", "The model picker could not complete."));
  // One entry with an empty path is a choice that names no local file, so it has a refusal of its
  // own.
  pick(std::vector<std::filesystem::path>{std::filesystem::path()});
  EXPECT_EQ(select(), error("invalid_request", "Choose a local Whisper model file."));
  pick(std::vector<std::filesystem::path>{dir_ / "models" / "other.bin"});
  EXPECT_EQ(select(), error("invalid_request",
                            "Choose the original ggml-large-v3-turbo-q5_0.bin model. Its size and integrity must "
                            "match the supported version."));
  EXPECT_EQ(whisper_->script->loads, 0);
  EXPECT_FALSE(engine_->model_ready());

  const std::optional<platform::FileDialogOptions> options = pickers_->last_options();
  ASSERT_TRUE(options);
  EXPECT_EQ(options->title, "Choose verified Whisper Turbo Q5 model");
  ASSERT_EQ(options->filters.size(), 1u);
  EXPECT_EQ(options->filters[0].name, "Whisper model");
  EXPECT_EQ(options->filters[0].patterns, std::vector<std::string>{"*.bin"});
  EXPECT_TRUE(options->single_file);
}

// The load counter goes 1, 2 while the number of living models is 1 after each round. The old
// model must be gone by the time the command answers, or two large models would stay in memory.
TEST_F(WhisperModelCommands, ChoosingTheModelAgainReplacesItAndFreesTheOldOneBeforeTheAnswer) {
  for (int round = 1; round <= 2; ++round) {
    pick(std::vector<std::filesystem::path>{model_});
    const core::Json chosen = select();
    ASSERT_TRUE(chosen.contains("ok")) << chosen;
    EXPECT_EQ(chosen["ok"]["localEngines"][0]["available"], true);
    EXPECT_EQ(chosen["ok"]["localEngines"][0]["detail"], kWhisperReady);
    EXPECT_EQ(whisper_->script->loads, round);
    EXPECT_EQ(whisper_->script->models_alive, 1) << "round " << round;
  }
  use_local_mode();
  const core::Json started = call("start_dictation", take_request());
  ASSERT_TRUE(started.contains("ok")) << started;
  ASSERT_TRUE(reaches("recording"));
  EXPECT_EQ(call("stop_dictation", take_request()), saved());
  ASSERT_TRUE(reaches("done"));
  // "scripted words" comes from the Whisper script. The hosted transcriber would have answered
  // "dictated ... samples", so this shows that the take used the chosen model.
  EXPECT_EQ(call("read_dictation", take_request())["ok"]["transcript"], "scripted words");
}

// Starts with a model in place, so the test can tell a dropped replacement from a lost original:
// after the failed commit one model is alive and the slot is Loaded again.
TEST_F(WhisperModelCommands, OneModelChangeAtATimeAndNoneWhileATakeStartsDuringTheLoad) {
  pick(std::vector<std::filesystem::path>{model_});
  ASSERT_TRUE(select().contains("ok"));
  // A replacement loads: a second picker is refused, a local take finds the
  // engine busy, and a hosted take that starts meanwhile makes the commit
  // fail, which drops the new model.
  whisper_->script->hold_load = true;
  pick(std::vector<std::filesystem::path>{model_});
  std::future<core::Json> loading = select_later();
  // Waits until the load has really begun. Without this the second select() could run before the
  // first one holds the picker.
  ASSERT_TRUE(eventually([&] { return whisper_->script->loading.load(); }));
  EXPECT_EQ(select(), error("invalid_request", "Finish the open picker first."));
  use_local_mode();
  EXPECT_EQ(call("start_dictation", take_request()),
            error("invalid_request", "The local speech engine is finishing another operation. Try again shortly."));
  // Back to hosted transcription, which doesn't need the busy engine, so a take can start while
  // the replacement is still loading.
  domain::DictationSettings cloud;
  cloud.mode = domain::DictationMode::Cloud;
  ASSERT_TRUE(run(controller()->update_settings(std::string(account::kLocalUserId), cloud)).has_value());
  ASSERT_TRUE(call("start_dictation", take_request()).contains("ok"));
  ASSERT_TRUE(reaches("recording"));
  // Released after the take is recording, so the commit is certain to meet an active voice
  // operation.
  whisper_->script->hold_load = false;
  EXPECT_EQ(loading.get(), error("invalid_request", "Finish the active voice operation before changing models."));
  EXPECT_EQ(whisper_->script->models_alive, 1) << "the new model is dropped, the old one stays";
  EXPECT_EQ(engine_->probe_slot(), voice::LocalEngineSlot::Loaded);
  // While the take records, no change even begins to load.
  pick(std::vector<std::filesystem::path>{model_});
  EXPECT_EQ(select(), error("invalid_request", "Finish the active voice operation before changing models."));
  // The first choice and the dropped replacement make two loads; the refused third choice adds
  // none.
  EXPECT_EQ(whisper_->script->loads, 2);
  EXPECT_EQ(call("cancel_dictation", take_request()), saved());
}

// The session is already over when the picker returns a perfectly good file, so the session check
// is the one thing that can stop the load.
TEST_F(WhisperModelCommands, ASessionThatEndedIsRefusedBeforeTheFileIsRead) {
  auto session = std::make_shared<EndableSession>(state_.registered<account::SignedInSession>()->sign_in);
  // Commands look the session up in the shared state, so replacing its lease source here affects
  // the calls that follow. The wrapper keeps the old source inside.
  state_.registered<account::SignedInSession>()->sign_in = session;
  session->ended = true;
  // The refusal of another command serves as the expected value, so the model choice must answer
  // an ended session in the same way.
  const core::Json signed_out = call("read_dictation_availability", dictation_read_request());
  ASSERT_TRUE(signed_out.contains("error")) << signed_out;
  pick(std::vector<std::filesystem::path>{model_});
  EXPECT_EQ(select(), signed_out);
  EXPECT_EQ(whisper_->script->loads, 0);
}

// The session is valid when the choice begins and ends while the load is held, so a check made at
// the start alone would let the model through.
TEST_F(WhisperModelCommands, ASessionThatEndsDuringTheLoadDropsTheLoadedModel) {
  auto session = std::make_shared<EndableSession>(state_.registered<account::SignedInSession>()->sign_in);
  state_.registered<account::SignedInSession>()->sign_in = session;
  whisper_->script->hold_load = true;
  pick(std::vector<std::filesystem::path>{model_});
  std::future<core::Json> loading = select_later();
  ASSERT_TRUE(eventually([&] { return whisper_->script->loading.load(); }));
  // Set while the load is still held. In the reverse order the commit could finish before the
  // session ends.
  session->ended = true;
  whisper_->script->hold_load = false;
  const core::Json refused = loading.get();
  EXPECT_EQ(refused, call("read_dictation_availability", dictation_read_request()))
      << "checked again before the commit";
  EXPECT_TRUE(refused.contains("error")) << refused;
  EXPECT_FALSE(engine_->model_ready());
  EXPECT_EQ(whisper_->script->models_alive, 0) << "the loaded model is dropped";
  // The slot must return to Empty and not stay busy, so that a later session can choose a model.
  EXPECT_EQ(engine_->probe_slot(), voice::LocalEngineSlot::Empty);
}

}  // namespace
}  // namespace vz::app
