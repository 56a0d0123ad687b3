#include "app/window/shell_handlers.hpp"

#include <gtest/gtest.h>

#include "app/app_modules.hpp"
#include "app/lifecycle/keep_alive.hpp"
#include "app/lifecycle/quit_coordinator.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/fake_app_handle.hpp"
#include "app/test_support/test_services.hpp"
#include "browser/browser_module.hpp"
#include "browser/browser_service.hpp"
#include "chat/attachments/native_file_drop.hpp"
#include "chat/commands/chat_module.hpp"
#include "libs/core/clock.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"
#include "voice/persona/persona_module.hpp"
#include "voice/vocalyn/vocalyn_importer.hpp"
#include "voice/voice_create/voice_create_controller.hpp"

namespace vz::app {
namespace {

AppStateOptions handler_options_with_clock(std::shared_ptr<const core::Clock> clock) {
  AppStateOptions options;
  options.clock = std::move(clock);
  return options;
}

using namespace std::chrono_literals;
using shell::ScreenRect;

TEST(MainWindowVisibility, AWindowMostlyOffTheMonitorsIsBroughtBack) {
  const std::vector<ScreenRect> one = {{0, 0, 1000, 1000}};
  struct Case {
    std::string name;
    ScreenRect window;
    std::vector<ScreenRect> monitors;
    bool recovered;
  };
  const std::vector<Case> cases = {
      {"fully visible", {100, 100, 400, 400}, one, false},
      {"entirely outside every monitor", {5000, 5000, 400, 400}, one, true},
      {"exactly a quarter visible", {800, 800, 400, 400}, one, false},
      {"a pixel less than a quarter", {801, 800, 400, 400}, one, true},
      {"zero width", {100, 100, 0, 400}, one, true},
      {"split over two monitors", {900, 0, 200, 100}, {{0, 0, 1000, 1000}, {1000, 0, 1000, 1000}}, false},
      {"negative coordinates", {-350, -350, 400, 400}, one, true},
      {"huge", {INT32_MIN, INT32_MIN, UINT32_MAX, UINT32_MAX}, {{INT32_MIN, INT32_MIN, UINT32_MAX, UINT32_MAX}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(mostly_off_screen(c.window, c.monitors), c.recovered) << c.name;
  EXPECT_EQ(visible_area({0, 0, 10, 10}, {{0, 0, 10, 10}, {0, 0, 10, 10}}), 200u) << "overlaps are summed";
}

class Handlers : public ::testing::Test {
 protected:
  // The services' tasks wait on the clock (the history maintenance from the
  // start): the state is left its last holder, so that it goes while the
  // stopped runtime those waits belong to still stands.
  ~Handlers() override { clock_.reset(); }

  void SetUp() override {
    auto database = persistence::PersistenceService::open(dir_ / "main.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ = testing::publish_test_services(state_, std::move(*database), dir_.path());
    ASSERT_TRUE(services_);
    main_ = app_.add_window("main");
  }

  void load(std::string label, shell::PageLoadPhase phase, StartupFailedFlag flag = {}) {
    make_page_load_handler(state_, flag)(app_, shell::PageLoadEvent{std::move(label), "velmora://localhost/", phase});
  }
  shell::WindowEvent window_event(shell::Window& window, shell::WindowEvent event) {
    make_window_event_handler(state_)(app_, window, event);
    return event;
  }

  vz::testing::TempDir dir_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  AppState state_{handler_options_with_clock(clock_)};
  std::shared_ptr<AppModules> services_;
  testing::FakeAppHandle app_;
  std::shared_ptr<testing::FakeWindow> main_;
};

TEST_F(Handlers, ANewMainDocumentGetsAFreshTokenAndOnlyThat) {
  const auto first = services_->browser->browser->current_document_token();
  load("other", shell::PageLoadPhase::Started);
  load("main", shell::PageLoadPhase::Finished);
  StartupFailedFlag failed;
  failed.set();
  load("main", shell::PageLoadPhase::Started, failed);
  EXPECT_EQ(services_->browser->browser->current_document_token(), first)
      << "nothing but a main document starting counts";
  load("main", shell::PageLoadPhase::Started);
  EXPECT_NE(services_->browser->browser->current_document_token(), first);
  EXPECT_TRUE(app_.requests->empty()) << "a visible window stays where it is";
}

TEST_F(Handlers, ANewMainDocumentEndsACallReview) {
  auto memory = services_->persona->memory;
  auto generation = [&] {
    return memory->with_state([](voice::TavrenMemoryState& state) { return state.reflection.generation; });
  };
  memory->with_state([](voice::TavrenMemoryState& state) { state.reflection.pending.emplace(); });
  load("other", shell::PageLoadPhase::Started);
  EXPECT_EQ(generation(), 0u);
  load("main", shell::PageLoadPhase::Started);
  EXPECT_EQ(generation(), 1u);
  EXPECT_FALSE(
      memory->with_state([](voice::TavrenMemoryState& state) { return state.reflection.pending.has_value(); }));
}

TEST_F(Handlers, ANewMainDocumentForgetsTheVocalynPreview) {
  auto importer = state_.registered<voice::VocalynImporter>();
  ASSERT_NE(importer, nullptr);
  auto previewed = vz::testing::run_to_completion(importer->preview("binding", voice::vocalyn::HistoryWanted::No));
  ASSERT_TRUE(previewed.has_value());
  const auto apply = [&] {
    return vz::testing::run_to_completion(importer->apply("binding", "local", previewed->preview_id));
  };
  load("other", shell::PageLoadPhase::Started);
  EXPECT_EQ(apply(), std::unexpected(voice::kVocalynNoData)) << "the preview is still kept";
  load("main", shell::PageLoadPhase::Started);
  EXPECT_EQ(apply(), std::unexpected(voice::kVocalynRefreshPreview));
}

TEST_F(Handlers, ANewMainDocumentCancelsVoiceCreation) {
  auto creation = state_.registered<voice::VoiceCreateController>();
  ASSERT_NE(creation, nullptr);
  auto cancellation = std::make_shared<voice::VoiceRunCancellation>();
  ASSERT_TRUE(vz::testing::run_to_completion(creation->begin_permission(core::Uuid::v4(), cancellation)));
  load("other", shell::PageLoadPhase::Started);
  EXPECT_FALSE(cancellation->is_cancelled());
  load("main", shell::PageLoadPhase::Started);
  // The cancel runs as a task of its own.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!cancellation->is_cancelled() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(cancellation->is_cancelled());
}

TEST_F(Handlers, AMainWindowOffScreenIsCentredWhenItsDocumentLoads) {
  main_->frame = ScreenRect{4000, 4000, 800, 600};
  testing::LogCapture log;
  load("main", shell::PageLoadPhase::Started);
  EXPECT_EQ(*app_.requests, std::vector<std::string>{"main:center"});
  EXPECT_TRUE(log.contains("event=window.visibility_recovered"));
}

TEST_F(Handlers, DropsOnTheMainWindowAreRecorded) {
  auto other = app_.add_window("settings");
  window_event(*other, shell::FileDropEvent{{"/tmp/elsewhere"}});
  EXPECT_TRUE(services_->chat->native_drop->recorded().empty()) << "only the main window's drops";
  window_event(*main_, shell::FileDropEvent{{"/home/ann/a.png", "/home/ann/b.txt"}});
  EXPECT_EQ(services_->chat->native_drop->take({"/home/ann/b.txt"}),
            std::vector<std::filesystem::path>{"/home/ann/b.txt"});
}

TEST_F(Handlers, TheMainPageIsToldTheDroppedPaths) {
  auto other = app_.add_window("settings");
  window_event(*other, shell::FileDropEvent{{"/tmp/elsewhere"}});
  EXPECT_TRUE(app_.emitted.empty()) << "only the main window's drops";
  // A name that is not UTF-8 is recorded but cannot be told.
  window_event(*main_, shell::FileDropEvent{{"/home/ann/a.png", "/home/ann/\xff.txt", "/home/ann/b c.txt"}});
  ASSERT_EQ(app_.emitted.size(), 1u);
  EXPECT_EQ(app_.emitted[0].window, "main");
  EXPECT_EQ(app_.emitted[0].event, "app://file-drop");
  EXPECT_EQ(app_.emitted[0].payload, core::Json::parse(R"({"paths":["/home/ann/a.png","/home/ann/b c.txt"]})"));
  window_event(*main_, shell::FileDropEvent{{"/home/ann/\xfe"}});
  EXPECT_EQ(app_.emitted.size(), 1u) << "nothing to tell";
}

TEST_F(Handlers, FocusingTheMainWindowRestoresNothingWithoutAPendingRestore) {
  ASSERT_NE(state_.registered<KeepAliveService>(), nullptr);
  testing::LogCapture log;
  window_event(*main_, shell::FocusChangedEvent{.focused = true});
  window_event(*main_, shell::FocusChangedEvent{.focused = false});
  EXPECT_FALSE(log.contains("keep_alive.")) << "no dock restore is ever pending here";
}

TEST_F(Handlers, ClosingTheMainWindowAsksTheQuitPathInsteadOfClosing) {
  auto closed = window_event(*main_, shell::CloseRequestedEvent{});
  EXPECT_FALSE(std::get<shell::CloseRequestedEvent>(closed).prevented) << "no coordinator yet: the close goes ahead";

  // A clock of the quit's own: the services' timers wait on the state's.
  auto quit_clock = std::make_shared<core::ManualClock>();
  auto coordinator = std::make_shared<QuitCoordinator>(quit_clock, QuitCoordinator::Options{});
  state_.set_quit_coordinator(coordinator);
  closed = window_event(*main_, shell::CloseRequestedEvent{});
  EXPECT_TRUE(std::get<shell::CloseRequestedEvent>(closed).prevented);
  // The watchdog, then the wait for the front end's acknowledgement, which
  // this test's page never sends.
  while (quit_clock->pending_waits() < 2) std::this_thread::yield();
  quit_clock->advance(1500ms);
  EXPECT_EQ(app_.wait_for_exit(60s), 0) << "nothing runs, so the quit needs no confirmation";
  EXPECT_TRUE(app_.dialogs_.questions.empty());
  closed = window_event(*main_, shell::CloseRequestedEvent{});
  EXPECT_TRUE(std::get<shell::CloseRequestedEvent>(closed).prevented) << "a close during a quit does nothing more";
}

}  // namespace
}  // namespace vz::app
