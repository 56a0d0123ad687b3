// The dictation controller's devices, availability and settings over a real
// database file and a scripted microphone backend on a manual clock; then
// the same settings round trip against a real PulseAudio server that is
// restarted in between.

#include "voice/dictation/dictation_controller.hpp"

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/async/runtime.hpp"
#include "libs/core/crypto.hpp"
#include "libs/process/child_reaper.hpp"
#include "persistence/persistence_test_support.hpp"
#include "persistence/voice/dictation_documents.hpp"
#include "platform/voice/voice_capture_linux.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "voice/dictation/dictation_test_support.hpp"

namespace vz::voice {
namespace {

using namespace std::chrono_literals;
using platform::MicrophonePermission;
using platform::NativeVoiceInput;
using platform::VoiceInputTransport;

using testing::kGuidance;
using testing::ScriptedMicrophones;

using testing::eventually;
using testing::identity;
using testing::mic;

// A success comes back as "(succeeded)", so a test that compares the result with a refusal
// sentence fails with a readable difference instead of reading an error that is not there.
template <typename T>
std::string failure(const DictationResult<T>& result) {
  return result ? "(succeeded)" : std::string(result.error().text());
}
// The chosen endpoint as text: its number, "none", or the failure.
std::string endpoint_of(const DictationResult<std::optional<std::uint64_t>>& result) {
  if (!result) return std::string(result.error().text());
  // Two layers are unwrapped here: the outer result says whether the call worked, the inner
  // optional whether a microphone was chosen. "none" is therefore a success without an endpoint,
  // not a refusal.
  return *result ? std::to_string(**result) : "none";
}
std::string text(domain::StaticSentence sentence) { return std::string(sentence.text()); }

using testing::ScriptedEngine;

// The members are built in the order they are declared: the persistence service needs the
// runtime's blocking pool, the scripted microphones need the clock, and the controller takes all
// of them. Moving a member above one it uses would hand over an object that does not exist yet.
// Destruction runs the other way round, so the fixture lets go of its controller first.
class DictationControllerTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return vz::testing::run_on(runtime_.executor(), std::move(operation));
  }
  // Unlike `run`, this returns while the operation is still going. The timeout tests need that,
  // because the test thread itself has to advance the manual clock before the operation can
  // finish.
  template <typename T>
  std::future<T> begin(boost::asio::awaitable<T> operation) {
    return vz::testing::start_future(runtime_.executor(), std::move(operation));
  }

  // A refused listing is recorded as a test failure and becomes an empty list, so callers that
  // index into the result must assert its size first.
  std::vector<ListedDevice> listed() {
    auto devices = run(controller_->refresh_devices());
    EXPECT_TRUE(devices.has_value());
    return devices.value_or(std::vector<ListedDevice>{});
  }
  // Finds the id by identity in a fresh listing, so the microphone must already be in the scripted
  // list. The listing is also what makes the controller know the id. Since an id is kept while
  // identity and endpoint stay the same, repeated calls give the same answer.
  std::string id_of(std::uint8_t fill) {
    for (const auto& device : listed()) {
      if (device.input.identity == identity(fill)) return device.device_id;
    }
    ADD_FAILURE() << "no microphone " << int(fill);
    return "";
  }
  // Writes for whatever `owner_` holds at the time of the call, so a test that changes the owner
  // must do so first. It returns the settings it was given, not the controller's answer.
  domain::DictationSettings stored_settings(domain::DictationSettings settings) {
    auto updated = run(controller_->update_settings(owner_, settings));
    EXPECT_TRUE(updated.has_value()) << (updated ? "" : updated.error().text());
    return settings;
  }
  // Puts a row directly into the database, past the controller, under the prefix followed by the
  // SHA-256 of the current owner. That allows a version number and a text of the test's own
  // choosing. The writer lock is held until the function returns.
  void store_row(std::int64_t version, std::string_view text) {
    auto writer = persistence_.database().lock();
    persistence::testing::store_document(
        **writer, std::string(persistence::dictation::kKeyPrefix) + core::sha256_hex(owner_), version, text);
  }
  // Builds a second controller over the same database, microphones, engine and clock. What it does
  // not share is the table of device ids, which lives in the controller's own state: ids handed
  // out by an earlier controller are unknown to this one, as after a restart of the program.
  std::shared_ptr<DictationController> restarted() {
    return std::make_shared<DictationController>(DictationController::Parts{.persistence = persistence_,
                                                                            .capture = microphones_,
                                                                            .transcriber = nullptr,
                                                                            .local = engine_,
                                                                            .clock = clock_},
                                                 runtime_.executor());
  }

  vz::testing::TempDir dir_;
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  persistence::PersistenceService persistence_ =
      persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", runtime_.blocking()).value();
  // Time stands still until a test calls `advance`, so a five second deadline can be tested to the
  // millisecond without waiting for it.
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<ScriptedMicrophones> microphones_ = std::make_shared<ScriptedMicrophones>(*clock_);
  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
  // Uses the members above through `restarted`, so it has to stay below all of them.
  std::shared_ptr<DictationController> controller_ = restarted();
  std::string owner_ = "user-1";
};

TEST_F(DictationControllerTest, ADeviceIdLastsWhileItsMicrophoneStaysOnItsEndpoint) {
  microphones_->list({mic(1, 10), mic(2, 20)});
  const auto first = listed();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].device_id.size(), 36u);
  // The 36 characters are the usual text form of a UUID, and version 4 means a random one: the id
  // carries nothing about the microphone it stands for.
  EXPECT_EQ(core::Uuid::parse(first[0].device_id)->version(), 4);
  EXPECT_NE(first[0].device_id, first[1].device_id);
  // The whole lists are compared, so the order and the inputs must be unchanged as well as the
  // ids.
  EXPECT_EQ(listed(), first) << "listed twice in a row";

  // The second microphone comes back under another endpoint; a third appears.
  microphones_->list({mic(3, 30), mic(1, 10), mic(2, 21)});
  // Microphone 1 is still the pair (1, 10) and keeps its id although it moved from first to second
  // place. Microphone 2 went from endpoint 20 to 21, so its old entry is dropped and it gets a new
  // id. Microphone 3 is new and must not inherit the dropped one.
  const auto second = listed();
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[1].device_id, first[0].device_id);
  EXPECT_NE(second[2].device_id, first[1].device_id);
  EXPECT_NE(second[0].device_id, first[1].device_id);
  // The dropped id is refused rather than led to the same microphone's new endpoint; only the id
  // from the latest listing reaches 21.
  EXPECT_EQ(failure(run(controller_->selected_device(first[1].device_id))), text(kMicrophoneDisconnected));
  EXPECT_EQ(endpoint_of(run(controller_->selected_device(second[2].device_id))), std::to_string(21));
}

TEST_F(DictationControllerTest, ABackendListThatBreaksARuleOrTakesFiveSecondsFailsListing) {
  std::vector<NativeVoiceInput> many;
  // Counting starts at 1 because an endpoint id of 0 is refused by itself, and the 65 entries
  // should break no rule but the one on size.
  for (std::uint8_t i = 1; i <= 65; ++i) many.push_back(mic(i, i));
  // Leaving out the last entry gives exactly 64, the largest list that is accepted, so both sides
  // of the limit are checked.
  std::vector<NativeVoiceInput> sixty_four(many.begin(), many.end() - 1);
  NativeVoiceInput zero = mic(1, 5);
  // The endpoint stays 5, a valid number, so the zeroed identity is the only reason left to refuse
  // this list.
  zero.identity = {};
  const std::vector<std::pair<std::string, std::vector<NativeVoiceInput>>> refused = {
      {"65 devices", many},
      {"endpoint id 0", {mic(1, 0)}},
      {"an identity of zeros", {zero}},
      {"one endpoint twice", {mic(1, 5), mic(2, 5)}},
      {"one identity twice", {mic(1, 5), mic(1, 6)}},
  };
  for (const auto& [label, inputs] : refused) {
    microphones_->list(inputs);
    EXPECT_EQ(failure(run(controller_->refresh_devices())), text(kDictationUnavailable)) << label;
  }
  // A good list straight after the refused ones also shows that a refusal leaves the controller
  // able to list again.
  microphones_->list(sixty_four);
  EXPECT_EQ(listed().size(), 64u);
  microphones_->fail_devices(true);
  EXPECT_EQ(failure(run(controller_->refresh_devices())), text(kDictationUnavailable)) << "a backend failure";
  microphones_->fail_devices(false);

  microphones_->hang(true);
  // The count is taken before the listing begins, since other waits may already be on the clock
  // and only the increase belongs to this call.
  const std::size_t before = clock_->pending_waits();
  auto listing = begin(controller_->refresh_devices());
  // The clock may move only once the listing has its waits registered. Were it advanced earlier,
  // the deadline would be counted from the later time, and the steps of 4999 ms and 1 ms would no
  // longer add up to it.
  ASSERT_TRUE(eventually([&] { return clock_->pending_waits() >= before + 2; }));
  clock_->advance(4'999ms);
  // These 100 ms are real time, unlike the manual clock's: they give a listing that ends too early
  // the chance to show it. One more manual millisecond then completes the five seconds.
  EXPECT_EQ(listing.wait_for(100ms), std::future_status::timeout);
  clock_->advance(1ms);
  EXPECT_EQ(failure(listing.get()), text(kDictationUnavailable));
}

TEST_F(DictationControllerTest, TheChoiceTakesARequestedBluetoothInputButNeverOneAutomatically) {
  microphones_->list({mic(1, 10, VoiceInputTransport::Bluetooth, true)});
  // Even as the system default and the only input, a Bluetooth microphone is passed over. The
  // answer is a success holding no endpoint, which differs from the failure for an unknown id.
  EXPECT_EQ(endpoint_of(run(controller_->selected_device(std::nullopt))), "none");
  EXPECT_EQ(endpoint_of(run(controller_->selected_device(id_of(1)))), std::to_string(10));
  microphones_->list({mic(1, 10, VoiceInputTransport::Bluetooth, true), mic(2, 20, VoiceInputTransport::BuiltIn, true),
                      mic(3, 30, VoiceInputTransport::Usb)});
  // Inputs 10 and 20 are both marked as default here. The Bluetooth one is left out, so 20 is
  // taken, ahead of the USB input 30, which is not a default.
  EXPECT_EQ(endpoint_of(run(controller_->selected_device(std::nullopt))), std::to_string(20)) << "the default wins";
  // A well-formed id that was never handed out gets the same refusal as one whose microphone has
  // gone.
  EXPECT_EQ(failure(run(controller_->selected_device("6f9619ff-8b86-4d11-b42d-00c04fc964ff"))),
            text(kMicrophoneDisconnected));
}

const std::string kHostedReady =
    "Ready. This take is sent to Velmora cloud transcription; the result stays in your draft.";
// The file is named, so a user without it knows what to look for.
const std::string kChooseWhisperText =
    "Choose the Whisper Turbo Q5 model in Voice settings to enable local dictation. It is the file "
    "ggml-large-v3-turbo-q5_0.bin (about 574 MB), which Velmora does not download.";
const std::string kNoParakeetText = "An on-device Parakeet engine is not included in this build.";
const std::string kNoSafeDevice =
    "Choose an available microphone in Voice settings. Automatic selection never opens a Bluetooth input.";

// `arrange` is kept as a function rather than run while the table is built, because the test first
// puts the shared fakes back into their starting state for every case and only then applies the
// one change.
struct AvailabilityCase {
  std::string name;
  std::function<void()> arrange;
  AvailabilityState state;
  std::string guidance;
};

class DictationAvailabilityTest : public DictationControllerTest {
 protected:
  // Each case starts from a USB default and a Bluetooth microphone, a
  // granted permission and a loaded local model, in local mode.
  std::vector<AvailabilityCase> cases() {
    using enum AvailabilityState;
    domain::DictationSettings cloud;
    cloud.mode = domain::DictationMode::Cloud;
    domain::DictationSettings parakeet;
    parakeet.local_engine = domain::LocalDictationEngine::Parakeet;
    // These functions run after `cases` has returned, so the settings are captured by copy;
    // references to the locals would dangle by then. `this` is captured so that the owner is read
    // at the time of the call, after the test has set it for the case.
    auto choose = [this, cloud](std::uint8_t microphone) {
      auto chosen = cloud;
      chosen.device_id = id_of(microphone);
      stored_settings(chosen);
    };
    return {
        {"an owner of 513 bytes", [this] { owner_ = std::string(513, 'o'); }, Unavailable, text(kDictationUnavailable)},
        {"settings of a newer build", [this] { store_row(3, "{}"); }, Unavailable,
         "Voice settings are from a newer version or need recovery. Existing preferences were preserved."},
        {"Parakeet in local mode", [this, parakeet] { stored_settings(parakeet); }, Unavailable, kNoParakeetText},
        {"no local model", [this] { engine_->ready = false; }, Unavailable, kChooseWhisperText},
        {"the engine busy", [this] { engine_->slot = LocalEngineSlot::Busy; }, Unavailable,
         "The local speech engine is finishing another operation. Try again shortly."},
        {"a ready flag and an empty slot", [this] { engine_->slot = LocalEngineSlot::Empty; }, Unavailable,
         kChooseWhisperText},
        {"permission not asked yet",
         [this, cloud] { stored_settings(cloud), microphones_->answer(MicrophonePermission::NotDetermined); },
         PermissionRequired, "Enable microphone access to dictate."},
        {"permission denied",
         [this, cloud] { stored_settings(cloud), microphones_->answer(MicrophonePermission::Denied); },
         PermissionDenied, "Microphone access is denied. Allow it in the operating system's privacy settings."},
        {"the permission query failing",
         [this, cloud] {
           // The comma runs the left side first: the settings are stored while the backend still
           // answers normally, and only then does the permission query begin to fail.
           stored_settings(cloud), microphones_->answer(std::unexpected(core::PlatformError::Unavailable));
         },
         Unavailable, std::string(kGuidance)},
        {"only a Bluetooth microphone, chosen automatically",
         [this, cloud] {
           stored_settings(cloud), microphones_->list({mic(2, 20, VoiceInputTransport::Bluetooth, true)});
         },
         NoSafeDevice, kNoSafeDevice},
        {"that Bluetooth microphone chosen",
         [this, choose] {
           // The list is replaced before the choice, because `choose` looks the microphone up in a
           // fresh listing and must find it there.
           microphones_->list({mic(2, 20, VoiceInputTransport::Bluetooth, true)});
           choose(2);
         },
         Ready, kHostedReady},
        {"the chosen microphone unplugged",
         [this, choose] {
           // Here the order is reversed: microphone 1 has to be listed while it is chosen, and
           // disappears afterwards. With the two lines swapped, `id_of` would report a test
           // failure and the stored id would be empty.
           choose(1);
           microphones_->list({mic(3, 30)});
         },
         NoSafeDevice, kNoSafeDevice},
        {"hosted mode", [this, cloud] { stored_settings(cloud); }, Ready, kHostedReady},
        {"local mode with a loaded model", [] {}, Ready,
         "Ready. Whisper transcribes on this computer; audio stays local."},
    };
  }
};

TEST_F(DictationAvailabilityTest, NamesTheFirstThingInTheWay) {
  using enum AvailabilityState;
  int n = 0;
  for (const AvailabilityCase& c : cases()) {
    // Settings are stored per owner, so a new name such as "owner-7" keeps the settings stored by
    // one case out of the next. The microphones and the engine are shared by all cases and are
    // therefore set back by hand below.
    owner_ = "owner-" + std::to_string(++n);
    microphones_->list({mic(1, 10, VoiceInputTransport::Usb, true), mic(2, 20, VoiceInputTransport::Bluetooth)});
    microphones_->answer(MicrophonePermission::Granted);
    engine_->ready = true;
    engine_->slot = LocalEngineSlot::Loaded;
    // Must follow the resets, which would otherwise undo the obstacle the case sets up.
    c.arrange();
    const Availability report = run(controller_->availability(owner_));
    EXPECT_EQ(report.state, c.state) << c.name;
    EXPECT_EQ(report.guidance, c.guidance) << c.name;
    EXPECT_EQ(report.can_start, c.state == Ready) << c.name;
    EXPECT_EQ(report.can_request_permission, c.state == PermissionRequired) << c.name;
    EXPECT_EQ(report.schema_version, 1) << c.name;
    // Read after `arrange`, because a case may have changed it. The engine list follows this flag
    // alone: with the flag set and the slot empty, Whisper is still listed as ready although the
    // state is Unavailable. Parakeet is expected as not ready in every case.
    const bool ready = engine_->ready;
    EXPECT_EQ(report.local_engines,
              (std::vector<LocalEngineChoice>{
                  {domain::LocalDictationEngine::Whisper, "Whisper", ready,
                   ready ? "Whisper Turbo Q5 is ready on this device for this app session." : kChooseWhisperText},
                  {domain::LocalDictationEngine::Parakeet, "Parakeet", false, kNoParakeetText}}))
        << c.name;
  }
}

TEST_F(DictationControllerTest, APermissionQueryThatNeverAnswersIsUnavailableAfterFiveSeconds) {
  microphones_->list({mic(1, 10)});
  domain::DictationSettings cloud;
  cloud.mode = domain::DictationMode::Cloud;
  // Stored while the backend still answers, so that `availability` is the call that runs into the
  // hanging one.
  stored_settings(cloud);
  microphones_->hang(true);
  const std::size_t before = clock_->pending_waits();
  auto checking = begin(controller_->availability(owner_));
  // As in the listing test, the clock waits for the call to register its waits; five seconds
  // advanced too early would not count towards its deadline.
  ASSERT_TRUE(eventually([&] { return clock_->pending_waits() >= before + 2; }));
  clock_->advance(5s);
  const Availability report = checking.get();
  // A timeout is not an error to the caller: `availability` gives back an ordinary report, with
  // the same guidance as for a permission query that fails at once.
  EXPECT_EQ(report.state, AvailabilityState::Unavailable);
  EXPECT_EQ(report.guidance, kGuidance);
}

TEST_F(DictationControllerTest, SettingsKeepTheirMicrophoneByIdentityAcrossARestart) {
  const auto defaults = run(controller_->resolved_settings(owner_));
  ASSERT_TRUE(defaults.has_value());
  // An owner without a stored row gets the defaults as a success, and no recovery is asked for.
  EXPECT_EQ(*defaults, ResolvedSettings{});
  EXPECT_EQ(defaults->settings.language, "auto");

  microphones_->list({mic(1, 10, VoiceInputTransport::Usb, true), mic(2, 20, VoiceInputTransport::Bluetooth)});
  domain::DictationSettings chosen;
  chosen.mode = domain::DictationMode::Cloud;
  chosen.language = "zh-Hant";
  chosen.cues_enabled = false;
  // The id comes from this controller's own listing, which is how it can tell which identity
  // belongs to the id when the settings are saved.
  chosen.device_id = id_of(2);
  auto answered = run(controller_->update_settings(owner_, chosen));
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(*answered, chosen) << "answered as given";
  // The row is read past the controller, because its answer shows only the device id and not the
  // identity kept with it.
  auto row = run(persistence::load_native_dictation_settings(persistence_, owner_));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->stored.device_identity, identity(2)) << "stored beside its id";

  // After a restart the microphone has a new endpoint and so a new id.
  auto after_restart = restarted();
  // Both endpoint numbers change and the two microphones swap places, so neither the old number
  // nor the position in the list could lead back to the right one; only the identity does.
  microphones_->list({mic(2, 21, VoiceInputTransport::Bluetooth), mic(1, 11, VoiceInputTransport::Usb, true)});
  auto resolved = run(after_restart->resolved_settings(owner_));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_FALSE(resolved->needs_recovery);
  ASSERT_TRUE(resolved->settings.device_id.has_value());
  EXPECT_NE(*resolved->settings.device_id, *chosen.device_id);
  EXPECT_EQ(endpoint_of(run(after_restart->selected_device(resolved->settings.device_id))), std::to_string(21));
  // Starts from the settings as they were chosen and replaces the id alone, so the comparison
  // shows that mode, language and cues came through unchanged.
  auto found_again = chosen;
  found_again.device_id = resolved->settings.device_id;
  EXPECT_EQ(resolved->settings, found_again);

  // Missing, the microphone keeps its stored id, which a take reports as gone.
  auto without = restarted();
  microphones_->list({mic(1, 12, VoiceInputTransport::Usb, true)});
  auto missing = run(without->resolved_settings(owner_));
  ASSERT_TRUE(missing.has_value());
  // Keeping the old id stops a missing choice from looking like no choice, which would mean
  // automatic selection.
  EXPECT_EQ(missing->settings.device_id, chosen.device_id);
  EXPECT_EQ(failure(run(without->selected_device(missing->settings.device_id))), text(kMicrophoneDisconnected));
  microphones_->fail_devices(true);
  EXPECT_EQ(failure(run(without->resolved_settings(owner_))), text(kDictationUnavailable))
      << "a stored identity needs the device list";
}

// The real microphone backend against a PulseAudio server with a built-in
// and a Bluetooth source, which is restarted between two controllers.
class DictationOnPulseAudio : public ::testing::Test {
 protected:
  // Without the server's program the tests are skipped, not failed. Both folders must exist before
  // the server starts, and `owner_all` closes them to other users.
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/pulseaudio"))
      GTEST_SKIP() << "pulseaudio is not installed (scripts/install-deps)";
    for (const char* name : {"run", "home"}) {
      std::filesystem::create_directories(dir_ / name);
      std::filesystem::permissions(dir_ / name, std::filesystem::perms::owner_all);
    }
    start_server();
  }
  void start_server() {
    // The running server is destroyed before its successor is built, as both use the same run and
    // home folders.
    server_.reset();
    server_.emplace(vz::testing::PulseServerOptions{.runtime_folder = dir_ / "run",
                                                    .home = dir_ / "home",
                                                    .sources = {{"alsa_input.test", "usb"}, {"bluez_input.test"}}});
  }
  // Each call makes a new backend and a new controller, so nothing remembered about devices passes
  // from one to the next. Only the database, the clock, the runtime and the child reaper are
  // shared.
  std::shared_ptr<DictationController> controller() {
    auto backend = std::make_shared<platform::NativeVoiceCaptureBackend>(
        reaper_.handle(), platform::VoiceCaptureLocations{.tool_folder = "/usr/bin", .runtime_folder = dir_ / "run"});
    return std::make_shared<DictationController>(
        DictationController::Parts{.persistence = persistence_,
                                   .capture = backend,
                                   .transcriber = nullptr,
                                   .local = std::make_shared<EmptyLocalEngine>(),
                                   .clock = clock_},
        runtime_.executor());
  }
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return vz::testing::run_on(runtime_.executor(), std::move(operation));
  }

  vz::testing::TempDir dir_;
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<core::SystemClock> clock_ = std::make_shared<core::SystemClock>();
  pty::ChildReaper reaper_{*clock_};
  persistence::PersistenceService persistence_ =
      persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", runtime_.blocking()).value();
  // Declared last and therefore destroyed first, while the temporary folder it runs in still
  // exists. It is optional because the server starts in `SetUp` and is replaced in the middle of a
  // test.
  std::optional<vz::testing::PulseServer> server_;
};

TEST_F(DictationOnPulseAudio, TheChosenBluetoothInputIsFoundAgainAfterTheServerRestarts) {
  auto first = controller();
  auto devices = run(first->refresh_devices());
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 2u);
  // Taken by position, so the transport is asserted before anything relies on this being the
  // Bluetooth source. It is a copy, which the checks after the restart compare against.
  const ListedDevice bluetooth = (*devices)[1];
  ASSERT_EQ(bluetooth.input.transport, VoiceInputTransport::Bluetooth);
  EXPECT_EQ(endpoint_of(run(first->selected_device(std::nullopt))), std::to_string((*devices)[0].input.id))
      << "automatic choice passes the Bluetooth input by";

  domain::DictationSettings chosen;
  chosen.device_id = bluetooth.device_id;
  ASSERT_TRUE(run(first->update_settings("user-1", chosen)).has_value());

  // The choice is already in the database. The restart gives the sources new endpoint numbers, and
  // the new controller starts with no ids, so the stored identity is the only link left.
  start_server();
  auto second = controller();
  auto resolved = run(second->resolved_settings("user-1"));
  ASSERT_TRUE(resolved.has_value());
  ASSERT_TRUE(resolved->settings.device_id.has_value());
  EXPECT_NE(*resolved->settings.device_id, bluetooth.device_id) << "a new endpoint, a new id";
  auto selected = run(second->selected_device(resolved->settings.device_id));
  ASSERT_TRUE(selected.has_value());
  ASSERT_TRUE(selected->has_value());
  EXPECT_NE(**selected, bluetooth.input.id);
  auto listed = run(second->refresh_devices());
  ASSERT_TRUE(listed.has_value());
  // The same identity under a different endpoint number is what makes the microphone recognisable
  // after the restart.
  EXPECT_EQ((*listed)[1].input.identity, bluetooth.input.identity);
  EXPECT_EQ((*listed)[1].input.id, **selected);
  // Both controllers are still alive here, so a count of zero means their finished calls left no
  // child process being watched.
  EXPECT_EQ(reaper_.watched_children(), 0u);
}

}  // namespace
}  // namespace vz::voice
