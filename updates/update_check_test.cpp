/*
 * Runs check_for_update against a fake release host and compares its answer, the candidate left in
 * the state, the requests sent and the events logged. Most tests set what the feed serves and then
 * call host.check(), which gives the finished answer; those about time and overlap start the
 * coroutine themselves and watch the service while it runs.
 */
#include <gtest/gtest.h>

#include "tests/support/error_of.hpp"
#include "updates/update_rules.hpp"
#include "updates/update_test_fixture.hpp"

namespace vz::updates {
namespace {

using testing::artifact_url;
using testing::EventLog;
using testing::feed_json;
using testing::ReleaseHost;
using vz::testing::error_of;
using vz::testing::FakeHostedService;

// Equal to the default view that the check answers when there is no release or no newer version.
constexpr UpdateStatusView kNothing{false, std::nullopt, false, false};

// GoogleTest builds a new fixture for each test, so request counts, candidates and staged releases
// do not carry over.
class UpdateCheckTest : public ::testing::Test {
 protected:
  ReleaseHost host;
  EventLog log;
};

TEST_F(UpdateCheckTest, ANewerSignedReleaseBecomesTheCandidate) {
  host.serve_feed(feed_json("1.4.0", artifact_url("1.4.0"), "c2lnbmF0dXJl"));
  const UpdateAnswer answer = host.check();
  ASSERT_TRUE(answer.has_value());
  // Available but not ready to install: the check only finds a release, and the ready flag is set
  // once one is staged.
  EXPECT_EQ(*answer, (UpdateStatusView{true, "1.4.0", false, false}));
  const UpdateLifecycle now = host.state->lifecycle();
  ASSERT_TRUE(now.candidate.has_value());
  EXPECT_EQ(now.candidate->version, "1.4.0");
  EXPECT_EQ(now.candidate->update.download_url, artifact_url("1.4.0"));
  // The feed's signature text is kept as it was served.
  EXPECT_EQ(now.candidate->update.signature, "c2lnbmF0dXJl");

  const auto requests = host.service->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, testing::kFeedPath);
  EXPECT_EQ(requests[0].headers.at("host"), "releases.test");
  // The user agent is built from the running app's version, not from the version on offer.
  EXPECT_EQ(requests[0].headers.at("user-agent"), "VelmoraZenth/1.0.0");
}

TEST_F(UpdateCheckTest, TheFeedsOutcomesAnswerAsTheUserShouldSeeThem) {
  const std::string url = artifact_url("1.4.0");
  // This feed has no platforms object and gives its version as "name"; the entry itself sits at
  // the top level.
  const core::Json top_level{{"name", "1.4.0"}, {"url", url}, {"signature", "c2ln"}};
  const core::Json unsigned_entry{{"version", "1.4.0"}, {"platforms", {{"linux-x86_64-appimage", {{"url", url}}}}}};
  // A signed entry for the deb bundle must not be offered to an AppImage target, though system and
  // processor match.
  const core::Json other_target{{"version", "1.4.0"},
                                {"platforms", {{"linux-x86_64-deb", {{"url", url}, {"signature", "c2ln"}}}}}};
  // An empty event means that the log is not checked for that row. A 500 counts as a missing feed,
  // like a 404, so the user sees no error. The two odd versions fail at different steps: the
  // four-part one is refused by the updater's check, which logs check_failed, while the
  // pre-release one is expected to fail without a named event.
  const struct {
    std::string name;
    unsigned status;
    std::string body;
    std::expected<UpdateStatusView, UpdateError> answer;
    std::string_view event;
  } cases[] = {
      {"top-level entry under name", 200, core::write_json(top_level), UpdateStatusView{true, "1.4.0", false, false},
       ""},
      {"same version", 200, feed_json("1.0.0", artifact_url("1.0.0"), "c2ln"), kNothing, ""},
      {"older version", 200, feed_json("0.9.9", artifact_url("0.9.9"), "c2ln"), kNothing, ""},
      {"404", 404, "{}", kNothing, "event=app_update.feed_missing os=linux"},
      {"204", 204, "", kNothing, ""},
      {"500", 500, "{}", kNothing, "event=app_update.feed_missing"},
      {"no entry for this target", 200, core::write_json(other_target), kNothing, "event=app_update.feed_missing"},
      {"unsigned", 200, core::write_json(unsigned_entry), std::unexpected(UpdateError::Unsigned),
       "event=app_update.unsigned_manifest message=\"Update manifest lacks signature field; unsigned updates are not "
       "supported\""},
      {"not JSON", 200, "<html>", std::unexpected(UpdateError::Failed), "event=app_update.check_failed"},
      {"pre-release", 200, feed_json("1.4.0-rc.1", artifact_url("1.4.0-rc.1"), "c2ln"),
       std::unexpected(UpdateError::Failed), ""},
      {"four-part version", 200, feed_json("1.4.0.1", url, "c2ln"), std::unexpected(UpdateError::Failed),
       "event=app_update.check_failed"},
      {"another host", 200, feed_json("1.4.0", "https://mirror.test/velmora-zenth/v1.4.0/linux/x", "c2ln"),
       std::unexpected(UpdateError::Failed), "event=app_update.download_url_refused"},
      {"another version's file", 200, feed_json("1.4.0", artifact_url("1.3.0"), "c2ln"),
       std::unexpected(UpdateError::Failed), "event=app_update.download_url_refused"},
  };
  for (const auto& c : cases) {
    // Without this, an event logged by an earlier row could satisfy a later one.
    log.clear();
    // A candidate of an earlier check is forgotten by every new one.
    host.state->set_candidate(
        UpdateCandidate{UpdateRecord{.version = "9.9.9", .download_url = "x", .signature = "y"}, "9.9.9"});
    host.serve_feed(c.body, c.status);
    const UpdateAnswer answer = host.check();
    // Stops the test on a mismatch, since the lines below read the value or the error that
    // c.answer must then hold.
    ASSERT_EQ(answer.has_value(), c.answer.has_value()) << c.name;
    if (answer) {
      EXPECT_EQ(*answer, *c.answer) << c.name;
    } else {
      EXPECT_EQ(answer.error(), c.answer.error()) << c.name;
    }
    const UpdateLifecycle now = host.state->lifecycle();
    // A candidate remains exactly when an update is offered; for the other rows the planted 9.9.9
    // must be gone.
    EXPECT_EQ(now.candidate.has_value(), answer.has_value() && answer->available) << c.name;
    if (!c.event.empty()) {
      EXPECT_TRUE(log.contains(c.event)) << c.name;
    }
  }
}

TEST_F(UpdateCheckTest, AFeedThatNeverAnswersFailsAfterThirtySeconds) {
  FakeHostedService::Answer hang;
  hang.hang = true;
  host.service->answer("GET", std::string(testing::kFeedPath), hang);
  auto checking = host.start(check_for_update(host.state));
  // The clock may move only after the request is out and the deadline is waiting on it. Advanced
  // earlier, the time could pass before the 30 seconds began to count.
  ASSERT_TRUE(host.service->wait_for_requests(1, std::chrono::seconds(10)));
  while (host.clock->pending_waits() == 0) std::this_thread::yield();
  host.clock->advance(std::chrono::seconds(29));
  // This waits in real time: at 29 simulated seconds the check must still be open, and one more
  // second reaches the bound.
  EXPECT_EQ(checking.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  host.clock->advance(std::chrono::seconds(1));
  const UpdateAnswer answer = checking.get();
  EXPECT_EQ(error_of(answer), UpdateError::Failed);
  EXPECT_TRUE(log.contains("event=app_update.check_timed_out"));
}

TEST_F(UpdateCheckTest, AStagedReleaseAnswersReadyWithoutAsking) {
  host.state->stage(StagedUpdate{UpdateCandidate{UpdateRecord{.version = "1.4.0"}, "1.4.0"}, nullptr, {}});
  // The version comes from the staged candidate and the third value says it is ready. An error
  // would fall back to kNothing and fail the comparison.
  EXPECT_EQ(host.check().value_or(kNothing), (UpdateStatusView{true, "1.4.0", true, false}));
  EXPECT_TRUE(host.service->requests().empty());
}

TEST_F(UpdateCheckTest, ABuildWithoutATargetHasNoUpdates) {
  // The new state's target function yields nothing, so the check ends before it builds a feed
  // address.
  host.state = host.make(host.settings(), [] { return std::optional<platform::UpdateTarget>(); });
  EXPECT_EQ(error_of(host.check()), UpdateError::Unavailable);
  EXPECT_TRUE(host.service->requests().empty());
}

TEST_F(UpdateCheckTest, TwoChecksAtOnceRunOneAfterTheOther) {
  // The first check waits on a slow feed; the second asks only after it.
  FakeHostedService::Answer slow;
  // Sending eight bytes at a time with pauses keeps the first exchange open long enough for an
  // overlapping second request to show.
  slow.body = feed_json("1.4.0", artifact_url("1.4.0"), "c2ln");
  slow.paced_piece = 8;
  slow.pause = std::chrono::milliseconds(20);
  host.service->answer("GET", std::string(testing::kFeedPath), slow);
  auto first = host.start(check_for_update(host.state));
  auto second = host.start(check_for_update(host.state));
  ASSERT_TRUE(host.service->wait_for_requests(1, std::chrono::seconds(10)));
  // Both checks have been started, but the one without the operation lock must not have asked yet.
  EXPECT_EQ(host.service->requests().size(), 1u);
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  // The later check sends its own request: it forgets the candidate just found and does not reuse
  // that answer.
  EXPECT_EQ(host.service->requests().size(), 2u);
}

}  // namespace
}  // namespace vz::updates
