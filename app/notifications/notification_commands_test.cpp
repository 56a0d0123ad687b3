// The notification commands through the program's own dispatcher and
// catalog, as the page calls them: each command's checks in their order,
// the request forms and the error mapping, over a real centre on a real
// database file with fake desktop notifications and a counting bell.

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands/command_dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/command_calls.hpp"
#include "app/test_support/fake_app_handle.hpp"
#include "app/window/shell_handlers.hpp"
#include "domain/failure_reporter_test_support.hpp"
#include "libs/core/clock.hpp"
#include "notifications/notification_service.hpp"
#include "persistence/persistence_service.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/platform_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app {
namespace {

constexpr std::string_view kNilNotificationId = "00000000-0000-0000-0000-000000000000";

// Builds a JSON array by repeating `element` as it stands, so the caller supplies valid JSON,
// quotes included. Two of `"a"` give `["a","a"]`, and a count of 0 gives `[]`.
std::string repeated(std::string_view element, std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    out += element;
  }
  return out + "]";
}

// Has the same outer shape as the fixture's `call` gives a failure, so a test can compare the
// whole answer at once and also notice an extra member.
core::Json notification_command_error(std::string_view code, std::string_view message) {
  return core::Json{{"error", {{"code", code}, {"message", message}}}};
}

class NotificationCommands : public ::testing::Test {
 protected:
  // Builds the centre and registers it with the state, which is where the dispatcher and the
  // window handler are given to find it. A failed assertion here keeps the test's body from
  // running.
  void SetUp() override {
    auto opened = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(opened.has_value());
    // The centre shares its fakes with the fixture: tests switch the desktop service off through
    // `system_`, and read the rings from `bell_`.
    centre_ = notifications::NotificationService::create({.persistence = std::move(*opened),
                                                           .system = system_,
                                                           .bell = bell_,
                                                           .clock = clock_,
                                                           .executor = state_.runtime().executor(),
                                                           .blocking = &state_.blocking_pool()});
    ASSERT_TRUE(state_.register_state(centre_));
  }

  // {"ok": reply} or {"error": failure}, as the page reads the answer.
  core::Json call(std::string_view command, std::string arguments, std::string caller = "main") {
    // The caller is the label of the window the request claims to come from. It defaults to the
    // main window, so a test names one when it checks the surface rule.
    shell::CommandReply reply =
        testing::call_command(dispatcher_, std::string(command), std::move(arguments), std::move(caller));
    return reply ? core::Json{{"ok", *reply}} : core::Json{{"error", reply.error()}};
  }
  // Reads the revision through an ordinary snapshot. The tests that expect exactly `before + 1`
  // rely on a snapshot leaving the revision as it is.
  std::uint64_t revision() {
    auto reply = call("notifications_snapshot", R"({"request":{"supportedSchemaVersion":1}})");
    return reply["ok"]["revision"].get<std::uint64_t>();
  }

  static core::Json error(std::string_view code, std::string_view message) {
    return notification_command_error(code, message);
  }

  // Members are destroyed in reverse order, so the state and the fixture's hold on the centre go
  // before the folder that contains the database file.
  vz::testing::TempDir dir_;
  // A manual clock stands still until a test moves it, and none here does, so events of one test
  // share the same time.
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<domain::testing::RecordingFailureReporter> reporter_ =
      std::make_shared<domain::testing::RecordingFailureReporter>();
  std::shared_ptr<vz::testing::FakeSystemNotifications> system_ =
      std::make_shared<vz::testing::FakeSystemNotifications>();
  std::shared_ptr<vz::testing::FakeNotificationBell> bell_ = std::make_shared<vz::testing::FakeNotificationBell>();
  // The options are filled by a lambda that runs at once and reads `clock_` and `reporter_`, so
  // both must be declared above this member.
  AppState state_{[this] {
    AppStateOptions options;
    options.clock = clock_;
    options.failure_reporter = reporter_;
    return options;
  }()};
  // Built from `state_` and therefore declared after it. The centre is registered later, in
  // `SetUp`, before the first command is called.
  commands::Dispatcher dispatcher_{state_};
  std::shared_ptr<notifications::NotificationService> centre_;
};

// One call and its expected answer. A failure is compared in full, while a success is only checked
// to be a snapshot, as its contents are not the point of these cases.
struct NotificationOrderCase {
  std::string_view command;
  std::string arguments;
  std::string caller;
  core::Json expected;  // null: a snapshot
};

const core::Json kNewerState =
    notification_command_error("unsupported_schema", "This state was written by a newer Velmora build.");
const core::Json kWrongSurface =
    notification_command_error("invalid_request", "This request is not allowed from this surface.");
const core::Json kUnreadRequest = notification_command_error("invalid_request", "The request could not be read.");

// The commands that read the inbox or report what the window shows.
std::vector<NotificationOrderCase> notification_reading_cases() {
  const core::Json& newer = kNewerState;
  const core::Json& surface = kWrongSurface;
  const core::Json& unread = kUnreadRequest;
  // The panes are one and the same target repeated, so the refusal of 65 shows that entries are
  // counted as sent, not after duplicates are merged.
  const std::string panes65 = repeated(R"({"source":"codeTerminal","id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})", 65);
  // The largest accepted list, written with each pane as an array and a different source, so one
  // case covers both the limit of 64 and the short form.
  const std::string panes64 = repeated(R"(["task","67e55044-10b1-426f-9247-bb680e5fe0c8"])", 64);
  // Where a request breaks two rules, the expected error tells which is checked first. For a poll,
  // version 2 wins over a wait of 1001, and that wait wins over the wrong surface; at 1000 the
  // wait is allowed and the surface error appears. For attention, the surface comes before the
  // count of panes. Array forms may leave out trailing members, as `[1,99]` does for the wait, but
  // one element too many makes the request unreadable, and so does an explicit null for the wait.
  return {
      {"notifications_snapshot", R"({"request":{"supportedSchemaVersion":2}})", "settings", newer},
      {"notifications_snapshot", R"({"request":{"supportedSchemaVersion":0}})", "main", newer},
      {"notifications_snapshot", R"({"request":{"supportedSchemaVersion":1}})", "browser-pane-1", surface},
      {"notifications_snapshot", R"({"request":[1]})", "main", nullptr},
      {"notifications_poll", R"({"request":{"supportedSchemaVersion":2,"sinceRevision":0,"waitMs":1001}})", "main",
       newer},
      {"notifications_poll", R"({"request":{"supportedSchemaVersion":1,"sinceRevision":0,"waitMs":1001}})",
       "browser-pane-1", notification_command_error("invalid_request", "The notification wait is invalid.")},
      {"notifications_poll", R"({"request":{"supportedSchemaVersion":1,"sinceRevision":0,"waitMs":1000}})",
       "browser-pane-1", surface},
      {"notifications_poll", R"({"request":{"supportedSchemaVersion":1,"sinceRevision":0,"waitMs":null}})", "main",
       unread},
      {"notifications_poll", R"({"request":[1,99]})", "main", nullptr},
      {"notifications_poll", R"({"request":[1,99,0,0]})", "main", unread},
      {"notifications_report_attention",
       R"({"request":{"supportedSchemaVersion":1,"overlayUp":false,"codePanes":)" + panes65 + "}}", "browser-pane-1",
       surface},
      {"notifications_report_attention",
       R"({"request":{"supportedSchemaVersion":1,"overlayUp":false,"codePanes":)" + panes65 + "}}", "main",
       notification_command_error("invalid_request", "Too many notification targets.")},
      {"notifications_report_attention", R"({"request":[1,false,null,)" + panes64 + ",null]}", "main", nullptr},
      {"notifications_report_attention", R"({"request":[1,false,null,[],null,null]})", "main", unread},
      {"notifications_report_attention",
       R"({"request":{"supportedSchemaVersion":1,"overlayUp":false,"agentFace":{"section":"memory"},"codePanes":[]}})",
       "main", nullptr},
  };
}

// The commands that change the inbox, the preferences or the permission.
std::vector<NotificationOrderCase> notification_changing_cases() {
  const core::Json& surface = kWrongSurface;
  const core::Json& unread = kUnreadRequest;
  // One more than the accepted number, which the next line holds, so the pair pins the limit at
  // 100 from both sides.
  const std::string ids101 = repeated(R"("67e55044-10b1-426f-9247-bb680e5fe0c8")", 101);
  const std::string ids100 = repeated(R"("67e55044-10b1-426f-9247-bb680e5fe0c8")", 100);
  // The wrong surface is reported before the nil id, while an id that matches no record is
  // accepted and answered with a snapshot. For the preferences, a number in place of a boolean, an
  // unknown member and an array of four elements are all unreadable, but a null member passes as
  // no change. The commands without a request are sent from a browser pane, where they must be
  // refused before they act.
  return {
      {"notifications_mark_read", R"({"request":{"recordId":")" + std::string(kNilNotificationId) + R"("}})",
       "browser-pane-1", surface},
      {"notifications_mark_read", R"({"request":{"recordId":")" + std::string(kNilNotificationId) + R"("}})", "main",
       notification_command_error("invalid_request", "The notification is invalid.")},
      {"notifications_mark_read", R"({"request":["67e55044-10b1-426f-9247-bb680e5fe0c8"]})", "main", nullptr},
      {"notifications_mark_reviewed", R"({"request":{"recordIds":)" + ids101 + "}}", "main",
       notification_command_error("invalid_request", "Too many notifications.")},
      {"notifications_mark_reviewed", R"({"request":{"recordIds":)" + ids100 + "}}", "main", nullptr},
      {"notifications_mark_reviewed", R"({"request":{"recordIds":[]}})", "main", nullptr},
      {"notifications_mark_all_read", "{}", "browser-pane-1", surface},
      {"notifications_set_preferences", R"({"request":{"osNotificationsEnabled":1}})", "main", unread},
      {"notifications_set_preferences", R"({"request":{"soundEnabled":true}})", "main", unread},
      {"notifications_set_preferences", R"({"request":[true,null,null,null]})", "main", unread},
      {"notifications_set_preferences", R"({"request":{"finishSoundEnabled":null}})", "main", nullptr},
      {"notifications_set_preferences", R"({"request":{}})", "browser-pane-1", surface},
      {"notifications_request_authorization", "{}", "browser-pane-1", surface},
      {"notifications_refresh_authorization", "{}", "browser-pane-1", surface},
      {"notifications_open_system_settings", "{}", "browser-pane-1", surface},
      {"notifications_play_sample", "{}", "browser-pane-1", surface},
  };
}

TEST_F(NotificationCommands, EachCommandMakesItsChecksInOrder) {
  std::vector<NotificationOrderCase> cases = notification_reading_cases();
  // Both lists run against one centre, so a case must not depend on the inbox or the preferences
  // being untouched by those before it.
  std::ranges::move(notification_changing_cases(), std::back_inserter(cases));
  for (const NotificationOrderCase& c : cases) {
    const core::Json reply = call(c.command, c.arguments, c.caller);
    // A null expectation stands for a snapshot. The assertion ends the test on a failure, because
    // the next check reads inside "ok".
    if (c.expected.is_null()) {
      ASSERT_TRUE(reply.contains("ok")) << c.command << " " << c.arguments << ": " << reply.dump();
      EXPECT_EQ(reply["ok"]["schemaVersion"], 1) << c.command;
    } else {
      // The arguments are cut to 120 characters in the message, as the lists of 65 panes and 101
      // ids would bury it.
      EXPECT_EQ(reply, c.expected) << c.command << " " << c.arguments.substr(0, 120) << " from " << c.caller;
    }
  }
  // The refused calls to open the settings and to play the sample came from a browser pane; zero
  // on both counters shows that they were stopped before they had an effect, not just answered
  // with an error.
  EXPECT_EQ(system_->settings_opened(), 0);
  EXPECT_EQ(bell_->plays(), 0);
}

TEST_F(NotificationCommands, TheSnapshotIsOneObjectInItsOrder) {
  const core::Json reply = call("notifications_snapshot", R"({"request":{"supportedSchemaVersion":1}})");
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  std::vector<std::string> members;
  // Collects the names in the order the reply holds them, so the comparison below covers order as
  // well as presence. The expected order is not alphabetical, so a JSON type that sorts its
  // members would fail here.
  for (const auto& member : reply["ok"].items()) members.push_back(member.key());
  EXPECT_EQ(members, (std::vector<std::string>{"schemaVersion", "revision", "records", "unreadCount",
                                                "openInputRequestCount", "authorization", "preferences",
                                                "persistenceError", "archiveReadOnly", "openRecordId"}));
  EXPECT_EQ(reply["ok"]["authorization"], "authorized") << "the fake desktop grants";
}

TEST_F(NotificationCommands, MarksAndPreferencesRaiseTheRevisionWithoutAChange) {
  // None of these has anything to change: the id matches no record, the inbox is empty and the
  // preferences request names no preference.
  for (const auto& [command, arguments] : std::initializer_list<std::pair<std::string_view, std::string>>{
           {"notifications_mark_read", R"({"request":{"recordId":"67e55044-10b1-426f-9247-bb680e5fe0c8"}})"},
           {"notifications_mark_all_read", "{}"},
           {"notifications_set_preferences", R"({"request":{}})"},
           {"notifications_refresh_authorization", "{}"},
       }) {
    // Read afresh for each command, since the one before has already raised it.
    const std::uint64_t before = revision();
    const core::Json reply = call(command, arguments);
    ASSERT_TRUE(reply.contains("ok")) << command << ": " << reply.dump();
    // Exactly one step: a command that raised the revision twice, or not at all, would fail.
    EXPECT_EQ(reply["ok"]["revision"], before + 1) << command;
  }
}

TEST_F(NotificationCommands, PermissionSettingsAndTheSample) {
  // Without the service the request for permission must fail with its own message and leave no
  // trace, which the reports and the revision then confirm.
  system_->connected = false;
  const std::uint64_t before = revision();
  EXPECT_EQ(call("notifications_request_authorization", "{}"),
            error("notifications_unavailable",
                  "No desktop notification service is running, so Velmora cannot show banners on the desktop. "
                  "Velmora's inbox still lists every notification."));
  EXPECT_TRUE(reporter_->reports().empty()) << "a desktop without the service is no failure of the program";
  EXPECT_EQ(revision(), before) << "a refused request changes nothing";

  system_->connected = true;
  const core::Json granted = call("notifications_request_authorization", "{}");
  ASSERT_TRUE(granted.contains("ok")) << granted.dump();
  // Granting does more than report the permission: the same reply already shows the preference for
  // desktop notifications as on.
  EXPECT_EQ(granted["ok"]["preferences"]["osNotificationsEnabled"], true);

  // Succeeds with null rather than a snapshot, so the counter on the fake is what shows that the
  // settings were opened.
  EXPECT_EQ(call("notifications_open_system_settings", "{}"), (core::Json{{"ok", nullptr}}));
  EXPECT_EQ(system_->settings_opened(), 1);

  // The finish sound off does not silence the sample, nor does the spacing.
  ASSERT_TRUE(call("notifications_set_preferences", R"({"request":{"finishSoundEnabled":false}})").contains("ok"));
  EXPECT_EQ(call("notifications_play_sample", "{}"), (core::Json{{"ok", nullptr}}));
  // Played again at the same instant, as the clock has not moved; a minimum gap between sounds
  // would swallow this one and leave the count at 1.
  EXPECT_EQ(call("notifications_play_sample", "{}"), (core::Json{{"ok", nullptr}}));
  EXPECT_EQ(bell_->plays(), 2);
}

// The main window's focus reaches the centre through the window-event
// handler: while focused, an input request of the terminal it shows is
// filed read and resolved as attended; after the blur the next one is not.
TEST_F(NotificationCommands, FocusingAndBlurringTheMainWindowChangesDelivery) {
  testing::FakeAppHandle app;
  auto main = app.add_window("main");
  // The handler is given the state alone, so it has to reach the centre registered in `SetUp` by
  // itself.
  const auto handler = make_window_event_handler(state_);
  const std::string pane = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // The same terminal that the attention report below names as shown and focused. If the two
  // differed, the first request would not count as seen.
  const domain::NotificationTarget terminal{domain::AgentRunSource::CodeTerminal, *core::Uuid::parse(pane)};
  // Files one request for input. Each call passes a new run id, so the second is a request of its
  // own and not a repeat of the first, and `run_on` returns once the centre has filed it.
  auto ask = [&](core::Uuid run) {
    domain::AgentRunEvent event{.agent_name = "Claude Code",
                                .run_id = run,
                                .occurred_at_ms = clock_->now_unix_ms(),
                                .kind = domain::AgentRunEvent::NeedsInput{domain::InputRequestKind::ToolApproval},
                                .profile_id = std::nullopt,
                                .routine_id = std::nullopt,
                                .target = terminal};
    auto filed = vz::testing::run_on(state_.runtime().executor(), centre_->ingest(event));
    EXPECT_TRUE(filed.has_value());
  };
  auto focus = [&](bool focused) {
    // Taken before the event is sent; read afterwards, it could already include the change and the
    // loop would wait in vain.
    const std::uint64_t before = revision();
    shell::WindowEvent event = shell::FocusChangedEvent{focused};
    handler(app, *main, event);
    // The handler does not wait; the centre's revision moves once it ran.
    for (int i = 0; i < 500 && revision() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  // Tells the centre which terminal the window shows. This and the window's focus together decide
  // whether a request counts as attended, and only the focus changes later in the test.
  ASSERT_TRUE(call("notifications_report_attention",
                   R"({"request":{"supportedSchemaVersion":1,"overlayUp":false,"codePanes":[["codeTerminal",")" +
                       pane + R"("]],"focusedPaneId":")" + pane + R"("}})")
                  .contains("ok"));
  focus(true);
  ask(core::Uuid::v4());
  auto records = call("notifications_snapshot", R"({"request":[1]})")["ok"]["records"];
  ASSERT_EQ(records.size(), 1u);
  // Nobody marked this record as read; it was filed that way because the focused window was
  // showing its terminal.
  EXPECT_EQ(records[0]["isRead"], true);
  EXPECT_EQ(records[0]["resolution"], "attended");

  // The attention report stays as it was, so the different outcome of the next request comes from
  // the focus alone.
  focus(false);
  ask(core::Uuid::v4());
  records = call("notifications_snapshot", R"({"request":[1]})")["ok"]["records"];
  ASSERT_EQ(records.size(), 2u);
  // The newest record comes first: index 0 is now the second request, unread and still waiting,
  // while the attended one has moved to index 1.
  EXPECT_EQ(records[0]["isRead"], false);
  EXPECT_EQ(records[0]["isWaitingForInput"], true);
  EXPECT_EQ(bell_->plays(), 1) << "only the blurred window's request rang";
}

}  // namespace
}  // namespace vz::app
