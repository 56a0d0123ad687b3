// The live voice commands' bodies against the fake hosted service: the
// upgrade they send, their checks in order (the ticket before the limiter,
// the limiter before the session), the service's answers, the send limit
// and a peer that stops reading, and connects that a reload or a sign-out
// meets on the way.

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "voice/live/voice_live_test_fixture.hpp"

namespace vz::voice {
namespace {

using namespace std::chrono_literals;
using Frame = vz::testing::FakeHostedService::SocketFrame;
using Script = vz::testing::FakeHostedService::SocketScript;

// The expected texts are spelled out here instead of shared with the commands, so a change of code
// or wording there fails these tests.
domain::CommandFailure live_failure(std::string_view code, std::string_view message) {
  return domain::CommandFailure(domain::CommandError{code, message});
}

const domain::CommandFailure kLiveInvalid = live_failure("invalid_request", "The Live connection request is invalid.");
const domain::CommandFailure kLiveRateLimited =
    live_failure("voice_rate_limited", "Too many voice sessions. Try again in a minute.");
const domain::CommandFailure kLiveUnreachable =
    live_failure("voice_unavailable", "Velmora could not be reached. Try again.");
const domain::CommandFailure kLiveClosed = live_failure("voice_unavailable", "The Live connection closed.");

// Wraps the plain call as the awaitable that the account work expects. The by-value pointer keeps
// the registry alive in the coroutine's frame, whatever becomes of the lambda that made it.
boost::asio::awaitable<void> close_all_live(std::shared_ptr<VoiceLiveSockets> sockets) {
  sockets->close_all();
  co_return;
}

// Adds a filter by path to the shared fixture, so that other requests the service received do not
// disturb the counts of upgrades.
class LiveVoiceCommands : public testing::LiveVoiceFixture {
 protected:
  // The upgrade requests the service saw.
  std::vector<vz::testing::FakeHostedService::Request> upgrades() const {
    std::vector<vz::testing::FakeHostedService::Request> seen;
    for (const auto& request : hosted_.requests()) {
      if (request.target == testing::kLivePath) seen.push_back(request);
    }
    return seen;
  }
};

TEST_F(LiveVoiceCommands, ConnectUpgradesWithTheBearerAndTheTicketProtocolAndNumbersItsSockets) {
  // 20 + 4 + 19 = 43 characters, the required length, with both base64url symbols and digits among
  // them.
  const std::string with = std::string(20, 'Z') + "-_09" + std::string(19, 'k');
  auto first = connect("voice-live/1", with);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->socket, 1u);
  const auto seen = upgrades();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer access-1");
  // The ticket travels as a second offered protocol; the service has to select the first.
  EXPECT_EQ(seen[0].headers.at("sec-websocket-protocol"), "tavren-live, tavren-live-ticket." + with);
  EXPECT_EQ(seen[0].headers.at("host"), "127.0.0.1:" + std::to_string(hosted_.port()));
  EXPECT_TRUE(seen[0].headers.contains("user-agent"));
  EXPECT_EQ(seen[0].headers.at("x-app-version"), "0.3.4");
  // The WebSocket key is 16 bytes in base64, which makes 24 characters with padding.
  EXPECT_EQ(seen[0].headers.at("sec-websocket-key").size(), 24u);
  ASSERT_TRUE(close(first->socket).has_value());
  ASSERT_TRUE(all_released());
  auto second = connect("voice-live/2");
  ASSERT_TRUE(second.has_value());
  // Numbers are not reused: the first socket is gone by now, yet the next one gets 2.
  EXPECT_EQ(second->socket, 2u);
  EXPECT_NE(upgrades()[1].headers.at("sec-websocket-key"), seen[0].headers.at("sec-websocket-key")) << "a fresh key";
}

TEST_F(LiveVoiceCommands, MalformedTicketsAndChannelsAreRefusedBeforeAPermitIsTaken) {
  // Both permits held: a check that came after the limiter would answer
  // voice_rate_limited instead.
  auto one = sockets->try_permit();
  auto two = sockets->try_permit();
  const std::string good = ticket();
  // Lengths 42 and 44 lie on either side of 43. The next three keep 43 characters by dropping one
  // and adding another, so only the alphabet can refuse them: "=", "+" and "/" belong to plain
  // base64. The last two pair a good ticket with a bad channel name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(42, 'a'), "voice-live/1"},
      {std::string(44, 'a'), "voice-live/1"},
      {good.substr(1) + "=", "voice-live/1"},
      {good.substr(1) + "+", "voice-live/1"},
      {good.substr(1) + "/", "voice-live/1"},
      {"", "voice-live/1"},
      {good, "voice live"},
      {good, ""},
  };
  for (const auto& [with, events] : cases) {
    EXPECT_EQ(connect(events, with), std::unexpected(kLiveInvalid)) << with << " on " << events;
  }
  EXPECT_TRUE(upgrades().empty());
}

TEST_F(LiveVoiceCommands, TheServicesAnswersToTheUpgradeMapToTheirErrorsAndLeaveNothingBehind) {
  const std::vector<std::pair<Script, domain::CommandFailure>> cases = {
      {{.protocol = "tavren-live-x"},
       live_failure("voice_response_invalid", "Velmora returned an invalid voice response.")},
      {{.protocol = std::nullopt},
       live_failure("voice_response_invalid", "Velmora returned an invalid voice response.")},
      {{.refuse_status = 401}, live_failure("auth_required", "Sign in to talk to Tavren.")},
      {{.refuse_status = 429}, kLiveRateLimited},
      {{.refuse_status = 503}, kLiveUnreachable},
      {{.refuse_status = 200}, kLiveUnreachable},
  };
  for (const auto& [answer, expected] : cases) {
    script(answer);
    EXPECT_EQ(connect(), std::unexpected(expected)) << expected.error.message;
    // Checked after each case because there are only two permits: if failures kept theirs, the
    // third case would already answer voice_rate_limited.
    EXPECT_TRUE(all_released());
  }
  EXPECT_TRUE(heard().empty()) << "a failed connect sends no event";
  // Only the first two cases complete the upgrade and fail afterwards, on the selected protocol;
  // the refused ones never become sockets.
  EXPECT_EQ(hosted_.sockets_accepted(), 2u) << "the two that switched protocols";
}

TEST_F(LiveVoiceCommands, AThirdConnectIsRefusedForLackOfAPermitEvenWhenSignedOut) {
  open("voice-live/a");
  script({.protocol = "tavren-live", .hold_upgrades = true});
  auto connecting = begin_connect("voice-live/b");
  // Once the service has seen the second upgrade, that connect must have taken its permit, so the
  // third cannot overtake it.
  ASSERT_TRUE(hosted_.wait_for_requests(2, 5s));
  EXPECT_EQ(connect("voice-live/c"), std::unexpected(kLiveRateLimited)) << "one open, one connecting";
  hosted_.release_upgrades();
  ASSERT_TRUE(account::testing::wait_for(connecting).has_value());
  ASSERT_TRUE(run(service->sign_out()).has_value());
  // Signed out with both permits still taken, the limiter answers first; a session check ahead of
  // it would give auth_required.
  EXPECT_EQ(connect("voice-live/c"), std::unexpected(kLiveRateLimited));
  EXPECT_EQ(upgrades().size(), 2u);
  sockets->close_all();
  ASSERT_TRUE(all_released());
  // With the permits free again, the same kind of call gets past the limiter and is stopped by the
  // missing session.
  const auto signed_out = connect("voice-live/d");
  ASSERT_FALSE(signed_out.has_value());
  EXPECT_EQ(signed_out.error().error.code, "auth_required");
}

TEST_F(LiveVoiceCommands, ASendOfTheLimitGoesOutWholeAndOneByteMoreIsRefused) {
  const std::uint32_t id = open();
  std::string largest(kLiveSendLimit, 'x');
  // Distinct ends make a frame cut short or shifted at either side differ from what was sent.
  largest.front() = '<';
  largest.back() = '>';
  // Goes first, so the single message counted below also proves that nothing of the refused frame
  // went out.
  EXPECT_EQ(send(id, std::string(kLiveSendLimit + 1, 'y')),
            std::unexpected(live_failure("invalid_request", "The Live frame exceeds the send limit.")));
  ASSERT_TRUE(send(id, largest).has_value());
  ASSERT_TRUE(hosted_.wait_for_socket_messages(1, 5s));
  EXPECT_EQ(hosted_.socket_messages().size(), 1u);
  EXPECT_EQ(hosted_.socket_messages()[0].data, largest);
  EXPECT_EQ(send(999, "x"), std::unexpected(kLiveClosed)) << "an unknown socket";
}

TEST_F(LiveVoiceCommands, APeerThatStopsReadingBacksTheQueueUpUntilASendGivesUpAfterTwoSeconds) {
  const std::uint32_t id = open();
  hosted_.stop_socket_reading();
  const std::string frame(kLiveSendLimit, 'f');
  std::size_t queued = 0;
  std::optional<std::future<VoiceLiveReply<std::monostate>>> waiting;
  // The cap of 400 frames of 256 KiB, 100 MiB in all, ends the loop if sends never start to wait.
  while (queued < 400 && !waiting) {
    auto sending = begin(voice_live_send_body(sockets, session, {.socket = id, .data = frame}));
    // A send that finds room answers at once; one still pending after 300 ms of real time is taken
    // to be waiting for room and is kept for the checks below.
    if (sending.wait_for(300ms) != std::future_status::ready) {
      waiting.emplace(std::move(sending));
      break;
    }
    ASSERT_TRUE(sending.get().has_value());
    ++queued;
  }
  ASSERT_TRUE(waiting.has_value()) << "the queue never filled";
  // Only a lower bound, 17 frames, because the system's socket buffers take in some more before a
  // write stalls.
  EXPECT_GE(queued, kLiveQueueFrames + 1) << "one frame in its write and 16 queued";
  // 1900 ms and then 100 ms add up to kLiveRoomWait exactly. This clock moves only by hand, so the
  // real 100 ms between them cannot end the wait.
  live_clock.advance(1900ms);
  EXPECT_EQ(waiting->wait_for(100ms), std::future_status::timeout) << "waits its 2 s";
  live_clock.advance(100ms);
  EXPECT_EQ(account::testing::wait_for(*waiting),
            std::unexpected(live_failure("voice_live_busy", "The Live connection is backed up. Try again.")));
  EXPECT_EQ(closed_events(), 0u) << "a busy queue ends nothing";
}

TEST_F(LiveVoiceCommands, ASendToASocketTheServiceJustClosedFindsItClosed) {
  const std::uint32_t id = open();
  hosted_.send_on_socket({.kind = Frame::Kind::Close, .close_code = 1000});
  // 1000 is WebSocket's normal closure, passed on to the window as the service sent it.
  EXPECT_EQ(closed_code(), 1000);
  // Either way to this answer passes: the registry no longer knows the number, or the sender it
  // still gave reports Gone.
  EXPECT_EQ(send(id, "late"), std::unexpected(kLiveClosed));
}

TEST_F(LiveVoiceCommands, ASendWhoseEffectIsRefusedRemovesItsSocket) {
  const std::uint32_t id = open();
  ASSERT_TRUE(run(service->sign_out()).has_value());
  // The effect is refused before the socket is looked up, and that path removes the socket, which
  // the closed event and the released permit then show.
  const auto sent = send(id, "after sign-out");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().error.code, "auth_required");
  EXPECT_EQ(closed_code(), 1000);
  EXPECT_TRUE(all_released());
}

TEST_F(LiveVoiceCommands, AReloadDuringAConnectMakesItFailAndLeavesNoSocket) {
  script({.protocol = "tavren-live", .hold_upgrades = true});
  auto connecting = begin_connect();
  // By the time the upgrade arrives the connect has noted its generation, so the close_all below
  // falls between that and the insert.
  ASSERT_TRUE(hosted_.wait_for_requests(1, 5s));
  channels->new_document();
  // Finds no socket to close, since none is registered yet. It moves the generation on, and that
  // makes the insert refuse after the upgrade has succeeded.
  sockets->close_all();
  hosted_.release_upgrades();
  EXPECT_EQ(account::testing::wait_for(connecting), std::unexpected(kLiveRateLimited));
  EXPECT_TRUE(all_released());
  EXPECT_TRUE(heard().empty());
}

TEST_F(LiveVoiceCommands, AnOpeningStillWaitingAfterFifteenSecondsFails) {
  script({.protocol = "tavren-live", .hold_upgrades = true});
  auto connecting = begin_connect();
  ASSERT_TRUE(hosted_.wait_for_requests(1, 5s));
  // The one pending wait is the opening's deadline; time is advanced only once it is in place.
  ASSERT_TRUE(account::testing::eventually([&] { return live_clock.pending_waits() == 1; }));
  // 14 s leave the connect pending, and one more reaches the 15 s of kLiveOpenLimit.
  live_clock.advance(14s);
  EXPECT_EQ(connecting.wait_for(50ms), std::future_status::timeout);
  live_clock.advance(1s);
  EXPECT_EQ(account::testing::wait_for(connecting), std::unexpected(kLiveUnreachable));
  EXPECT_TRUE(all_released());
}

TEST_F(LiveVoiceCommands, SignOutWaitsForAConnectInFlightThenClosesItsSocket) {
  account::AccountWork work;
  work.close_live_voice = [held = sockets] { return close_all_live(held); };
  // Teardown closes live sockets through this work, so it has to be attached before the teardown
  // begins.
  resources->attach_work(std::move(work));
  script({.protocol = "tavren-live", .hold_upgrades = true});
  auto connecting = begin_connect();
  ASSERT_TRUE(hosted_.wait_for_requests(1, 5s));
  auto tearing_down = begin(resources->teardown(account::TeardownScope::SignedOut));
  EXPECT_EQ(tearing_down.wait_for(100ms), std::future_status::timeout) << "the connect holds its effect";
  hosted_.release_upgrades();
  const auto connected = account::testing::wait_for(connecting);
  // Unlike the reload, the connect succeeds: teardown waits for the held effect before it closes
  // sockets, so the generation is still the noted one at the insert.
  ASSERT_TRUE(connected.has_value());
  account::testing::wait_for(tearing_down);
  // The socket that was just registered is then closed by the attached work.
  EXPECT_EQ(closed_code(), 1000);
  EXPECT_TRUE(all_released());
}

}  // namespace
}  // namespace vz::voice
