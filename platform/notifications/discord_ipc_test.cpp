/*
 * Tests the Discord IPC in two layers. The folder search, path list, frame header, payload writer
 * and verdicts are checked as plain functions on tables of values. The rest connects over real
 * Unix sockets to a `FakeDiscord` that listens in a temporary folder, gives scripted answers and
 * records the frames it received, so a test can check both the result and what was sent. The
 * fixture drives each coroutine to its end on its own event loop.
 */
#include "platform/notifications/discord_ipc.hpp"

#include <map>

#include <gtest/gtest.h>

#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/fake_discord.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::platform {
namespace {

using vz::testing::DiscordAnswer;
using vz::testing::DiscordFrame;
using vz::testing::FakeDiscord;
using vz::testing::discord_frame;
using vz::testing::discord_ready;
using vz::testing::discord_reply;
using vz::testing::error_of;
using vz::testing::run_to_completion;

// 18 digits, inside the allowed 17 to 20.
constexpr std::string_view kApplicationId = "123456789012345678";

// A lookup backed by a map, so the tests do not depend on the real environment. The lambda owns
// the map; a missing name gives none, which differs from a variable set to the empty string.
EnvironmentLookup environment_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(DiscordCandidates, FoldersComeInOrderWithAdjacentDuplicatesDropped) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::vector<std::string> folders;
  };
  // Relative and empty values leave just the final /tmp. "/tmp/" absorbs that /tmp and keeps its
  // own spelling, while /var/tmp standing between two /tmp entries keeps both, because just
  // neighbours are compared.
  const Case cases[] = {
      {{}, {"/tmp"}},
      {{{"XDG_RUNTIME_DIR", "run/user/1"}}, {"/tmp"}},
      {{{"XDG_RUNTIME_DIR", ""}}, {"/tmp"}},
      {{{"TMPDIR", "/tmp"}}, {"/tmp"}},
      {{{"TMPDIR", "/tmp/"}}, {"/tmp/"}},
      {{{"XDG_RUNTIME_DIR", "/tmp"}, {"TMPDIR", "/var/tmp"}}, {"/tmp", "/var/tmp", "/tmp"}},
      {{{"XDG_RUNTIME_DIR", "/run/user/1"}, {"TMPDIR", "/a"}, {"TMP", "/b"}, {"TEMP", "/c"}},
       {"/run/user/1", "/a", "/b", "/c", "/tmp"}},
      {{{"TMP", "/a"}, {"TEMP", "/a//"}}, {"/a", "/tmp"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> folders;
    for (const auto& folder : discord_candidate_folders(environment_of(c.environment))) {
      // Compared as strings, so the spelling that survives is checked as well.
      folders.push_back(folder.string());
    }
    EXPECT_EQ(folders, c.folders);
  }
}

TEST(DiscordCandidates, TenSocketsPerFolderAndPathsTooLongForAnAddressAreSkipped) {
  const auto paths = discord_socket_paths({"/tmp"});
  ASSERT_EQ(paths.size(), 10u);
  EXPECT_EQ(paths.front(), "/tmp/discord-ipc-0");
  EXPECT_EQ(paths.back(), "/tmp/discord-ipc-9");
  // "/" + 93 bytes + "/discord-ipc-N" is 108 bytes; one byte less fits.
  const std::string too_long = "/" + std::string(93, 'a');
  const std::string fits = "/" + std::string(92, 'a');
  EXPECT_TRUE(discord_socket_paths({too_long}).empty());
  ASSERT_EQ(discord_socket_paths({fits}).size(), 10u);
  EXPECT_EQ(discord_socket_paths({fits}).front().size(), 107u);
  // A folder that is too long loses its own ten paths and does not end the list for the folders
  // after it.
  EXPECT_EQ(discord_socket_paths({too_long, "/tmp"}).size(), 10u);
}

TEST(DiscordFrames, HeaderIsOpcodeAndLengthLittleEndian) {
  // Four different bytes in the length make any mix-up of their order visible.
  const auto bytes = encode_frame_header(3, 0x01020304);
  const std::array<unsigned char, 8> golden{3, 0, 0, 0, 4, 3, 2, 1};
  EXPECT_EQ(bytes, golden);
  const FrameHeader header = decode_frame_header(golden);
  EXPECT_EQ(header.opcode, 3u);
  EXPECT_EQ(header.length, 0x01020304u);
}

TEST(DiscordFrames, PayloadsAreCompactWithSortedKeysAndCapped) {
  // The keys are given out of order at both levels, so the nested object must be sorted too.
  auto text = presence_payload(core::Json{{"v", 1}, {"client_id", "42"}, {"args", {{"z", 1}, {"a", 2}}}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"args":{"a":2,"z":1},"client_id":"42","v":1})");
  // `"` + n bytes + `"`: exactly the limit, then one byte over.
  EXPECT_TRUE(presence_payload(core::Json(std::string(kMaxPresencePayloadBytes - 2, 'x'))));
  EXPECT_EQ(error_of(presence_payload(core::Json(std::string(kMaxPresencePayloadBytes - 1, 'x')))),
            PresenceConnectError::Protocol);
}

TEST(DiscordFrames, VerdictsOfReplies) {
  const std::optional<std::string> nonce = "n-1";
  struct Case {
    const char* payload;
    std::optional<std::string> nonce;
    FrameVerdict verdict;
  };
  // The same ERROR event is Rejected while READY is awaited, but Ignored while a nonce is awaited
  // that it does not carry. READY likewise means nothing to a receive that waits for a nonce.
  const Case cases[] = {
      {R"({"evt":"READY"})", std::nullopt, FrameVerdict::Matched},
      {R"({"evt":"ERROR"})", std::nullopt, FrameVerdict::Rejected},
      {R"({"evt":"OTHER"})", std::nullopt, FrameVerdict::Ignored},
      {R"([1,2])", std::nullopt, FrameVerdict::Ignored},
      {R"({"nonce":"n-1","evt":null})", nonce, FrameVerdict::Matched},
      {R"({"nonce":"n-1","evt":"ERROR"})", nonce, FrameVerdict::Rejected},
      {R"({"nonce":"n-2","evt":"ERROR"})", nonce, FrameVerdict::Ignored},
      {R"({"evt":"ERROR"})", nonce, FrameVerdict::Ignored},
      {R"({"evt":"READY"})", nonce, FrameVerdict::Ignored},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(evaluate_frame(*core::parse_json(c.payload), c.nonce), c.verdict) << c.payload;
  }
}

// A private runtime folder with fakes at some of its ten socket names.
class DiscordConnect : public ::testing::Test {
 protected:
  std::filesystem::path socket(int n) const { return folder_ / ("discord-ipc-" + std::to_string(n)); }

  // Searches just the temporary folder, so a Discord client running on the machine is not reached.
  PresenceResult<std::unique_ptr<PresenceConnection>> connect(std::string_view id = kApplicationId) {
    return run_to_completion(io_, connect_discord(std::string(id), {folder_.path()}));
  }

  PresenceResult<void> publish(PresenceConnection& connection, const core::Json& activity) {
    return run_to_completion(io_, connection.publish(activity));
  }

  // The connections' sockets live on this loop.
  boost::asio::io_context io_;
  vz::testing::TempDir folder_;
};

TEST_F(DiscordConnect, ApplicationIdsOutsideTheRuleAreRejectedBeforeAnySocket) {
  FakeDiscord discord(socket(0));
  // 16 digits, 21 digits, 17 digits followed by a letter, and nothing at all.
  for (std::string_view id : {"1234567890123456", "123456789012345678901", "12345678901234567a", ""}) {
    EXPECT_EQ(error_of(connect(id)), PresenceConnectError::Rejected) << id;
  }
  // Must stand before the valid ids below, since those do connect to the fake.
  EXPECT_EQ(discord.connections(), 0u);
  // The shortest and the longest id allowed: 17 and 20 digits.
  for (std::string_view id : {"12345678901234567", "12345678901234567890"}) {
    EXPECT_TRUE(connect(id)) << id;
  }
}

TEST_F(DiscordConnect, TheFirstSocketThatAcceptsGetsTheHandshake) {
  // No fake is listening yet, so all ten names fail and the answer is Unavailable.
  EXPECT_EQ(error_of(connect()), PresenceConnectError::Unavailable);
  // Names 0 to 2 do not exist, so the search has to pass over them to reach this one.
  FakeDiscord discord(socket(3));
  ASSERT_TRUE(connect());
  const auto frames = discord.received();
  // One frame: the handshake alone, with its keys sorted.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, 0u);
  EXPECT_EQ(frames[0].text, R"({"client_id":"123456789012345678","v":1})");
}

TEST_F(DiscordConnect, HandshakeOutcomes) {
  // A normal frame whose event is neither READY nor ERROR, so the handshake skips it and it costs
  // one of the eight frames.
  const std::string unrelated = discord_frame(1, R"({"evt":"ACTIVITY_JOIN"})");
  auto times = [](const std::string& bytes, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += bytes;
    return out;
  };
  struct Case {
    const char* name;
    DiscordAnswer answer;
    std::optional<PresenceConnectError> error;
  };
  // The text around the padding takes 20 bytes, 18 before and 2 after, so the whole payload is
  // exactly 65,536 bytes. The case that adds one space is one byte over.
  const std::string big = R"({"evt":"X","pad":")" + std::string(kMaxPresencePayloadBytes - 20, 'p') + R"("})";
  ASSERT_EQ(big.size(), kMaxPresencePayloadBytes);
  // After seven unrelated frames READY is the eighth and still read; after eight the receive gives
  // up with READY unread. A cut at 20 bytes leaves the 8 header bytes and 12 of the payload, so
  // the failure falls inside the payload read.
  const Case cases[] = {
      {"ready", {discord_ready()}, std::nullopt},
      {"seven unrelated, then ready", {times(unrelated, 7) + discord_ready()}, std::nullopt},
      {"eight unrelated", {times(unrelated, 8) + discord_ready()}, PresenceConnectError::Protocol},
      {"a frame of exactly the limit", {discord_frame(1, big) + discord_ready()}, std::nullopt},
      {"a frame over the limit", {discord_frame(1, big + " ")}, PresenceConnectError::Protocol},
      {"error event", {discord_frame(1, R"({"evt":"ERROR","data":{"code":4000}})")}, PresenceConnectError::Rejected},
      {"close", {discord_frame(2, R"({"code":4000})")}, PresenceConnectError::Rejected},
      {"unknown opcode", {discord_frame(7, "{}")}, PresenceConnectError::Protocol},
      {"not JSON", {discord_frame(1, "{nope")}, PresenceConnectError::Protocol},
      {"ends after 6 header bytes", {discord_ready().substr(0, 6), true}, PresenceConnectError::Unavailable},
      {"ends mid-payload", {discord_ready().substr(0, 20), true}, PresenceConnectError::Unavailable},
      {"ends before answering", {"", true}, PresenceConnectError::Unavailable},
  };
  for (const Case& c : cases) {
    // Each case gets its own fake at the same name, gone at the end of the round. Its answer
    // ignores what was received, as the handshake is the frame under test.
    FakeDiscord discord(socket(0), [&c](const DiscordFrame&) { return c.answer; });
    auto connected = connect();
    if (c.error) {
      EXPECT_EQ(error_of(connected), *c.error) << c.name;
    } else {
      EXPECT_TRUE(connected) << c.name;
    }
  }
}

TEST_F(DiscordConnect, APingIsAnsweredWithTheSameJson) {
  FakeDiscord discord(socket(0), [](const DiscordFrame& frame) -> DiscordAnswer {
    // The keys are out of order on purpose: the pong carries the same JSON but is written anew, so
    // it comes back with "a" before "token".
    if (frame.opcode == 0) return {discord_frame(3, R"({"token":7,"a":[1]})")};
    return {discord_ready()};
  });
  ASSERT_TRUE(connect());
  const auto frames = discord.received();
  // The handshake and the pong. READY is sent in answer to the pong, so a connect that swallowed
  // the ping would not finish.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].opcode, 4u);
  EXPECT_EQ(frames[1].text, R"({"a":[1],"token":7})");
}

TEST_F(DiscordConnect, ARefusalEndsTheSearch) {
  // Accepts the connection and answers the handshake with a close frame.
  FakeDiscord closing(socket(0), [](const DiscordFrame&) { return DiscordAnswer{discord_frame(2, "{}")}; });
  FakeDiscord next(socket(1));
  EXPECT_EQ(error_of(connect()), PresenceConnectError::Rejected);
  // The second socket would have accepted, but once a handshake was sent its outcome is final.
  EXPECT_EQ(next.connections(), 0u);
}

TEST_F(DiscordConnect, ASocketOfAnotherUserIsSkipped) {
  FakeDiscord stranger(socket(0), vz::testing::discord_accepting, vz::testing::kUnprivilegedId);
  // Listening as another user takes root rights; without them there is no stranger to skip.
  if (stranger.fd() < 0) GTEST_SKIP() << "needs root to listen as another user";
  FakeDiscord own(socket(1));
  ASSERT_TRUE(connect());
  // The stranger's socket comes first and accepts, yet no frame may reach it: ownership is checked
  // before the handshake is sent.
  EXPECT_TRUE(stranger.received().empty());
  EXPECT_EQ(own.received().size(), 1u);
}

TEST_F(DiscordConnect, PublishSendsSetActivityAndWaitsForItsNonce) {
  // Counts the frames after the handshake, so that the first publish gets a good reply and the
  // second an error with its own nonce.
  int commands = 0;
  FakeDiscord discord(socket(0), [&commands](const DiscordFrame& frame) -> DiscordAnswer {
    if (frame.opcode == 0) return {discord_ready()};
    ++commands;
    // An error for another command is not ours; then the reply.
    std::string bytes = discord_frame(1, R"({"evt":"ERROR","nonce":"someone-else"})");
    if (commands == 2) return {bytes + discord_reply(frame.payload, "ERROR")};
    return {bytes + discord_reply(frame.payload)};
  });
  auto connection = connect();
  ASSERT_TRUE(connection);
  const core::Json activity{{"type", 0}, {"details", "In a chat"}};
  // The foreign error arrives first and must be skipped for this to succeed.
  EXPECT_TRUE(publish(**connection, activity));
  EXPECT_EQ(error_of(publish(**connection, activity)), PresenceConnectError::Rejected);

  const auto frames = discord.received();
  // The handshake and the two commands.
  ASSERT_EQ(frames.size(), 3u);
  const DiscordFrame& command = frames[1];
  EXPECT_EQ(command.opcode, 1u);
  const std::string nonce = command.payload.at("nonce").get<std::string>();
  ASSERT_TRUE(core::Uuid::parse(nonce));
  // Parsing and writing the nonce back gives the same text, so it was sent in the canonical form.
  EXPECT_EQ(core::Uuid::parse(nonce)->to_string(), nonce);
  EXPECT_NE(frames[2].payload.at("nonce"), command.payload.at("nonce"));
  // The exact text shows the sorted keys at each level, this process's id and the activity passed
  // on unchanged in content.
  EXPECT_EQ(command.text, R"({"args":{"activity":{"details":"In a chat","type":0},"pid":)" +
                              std::to_string(::getpid()) + R"(},"cmd":"SET_ACTIVITY","nonce":")" + nonce + R"("})");
}

TEST_F(DiscordConnect, AnActivityOverTheLimitWritesNothing) {
  FakeDiscord discord(socket(0));
  auto connection = connect();
  ASSERT_TRUE(connection);
  // The string alone has as many bytes as the limit, so with its quotes and the command around it
  // the payload is over.
  const core::Json activity{{"details", std::string(kMaxPresencePayloadBytes, 'x')}};
  EXPECT_EQ(error_of(publish(**connection, activity)), PresenceConnectError::Protocol);
  // Just the handshake arrived: the size is checked before the first byte of the frame is written,
  // not after the header.
  EXPECT_EQ(discord.received().size(), 1u);
}

}  // namespace
}  // namespace vz::platform
