// Desktop notifications through the portal, against python-dbusmock
// standing in for the portal on a private bus of the test's own: what the
// adapter sends, which clicks count, and how the listener reconnects.

#include "platform/notifications/system_notifications_linux.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "libs/core/async/runtime.hpp"
#include "libs/core/log.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/fake_portal.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::platform {
namespace {

using namespace std::chrono_literals;
using vz::testing::FakePortal;

// Every log line, for the duration of a test.
class PortalLog {
 public:
  // The sink is global and holds a bare pointer to this object, so the destructor has to put an
  // empty one back before the lines go. Lines may come from the runtime's threads, hence the lock.
  PortalLog() {
    core::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~PortalLog() { core::set_log_sink({}); }
  // Counts the lines that contain the text, not its occurrences. A prefix works too:
  // "notification.portal" also matches "notification.portal_remove_failed", so a count of 0 rules
  // out the whole family.
  std::size_t count(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::size_t found = 0;
    for (const auto& line : lines_) found += line.find(event) != std::string::npos ? 1 : 0;
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

using vz::testing::eventually;

// Quick limits, so that a stalled portal costs the test little.
PortalTimings quick_timings() {
  // The add limit has to stay well under the 2 s stall and the 1500 ms bound of the test for adds
  // that never answer. The pause is how long the listener waits before it tries to connect again.
  return {.connect = 5s, .subscribe = 5s, .add = 400ms, .remove = 400ms, .pause = 300ms};
}

// Lower case on purpose: the first test sends the upper-case spelling and expects exactly this
// text at the portal.
const std::string kRecord = "0b6a2f44-51c8-4d0e-9a7e-3f1c2d4e5a6b";

// Joins one adapter to a mock portal. A click comes back through `slot_` into `fired_`, and a
// request to show the window only bumps `raises_`, so tests can check the two apart.
class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A non-empty answer is the reason the portal did not start. The test is then skipped, not
    // failed, and its body does not run.
    if (auto why = portal_.start(dir_.path() / "bus"); !why.empty()) GTEST_SKIP() << why;
    slot_->set_handler([this](const core::Uuid& id, bool open) {
      std::lock_guard lock(mutex_);
      fired_.emplace_back(id.to_string(), open);
    });
  }

  // Not part of SetUp, so that a test can first stop the portal, take out the handler or choose
  // other timings.
  std::shared_ptr<NativeSystemNotifications> adapter(PortalTimings timings = quick_timings()) {
    return NativeSystemNotifications::create({.executor = runtime_.executor(),
                                              .clock = clock_,
                                              .blocking = &runtime_.blocking(),
                                              .bus_address = portal_.address(),
                                              .raise_main_window = [this] { ++raises_; },
                                              .slot = slot_},
                                             timings);
  }

  // Polls until the adapter reports Authorized, which these tests take as the sign that the
  // listener has its connection. False means the limit ran out.
  static bool connected(const NativeSystemNotifications& adapter, std::chrono::milliseconds limit = 15s) {
    return eventually([&] { return adapter.authorization() == NotificationAuthorization::Authorized; }, limit);
  }

  // Runs the coroutine on the runtime and blocks the test's thread until it has a result. The
  // default texts serve the tests that look only at the outcome.
  std::expected<void, core::PlatformError> schedule(NativeSystemNotifications& adapter, std::string id,
                                                    std::string title = "Agent needs input",
                                                    std::string body = "Approve the edit?") {
    return vz::testing::run_on(
        runtime_.executor(),
        adapter.schedule({.id = std::move(id), .title = std::move(title), .body = std::move(body)}));
  }

  // Gives nullopt for an add that succeeded, so that a comparison with an expected error fails
  // plainly. Calling error() on a result that holds a value would be undefined.
  std::optional<core::PlatformError> error_of_schedule(NativeSystemNotifications& adapter) {
    auto scheduled = schedule(adapter, kRecord);
    if (scheduled) return std::nullopt;
    return scheduled.error();
  }

  // Returns a copy made under the lock, because the handler may append while the test compares.
  std::vector<std::pair<std::string, bool>> fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }

  // Declared before the portal, whose bus lives in this folder, so it is destroyed after it.
  vz::testing::TempDir dir_;
  FakePortal portal_;
  PortalLog log_;
  std::shared_ptr<NotificationActivationSlot> slot_ = std::make_shared<NotificationActivationSlot>();
  // Atomic because the window callback may run on a thread other than the test's.
  std::atomic<int> raises_{0};
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, bool>> fired_;
  std::shared_ptr<core::SystemClock> clock_ = std::make_shared<core::SystemClock>();
  // Last, so that it stops first: the listener's task refers to the above.
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(PortalTest, ScheduleAndRemoveSendTheRecordIdAndExactlyFourEntries) {
  auto desktop = adapter();
  ASSERT_TRUE(connected(*desktop));
  EXPECT_EQ(vz::testing::run_on(runtime_.executor(), desktop->refresh()), NotificationAuthorization::Authorized);
  EXPECT_EQ(vz::testing::run_on(runtime_.executor(), desktop->request_authorization()), true);

  // An upper-case id goes out in the portal's form; an empty body is sent.
  std::string upper = kRecord;
  // Going through unsigned char keeps toupper defined for every char value. Digits and hyphens
  // come out unchanged, so only the letters a to f differ from kRecord.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(schedule(*desktop, upper, "Agent needs input", "").has_value());
  const auto adds = portal_.added();
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].id, kRecord);
  // 32 hexadecimal digits and 4 hyphens make 36 characters: no prefix or suffix is added to the
  // id.
  EXPECT_EQ(adds[0].id.size(), 36u);
  // Checked apart from the map below, which would fold a repeated key into one entry and hide it.
  EXPECT_EQ(adds[0].entry_count, 4u);
  const std::map<std::string, std::string> entries = {
      {"title", "Agent needs input"}, {"body", ""}, {"priority", "normal"}, {"default-action", "open"}};
  EXPECT_EQ(adds[0].entries, entries);

  // An empty list must send nothing. A call made for it would show up next to kRecord in the
  // comparison below.
  desktop->remove({});
  desktop->remove({upper});
  ASSERT_TRUE(eventually([&] { return !portal_.removed().empty(); }));
  EXPECT_EQ(portal_.removed(), std::vector<std::string>{kRecord}) << "the same text, once";
  EXPECT_FALSE(desktop->open_system_settings());
  EXPECT_EQ(log_.count("notification.portal"), 0u);
}

TEST_F(PortalTest, TextThatIsNotUtf8StillReachesThePortal) {
  auto desktop = adapter();
  ASSERT_TRUE(connected(*desktop));
  // The byte ff never occurs in UTF-8, and c3 opens a two-byte sequence that the text ends without
  // finishing. Each becomes one U+FFFD, the bytes ef bf bd. D-Bus strings must be valid UTF-8, so
  // the raw text could not be sent as it is.
  ASSERT_TRUE(schedule(*desktop, kRecord, "Agent \xff needs input", "body \xc3").has_value());
  const auto adds = portal_.added();
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].entries.at("title"), "Agent \xef\xbf\xbd needs input");
  EXPECT_EQ(adds[0].entries.at("body"), "body \xef\xbf\xbd");
}

TEST_F(PortalTest, OnlyAnOpenWithAUuidFromThePortalsOwnerCounts) {
  auto desktop = adapter();
  ASSERT_TRUE(connected(*desktop));
  const std::string gone = "7d1e4c2b-9a3f-4b6e-8c0d-2e5f6a7b8c9d";  // no record of it anywhere
  // Each ignored one comes before the click that counts.
  EXPECT_TRUE(portal_.forge_action(kRecord, "open")) << "another client of the bus";
  // The action name is compared exactly: a capital letter is enough to have the signal ignored.
  EXPECT_TRUE(portal_.emit_action(kRecord, "Open"));
  EXPECT_TRUE(portal_.emit_action("", "open"));
  EXPECT_TRUE(portal_.emit_action("not-a-uuid", "open"));
  EXPECT_TRUE(portal_.emit("ss",
                           [] {
                             // Id and action are both right here, so it is the shape of the body
                             // alone that must get this signal ignored.
                             GVariant* items[] = {g_variant_new_variant(g_variant_new_string(kRecord.c_str())),
                                                  g_variant_new_variant(g_variant_new_string("open"))};
                             return g_variant_new_array(G_VARIANT_TYPE_VARIANT, items, 2);
                           }()))
      << "a malformed body";
  // An id that was never scheduled still counts, so the adapter does not check clicks against what
  // it sent. Had one of the signals above been accepted, its entry would stand beside this one in
  // the final list.
  EXPECT_TRUE(portal_.emit_action(gone, "open"));
  ASSERT_TRUE(eventually([&] { return !fired().empty(); }));
  EXPECT_TRUE(portal_.forge_action(kRecord, "open"));
  EXPECT_TRUE(portal_.emit_action(kRecord, "open"));
  ASSERT_TRUE(eventually([&] { return fired().size() >= 2; }));
  std::this_thread::sleep_for(200ms);  // room for a stray signal to arrive
  const std::vector<std::pair<std::string, bool>> expected = {{gone, true}, {kRecord, true}};
  EXPECT_EQ(fired(), expected);
  // One raise for each click that counted. The ignored signals must not bring up the window
  // either.
  EXPECT_EQ(raises_.load(), 2);
}

TEST_F(PortalTest, ClicksBeforeAHandlerOnlyRaiseTheWindow) {
  // Takes out the handler from SetUp before the adapter exists, so that no click can reach it.
  slot_->set_handler({});
  auto desktop = adapter();
  ASSERT_TRUE(connected(*desktop));
  EXPECT_TRUE(portal_.emit_action(kRecord, "open"));
  ASSERT_TRUE(eventually([&] { return raises_.load() == 1; }));
  EXPECT_TRUE(fired().empty());
}

TEST_F(PortalTest, AFailedAddIsDeliveryFailedAndTheListenerReconnectsWithoutAWarning) {
  // The refusal comes a moment after the call, so that both adds below are
  // sent on the first connection however slowly the second starts, and the
  // pause is long enough that both fail before the listener tries again.
  PortalTimings timings = quick_timings();
  // Each refusal takes 0.25 s. Even if the mock answers one call after the other, both are in
  // after about 0.5 s, inside the 2 s limit for an add and the 1.5 s pause. The errors below are
  // therefore refusals and not timeouts.
  timings.add = 2s;
  timings.pause = 1500ms;
  auto desktop = adapter(timings);
  ASSERT_TRUE(connected(*desktop));
  ASSERT_TRUE(portal_.script("AddNotification", std::string("time.sleep(0.25)\n") + vz::testing::kPortalMethodFails));
  // Two failures on one connection: only the first tears it down.
  auto first = vz::testing::start_future(runtime_.executor(), desktop->schedule({kRecord, "a", "b"}));
  auto second = vz::testing::start_future(runtime_.executor(), desktop->schedule({kRecord, "c", "d"}));
  EXPECT_EQ(first.get().error(), core::PlatformError::OperationFailed);
  EXPECT_EQ(second.get().error(), core::PlatformError::OperationFailed);
  EXPECT_EQ(desktop->authorization(), NotificationAuthorization::NotDetermined);
  // These two calls fall into the pause. They fail with Unavailable, where the adds that did reach
  // the portal gave OperationFailed.
  EXPECT_EQ(vz::testing::run_on(runtime_.executor(), desktop->refresh()),
            std::unexpected(core::PlatformError::Unavailable));
  EXPECT_EQ(error_of_schedule(*desktop), core::PlatformError::Unavailable) << "nothing sent while disconnected";

  ASSERT_TRUE(connected(*desktop));
  // A second wake-up would end the new connection at once.
  const auto until = std::chrono::steady_clock::now() + 1s;
  // Looks every 10 ms for a whole second, since a connection that dropped and came back could slip
  // past a single check at the end.
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(desktop->authorization(), NotificationAuthorization::Authorized);
    std::this_thread::sleep_for(10ms);
  }
  // An empty script replaces the failing one, so the next add is accepted.
  ASSERT_TRUE(portal_.script("AddNotification", ""));
  EXPECT_TRUE(schedule(*desktop, kRecord).has_value());
  // The two refused adds and the last one. The attempt made while disconnected is not among them,
  // which proves that it was never sent.
  EXPECT_EQ(portal_.added().size(), 3u);
  EXPECT_EQ(log_.count("notification.portal_listener_unavailable"), 0u);
}

TEST_F(PortalTest, AnAddThatNeverAnswersOrWhosePortalLeavesFailsInTime) {
  struct Case {
    const char* what;
    const char* code;
  };
  const Case cases[] = {
      {"stalls past the limit", "time.sleep(2)"},
      {"leaves the bus mid-call", "os._exit(0)"},
  };
  for (const Case& c : cases) {
    // Every case needs a fresh mock: the first leaves one that may still be sleeping, and the
    // second ends its process.
    if (!portal_.restart().empty()) GTEST_SKIP() << "the mock did not start again";
    auto desktop = adapter();
    ASSERT_TRUE(connected(*desktop)) << c.what;
    ASSERT_TRUE(portal_.script("AddNotification", c.code));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(schedule(*desktop, kRecord).error(), core::PlatformError::OperationFailed) << c.what;
    // The bound lies between the 400 ms limit for an add and the 2 s stall. The first case can
    // meet it only if the adapter gives up by itself, not by waiting for the late answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms) << c.what;
    EXPECT_EQ(desktop->authorization(), NotificationAuthorization::NotDetermined) << c.what;
  }
}

TEST_F(PortalTest, ARemoveThatFailsStopsTheRestAndWarnsOnce) {
  auto desktop = adapter();
  ASSERT_TRUE(connected(*desktop));
  // The mock counts calls in an attribute of its own and refuses the second. The first id is
  // removed, the second fails and the third must never be sent.
  ASSERT_TRUE(
      portal_.script("RemoveNotification",
                     "self.removes = getattr(self, 'removes', 0) + 1\n"
                     "if self.removes == 2:\n"
                     "    raise dbus.exceptions.DBusException('no', name='org.freedesktop.DBus.Error.Failed')\n"));
  const std::vector<std::string> ids = {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222",
                                        "33333333-3333-4333-8333-333333333333"};
  desktop->remove(ids);
  ASSERT_TRUE(eventually([&] { return log_.count("notification.portal_remove_failed") > 0; }));
  // Leaves time for a wrongly sent third removal or a second warning to arrive before both are
  // counted.
  std::this_thread::sleep_for(200ms);
  // The refused call is listed as well, because the mock records calls and not successes.
  EXPECT_EQ(portal_.removed(), (std::vector<std::string>{ids[0], ids[1]}));
  EXPECT_EQ(log_.count("notification.portal_remove_failed"), 1u);
  ASSERT_TRUE(connected(*desktop)) << "the listener starts over";
  EXPECT_EQ(log_.count("notification.portal_listener_unavailable"), 0u);
}

TEST_F(PortalTest, APortalThatRestartsIsFoundAgainAfterThePause) {
  // A pause of 2 s is long enough to tell from the time that the restart itself takes.
  auto desktop = adapter({.connect = 5s, .subscribe = 5s, .add = 2s, .remove = 2s, .pause = 2s});
  ASSERT_TRUE(connected(*desktop));
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(portal_.restart().empty());
  ASSERT_TRUE(connected(*desktop, 20s));
  const auto elapsed = std::chrono::steady_clock::now() - stopped;
  // The 100 ms below the pause allow for the imprecision of timers. The clock was read before the
  // restart, so the restart's own time is included in the measure.
  EXPECT_GE(elapsed, 1900ms) << "the listener pauses before it tries again";
  EXPECT_LT(elapsed, 8s);
  EXPECT_EQ(log_.count("notification.portal_listener_unavailable"), 0u) << "an attempt that ended is not a failure";
  EXPECT_TRUE(schedule(*desktop, kRecord).has_value());
  EXPECT_TRUE(portal_.emit_action(kRecord, "open"));
  EXPECT_TRUE(eventually([&] { return fired().size() == 1; })) << "clicks of the new owner count";
}

TEST_F(PortalTest, WithoutThePortalEveryAttemptFailsAndIsWarned) {
  portal_.stop();
  auto desktop = adapter();
  // Without a portal the state stays undetermined. It is not reported as a refusal by the user.
  EXPECT_EQ(desktop->authorization(), NotificationAuthorization::NotDetermined);
  EXPECT_EQ(error_of_schedule(*desktop), core::PlatformError::Unavailable);
  ASSERT_TRUE(eventually([&] { return log_.count("notification.portal_listener_unavailable") >= 1; }));
  // The answer is an error and not `false`, which would read as permission denied.
  EXPECT_EQ(vz::testing::run_on(runtime_.executor(), desktop->request_authorization()),
            std::unexpected(core::PlatformError::Unavailable));
  desktop->remove({kRecord});  // nothing to send it to, and nothing logged
  // Stop has to come before the join, since the listener otherwise keeps trying. Counting after
  // the join means that no late line from the listener can be missed.
  desktop->stop();
  vz::testing::run_on(runtime_.executor(), desktop->join());
  EXPECT_EQ(log_.count("notification.portal_remove_failed"), 0u);
}

// A desktop where the portal is a service the bus starts on demand and
// that nothing has started yet.
class ActivatedPortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto program = vz::testing::fixture_path("portal/fake_portal_service.py");
    if (auto why = portal_.start(dir_.path(), program); !why.empty()) GTEST_SKIP() << why;
  }

  // No slot and no window callback are given: these tests look at starting and warning, and send
  // no clicks.
  std::shared_ptr<NativeSystemNotifications> adapter() {
    return NativeSystemNotifications::create(
        {.executor = runtime_.executor(), .clock = clock_, .blocking = &runtime_.blocking(), .bus_address = portal_.address()},
        quick_timings());
  }

  std::size_t warnings() const { return log_.count("notification.portal_listener_unavailable"); }

  vz::testing::TempDir dir_;
  vz::testing::ActivatablePortal portal_;
  PortalLog log_;
  std::shared_ptr<core::SystemClock> clock_ = std::make_shared<core::SystemClock>();
  // Declared last for the same reason as in PortalTest: it stops before the clock and the log that
  // its tasks use.
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(ActivatedPortalTest, ThePortalIsStartedByNameAndShowsTheBanner) {
  // Checked before the adapter exists, so that the start seen below can only be the adapter's
  // doing.
  ASSERT_FALSE(portal_.running());
  auto desktop = adapter();
  ASSERT_TRUE(eventually([&] { return desktop->authorization() == NotificationAuthorization::Authorized; }))
      << "the listener started the portal";
  // One start is enough to connect: the listener does not ask again once the portal is up.
  EXPECT_EQ(portal_.starts(), 1u);
  ASSERT_TRUE(vz::testing::run_on(runtime_.executor(), desktop->schedule({kRecord, "Agent needs input", "Approve?"})));
  EXPECT_EQ(portal_.log().back(), "AddNotification " + kRecord);
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(ActivatedPortalTest, APortalThatCannotStartIsWarnedOnceUntilItCameAndWentAgain) {
  portal_.refuse_starts(true);
  auto desktop = adapter();
  // Each attempt asks the bus to start the portal, and each start fails.
  ASSERT_TRUE(eventually([&] { return portal_.starts() >= 4; }));
  // Four failed starts and a single warning: repeats stay silent until a connection has been made
  // in between.
  EXPECT_EQ(warnings(), 1u);
  EXPECT_EQ(desktop->authorization(), NotificationAuthorization::NotDetermined);

  portal_.refuse_starts(false);
  ASSERT_TRUE(eventually([&] { return desktop->authorization() == NotificationAuthorization::Authorized; }));
  EXPECT_EQ(warnings(), 1u);

  // Gone again, and it cannot start: that is said once more.
  portal_.refuse_starts(true);
  // Read before the portal ends, so that the starts counted from here on belong to the new outage.
  const std::size_t before = portal_.starts();
  ASSERT_TRUE(portal_.end());
  ASSERT_TRUE(eventually([&] { return portal_.starts() >= before + 3; }));
  // One warning from the first outage and one from the second. The successful connection between
  // them is what allows the second.
  EXPECT_EQ(warnings(), 2u);
}

// The first fire below pushes 1 and swaps the handler while that handler is still running. The
// second reaches the new one, which pushes 2 whatever `open` says, hence {1, 2}. A slot that held
// an ordinary mutex during the call would hang at the swap.
TEST(NotificationActivationSlot, AHandlerMayReplaceItselfAndNoHandlerDoesNothing) {
  NotificationActivationSlot slot;
  slot.fire(core::Uuid::v4(), true);
  std::vector<int> calls;
  slot.set_handler([&](const core::Uuid&, bool open) {
    calls.push_back(open ? 1 : 0);
    slot.set_handler([&](const core::Uuid&, bool) { calls.push_back(2); });
  });
  slot.fire(core::Uuid::v4(), true);
  slot.fire(core::Uuid::v4(), false);
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace vz::platform
