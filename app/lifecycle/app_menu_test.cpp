// The application menu without a display: its action table and layout, the
// reading of the front end's menu state, the update over a menu host of the
// test's own (failures, a label that never lands, overlapping calls), and
// the menu event handler over a shell that records what it was asked.

#include "app/lifecycle/app_menu.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/lifecycle/app_menu_install.hpp"
#include "app/lifecycle/quit_coordinator.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/fake_app_handle.hpp"
#include "libs/core/async/set_once.hpp"
#include "libs/core/clock.hpp"
#include "tests/support/async_test.hpp"

namespace vz::app {
namespace {

using namespace std::chrono_literals;

// Each of the nine actions is enabled under this request: it is ready, not blocked, names a new
// item and has both permission flags on. Tests copy it and switch single fields, so a changed
// label or a disabled item can be traced to the field that was touched.
MenuStateRequest live_state() {
  return MenuStateRequest{.supported_schema_version = 1,
                          .ready = true,
                          .blocked = false,
                          .new_item = NewItem::Terminal,
                          .sidebar_open = false,
                          .can_show_files = true,
                          .can_check_for_updates = true};
}

// Runs each action through name, id, label, enabling rule and payload, then changes single state
// fields to see which of them move a label and which move the enabled flag.
TEST(AppMenuActions, CodesIdsLabelsAndEnablingRules) {
  struct Row {
    AppAction action;
    std::string_view name;
    std::string_view id;
    std::string label;
  };
  // The rows stand in code order, and the labels are those for `live_state()`: a new item of
  // Terminal gives "New Terminal", and a closed sidebar gives "Show Sidebar".
  const std::vector<Row> rows = {
      {AppAction::NewItem, "newItem", "app.new", "New Terminal"},
      {AppAction::Settings, "settings", "app.settings", "Settings\u2026"},
      {AppAction::ToggleSidebar, "toggleSidebar", "app.sidebar", "Show Sidebar"},
      {AppAction::ShowFiles, "showFiles", "app.files", "Show Files"},
      {AppAction::ZoomIn, "zoomIn", "app.zoom-in", "Zoom In"},
      {AppAction::ZoomOut, "zoomOut", "app.zoom-out", "Zoom Out"},
      {AppAction::ResetZoom, "resetZoom", "app.zoom-reset", "Actual Size"},
      {AppAction::CheckForUpdates, "checkForUpdates", "app.updates", "Check for Updates\u2026"},
      {AppAction::OpenRoutines, "openRoutines", "app.routines", "Open Routines"},
  };
  // This has to stop the test on a mismatch, because the loop uses the row index to read
  // `kAppActions`, and a surplus row would read past its end.
  ASSERT_EQ(rows.size(), kAppActionCount);
  for (std::size_t code = 0; code < rows.size(); ++code) {
    const Row& row = rows[code];
    EXPECT_EQ(static_cast<std::size_t>(row.action), code);
    EXPECT_EQ(kAppActions[code], row.action);
    EXPECT_EQ(action_name(row.action), row.name);
    EXPECT_EQ(item_id(row.action), row.id);
    // The id must lead back to the same action, since a chosen item is reported by its id alone.
    EXPECT_EQ(action_of_item(row.id), row.action);
    EXPECT_EQ(item_label(row.action, live_state()), row.label);
    EXPECT_TRUE(action_enabled(row.action, live_state())) << row.name;
    EXPECT_FALSE(action_enabled(row.action, kBlockedMenuState)) << row.name << " before the first report";
    // Being ready is not enough: `blocked` overrides it for each action, including those without a
    // permission flag of their own.
    MenuStateRequest ready_but_blocked = live_state();
    ready_but_blocked.blocked = true;
    EXPECT_FALSE(action_enabled(row.action, ready_but_blocked)) << row.name;
    // The payload is compared as text, so key order and spacing count too. For code 0 the expected
    // text is {"schemaVersion":1,"action":"newItem"}.
    EXPECT_EQ(action_payload(row.action).dump(), R"({"schemaVersion":1,"action":")" + std::string(row.name) + "\"}");
  }
  EXPECT_EQ(std::string("Settings\u2026").size(), std::string("Settings").size() + 3) << "one code point, not dots";
  // The quit items have ids but no application action, so the lookup comes back empty for them.
  EXPECT_FALSE(action_of_item("app.quit"));

  // A missing new item both renames and disables its entry, while an open sidebar changes only the
  // label. The two permission flags disable their own items and leave the zoom items alone.
  MenuStateRequest state = live_state();
  state.new_item.reset();
  state.sidebar_open = true;
  state.can_show_files = false;
  state.can_check_for_updates = false;
  EXPECT_EQ(item_label(AppAction::NewItem, state), "New Item");
  EXPECT_FALSE(action_enabled(AppAction::NewItem, state));
  EXPECT_EQ(item_label(AppAction::ToggleSidebar, state), "Hide Sidebar");
  EXPECT_TRUE(action_enabled(AppAction::ToggleSidebar, state));
  EXPECT_FALSE(action_enabled(AppAction::ShowFiles, state));
  EXPECT_FALSE(action_enabled(AppAction::CheckForUpdates, state));
  EXPECT_TRUE(action_enabled(AppAction::ZoomIn, state));
  for (auto [item, label] : {std::pair{NewItem::Chat, "New Chat"}, std::pair{NewItem::Thread, "New Thread"}}) {
    state.new_item = item;
    EXPECT_EQ(item_label(AppAction::NewItem, state), label);
  }
  // The blocked state names no new item, so the label falls back to the generic one.
  EXPECT_EQ(item_label(AppAction::NewItem, kBlockedMenuState), "New Item");
  EXPECT_EQ(quit_label("Velmora Zenth"), "Quit Velmora Zenth");
}

// Pins the order of menus and entries. Open Routines has an action code and an item, yet no menu
// may list it.
TEST(AppMenuLayout, FourMenusAndRoutinesInNone) {
  using Kind = MenuLayoutEntry::Kind;
  auto action = [](AppAction code) { return MenuLayoutEntry{Kind::Action, code}; };
  const std::vector<MenuSection> menus = layout();
  // The checks below index up to `menus[3]`, so a shorter layout must end the test here.
  ASSERT_EQ(menus.size(), 4u);
  EXPECT_EQ(menus[0].title, "File");
  EXPECT_EQ(menus[0].entries, (std::vector<MenuLayoutEntry>{action(AppAction::NewItem), action(AppAction::Settings),
                                                            {Kind::Separator}, {Kind::Quit}, {Kind::QuitEndSessions}}));
  EXPECT_EQ(menus[1].title, "Edit");
  EXPECT_EQ(menus[1].entries,
            (std::vector<MenuLayoutEntry>{{Kind::Cut}, {Kind::Copy}, {Kind::Paste}, {Kind::SelectAll}}));
  EXPECT_EQ(menus[2].title, "View");
  EXPECT_EQ(menus[2].entries,
            (std::vector<MenuLayoutEntry>{action(AppAction::ToggleSidebar), action(AppAction::ShowFiles),
                                          {Kind::Separator}, action(AppAction::ZoomIn), action(AppAction::ZoomOut),
                                          action(AppAction::ResetZoom)}));
  EXPECT_EQ(menus[3].title, "Help");
  EXPECT_EQ(menus[3].entries, (std::vector<MenuLayoutEntry>{action(AppAction::CheckForUpdates)}));
  for (const MenuSection& menu : menus) {
    for (const MenuLayoutEntry& entry : menu.entries) {
      // An entry of another kind still carries an action field, so the action counts only together
      // with the Action kind.
      EXPECT_FALSE(entry.kind == Kind::Action && entry.action == AppAction::OpenRoutines);
      EXPECT_NE(entry.kind, Kind::CloseWindow);
    }
  }
}

// The same request may arrive as an object with named keys or as an array in field order. Both
// forms must give equal values, and malformed input must give an error, not a partly filled
// request.
TEST(AppMenuStateRequest, TheReaderTakesTheObjectOrTheArrayAndRefusesTheRest) {
  // The empty type tag picks the description by type, without a request value being needed.
  const auto& reader = describe(std::type_identity<MenuStateRequest>{});
  // Through the strict parser, as the command frame reads the call's text.
  auto read = [&](std::string_view text) -> std::expected<MenuStateRequest, core::JsonError> {
    // A parse error comes back through the same result as a reader error, so the refusals below
    // may happen at either stage.
    auto parsed = core::parse_json(text, {});
    if (!parsed) return std::unexpected(parsed.error());
    return reader.read(*parsed, "$");
  };
  const std::string full =
      R"({"supportedSchemaVersion":1,"ready":true,"blocked":false,"newItem":"chat","sidebarOpen":true,)"
      R"("canShowFiles":false,"canCheckForUpdates":true})";
  const MenuStateRequest expected{.supported_schema_version = 1,
                                  .ready = true,
                                  .blocked = false,
                                  .new_item = NewItem::Chat,
                                  .sidebar_open = true,
                                  .can_show_files = false,
                                  .can_check_for_updates = true};
  EXPECT_EQ(read(full), expected);
  // The array positions are version, ready, blocked, newItem, sidebarOpen, canShowFiles and
  // canCheckForUpdates.
  EXPECT_EQ(read(R"([1,true,false,"chat",true,false,true])"), expected);
  MenuStateRequest without = expected;
  without.new_item.reset();
  // In the array a null keeps the place of an absent new item, because the later positions would
  // shift without it. The object form may leave the key out.
  EXPECT_EQ(read(R"([1,true,false,null,true,false,true])"), without);
  EXPECT_EQ(read(R"({"supportedSchemaVersion":1,"ready":true,"blocked":false,"sidebarOpen":true,)"
                 R"("canShowFiles":false,"canCheckForUpdates":true})"),
            without)
      << "newItem missing";
  // Version 0 passes the reader and is refused later by `set_app_menu_state`, which has its own
  // error code for it.
  EXPECT_EQ(read(R"({"supportedSchemaVersion":0,"ready":true,"blocked":false,"sidebarOpen":true,)"
                 R"("canShowFiles":false,"canCheckForUpdates":true})")
                ->supported_schema_version,
            0)
      << "the version is the command's to check";
  // In order: a missing flag, an unknown key, a repeated key, an unknown new item, a version out
  // of range, a string in place of a boolean, and an array one element short. The version 65536 is
  // one more than a 16-bit unsigned value can hold.
  for (const char* refused : {
           R"({"supportedSchemaVersion":1,"ready":true,"blocked":false,"sidebarOpen":true,"canShowFiles":false})",
           R"({"supportedSchemaVersion":1,"ready":true,"blocked":false,"sidebarOpen":true,"canShowFiles":false,)"
           R"("canCheckForUpdates":true,"extra":1})",
           R"({"supportedSchemaVersion":1,"ready":true,"ready":false,"blocked":false,"sidebarOpen":true,)"
           R"("canShowFiles":false,"canCheckForUpdates":true})",
           R"({"supportedSchemaVersion":1,"ready":true,"blocked":false,"newItem":"window","sidebarOpen":true,)"
           R"("canShowFiles":false,"canCheckForUpdates":true})",
           R"({"supportedSchemaVersion":65536,"ready":true,"blocked":false,"sidebarOpen":true,)"
           R"("canShowFiles":false,"canCheckForUpdates":true})",
           R"({"supportedSchemaVersion":1,"ready":"yes","blocked":false,"sidebarOpen":true,)"
           R"("canShowFiles":false,"canCheckForUpdates":true})",
           R"([1,true,false,"chat",true,false])",
       }) {
    EXPECT_FALSE(read(refused).has_value()) << refused;
  }
}

// What the update asked of the items, and how each item answers.
class RecordingMenuHost final : public MenuHost {
 public:
  // Applied answers true and Refused answers false. Never leaves a text change waiting for good,
  // and Gated leaves it waiting until the test sets `gate`.
  enum class Answer { Applied, Refused, Never, Gated };

  // The call is recorded before the answer is chosen, so a refused or hanging change still shows
  // up in `calls`. The counts in the failure tests depend on this.
  boost::asio::awaitable<bool> set_text(AppAction action, std::string text) override {
    calls.push_back("text " + std::string(item_id(action)) + " " + text);
    switch (answer_for(action, text_answers)) {
      case Answer::Refused:
        co_return false;
      case Answer::Never: {
        // Nothing outside this coroutine can reach the local value, so the wait cannot end by
        // being answered. The caller's own time limit has to end it.
        core::SetOnce<bool> never;
        co_return co_await never.wait();
      }
      case Answer::Gated:
        // The value put into `gate` becomes the item's answer, so the test must set true for the
        // update to go on.
        co_return co_await gate.wait();
      case Answer::Applied:
        break;
    }
    co_return true;
  }
  // This call answers at once and cannot wait, so each answer other than Applied counts as a
  // refusal here, Never and Gated included.
  bool set_enabled(AppAction action, bool enabled) override {
    calls.push_back("enabled " + std::string(item_id(action)) + (enabled ? " on" : " off"));
    return answer_for(action, enabled_answers) == Answer::Applied;
  }

  // An action without an entry is applied, so a test lists only the items that should misbehave,
  // and clearing the map makes the host cooperate again.
  std::map<AppAction, Answer> text_answers;
  std::map<AppAction, Answer> enabled_answers;
  // Shared by all gated texts. Once it is set, later gated changes pass as well, which lets the
  // second of two overlapping calls finish.
  core::SetOnce<bool> gate;
  std::vector<std::string> calls;

 private:
  static Answer answer_for(AppAction action, const std::map<AppAction, Answer>& answers) {
    auto found = answers.find(action);
    return found == answers.end() ? Answer::Applied : found->second;
  }
};

class AppMenuUpdates : public ::testing::Test {
 protected:
  // Drives the update to its end on the fixture's own context, so `calls` and the stored state are
  // final when this returns. It does not suit an update that needs the clock moved or the gate set
  // midway.
  std::expected<void, domain::CommandError> set(MenuStateRequest request) {
    return vz::testing::run_to_completion(io_, set_app_menu_state(menu_, request));
  }

  boost::asio::io_context io_;
  // Time stands still until a test advances this clock, so the label time limit cannot expire by
  // accident. It and `host_` must be declared before `menu_`, whose initializer uses both.
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<RecordingMenuHost> host_ = std::make_shared<RecordingMenuHost>();
  std::shared_ptr<AppMenu> menu_ = std::make_shared<AppMenu>(host_, clock_);
};

// Nine items with two changes each give 18 calls, and each text comes directly before the flag of
// the same item.
TEST_F(AppMenuUpdates, EveryItemGetsItsTextThenItsFlagInCodeOrder) {
  EXPECT_EQ(menu_->state(), kBlockedMenuState);
  MenuStateRequest state = live_state();
  state.new_item = NewItem::Chat;
  state.sidebar_open = true;
  state.can_show_files = false;
  ASSERT_TRUE(set(state).has_value());
  EXPECT_EQ(host_->calls, (std::vector<std::string>{
                              "text app.new New Chat",          "enabled app.new on",
                              "text app.settings Settings\u2026", "enabled app.settings on",
                              "text app.sidebar Hide Sidebar",  "enabled app.sidebar on",
                              "text app.files Show Files",      "enabled app.files off",
                              "text app.zoom-in Zoom In",       "enabled app.zoom-in on",
                              "text app.zoom-out Zoom Out",     "enabled app.zoom-out on",
                              "text app.zoom-reset Actual Size", "enabled app.zoom-reset on",
                              "text app.updates Check for Updates\u2026", "enabled app.updates on",
                              "text app.routines Open Routines", "enabled app.routines on"}));
  // After a full update the menu keeps the request itself, and `allows` answers from it.
  EXPECT_EQ(menu_->state(), state);
  EXPECT_TRUE(menu_->allows(AppAction::NewItem));
  EXPECT_FALSE(menu_->allows(AppAction::ShowFiles));
}

// Differs from `live_state()` only in the version, so a refusal can have no other cause.
MenuStateRequest newer_state() {
  MenuStateRequest state = live_state();
  state.supported_schema_version = 2;
  return state;
}

TEST_F(AppMenuUpdates, RefusedRequestsChangeNothing) {
  // These are the two neighbours of 1, the version the menu accepts.
  for (std::uint16_t version : {0, 2}) {
    MenuStateRequest state = live_state();
    state.supported_schema_version = version;
    EXPECT_EQ(set(state), std::unexpected(domain::CommandError{"unsupported_schema",
                                                               "This state was written by a newer Velmora build."}));
  }
  EXPECT_TRUE(host_->calls.empty());
  // A null menu is a supported argument, for a program without one, and must give an error result.
  auto without_menu = vz::testing::run_to_completion(io_, set_app_menu_state(nullptr, live_state()));
  EXPECT_EQ(without_menu, std::unexpected(domain::CommandError{"invalid_request", "The app menu is unavailable."}));
  // With both faults present the version error must win, so the answer for a newer state does not
  // depend on whether a menu exists.
  auto newer_without_menu = vz::testing::run_to_completion(io_, set_app_menu_state(nullptr, newer_state()));
  EXPECT_EQ(newer_without_menu.error().code, "unsupported_schema") << "the version is checked first";
}

TEST_F(AppMenuUpdates, AFailureStopsThereAndLeavesTheMenuBlocked) {
  const domain::CommandError not_updated{"invalid_request", "The app menu could not be updated."};
  // A success first puts the live state in place. Without it the blocked state seen after the
  // failure could just be the starting value.
  ASSERT_TRUE(set(live_state()).has_value());
  host_->calls.clear();
  host_->text_answers[AppAction::ShowFiles] = RecordingMenuHost::Answer::Refused;
  EXPECT_EQ(set(live_state()), std::unexpected(not_updated));
  // The count is three items with two calls each, plus the one refused text: 3 * 2 + 1 = 7.
  // Nothing may follow the refusal.
  EXPECT_EQ(host_->calls.size(), 7u) << "three items changed, then the fourth's text failed";
  EXPECT_EQ(host_->calls.back(), "text app.files Show Files");
  EXPECT_EQ(menu_->state(), kBlockedMenuState);
  // Settings had already been changed by the failed call, yet it is not allowed either: the stored
  // state falls back as a whole, not item by item.
  EXPECT_FALSE(menu_->allows(AppAction::Settings)) << "clicks emit nothing until a later call succeeds";

  host_->text_answers.clear();
  // A refused flag must fail the update in the same way as a refused text.
  host_->enabled_answers[AppAction::Settings] = RecordingMenuHost::Answer::Refused;
  EXPECT_EQ(set(live_state()), std::unexpected(not_updated));
  EXPECT_EQ(menu_->state(), kBlockedMenuState);

  host_->enabled_answers.clear();
  // Shows that the failure is not lasting: once the host cooperates, a later call restores the
  // full state.
  ASSERT_TRUE(set(live_state()).has_value());
  EXPECT_EQ(menu_->state(), live_state());
}

TEST_F(AppMenuUpdates, ALabelThatDoesNotLandWithinASecondFailsTheUpdate) {
  host_->text_answers[AppAction::ZoomIn] = RecordingMenuHost::Answer::Never;
  std::optional<std::expected<void, domain::CommandError>> answer;
  // Spawned instead of run to completion, because the update cannot finish until this test moves
  // the clock.
  boost::asio::co_spawn(io_, set_app_menu_state(menu_, live_state()),
                        [&answer](std::exception_ptr, std::expected<void, domain::CommandError> result) {
                          answer = std::move(result);
                        });
  // Handlers run until the update has begun its timed wait. Advancing the clock earlier would let
  // the second start from a later time, and the 999 and 1 ms steps would no longer meet its end.
  while (clock_->pending_waits() == 0 && io_.run_one() > 0) {
  }
  io_.poll();
  EXPECT_FALSE(answer.has_value());
  clock_->advance(999ms);
  io_.poll();
  EXPECT_FALSE(answer.has_value()) << "still within the second";
  // 999 ms plus 1 ms makes exactly the 1000 ms limit, so the boundary itself already counts as too
  // late.
  clock_->advance(1ms);
  // Stops when the answer is in or the context has no work left. In the second case the assertion
  // below reports the missing answer.
  while (!answer && io_.run_one() > 0) {
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->error().message, "The app menu could not be updated.");
  EXPECT_EQ(menu_->state(), kBlockedMenuState);
}

TEST_F(AppMenuUpdates, OverlappingCallsApplyOneAfterTheOther) {
  // The first call is held at its very first change, which gives the second call every chance to
  // slip in between.
  host_->text_answers[AppAction::NewItem] = RecordingMenuHost::Answer::Gated;
  MenuStateRequest first = live_state();
  first.new_item = NewItem::Chat;
  MenuStateRequest second = live_state();
  second.new_item = NewItem::Thread;
  int answered = 0;
  auto count = [&answered](std::exception_ptr, std::expected<void, domain::CommandError> result) {
    EXPECT_TRUE(result.has_value());
    ++answered;
  };
  boost::asio::co_spawn(io_, set_app_menu_state(menu_, first), count);
  boost::asio::co_spawn(io_, set_app_menu_state(menu_, second), count);
  // Runs what is ready: the first call stops at the gate and the second waits behind it. A single
  // recorded text shows that the second has touched no item.
  io_.poll();
  EXPECT_EQ(host_->calls, std::vector<std::string>{"text app.new New Chat"}) << "the second waits for the first";
  EXPECT_EQ(menu_->state(), kBlockedMenuState);
  host_->gate.set(true);
  while (answered < 2 && io_.run_one() > 0) {
  }
  ASSERT_EQ(answered, 2);
  // Two calls with 18 changes each make 36. Indexes 0 to 17 belong to the first call and 18
  // onwards to the second, so the checks at 17 and 18 prove there was no interleaving.
  ASSERT_EQ(host_->calls.size(), 36u);
  EXPECT_EQ(host_->calls[17], "enabled app.routines on") << "the first call's last change";
  EXPECT_EQ(host_->calls[18], "text app.new New Thread");
  // The call that was applied last decides the stored state.
  EXPECT_EQ(menu_->state(), second);
}

// Lets the fixture build its `AppState` in a member initializer with just the clock replaced.
AppStateOptions menu_state_options(std::shared_ptr<const core::Clock> clock) {
  AppStateOptions options;
  options.clock = std::move(clock);
  return options;
}

// The handler over a shell without a display and a menu of the test's own.
class AppMenuEvents : public ::testing::Test {
 protected:
  // The handler receives the `AppState`, not the menu, so the menu has to be registered there. The
  // "main" window is needed because actions are sent to it by that label.
  void SetUp() override {
    menu_ = std::make_shared<AppMenu>(host_, clock_);
    state_.register_state(menu_);
    app_.add_window("main");
  }
  // A failed assertion leaves only this helper, not the calling test, though it still marks the
  // test as failed.
  void apply(MenuStateRequest request) {
    ASSERT_TRUE(vz::testing::run_to_completion(io_, set_app_menu_state(menu_, request)).has_value());
  }
  // Checks the window and event name of each emission while collecting. A payload without an
  // action appears as an empty string, so it spoils the comparison instead of being skipped.
  std::vector<std::string> emitted_actions() {
    std::vector<std::string> actions;
    for (const auto& emitted : app_.emitted) {
      EXPECT_EQ(emitted.window, "main");
      EXPECT_EQ(emitted.event, kAppMenuActionEvent);
      actions.push_back(emitted.payload.value("action", ""));
    }
    return actions;
  }

  boost::asio::io_context io_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  // Takes `clock_` in its initializer, so it has to stay declared after it.
  AppState state_{menu_state_options(clock_)};
  testing::FakeAppHandle app_;
  std::shared_ptr<RecordingMenuHost> host_ = std::make_shared<RecordingMenuHost>();
  std::shared_ptr<AppMenu> menu_;
};

TEST_F(AppMenuEvents, AnActionReachesTheMainWindowOnlyWhenTheStateAllowsIt) {
  // The menu is registered at this point but still holds the blocked state, so known ids are
  // dropped too.
  handle_app_menu_event(state_, app_, "app.new");
  handle_app_menu_event(state_, app_, "app.settings");
  EXPECT_TRUE(app_.emitted.empty()) << "before the front end's first report";

  MenuStateRequest blocked = live_state();
  blocked.blocked = true;
  apply(blocked);
  handle_app_menu_event(state_, app_, "app.settings");
  EXPECT_TRUE(app_.emitted.empty()) << "ready but blocked";

  MenuStateRequest state = live_state();
  state.new_item.reset();
  state.can_show_files = false;
  apply(state);
  // Of these seven ids, three get through. New is off without a new item, Files is off by its
  // flag, and the unknown and empty ids name no action. Routines gets through although no menu
  // lists it.
  for (std::string_view id : {"app.new", "app.files", "app.sidebar", "app.routines", "app.updates", "app.unknown", ""}) {
    handle_app_menu_event(state_, app_, id);
  }
  EXPECT_EQ(emitted_actions(), (std::vector<std::string>{"toggleSidebar", "openRoutines", "checkForUpdates"}));
  EXPECT_EQ(app_.emitted[0].payload.dump(), R"({"schemaVersion":1,"action":"toggleSidebar"})");

  app_.emitted.clear();
  testing::FakeAppHandle without_window;
  // The stored state still allows the sidebar action, so only the absent window can be the reason
  // that nothing is emitted.
  handle_app_menu_event(state_, without_window, "app.sidebar");
  EXPECT_TRUE(without_window.emitted.empty()) << "no main window: dropped";
}

TEST_F(AppMenuEvents, CloseWindowAsksTheMainWindowToClose) {
  // No menu state has been applied here, so the item works in the blocked state as well. The
  // handler asks for a close and does not destroy the window itself.
  handle_app_menu_event(state_, app_, "app.window.close");
  EXPECT_EQ(*app_.requests, std::vector<std::string>{"main:close"});
}

TEST_F(AppMenuEvents, WithoutAMenuFacilityInstallFailsAndRegistersNothing) {
  AppState bare;
  testing::FakeAppHandle no_menu;
  EXPECT_EQ(install_app_menu(no_menu, bare), std::unexpected(shell::ShellError::MenuUnavailable));
  EXPECT_EQ(bare.registered<AppMenu>(), nullptr);
  // With no menu registered there is no state to ask, and the handler must treat that as not
  // allowed.
  handle_app_menu_event(bare, no_menu, "app.settings");
  EXPECT_TRUE(no_menu.emitted.empty());
}

// The quit items quit through the coordinator with their own intents: the
// quit's announcement tells the front end which. Without a stored quit
// behaviour `external` resolves to `detach`.
TEST(AppMenuQuitItems, EachQuitItemQuitsWithItsIntent) {
  for (auto [id, intent] : {std::pair{"app.quit", "detach"}, std::pair{"app.quit-end-sessions", "endSessions"}}) {
    AppState state;
    testing::FakeAppHandle app;
    app.add_window("main");
    auto quit_clock = std::make_shared<core::ManualClock>();
    // The handler quits through the coordinator stored in the state, so it has to be in place
    // before the first event.
    state.set_quit_coordinator(std::make_shared<QuitCoordinator>(quit_clock, QuitCoordinator::Options{}));
    handle_app_menu_event(state, app, id);
    // The watchdog, then the wait for the front end's acknowledgement.
    while (quit_clock->pending_waits() < 2) std::this_thread::yield();
    handle_app_menu_event(state, app, id);  // a quit under way: nothing more
    // No page is there to acknowledge the announcement, so the quit goes on only when the manual
    // clock moves.
    quit_clock->advance(1500ms);
    ASSERT_EQ(app.wait_for_exit(60s), 0) << id;
    // Two quit events were handled but a single announcement went out, so the second one did not
    // start another quit.
    ASSERT_EQ(app.emitted.size(), 1u) << id;
    EXPECT_EQ(app.emitted[0].event, "app://prepare-quit");
    EXPECT_EQ(app.emitted[0].payload.value("intent", ""), intent) << id;
    EXPECT_TRUE(app.dialogs_.questions.empty()) << "nothing runs, so there is nothing to confirm";
    // `app` is destroyed before `state`, so the runtime is stopped while the shell it may still
    // use exists.
    state.stop_runtime();
  }
}

}  // namespace
}  // namespace vz::app
