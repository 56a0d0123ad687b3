// The agent's own requests (files and permissions) against the scripted
// agent: it sends them as raw lines inside a turn and logs our answers.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "chat/acp/acp_session.hpp"
#include "chat/acp/acp_session_test_support.hpp"
#include "chat/acp/protocol/acp_permissions.hpp"

namespace vz::chat::acp {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::Json;
using domain::ChatEngineEvent;
using domain::RemoteApprovalRisk;

// Has a scripted agent process send file and permission requests during a prompt turn, then checks
// the replies it got, the approval events the turn delivered and what is left on disk. A test
// writes the script before opened() starts and adopts a session, since the agent works from that
// script. The turn is then drained, either by whole_turn() or by hand when the test must respond
// or cancel midway. Last, answers() reads the agent's log of received lines, so it needs a session
// that has not been disposed yet. The script, the log and the workspace files share one work
// directory.
Json raw_request(const Json& id, const std::string& method, const Json& params) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = method;
  message["params"] = params;
  Json step = Json::object();
  step["raw"] = message.dump();
  return step;
}

// What a turn delivered that concerns approvals, in order.
struct ApprovalTrail {
  // Approvals that were put to the user. A request decided at once adds nothing here, so the size
  // tells how many were parked.
  std::vector<domain::PendingToolApproval> requested;
  // Only the ids are kept, not the decisions. What was decided has to be checked in the replies
  // the agent received.
  std::vector<std::string> resolved;
  // Gets one entry per item, also for items without approval events, so back() tells how the turn
  // ended and an empty list means it delivered nothing.
  std::vector<AcpTurnItem::Kind> kinds;
  // One item may carry several events. Requests and resolutions go to separate lists, so the order
  // within each list is kept but not the order between the two.
  void take(const AcpTurnItem& item) {
    kinds.push_back(item.kind);
    for (const auto& event : item.events) {
      if (const auto* asked = event.get_if<ChatEngineEvent::ApprovalRequested>()) requested.push_back(asked->approval);
      if (const auto* done = event.get_if<ChatEngineEvent::ApprovalResolved>()) resolved.push_back(done->approval_id);
    }
  }
};

class AcpAgentRequestsTest : public AcpAgentTest {
 protected:
  // copy_file throws when the target exists, so program_ has to be a new path for each test.
  AcpAgentRequestsTest() {
    fs::copy_file(vz::testing::fixture_path("acp/scripted_agent.py"), program_);
    // Replaces the mode bits with read, write and execute for the owner, so the script can be
    // started as a program.
    fs::permissions(program_, fs::perms::owner_all);
  }

  // The steps form a single turn, which is why they are wrapped in one more array. The probe/after
  // method is added for answers(), which fails without it; a test that writes its own script has
  // to include it too.
  void turns(const Json& steps) {
    dir_.write("work/agent-script.json", Json{{"turns", Json::array({steps})},
                                              {"methods", Json{{"probe/after", Json::array({Json{{"result", true}}})}}}}
                                             .dump());
  }

  // Returns null only when spawning fails. A failed initialize or session/new is recorded as a
  // test failure but still returns the session, so a caller's ASSERT_TRUE on the pointer does not
  // catch those.
  std::unique_ptr<AcpSession> opened(domain::ChatRunMode mode = domain::ChatRunMode::AcceptEdits,
                                     bool read_only = false) {
    auto session = spawned(AcpAgentKind::OpenCode, mode, read_only);
    if (!session) return nullptr;
    EXPECT_TRUE(run(session->initialize()).has_value());
    auto answer = run(session->request_with_auth_retry("session/new", Json{{"cwd", "/w"}}, false));
    EXPECT_TRUE(answer.has_value());
    // Has to happen before prompt() is used, which dereferences the session id without checking
    // it.
    if (answer) session->adopt(answer->value("sessionId", ""), *answer, false);
    return session;
  }

  Json prompt(const AcpSession& session) const {
    return Json{{"sessionId", *session.session_id()},
                {"prompt", Json::array({Json{{"type", "text"}, {"text", "go"}}})}};
  }

  // Our answers to the agent's requests, as the agent read them. A request
  // the agent answers in turn makes sure it has read everything before.
  std::vector<Json> answers(AcpSession& session) {
    EXPECT_TRUE(run(session.shared()->client().request("probe/after", Json::object())).has_value());
    std::vector<Json> found;
    std::ifstream in(work_dir() / "received.jsonl");
    for (std::string line; std::getline(in, line);) {
      Json message = *core::parse_json(line);
      // Lines with a method are our own requests and notifications, including the probe just sent.
      // What remains are responses, in the order the agent read them. The whole log is read on
      // each call, so answers from earlier in the same log are returned again.
      if (!message.contains("method")) found.push_back(std::move(message));
    }
    return found;
  }

  // Nothing here responds or cancels, so the script must answer the prompt by itself; with a
  // waitCancel step the loop would keep waiting. If the prompt can't be started the trail comes
  // back empty, which is why callers check that kinds is not empty before using back().
  ApprovalTrail whole_turn(AcpSession& session) {
    ApprovalTrail trail;
    auto channel = run(session.start_prompt(prompt(session)));
    EXPECT_TRUE(channel.has_value());
    if (!channel) return trail;
    // The coroutine reaches its captures through the temporary lambda, which lives until the end
    // of this statement, so it has to finish before run() returns.
    run([&]() -> asio::awaitable<void> {
      while (auto item = co_await (*channel)->recv()) trail.take(*item);
    }());
    return trail;
  }
};

// The tests compare whole messages, so a reply with another text or an additional member fails as
// surely as one with another code.
Json error_answer(int id, int code, const std::string& message) {
  return Json{{"error", Json{{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}
Json result_answer(int id, const Json& result) { return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", result}}; }

TEST_F(AcpAgentRequestsTest, FilesAreReadAndWrittenInsideTheWorkspaceOnly) {
  dir_.write("work/notes.txt", "a\nb\nc\n");
  dir_.write("work/.env", "TOKEN=1\n");
  dir_.write("outside.txt", "secret\n");
  // Both links lie inside the workspace. The first leads out of it and the second to the
  // environment file, so requests 11, 12 and 17 show that the target of a link is judged and not
  // just its name.
  fs::create_symlink(dir_ / "outside.txt", dir_ / "work" / "link.txt");
  fs::create_symlink(dir_ / "work" / ".env", dir_ / "work" / "settings");
  turns(Json::array({
      raw_request(1, "fs/read_text_file",
                  Json{{"sessionId", "sess-1"}, {"path", "notes.txt"}, {"line", 2}, {"limit", 1}}),
      raw_request(2, "fs/read_text_file", Json{{"path", "../outside.txt"}}),
      raw_request(3, "fs/read_text_file", Json{{"path", ".env"}}),
      raw_request(4, "fs/read_text_file", Json{{"path", "missing.txt"}}),
      raw_request(5, "fs/write_text_file", Json{{"path", "out/new.txt"}, {"content", "hello"}}),
      raw_request(6, "fs/write_text_file", Json{{"path", "../planted.txt"}, {"content", "x"}}),
      raw_request(7, "fs/read_text_file", Json{{"path", ""}}),
      raw_request(8, "fs/write_text_file", Json{{"path", "a.txt"}}),
      raw_request(9, "terminal/create", Json{{"command", "ls"}}),
      raw_request(10, "fs/read_text_file",
                  Json{{"path", (work_dir() / "notes.txt").string()}, {"line", "2"}, {"limit", -1}}),
      raw_request(11, "fs/read_text_file", Json{{"path", "link.txt"}}),
      raw_request(12, "fs/write_text_file", Json{{"path", "link.txt"}, {"content", "x"}}),
      raw_request(13, "fs/write_text_file", Json{{"path", "."}, {"content", "x"}}),
      raw_request(14, "fs/read_text_file", Json{{"path", "out/new.txt"}}),
      // Environment files are not written either: by name, as a template,
      // or through a link with another name.
      raw_request(15, "fs/write_text_file", Json{{"path", ".env"}, {"content", "TOKEN=2\n"}}),
      raw_request(16, "fs/write_text_file", Json{{"path", "config/.env.example"}, {"content", "TOKEN=\n"}}),
      raw_request(17, "fs/write_text_file", Json{{"path", "settings"}, {"content", "TOKEN=3\n"}}),
      Json{{"answer", Json{{"stopReason", "end_turn"}}}},
  }));
  auto session = opened();
  ASSERT_TRUE(session);
  const ApprovalTrail trail = whole_turn(*session);
  ASSERT_FALSE(trail.kinds.empty());
  EXPECT_EQ(trail.kinds.back(), AcpTurnItem::Kind::Completed);
  // The replies are expected in the order of the requests, and request 14 reads what request 5
  // wrote. Request 13 names the workspace folder itself: that passes the path check and fails only
  // at the write, hence -32603 and not -32602.
  const std::vector<Json> expected = {
      result_answer(1, Json{{"content", "b"}}),
      error_answer(2, -32602, "path is outside the workspace"),
      error_answer(3, -32602, "environment files are not readable"),
      error_answer(4, -32002, "the file was not found"),
      result_answer(5, Json::object()),
      error_answer(6, -32602, "path is outside the workspace"),
      error_answer(7, -32602, "path is required"),
      error_answer(8, -32602, "path and content are required"),
      error_answer(9, -32601, "method not supported"),
      result_answer(10, Json{{"content", "a\nb\nc\n"}}),
      error_answer(11, -32602, "path is outside the workspace"),
      error_answer(12, -32602, "path is outside the workspace"),
      error_answer(13, -32603, "the file could not be written"),
      result_answer(14, Json{{"content", "hello"}}),
      error_answer(15, -32602, "environment files are not readable"),
      error_answer(16, -32602, "environment files are not readable"),
      error_answer(17, -32602, "environment files are not readable"),
  };
  EXPECT_EQ(answers(*session), expected);
  // Nothing created the folder "out" beforehand, so the write has to make missing parent folders.
  EXPECT_EQ(vz::testing::read_file(work_dir() / "out" / "new.txt"), "hello");
  EXPECT_EQ(vz::testing::read_file(work_dir() / ".env"), "TOKEN=1\n");
  // Request 16 is refused before its parent folder is made; a check placed after that step would
  // leave an empty "config" behind.
  EXPECT_FALSE(fs::exists(work_dir() / "config"));
  EXPECT_FALSE(fs::exists(dir_ / "planted.txt"));
  EXPECT_EQ(vz::testing::read_file(dir_ / "outside.txt"), "secret\n");
  dispose(std::move(session));
}

TEST_F(AcpAgentRequestsTest, AReadOnlySessionReadsButRefusesEveryWrite) {
  dir_.write("work/notes.txt", "n\n");
  turns(Json::array({
      raw_request(1, "fs/write_text_file", Json{{"path", "notes.txt"}, {"content", "changed"}}),
      raw_request(2, "fs/write_text_file", Json{{"path", "../x"}, {"content", "x"}}),
      raw_request(3, "fs/read_text_file", Json{{"path", "notes.txt"}}),
      Json{{"answer", Json{{"stopReason", "end_turn"}}}},
  }));
  // The read_only argument stays false, so the run mode alone has to cause the refusals.
  auto session = opened(domain::ChatRunMode::ReadOnly);
  ASSERT_TRUE(session);
  whole_turn(*session);
  // The second write also points outside the workspace but gets the read-only message, so the mode
  // is checked before the path.
  const std::vector<Json> expected = {
      error_answer(1, -32602, "the thread is read-only; writes are refused"),
      error_answer(2, -32602, "the thread is read-only; writes are refused"),
      result_answer(3, Json{{"content", "n\n"}}),
  };
  EXPECT_EQ(answers(*session), expected);
  EXPECT_EQ(vz::testing::read_file(work_dir() / "notes.txt"), "n\n");
  dispose(std::move(session));
}

// The agent runs commands in the same workspace, so a folder it writes
// into may turn into a link to elsewhere at any moment: here a thread
// swaps "sub" between the real folder and a link to a folder outside, over
// and over, while the agent writes and reads through it one request at a
// time. Whatever the timing, nothing outside is read or written; each
// request is either done inside or refused, and the session goes on.
TEST_F(AcpAgentRequestsTest, AFolderFlippedToALinkWhileTheAgentWritesIsNeverLeft) {
  // Writes use the ids 1000 to 1149 and reads 2000 to 2149. The answers are told apart by id <
  // 2000, so this must not go above 1000.
  constexpr int kRounds = 150;
  dir_.write("work/sub/secret.txt", "mine\n");
  dir_.write("outside/secret.txt", "secret\n");
  // The exchange below needs both names to exist already and to be on the same filesystem, so the
  // link is made up front next to "sub".
  fs::create_symlink(dir_ / "outside", work_dir() / "sub.swap");
  Json steps = Json::array();
  for (int round = 0; round < kRounds; ++round) {
    steps.push_back(raw_request(1000 + round, "fs/write_text_file",
                                Json{{"path", "sub/f-" + std::to_string(round) + ".txt"}, {"content", "w"}}));
    steps.push_back(Json{{"waitReply", true}});
    steps.push_back(raw_request(2000 + round, "fs/read_text_file", Json{{"path", "sub/secret.txt"}}));
    steps.push_back(Json{{"waitReply", true}});
  }
  steps.push_back(Json{{"answer", Json{{"stopReason", "end_turn"}}}});
  turns(steps);
  auto session = opened();
  ASSERT_TRUE(session);

  std::atomic<bool> flipping{true};
  // Counts only exchanges that succeeded, so it stays at 0 where the filesystem or kernel does not
  // support RENAME_EXCHANGE, and the test then fails with its own message.
  std::atomic<int> flips{0};
  std::thread flipper([&] {
    const std::string real = (work_dir() / "sub").string();
    const std::string swap = (work_dir() / "sub.swap").string();
    while (flipping) {
      // The exchange is atomic: "sub" is at each moment either the real folder or the link and is
      // never missing. Two plain renames would leave a gap in which requests fail for a reason
      // this test is not about.
      if (::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0) ++flips;
      std::this_thread::yield();
    }
    // Back to the real folder at "sub".
    if (fs::is_symlink(work_dir() / "sub"))
      ::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
  });
  // Flipping already when the agent starts asking.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (flips < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // Kept in a variable and asserted only after the join. A failing ASSERT returns from the test,
  // and destroying a std::thread that is still joinable terminates the whole program.
  const bool flipped = flips >= 2;
  const ApprovalTrail trail = flipped ? whole_turn(*session) : ApprovalTrail{};
  flipping = false;
  // After the join "sub" is the real folder again, because the thread swaps it back before it
  // ends. The directory listings further down depend on that.
  flipper.join();
  ASSERT_TRUE(flipped) << "the folder could not be swapped";
  ASSERT_FALSE(trail.kinds.empty());
  EXPECT_EQ(trail.kinds.back(), AcpTurnItem::Kind::Completed);

  // Refused when the check sees the link, when the opened file is not the
  // one checked, or when the open beneath the folder meets the link.
  const Json outside_refused = Json{{"code", -32602}, {"message", "path is outside the workspace"}};
  const Json unresolvable = Json{{"code", -32602}, {"message", "path could not be resolved safely"}};
  const Json not_written = Json{{"code", -32603}, {"message", "the file could not be written"}};
  const Json not_read = Json{{"code", -32603}, {"message", "the file could not be read"}};
  // The first two errors are accepted for reads and writes alike, while the failed argument is the
  // one that belongs to the operation. Any other code or message counts as a failure.
  const auto refusal = [&](const Json& error, const Json& failed) {
    return error == outside_refused || error == unresolvable || error == failed;
  };
  int written = 0;
  int refused = 0;
  std::vector<int> written_rounds;
  const std::vector<Json> answered = answers(*session);
  // One write and one read per round make 300 answers. A request left without a reply, or answered
  // twice, shows up here.
  ASSERT_EQ(answered.size(), 2u * kRounds);
  for (const Json& answer : answered) {
    // The round can be recovered from the id: 1007 is the write of round 7, to sub/f-7.txt, and
    // 2007 is the read of the same round.
    const std::int64_t id = answer["id"].get<std::int64_t>();
    SCOPED_TRACE(answer.dump());
    if (id < 2000) {
      // The answer is const, and operator[] on a const object requires the key to exist, so
      // contains() comes first.
      if (answer.contains("result")) {
        EXPECT_EQ(answer["result"], Json::object());
        ++written;
        written_rounds.push_back(static_cast<int>(id - 1000));
      } else {
        EXPECT_TRUE(refusal(answer["error"], not_written));
        ++refused;
      }
    } else if (answer.contains("result")) {
      // Both folders hold a file of this name, so the content tells which one was read: "mine" is
      // the one inside, "secret" the one outside.
      EXPECT_EQ(answer["result"], (Json{{"content", "mine\n"}}));
    } else {
      EXPECT_TRUE(refusal(answer["error"], not_read));
    }
  }
  // Both sides of the flip were met.
  EXPECT_GT(written, 0);
  // Without both counts above zero the run would prove little, as the swaps might have missed the
  // requests altogether.
  EXPECT_GT(refused, 0);
  // Every write that was answered done is in the real folder, and only those.
  std::vector<std::string> inside;
  for (const auto& entry : fs::directory_iterator(work_dir() / "sub")) inside.push_back(entry.path().filename());
  // Directory iteration has no fixed order. Both lists are sorted as text, where f-10.txt comes
  // before f-2.txt, so the rounds can't simply be compared in number order.
  std::sort(inside.begin(), inside.end());
  std::vector<std::string> expected_inside = {"secret.txt"};
  for (int round : written_rounds) expected_inside.push_back("f-" + std::to_string(round) + ".txt");
  std::sort(expected_inside.begin(), expected_inside.end());
  EXPECT_EQ(inside, expected_inside);
  std::vector<std::string> outside;
  for (const auto& entry : fs::directory_iterator(dir_ / "outside")) outside.push_back(entry.path().filename());
  // A write that followed the link would leave a second name here, even if its reply had been an
  // error.
  EXPECT_EQ(outside, std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(vz::testing::read_file(dir_ / "outside" / "secret.txt"), "secret\n");
  EXPECT_FALSE(session->is_exited());
  dispose(std::move(session));
}

// The option ids differ from their kinds, so the id in a reply shows which kind was picked:
// "once", "always" or "no" for the single rejection on offer.
Json permission(const Json& tool_call) {
  return Json{{"sessionId", "sess-1"},
              {"toolCall", tool_call},
              {"options", Json::parse(R"([{"kind": "allow_once", "optionId": "once"},
                                          {"kind": "allow_always", "optionId": "always"},
                                          {"kind": "reject_once", "optionId": "no"}])")}};
}

Json selected(const std::string& option) {
  return Json{{"outcome", Json{{"optionId", option}, {"outcome", "selected"}}}};
}
// Carries no option id. It is the reply both for requests withdrawn or ended with the turn and for
// those that offered no option to pick.
const Json kCancelled = Json{{"outcome", Json{{"outcome", "cancelled"}}}};

TEST_F(AcpAgentRequestsTest, PermissionsAreDecidedParkedForTheUserAndAnswered) {
  // The agent sends all five requests without waiting for replies. Those decided at once are
  // therefore answered ahead of the ones that wait for the user, and the expected list below is
  // not in the order of sending.
  turns(Json::array({
      raw_request(20, "session/request_permission",
                  permission(Json{{"kind", "edit"}, {"locations", Json::array({Json{{"path", "notes.txt"}}})}})),
      raw_request(21, "session/request_permission", permission(Json{{"kind", "execute"}, {"title", "Run tests"}})),
      raw_request(22, "session/request_permission",
                  permission(Json{{"kind", "edit"}, {"locations", Json::array({Json{{"path", "/etc/hosts"}}})}})),
      raw_request(23, "session/request_permission", permission(Json{{"kind", "think"}})),
      // The same id again: the earlier request is withdrawn and this one
      // rejected.
      raw_request(21, "session/request_permission", permission(Json{{"kind", "execute"}})),
      Json{{"waitCancel", true}},
      Json{{"answer", Json{{"stopReason", "cancelled"}}}},
  }));
  auto session = opened();
  ASSERT_TRUE(session);
  // Driven by hand and not with whole_turn(), because the script holds back the prompt's answer
  // until it sees a cancel.
  auto channel = run(session->start_prompt(prompt(*session)));
  ASSERT_TRUE(channel.has_value());
  ApprovalTrail trail;
  run([&]() -> asio::awaitable<void> {
    // Until the agent's last request was handled: two parked, one resolved.
    while (trail.requested.size() < 2 || trail.resolved.empty()) {
      // An empty item means the turn ended early. Leaving the loop then lets the size checks below
      // fail instead of waiting for events that can't come.
      auto item = co_await (*channel)->recv();
      if (!item) break;
      trail.take(*item);
    }
    auto answered = co_await session->respond("acp-perm-22", domain::ToolApprovalDecision::AllowForSession);
    EXPECT_TRUE(answered.has_value());
    // The first response has taken the approval off the pending list, so a second one is an error
    // and must not send the agent another reply.
    auto again = co_await session->respond("acp-perm-22", domain::ToolApprovalDecision::Deny);
    EXPECT_FALSE(again.has_value());
    if (!again) {
      EXPECT_EQ(describe_session_error(again.error()), "approval not pending");
    }
    // Releases the script's waitCancel step, after which the prompt is answered and the loop below
    // can reach the end of the channel.
    EXPECT_TRUE((co_await session->cancel()).has_value());
    while (auto item = co_await (*channel)->recv()) trail.take(*item);
    EXPECT_TRUE(co_await advance_when_waiting(clock_, 1, kAcpCancelWatchdog));
  }());

  // Only 21 and 22 reach the user. Requests 20 and 23 are allowed at once, and the repeated 21 is
  // rejected without raising a new approval.
  ASSERT_EQ(trail.requested.size(), 2u);
  EXPECT_EQ(trail.requested[0].id, "acp-perm-21");
  EXPECT_EQ(trail.requested[0].title, "Run tests");
  EXPECT_EQ(trail.requested[0].tool_name, "execute");
  EXPECT_EQ(trail.requested[0].risk, domain::RemoteApprovalRisk::Command);
  EXPECT_EQ(trail.requested[0].impact, "Runs a command outside the current automatic permission set.");
  EXPECT_EQ(trail.requested[1].id, "acp-perm-22");
  // The request gave no title, so its kind is shown in its place.
  EXPECT_EQ(trail.requested[1].title, "edit");
  EXPECT_EQ(trail.requested[1].risk, domain::RemoteApprovalRisk::FileChange);
  EXPECT_EQ(trail.requested[1].impact, "Reaches a file outside this workspace.");
  EXPECT_EQ(trail.requested[1].detail, approval_text("/etc/hosts"));
  // 21 is resolved by its withdrawal, without any response from the user, and 22 by the first
  // response. The refused second response adds no entry.
  EXPECT_EQ(trail.resolved, (std::vector<std::string>{"acp-perm-21", "acp-perm-22"}));

  // Allowed at once; the thought allowed; the earlier 21 withdrawn and the
  // later one rejected; 22 answered by the user with "allow always".
  const std::vector<Json> expected = {
      result_answer(20, selected("once")), result_answer(23, selected("once")),   result_answer(21, kCancelled),
      result_answer(21, selected("no")),   result_answer(22, selected("always")),
  };
  EXPECT_EQ(answers(*session), expected);
  dispose(std::move(session));
}

TEST_F(AcpAgentRequestsTest, PendingApprovalsAreCancelledInOrderWhenThePromptIsAnswered) {
  // The third id is 49 characters long. That request is rejected at once, although its kind is the
  // one that gets "b" parked.
  turns(Json::array({
      raw_request(Json("b"), "session/request_permission", permission(Json{{"kind", "execute"}})),
      raw_request(Json("a"), "session/request_permission", permission(Json{{"kind", "other"}})),
      raw_request(Json(std::string(49, 'x')), "session/request_permission", permission(Json{{"kind", "execute"}})),
      Json{{"answer", Json{{"stopReason", "end_turn"}}}},
  }));
  auto session = opened();
  ASSERT_TRUE(session);
  const ApprovalTrail trail = whole_turn(*session);
  ASSERT_EQ(trail.requested.size(), 2u);
  // A string id becomes "s" and its bytes in hex: "a" is 0x61 and gives acp-perm-s61. A number is
  // written as it is, so the string "30" and the number 30 get different approval ids. "b" was
  // sent first but is resolved second: the order follows the approval ids, not the arrival.
  EXPECT_EQ(trail.resolved, (std::vector<std::string>{"acp-perm-s61", "acp-perm-s62"}));
  const std::vector<Json> answered = answers(*session);
  ASSERT_EQ(answered.size(), 3u);
  // The rejection comes before the two cancellations, since those are sent only when the turn
  // ends.
  EXPECT_EQ(answered[0], (Json{{"id", std::string(49, 'x')}, {"jsonrpc", "2.0"}, {"result", selected("no")}}));
  EXPECT_EQ(answered[1], (Json{{"id", "a"}, {"jsonrpc", "2.0"}, {"result", kCancelled}}));
  EXPECT_EQ(answered[2], (Json{{"id", "b"}, {"jsonrpc", "2.0"}, {"result", kCancelled}}));
  dispose(std::move(session));
}

// A request may name its tool call by id alone: the kind, title and
// locations the call was announced with decide, and what the request gives
// wins over them.
TEST_F(AcpAgentRequestsTest, ARequestNamingItsCallByIdIsJudgedAsTheCallWasAnnounced) {
  // Builds a script step that announces a tool call. It has to stand before the permission request
  // that refers to the same toolCallId, or there is nothing to look up.
  const auto announced = [](const Json& call) {
    Json update = call;
    update["sessionUpdate"] = "tool_call";
    return Json{{"update", update}};
  };
  turns(Json::array({
      announced(Json{{"toolCallId", "toolu_run"},
                     {"kind", "execute"},
                     {"title", "Run tests"},
                     {"rawInput", Json{{"command", "make test"}}}}),
      raw_request(30, "session/request_permission",
                  permission(Json{{"toolCallId", "toolu_run"}, {"title", "Run make test"}})),
      announced(Json{{"toolCallId", "toolu_edit"},
                     {"kind", "edit"},
                     {"title", "Edit notes"},
                     {"locations", Json::array({Json{{"path", "notes.txt"}}})}}),
      raw_request(31, "session/request_permission", permission(Json{{"toolCallId", "toolu_edit"}})),
      // The request's own locations stand over the announced ones.
      raw_request(
          32, "session/request_permission",
          permission(Json{{"toolCallId", "toolu_edit"}, {"locations", Json::array({Json{{"path", "/etc/hosts"}}})}})),
      raw_request(33, "session/request_permission", permission(Json{{"toolCallId", "toolu_never_announced"}})),
      Json{{"answer", Json{{"stopReason", "end_turn"}}}},
  }));
  dir_.write("work/notes.txt", "a\n");
  auto session = opened();
  ASSERT_TRUE(session);
  const ApprovalTrail trail = whole_turn(*session);
  // Request 31 is missing here because its announced location lies inside the workspace. Request
  // 32 names the same call but brings its own location outside, so the user has to decide.
  ASSERT_EQ(trail.requested.size(), 3u);
  EXPECT_EQ(trail.requested[0].id, "acp-perm-30");
  // The title comes from the request, while the kind and the command were given only in the
  // announcement. The two sources are merged member by member.
  EXPECT_EQ(trail.requested[0].title, "Run make test");
  EXPECT_EQ(trail.requested[0].tool_name, "execute");
  EXPECT_EQ(trail.requested[0].risk, RemoteApprovalRisk::Command);
  EXPECT_EQ(trail.requested[0].detail, approval_text("make test"));
  EXPECT_EQ(trail.requested[1].id, "acp-perm-32");
  EXPECT_EQ(trail.requested[1].title, "Edit notes");
  EXPECT_EQ(trail.requested[1].risk, RemoteApprovalRisk::FileChange);
  EXPECT_EQ(trail.requested[1].detail, approval_text("/etc/hosts"));
  EXPECT_EQ(trail.requested[2].id, "acp-perm-33");
  // With neither an announcement nor a kind of its own there is nothing to judge by, so the
  // request goes to the user with an unknown risk.
  EXPECT_EQ(trail.requested[2].risk, RemoteApprovalRisk::Unknown);
  // The edit inside the workspace is allowed at once in an accept-edits chat.
  const std::vector<Json> answered = answers(*session);
  // Guards front(), which is undefined on an empty vector. 31 is the first reply although 30 was
  // sent before it, because 30 waits until the turn ends.
  ASSERT_FALSE(answered.empty());
  EXPECT_EQ(answered.front(), result_answer(31, selected("once")));
  dispose(std::move(session));
}

// At most 32 requests wait for the user at once: the 33rd is rejected at
// once, and the first 32 stay pending until the user or the turn's end
// answers them.
TEST_F(AcpAgentRequestsTest, TheThirtyThirdParkedRequestIsRejectedAndTheFirstThirtyTwoStayPending) {
  Json steps = Json::array();
  // The ids 100 to 132 make 33 requests, so 131 is the last one that fits and 132 the one over the
  // limit.
  for (int id = 100; id < 133; ++id) {
    steps.push_back(raw_request(id, "session/request_permission", permission(Json{{"kind", "execute"}})));
  }
  // Handled after the 33rd request, so once it shows, that one was judged.
  const Json chunk{{"sessionUpdate", "agent_message_chunk"}, {"content", Json{{"type", "text"}, {"text", "asked"}}}};
  steps.push_back(Json{{"update", chunk}});
  steps.push_back(Json{{"waitCancel", true}});
  steps.push_back(Json{{"answer", Json{{"stopReason", "cancelled"}}}});
  turns(steps);
  auto session = opened();
  ASSERT_TRUE(session);
  auto channel = run(session->start_prompt(prompt(*session)));
  ASSERT_TRUE(channel.has_value());
  ApprovalTrail trail;
  run([&]() -> asio::awaitable<void> {
    // Approval events don't end this loop; only the message chunk does, arriving as an Item or a
    // Delta. Stopping at the 32nd approval would be too early, as the last request might not have
    // been judged yet.
    for (bool asked = false; !asked;) {
      auto item = co_await (*channel)->recv();
      if (!item) break;
      trail.take(*item);
      for (const auto& event : item->events) {
        if (event.get_if<ChatEngineEvent::Item>() != nullptr || event.get_if<ChatEngineEvent::Delta>() != nullptr) {
          asked = true;
        }
      }
    }
    // The first one is still there to be answered.
    auto answered = co_await session->respond("acp-perm-100", domain::ToolApprovalDecision::AllowOnce);
    EXPECT_TRUE(answered.has_value());
    EXPECT_TRUE((co_await session->cancel()).has_value());
    while (auto item = co_await (*channel)->recv()) trail.take(*item);
    EXPECT_TRUE(co_await advance_when_waiting(clock_, 1, kAcpCancelWatchdog));
  }());

  ASSERT_EQ(trail.requested.size(), kAcpMaxParkedApprovals);
  EXPECT_EQ(trail.requested.front().id, "acp-perm-100");
  EXPECT_EQ(trail.requested.back().id, "acp-perm-131");
  std::vector<std::string> resolved = {"acp-perm-100"};
  // 100 is resolved by the user and comes first. The 31 that follow, 101 to 131, are resolved by
  // the end of the turn in id order, and 132 is absent because it was never parked.
  for (int id = 101; id < 132; ++id) resolved.push_back("acp-perm-" + std::to_string(id));
  EXPECT_EQ(trail.resolved, resolved);
  // Every request answered exactly once: the 33rd rejected, the first by the
  // user, the other 31 cancelled with the turn.
  std::map<std::int64_t, Json> by_id;
  for (const Json& answer : answers(*session)) {
    // emplace refuses a key that is already there, so a second reply to the same request fails
    // here instead of overwriting the first.
    EXPECT_TRUE(by_id.emplace(answer["id"].get<std::int64_t>(), answer["result"]).second) << answer.dump();
  }
  ASSERT_EQ(by_id.size(), 33u);
  EXPECT_EQ(by_id[132], selected("no"));
  EXPECT_EQ(by_id[100], selected("once"));
  for (int id = 101; id < 132; ++id) EXPECT_EQ(by_id[id], kCancelled) << id;
  dispose(std::move(session));
}

// Parameters that are not what the protocol describes as a whole (not an
// object, absent, members of the wrong kinds) count as empty: no kind, no
// paths, no options, and the policy decides from that.
TEST_F(AcpAgentRequestsTest, MalformedPermissionParametersCountAsEmpty) {
  // Written out as raw lines because raw_request always adds a params member, and 62 has to go
  // without one. In 63 the params are an object, but toolCall is a string and options is an object
  // where an array belongs.
  const std::vector<std::string> malformed = {
      R"({"jsonrpc":"2.0","id":60,"method":"session/request_permission","params":"edit everything"})",
      R"({"jsonrpc":"2.0","id":61,"method":"session/request_permission","params":[{"kind":"read"}]})",
      R"({"jsonrpc":"2.0","id":62,"method":"session/request_permission"})",
      R"({"jsonrpc":"2.0","id":63,"method":"session/request_permission","params":{"toolCall":"read","options":{"kind":"allow_once","optionId":"once"}}})",
  };
  struct Case {
    const char* what;
    domain::ChatRunMode mode;
    bool asks;  // each request waits for the user until the turn ends
  };
  const Case cases[] = {
      {"accept edits: a request without a kind needs the user", domain::ChatRunMode::AcceptEdits, true},
      {"read only: rejected at once", domain::ChatRunMode::ReadOnly, false},
      {"full access: allowed at once, with no option to pick", domain::ChatRunMode::FullAccess, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json steps = Json::array();
    for (const auto& line : malformed) steps.push_back(Json{{"raw", line}});
    steps.push_back(Json{{"answer", Json{{"stopReason", "end_turn"}}}});
    // The cases share one work directory, so the script is written anew before each session is
    // opened.
    turns(steps);
    auto session = opened(c.mode);
    ASSERT_TRUE(session);
    const ApprovalTrail trail = whole_turn(*session);
    ASSERT_EQ(trail.requested.size(), c.asks ? malformed.size() : 0u);
    for (const auto& approval : trail.requested) {
      EXPECT_EQ(approval.tool_name, "tool");
      EXPECT_EQ(approval.title, "Tool");
      EXPECT_EQ(approval.risk, RemoteApprovalRisk::Unknown);
      EXPECT_EQ(approval.impact, "This action needs your permission.");
      EXPECT_EQ(approval.detail, std::nullopt);
    }
    // With no options offered, whatever was decided reaches the agent as
    // the cancelled outcome; the session goes on.
    const std::vector<Json> expected = {result_answer(60, kCancelled), result_answer(61, kCancelled),
                                        result_answer(62, kCancelled), result_answer(63, kCancelled)};
    // In the asking case these replies are sent when the turn ends and in the others at once, yet
    // the list is the same for all three modes.
    EXPECT_EQ(answers(*session), expected);
    EXPECT_FALSE(session->is_exited());
    dispose(std::move(session));
    // The next case would otherwise find these four replies in its own answers. The session is
    // disposed of first, because its agent is what writes the log.
    fs::remove(work_dir() / "received.jsonl");
  }
}

TEST_F(AcpAgentRequestsTest, WithNoTurnOpenARequestThatNeedsTheUserIsRejected) {
  // Takes the finished line out of the step, so it can be placed in a method's script and be sent
  // outside any prompt turn.
  const std::string asked =
      raw_request(40, "session/request_permission", permission(Json{{"kind", "execute"}}))["raw"].get<std::string>();
  // The probe sends two raw lines: the permission request, then the probe's own reply. ID stands
  // without quotes, so that line becomes valid JSON only once the id of our request has been put
  // in its place.
  dir_.write(
      "work/agent-script.json",
      Json{{"methods",
            Json{{"probe/ask",
                  Json::array({Json{{"raw", Json::array({asked, R"({"jsonrpc":"2.0","id":ID,"result":true})"})}}})},
                 {"probe/after", Json::array({Json{{"result", true}}})}}}}
          .dump());
  auto session = opened();
  ASSERT_TRUE(session);
  // The agent asks for permission before it answers the probe; an ordered
  // request completes only after what came before it was handled.
  EXPECT_TRUE(run(session->session_request("probe/ask", Json::object(), true)).has_value());
  const std::vector<Json> answered = answers(*session);
  ASSERT_EQ(answered.size(), 1u);
  // The option "no" is picked, not the cancelled outcome: without a turn there is no channel to
  // show the approval on, so it is rejected instead of parked.
  EXPECT_EQ(answered[0], result_answer(40, selected("no")));
  EXPECT_FALSE(session->has_active_turn());
  dispose(std::move(session));
}

}  // namespace
}  // namespace vz::chat::acp
