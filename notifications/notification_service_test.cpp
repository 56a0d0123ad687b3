/*
 * Drives the notification centre through its asynchronous operations and checks the snapshots it
 * returns, the rows it leaves in the database and the calls its fakes received. Coroutines move
 * only while a test pumps `io_`, and timed waits end only when a test advances the manual clock,
 * so the timing cases are exact to the millisecond. The centre reads its stored state on first
 * use; tests therefore plant rows before the first call, or call `restart` to have them read. Many
 * checks compare revisions, so a baseline is taken after the setup calls that could raise the
 * revision themselves.
 */
#include "notifications/notification_service.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "libs/core/try.hpp"
#include "notifications/notification_test_fixture.hpp"
#include "persistence/notifications/notification_store.hpp"

namespace vz::notifications {
namespace {

using domain::AgentRunEvent;
using domain::AgentRunSource;
using domain::NotificationTarget;
using platform::NotificationAuthorization;
using namespace std::chrono_literals;

using Centre = NotificationFixture;

// What an event filed into a fresh centre did, for one arrangement of the
// window, the preferences and the desktop permission.
struct IngestCase {
  const char* name;
  AgentRunEvent::Kind kind;
  AgentRunSource source;
  // False makes no call at all: such a case rests on a new centre treating its window as inactive.
  bool app_active;
  bool focused;  // the window's focused target is the event's
  bool visible;  // the event's target is shown in a pane
  domain::NotificationPreferences preferences;
  NotificationAuthorization authorization;
  // Expected:
  bool recorded;
  // `read` and `open` are compared only when `recorded` is true; rows that file nothing leave them
  // false.
  bool read;
  bool open;  // still waiting for input
  bool sound;
  bool banner;
};

// Positional: after the leading number come desktop notifications, the finish sound and input
// requests, which the cases below turn off one at a time. The three are all bools, so reordering
// the struct's fields would still compile and change what the cases mean.
constexpr domain::NotificationPreferences kAllOn{1, true, true, true};

// The Code workspace showing `targets`, one of them focused.
domain::NotificationShellAttention panes(std::vector<NotificationTarget> targets, std::optional<core::Uuid> focused) {
  // With no focused id the targets count as visible but not focused. The overlay stays down
  // because an overlay hides the panes, whatever they show.
  return {.code_panes = std::move(targets), .agent_face = std::nullopt, .overlay_up = false, .focused_pane_id = focused};
}

// Runs one event through a fresh centre per row and compares the record, the bell and the desktop.
// Sound and banner are judged apart: a target visible in the active window rings without a banner,
// while the same target in an inactive window gets both.
TEST_F(Centre, IngestFollowsFocusScreenPreferencesAndPermission) {
  const AgentRunEvent::Kind settled = AgentRunEvent::Settled{domain::AgentRunOutcome::Completed};
  const AgentRunEvent::Kind asks = AgentRunEvent::NeedsInput{domain::InputRequestKind::Question};
  const auto authorized = NotificationAuthorization::Authorized;
  // Column order is that of `IngestCase`: seven inputs after the name, then recorded, read, open,
  // sound, banner. In "focused terminal asks", the trailing true, true, false, false, false means
  // filed, already read, no longer waiting, silent and no banner.
  const IngestCase cases[] = {
      {"off screen, all on", settled, AgentRunSource::Task, true, false, false, kAllOn, authorized, true, false, false,
       true, true},
      {"permission not determined: the sound only", settled, AgentRunSource::Task, false, false, false, kAllOn,
       NotificationAuthorization::NotDetermined, true, false, false, true, false},
      {"provisional permission shows it", settled, AgentRunSource::AgentChat, false, false, false, kAllOn,
       NotificationAuthorization::Provisional, true, false, false, true, true},
      {"desktop notifications off", settled, AgentRunSource::Task, false, false, false, {1, false, true, true},
       authorized, true, false, false, true, false},
      {"finish sound off", settled, AgentRunSource::Task, false, false, false, {1, true, false, true}, authorized, true,
       false, false, false, true},
      {"visible in a pane: sound, no banner", settled, AgentRunSource::CodeThread, true, false, true, kAllOn,
       authorized, true, false, false, true, false},
      {"visible but the window inactive", settled, AgentRunSource::CodeThread, false, false, true, kAllOn, authorized,
       true, false, false, true, true},
      {"focused terminal asks: read and attended", asks, AgentRunSource::CodeTerminal, true, true, true, kAllOn,
       authorized, true, true, false, false, false},
      {"focused chat asks: read and still open", asks, AgentRunSource::AgentChat, true, true, true, kAllOn, authorized,
       true, true, true, false, false},
      {"input requests off", asks, AgentRunSource::CodeTerminal, false, false, false, {1, true, true, false},
       authorized, false, false, false, false, false},
      {"cancelled runs are not filed", AgentRunEvent::Settled{domain::AgentRunOutcome::Cancelled},
       AgentRunSource::Task, false, false, false, kAllOn, authorized, false, false, false, false, false},
  };
  for (const IngestCase& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes start their counts at zero, so 0 or 1 below belongs to this row alone. The clock
    // is not advanced between rows, so a shared centre would also hold back the second row's
    // sound. The name becomes the database's file name, hence each row needs its own.
    reopen(c.name);
    system_->state = c.authorization;
    // Written straight to the database, before the first call on the centre makes it load its
    // preferences.
    store_preferences(c.preferences);
    const NotificationTarget target{c.source, core::Uuid::v4()};
    if (c.app_active) {
      ASSERT_TRUE(run(service_->set_app_active(true)));
    }
    if (c.focused || c.visible) {
      // A visible but unfocused case reports the pane with no focused id. Focused rows also show
      // the target, since the panes always contain it.
      const domain::NotificationShellAttention attention = panes({target}, c.focused ? std::optional(target.id) : std::nullopt);
      ASSERT_TRUE(run(service_->report_attention(attention)));
    }
    auto filed = run(service_->ingest(event(c.kind, target)));
    ASSERT_TRUE(filed) << filed.error().to_string();
    // A banner may still be pending when `ingest` has answered, so the loop is drained before the
    // fakes are counted.
    settle();
    const auto view = snapshot();
    ASSERT_EQ(view.records.size(), c.recorded ? 1u : 0u);
    if (c.recorded) {
      EXPECT_EQ(view.records[0].is_read, c.read);
      EXPECT_EQ(view.records[0].is_waiting_for_input, c.open);
      // Focus alone answers only a terminal's request. A focused chat marks the record read but
      // leaves the question open, so no resolution is checked for it.
      if (c.focused && c.source == AgentRunSource::CodeTerminal) {
        EXPECT_EQ(view.records[0].resolution, domain::InputRequestResolution::Attended);
      }
    }
    EXPECT_EQ(bell_->plays(), c.sound ? 1 : 0);
    EXPECT_EQ(system_->scheduled().size(), c.banner ? 1u : 0u);
  }
}

// Each event is filed as a separate run; only the bell is limited, not the filing.
TEST_F(Centre, TheSoundRingsAtMostOncePerTwoSeconds) {
  const int expected_plays[] = {1, 1, 2, 2};
  // The events fall at 0, 1999, 2000 and 2500 ms. The second is one millisecond early and stays
  // silent, the third rings because the limit is met at exactly 2000 ms, and the fourth comes 500
  // ms after that ring. The silent event does not restart the interval, or the third would be
  // silent too.
  const std::chrono::milliseconds steps[] = {0ms, 1'999ms, 1ms, 500ms};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    clock_->advance(steps[i]);
    ASSERT_TRUE(run(service_->ingest(finished(core::Uuid::v4()))));
    EXPECT_EQ(bell_->plays(), expected_plays[i]) << "event " << i;
  }
}

// A request left open by the previous centre can't be answered any more, so loading closes it as
// abandoned and read. The finished record loaded beside it stays unread.
TEST_F(Centre, TheFirstEventLoadsTheStoredInboxAndAbandonsOpenRequests) {
  const core::Uuid asking_run = core::Uuid::v4();
  ASSERT_TRUE(run(service_->ingest(asking(asking_run))));
  ASSERT_TRUE(run(service_->ingest(finished(core::Uuid::v4()))));
  restart();
  // No command yet: the event hydrates first, then is filed beside them.
  ASSERT_TRUE(run(service_->ingest(finished(core::Uuid::v4()))));
  const auto view = snapshot();
  ASSERT_EQ(view.records.size(), 3u);
  // Records run newest first, so the request filed before the other two is at index 2.
  const auto& abandoned = view.records[2];
  EXPECT_EQ(abandoned.run_id, asking_run);
  EXPECT_EQ(abandoned.resolution, domain::InputRequestResolution::Abandoned);
  EXPECT_TRUE(abandoned.is_read);
  EXPECT_EQ(view.open_input_request_count, 0u);
  // The two finished runs are unread; the abandoned request no longer counts.
  EXPECT_EQ(view.unread_count, 2u);
}

// Two limits apply: a count, enforced as events are filed, and an age, enforced when the stored
// inbox is loaded. The 101st event pushes one record out, and its desktop notification goes with
// it.
TEST_F(Centre, RetentionPrunesOldRecordsAndKeepsAHundred) {
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(run(service_->ingest(finished(core::Uuid::v4()))));
  auto view = snapshot();
  ASSERT_EQ(view.records.size(), 100u);
  EXPECT_EQ(system_->removed().size(), 1u) << "the pruned record's notification is withdrawn";
  // Thirty days and a bit later the stored inbox loads empty.
  restart();
  // The clock moves after `restart` but before the snapshot that loads the inbox, so loading finds
  // every record one millisecond past the limit.
  clock_->advance(std::chrono::milliseconds(domain::kNotificationRetentionMs + 1));
  EXPECT_TRUE(snapshot().records.empty());
}

// A row with a higher schema version locks the stored archive but not the centre: events are still
// filed and shown, with the notice, while the row stays as it was.
TEST_F(Centre, ANewerArchiveIsShownReadOnlyAndNeverOverwritten) {
  const std::string newer = R"({"schemaVersion":4,"records":[]})";
  store_row(persistence::kNotificationArchiveKey, 4, newer);
  ASSERT_TRUE(run(service_->ingest(finished(core::Uuid::v4()))));
  const auto view = snapshot();
  EXPECT_TRUE(view.archive_read_only);
  EXPECT_EQ(view.persistence_error, "Notifications were written by a newer Velmora build and are read-only here.");
  EXPECT_EQ(view.records.size(), 1u) << "the inbox still changes in memory";
  // The text is compared whole, so a rewrite that merely reformatted the row or added the new
  // record would fail here.
  EXPECT_EQ(stored_row(persistence::kNotificationArchiveKey), newer);
}

// The version is one the centre accepts, unlike the 4 above, so it is the broken JSON that fails.
// Unlike a newer archive, a damaged one does not make the centre read-only.
TEST_F(Centre, ADamagedArchiveIsSetAsideWithItsNotice) {
  store_row(persistence::kNotificationArchiveKey, 3, "{not json");
  const auto view = snapshot();
  EXPECT_TRUE(view.records.empty());
  EXPECT_FALSE(view.archive_read_only);
  EXPECT_EQ(view.persistence_error, "Notifications could not be read. Velmora preserved them for recovery.");
  ASSERT_TRUE(run(service_->ingest(finished(core::Uuid::v4()))));
  // Only a record that reached the database survives this, which shows that the write after the
  // damage took effect.
  restart();
  EXPECT_EQ(snapshot().records.size(), 1u) << "the next write stores a fresh archive";
}

// An activation marks its record read and leaves its id for the window to open. The snapshot that
// delivers the id also clears it, so a second reader can't open the same record again.
TEST_F(Centre, AnActivationIsHandedOutByOneSnapshotOnly) {
  system_->state = NotificationAuthorization::Authorized;
  store_preferences(kAllOn);
  auto filed = run(service_->ingest(finished(core::Uuid::v4())));
  // `ingest` can succeed without filing anything, so both the result and the inserted id are
  // checked before use.
  ASSERT_TRUE(filed && filed->inserted_id);
  const core::Uuid id = *filed->inserted_id;
  service_->activation_handler()(id, true);
  // The handler returns nothing to await, so the test watches the stored row. Watching snapshots
  // instead would use up the one that carries `open_record_id`.
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return stored_read(id); }));
  const auto first = snapshot();
  EXPECT_EQ(first.open_record_id, id);
  EXPECT_TRUE(first.records[0].is_read);
  EXPECT_EQ(snapshot().open_record_id, std::nullopt);
}

// The clock never advances here, so a poll that did wait would not be ended by its timer.
TEST_F(Centre, ALongPollAnswersAtOnceOnAnotherRevisionOrNoWait) {
  const auto current = snapshot().revision;
  // The comparison is for a different revision, not a newer one: `current + 7`, which this centre
  // has not reached, answers as promptly as `current - 1`. With the current revision only the zero
  // wait makes it return at once.
  for (const auto& [since, wait] : {std::pair{current, 0ms}, std::pair{current + 7, 1'000ms},
                                    std::pair{current - 1, 1'000ms}}) {
    auto polled = run(service_->poll_wait(since, wait));
    ASSERT_TRUE(polled);
    EXPECT_EQ(polled->revision, current);
  }
  EXPECT_EQ(clock_->pending_waits(), 0u);
}

// Covers both ways out of a wait: a timeout answers with an ordinary snapshot at the old revision,
// a change with the new one.
TEST_F(Centre, ALongPollEndsWithAChangeOrWhenItsWaitRunsOut) {
  const auto current = snapshot().revision;
  // Started rather than run, because `run` would not return until the poll had ended.
  auto quiet = start(service_->poll_wait(current, 1'000ms));
  // The wait must be registered before the clock moves; otherwise it would be counted from the
  // later time and the 999 ms step would prove nothing.
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return clock_->pending_waits() == 1; }));
  clock_->advance(999ms);
  io_.poll();
  EXPECT_FALSE(quiet->has_value());
  clock_->advance(1ms);
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return quiet->has_value(); }));
  EXPECT_EQ((*quiet)->value().revision, current);

  auto woken = start(service_->poll_wait(current, 1'000ms));
  // A count of one also shows that the first poll left no wait behind.
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return clock_->pending_waits() == 1; }));
  ASSERT_TRUE(run(service_->ingest(finished(core::Uuid::v4()))));
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return woken->has_value(); }));
  EXPECT_EQ((*woken)->value().revision, current + 1);
  EXPECT_EQ((*woken)->value().records.size(), 1u);
}

// Guards against a change that wakes one waiter only. The clock stands still after the polls
// begin, so none of them can end by timeout.
TEST_F(Centre, SixteenPollsWakeOnOneIngest) {
  const auto current = snapshot().revision;
  std::vector<std::shared_ptr<std::optional<SnapshotResult>>> polls;
  for (int i = 0; i < 16; ++i) polls.push_back(start(service_->poll_wait(current, 1'000ms)));
  // All sixteen must be waiting before the event; a poll starting later would see a different
  // revision and return without having been woken.
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return clock_->pending_waits() == 16; }));
  ASSERT_TRUE(run(service_->ingest(finished(core::Uuid::v4()))));
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] {
    return std::ranges::all_of(polls, [](const auto& poll) { return poll->has_value(); });
  }));
  for (const auto& poll : polls) EXPECT_EQ((*poll)->value().revision, current + 1);
}

// A mark for an unknown id still counts as a change: the revision goes up by one and the archive
// is written, even with an empty inbox.
TEST_F(Centre, MarksRaiseTheRevisionAndStoreEvenWhenNothingChanged) {
  const auto before = snapshot().revision;
  auto marked = run(service_->mark_read(core::Uuid::v4()));
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->revision, before + 1);
  EXPECT_TRUE(stored_row(persistence::kNotificationArchiveKey).has_value()) << "the archive was written";

  auto first = run(service_->ingest(finished(core::Uuid::v4())));
  auto second = run(service_->ingest(finished(core::Uuid::v4())));
  ASSERT_TRUE(first && second);
  auto reviewed = run(service_->mark_reviewed({*first->inserted_id}));
  ASSERT_TRUE(reviewed);
  // Two unread records less the reviewed one leave one.
  EXPECT_EQ(reviewed->unread_count, 1u);
  EXPECT_EQ(run(service_->mark_all_read())->unread_count, 0u);
  restart();
  EXPECT_EQ(snapshot().unread_count, 0u);
}

// A report raises the revision only when it differs from the last one, so a window may repeat
// itself without waking long polls.
TEST_F(Centre, AttentionChangesOnlyWhenTheReportDoes) {
  const NotificationTarget terminal{AgentRunSource::CodeTerminal, core::Uuid::v4()};
  ASSERT_TRUE(run(service_->ingest(event(AgentRunEvent::NeedsInput{domain::InputRequestKind::ToolApproval}, terminal))));
  // Made before `before` is read, so that its own effect on the revision is not taken for the
  // report's.
  ASSERT_TRUE(run(service_->set_app_active(true)));
  const domain::NotificationShellAttention attention = panes({terminal}, terminal.id);
  const auto before = snapshot().revision;
  auto first = run(service_->report_attention(attention));
  ASSERT_TRUE(first);
  // Reading the record and attending to its request are one change to the outside: the revision
  // rises by one, not two.
  EXPECT_EQ(first->revision, before + 1);
  ASSERT_EQ(first->records.size(), 1u);
  EXPECT_TRUE(first->records[0].is_read);
  EXPECT_EQ(first->records[0].resolution, domain::InputRequestResolution::Attended);
  // Withdrawn as read and again as attended.
  const auto removed = system_->removed();
  ASSERT_FALSE(removed.empty());
  // The same id may be withdrawn more than once, so the ids are checked and not their number.
  EXPECT_TRUE(std::ranges::all_of(removed, [&](const auto& id) { return id == first->records[0].id.to_string(); }));
  auto again = run(service_->report_attention(attention));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->revision, first->revision);
  // An overlay hides everything, whatever else the report says.
  auto covered = attention;
  covered.overlay_up = true;
  EXPECT_EQ(run(service_->report_attention(covered))->revision, first->revision + 1);
}

// The window's focus changes each wait for the archive on their own, so a
// burst of them (the window shown, the web view taking the focus) can reach
// the centre out of order; the last one made holds, in either order.
TEST_F(Centre, TheWindowsLastFocusChangeHoldsWhicheverArrivesFirst) {
  const NotificationTarget chat{AgentRunSource::AgentChat, core::Uuid::v4()};
  for (const bool last_first : {false, true}) {
    SCOPED_TRACE(last_first ? "the last change arrives first" : "in order");
    reopen(last_first ? "reversed" : "ordered");
    // Neither awaitable runs until it is awaited, so the order of the two changes has to be noted
    // in the call itself. In the reversed turn `lost` runs last and must still lose to `gained`.
    auto lost = service_->set_app_active(false);
    auto gained = service_->set_app_active(true);
    if (last_first) {
      ASSERT_TRUE(run(std::move(gained)));
      ASSERT_TRUE(run(std::move(lost)));
    } else {
      ASSERT_TRUE(run(std::move(lost)));
      ASSERT_TRUE(run(std::move(gained)));
    }
    ASSERT_TRUE(run(service_->report_attention(panes({chat}, chat.id))));
    ASSERT_TRUE(run(service_->ingest(event(AgentRunEvent::Settled{domain::AgentRunOutcome::Completed}, chat))));
    const auto view = snapshot();
    ASSERT_EQ(view.records.size(), 1u);
    EXPECT_TRUE(view.records[0].is_read) << "the window has the focus and shows the chat";
  }
}

// Storing preferences equal to the defaults still raises the revision and writes the row.
TEST_F(Centre, PreferencesAreStoredAndANewerDocumentRefusesChanges) {
  const auto before = snapshot().revision;
  auto unchanged = run(service_->set_preferences({}));
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->revision, before + 1);
  EXPECT_EQ(unchanged->preferences, domain::NotificationPreferences{});
  EXPECT_TRUE(stored_row(persistence::kNotificationPreferencesKey).has_value());
  // The fields not named take their defaults, since the call replaces the whole set rather than
  // one setting.
  auto changed = run(service_->set_preferences({.finish_sound_enabled = false}));
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->preferences.finish_sound_enabled);
  restart();
  EXPECT_FALSE(snapshot().preferences.finish_sound_enabled);

  store_row(persistence::kNotificationPreferencesKey, 2, R"({"schemaVersion":2})");
  // The running centre has already loaded its preferences, so only a new one meets the version 2
  // row.
  restart();
  auto refused = run(service_->set_preferences({.os_notifications_enabled = true}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), domain::AppErrorKind::UnsupportedSchema);
}

// Three outcomes: no service is an error and changes nothing, a refusal is a successful answer
// with the preference left off, and a grant turns the preference on and stores it.
TEST_F(Centre, AskingForPermissionTurnsDesktopNotificationsOn) {
  system_->connected = false;
  const auto before = snapshot();
  auto refused = run(service_->request_authorization());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error, kNoDesktopNotifications) << "the desktop has no notification service";
  EXPECT_EQ(snapshot().revision, before.revision) << "nothing changed";

  system_->connected = true;
  system_->state = NotificationAuthorization::Denied;
  auto denied = run(service_->request_authorization());
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->authorization, domain::NotificationAuthorization::Denied);
  EXPECT_FALSE(denied->preferences.os_notifications_enabled) << "a desktop that answers no turns nothing on";

  system_->state = NotificationAuthorization::Authorized;
  auto granted = run(service_->request_authorization());
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->authorization, domain::NotificationAuthorization::Authorized);
  EXPECT_TRUE(granted->preferences.os_notifications_enabled);
  restart();
  EXPECT_TRUE(snapshot().preferences.os_notifications_enabled);
}

// The revision rises even when the permission is the same as before, so a caller can tell that its
// refresh was carried out.
TEST_F(Centre, RefreshingThePermissionAlwaysRaisesTheRevision) {
  const auto before = snapshot();
  auto same = run(service_->refresh_authorization());
  ASSERT_TRUE(same);
  EXPECT_EQ(same->revision, before.revision + 1);
  EXPECT_EQ(same->authorization, before.authorization);
  // Disconnected: the adapter's own answer stands in.
  system_->connected = false;
  system_->state = NotificationAuthorization::Denied;
  auto fallen_back = run(service_->refresh_authorization());
  ASSERT_TRUE(fallen_back);
  EXPECT_EQ(fallen_back->authorization, domain::NotificationAuthorization::Denied);
}

// A notice depends on the permission alone. The stored preferences are still the defaults, with
// desktop notifications off, and the window is active, yet it is scheduled.
TEST_F(Centre, ANoticeIsScheduledOnlyWithPermissionAndFilesNothing) {
  system_->state = NotificationAuthorization::NotDetermined;
  EXPECT_FALSE(run(service_->post_notice("Agents keep running", "Open Velmora to see them.")));
  EXPECT_TRUE(system_->scheduled().empty());
  system_->state = NotificationAuthorization::Authorized;
  ASSERT_TRUE(run(service_->set_app_active(true)));
  const auto before = snapshot();
  EXPECT_TRUE(run(service_->post_notice("Agents keep running", "Open Velmora to see them.")));
  ASSERT_EQ(system_->scheduled().size(), 1u);
  EXPECT_EQ(system_->scheduled()[0].body, "Open Velmora to see them.");
  const auto after = snapshot();
  EXPECT_EQ(after.revision, before.revision);
  EXPECT_TRUE(after.records.empty());
  // Permission is still granted, so this false comes from the desktop's failure: the result tells
  // whether the notice was really scheduled.
  system_->schedule_failure = core::PlatformError::OperationFailed;
  EXPECT_FALSE(run(service_->post_notice("Agents keep running", "Open Velmora to see them.")));
}

}  // namespace
}  // namespace vz::notifications
