/*
 * Runs a live session against a scripted agent program and checks both sides of the talk: the
 * events and outcomes the session reports, and the lines the agent logged. A test writes the
 * script, spawns the session, lets it initialize, asks for a session and adopts the answer before
 * it can prompt; the fixture's helpers bundle these steps. Time stands still on a manual clock
 * unless a test moves it, so deadlines are reached by advancing it and not by waiting. Tests end
 * by disposing the session, and tables also remove the agent's log so that rows do not read each
 * other's lines. The rules tests at the end need no program.
 */
#include "chat/acp/acp_session.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "chat/acp/acp_session_test_support.hpp"
#include "domain/provider_failure.hpp"
#include "libs/core/log.hpp"
#include "libs/process/process_exit_signal.hpp"

namespace vz::chat::acp {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::Json;
using domain::ChatEngineEvent;

// Sends a client error through session_error first, so that outcomes of the client and of the
// session print in the same words, such as "closed" or "timeout request". A null result prints as
// "ok null" and stays distinct from an error.
std::string session_outcome_text(const AcpOutcome& outcome) {
  if (outcome) return "ok " + outcome->dump();
  return describe_session_error(session_error(outcome.error()));
}

// One line per event, enough to tell the order and the ends of a turn.
std::string describe_event(const ChatEngineEvent& event) {
  if (const auto* item = event.get_if<ChatEngineEvent::Item>()) {
    return "item " + item->item.text + (item->item.streaming ? " streaming" : "");
  }
  if (const auto* delta = event.get_if<ChatEngineEvent::Delta>()) return "delta " + delta->delta_text;
  if (const auto* usage = event.get_if<ChatEngineEvent::Usage>()) {
    return "usage " + std::to_string(usage->usage.input_tokens) + "/" + std::to_string(usage->usage.output_tokens);
  }
  if (const auto* failed = event.get_if<ChatEngineEvent::Failed>()) return "failed " + failed->failure_message;
  if (const auto* done = event.get_if<ChatEngineEvent::Completed>()) {
    return done->success ? "finished ok" : "finished not ok";
  }
  if (const auto* resolved = event.get_if<ChatEngineEvent::ApprovalResolved>()) {
    return "resolved " + resolved->approval_id;
  }
  // Kinds not told apart above still take a place in the record, so positions counted from the end
  // of a turn stay right.
  return "other";
}

// `kinds` has one entry per batch and `events` one per event, so the two differ in length and
// their indexes do not match.
struct TurnRecord {
  std::vector<AcpTurnItem::Kind> kinds;
  std::vector<std::string> events;
  std::string text;  // the message text the turn streamed
};

// Reads until the channel is closed. The session sends its last batch before it closes the
// channel, so the last kind tells how the turn ended. The channel is taken by value because the
// coroutine must keep it alive while it is suspended.
asio::awaitable<TurnRecord> follow_turn(std::shared_ptr<AcpTurnChannel> turn) {
  TurnRecord record;
  while (auto item = co_await turn->recv()) {
    record.kinds.push_back(item->kind);
    for (const auto& event : item->events) {
      // An item that has stopped streaming adds nothing to the text; the parts are gathered from
      // streaming items and from deltas.
      if (const auto* entry = event.get_if<ChatEngineEvent::Item>(); entry && entry->item.streaming) {
        record.text += entry->item.text;
      }
      if (const auto* delta = event.get_if<ChatEngineEvent::Delta>()) record.text += delta->delta_text;
      record.events.push_back(describe_event(event));
    }
  }
  co_return record;
}

// Builds just the update itself. The script step around it can name another session, as the burst
// test does with "elsewhere".
Json message_chunk(const std::string& text) {
  return Json{{"sessionUpdate", "agent_message_chunk"}, {"content", Json{{"type", "text"}, {"text", text}}}};
}

// The agent is steered through files in the work folder: its script goes in before the spawn, and
// the log of what it received is read back afterwards.
class AcpSessionTest : public AcpAgentTest {
 protected:
  // The copy must be executable to be launched, so its mode is set here and does not depend on the
  // mode of the fixture file. copy_file fails when the target exists, so the program's path has to
  // be fresh for each test.
  AcpSessionTest() {
    fs::copy_file(vz::testing::fixture_path("acp/scripted_agent.py"), program_);
    fs::permissions(program_, fs::perms::owner_all);
  }

  // Replaces the former script, which is why rows of a table write theirs before they spawn.
  void script(const Json& value) { dir_.write("work/agent-script.json", value.dump()); }

  // Every line the agent received, in order.
  std::vector<std::string> received() const {
    std::vector<std::string> lines;
    // A log that does not exist yet reads as no lines. The deadlines test relies on this while it
    // waits for the first request to be written.
    std::ifstream in(dir_ / "work" / "received.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> received_methods() const {
    std::vector<std::string> methods;
    // A line without a method, such as an answer to the agent, counts as an empty name and so
    // matches none of the methods the tests count. Each line must be whole JSON, because the parse
    // result is dereferenced unchecked.
    for (const auto& line : received()) methods.push_back(core::parse_json(line)->value("method", ""));
    return methods;
  }

  std::unique_ptr<AcpSession> spawn(AcpAgentKind kind = AcpAgentKind::OpenCode) { return spawned(kind); }

  // Spawned, initialized and opened with "session/new".
  std::unique_ptr<AcpSession> established(AcpAgentKind kind = AcpAgentKind::OpenCode) {
    auto session = spawn(kind);
    if (!session) return nullptr;
    EXPECT_TRUE(run(session->initialize()).has_value());
    auto answer = run(session->request_with_auth_retry("session/new", Json{{"cwd", "/w"}}, false));
    EXPECT_TRUE(answer.has_value()) << (answer ? "" : describe_session_error(answer.error()));
    // Adopting gives the session its id. After a refused request the session is returned without
    // one, with the failure already recorded, and prompt_params must not be called on it.
    if (answer) session->adopt(answer->value("sessionId", ""), *answer, false);
    return session;
  }

  // Dereferences the session id, so the session must have been adopted before.
  Json prompt_params(const AcpSession& session) {
    return Json{{"sessionId", *session.session_id()}, {"prompt", Json::array({Json{{"type", "text"}, {"text", "hi"}}})}};
  }

  // Starts a prompt and follows it to its end. Batches that arrive between the two runs wait in
  // the unbounded channel, so none are lost. A refused prompt yields an empty record, which is why
  // callers check `kinds` before they look at its last entry.
  TurnRecord turn(AcpSession& session) {
    auto channel = run(session.start_prompt(prompt_params(session)));
    EXPECT_TRUE(channel.has_value());
    if (!channel) return {};
    return run(follow_turn(*channel));
  }
};

TEST_F(AcpSessionTest, TheAgentReceivesTheHandshakeAsWrittenAndTheSessionIsAdopted) {
  script(Json{{"newResult",
               Json{{"sessionId", "sess-9"},
                    {"models", Json{{"availableModels", Json::array({Json{{"modelId", "m1"}, {"name", "One"}}})},
                                    {"currentModelId", "m1"}}},
                    {"modes", Json{{"availableModes", Json::array({Json{{"id", "ask"}}, Json{{"id", "code"}}})},
                                   {"currentModeId", "code"}}}}}});
  auto session = spawn(AcpAgentKind::Grok);
  ASSERT_TRUE(session);
  // Spawning alone gives no id; it appears with the adoption further down.
  EXPECT_FALSE(session->session_id());
  ASSERT_TRUE(run(session->initialize()).has_value());
  EXPECT_EQ(session->protocol_version(), 1u);
  EXPECT_TRUE(session->load_supported());
  EXPECT_EQ(session->auth_method_ids(), std::vector<std::string>{"cursor_login"});
  // The params are given with mcpServers before cwd and are expected on the wire the other way
  // round, so the key order comes from the writer and not from the caller.
  auto answer = run(session->request_with_auth_retry("session/new", Json{{"mcpServers", Json::array()}, {"cwd", "/w"}},
                                                     false));
  ASSERT_TRUE(answer.has_value());
  const AcpSessionInfo info = session->adopt("sess-9", *answer, false);

  EXPECT_EQ(session->session_id(), "sess-9");
  EXPECT_TRUE(info.reports_models);
  ASSERT_EQ(info.models.size(), 1u);
  EXPECT_EQ(info.models[0].name, "One");
  EXPECT_EQ(info.current_model_id, "m1");
  // The script gives these modes no names, so each takes its id as name.
  EXPECT_EQ(info.modes, (std::vector<AcpMode>{{"ask", "ask"}, {"code", "code"}}));
  EXPECT_EQ(info.current_mode_id, "code");
  // Compact, keys in ascending order, ids from 1.
  EXPECT_EQ(received(),
            (std::vector<std::string>{
                R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"_meta":{"parameterizedModelPicker":false},"fs":{"readTextFile":true,"writeTextFile":true},"terminal":false},"clientInfo":{"name":"Velmora Zenth","version":"0.3.4"},"protocolVersion":1}})",
                R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":"/w","mcpServers":[]}})"}));
  dispose(std::move(session));
}

// The answer is written right behind the updates and may be ready before they are applied. The
// pump then drains the inbound queue before it takes the answer, so c0 to c199 and "end" all
// arrive first. The chunk "other" must not appear, because an update that names another session is
// dropped before it is translated.
TEST_F(AcpSessionTest, UpdatesArriveBeforeThePromptsAnswerEvenInABurstBeyondTheQueue) {
  script(Json{{"turns", Json::array({Json::array({Json{{"burst", 200}},
                                                  Json{{"update", message_chunk("end")}},
                                                  Json{{"update", message_chunk("other")}, {"sessionId", "elsewhere"}},
                                                  Json{{"answer", Json{{"stopReason", "end_turn"},
                                                                       {"usage", Json{{"inputTokens", 5},
                                                                                      {"outputTokens", 7}}}}}}})})}});
  auto session = established();
  ASSERT_TRUE(session);
  const TurnRecord record = turn(*session);

  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "c" + std::to_string(i) + " ";
  EXPECT_EQ(record.text, expected + "end");
  ASSERT_FALSE(record.kinds.empty());
  EXPECT_EQ(record.kinds.back(), AcpTurnItem::Kind::Completed);
  ASSERT_GE(record.events.size(), 2u);
  // finish_prompt slips the usage in just before the closing event, so it stands second from the
  // end, with 5 tokens in and 7 out.
  EXPECT_EQ(record.events[record.events.size() - 2], "usage 5/7");
  EXPECT_EQ(record.events.back(), "finished ok");
  EXPECT_FALSE(session->has_active_turn());
  dispose(std::move(session));
}

// The kind tells whether the prompt got a result, the final event whether the turn succeeded. A
// refusal therefore closes as Completed and still reads "finished not ok", while an error answer
// or an exit closes as Failed. A result of 5 has no stop reason that can be read and finishes ok.
TEST_F(AcpSessionTest, TurnEndsTable) {
  struct Case {
    const char* what;
    Json steps;
    AcpTurnItem::Kind kind;
    // Just the last events are listed, since what comes before them differs from row to row.
    std::vector<std::string> tail;
  };
  const std::vector<Case> cases = {
      {"a refusal completes unsuccessfully",
       Json::array({Json{{"answer", Json{{"stopReason", "refusal"}}}}}),
       AcpTurnItem::Kind::Completed,
       {"finished not ok"}},
      {"a result that is not an object completes",
       Json::array({Json{{"answer", 5}}}),
       AcpTurnItem::Kind::Completed,
       {"finished ok"}},
      {"an error answer fails with the agent's message",
       Json::array({Json{{"error", Json{{"code", 17}, {"message", "Quota reached."}}}}}),
       AcpTurnItem::Kind::Failed,
       {"failed Quota reached.", "finished not ok"}},
      {"an error without a message",
       Json::array({Json{{"error", Json{{"code", 17}}}}}),
       AcpTurnItem::Kind::Failed,
       {"failed The agent reported an error.", "finished not ok"}},
      {"an agent whose output ends mid-line",
       Json::array({Json{{"partial", R"({"jsonrpc":"2.0","id":2,"result":{"stopRea)"}}, Json{{"exit", 4}}}),
       AcpTurnItem::Kind::Failed,
       {"failed OpenCode exited (code 4)", "finished not ok"}},
      {"an agent that exits mid-turn",
       Json::array({Json{{"update", message_chunk("half")}}, Json{{"exit", 3}}}),
       AcpTurnItem::Kind::Failed,
       {"failed OpenCode exited (code 3)", "finished not ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script(Json{{"turns", Json::array({c.steps})}});
    auto session = established();
    ASSERT_TRUE(session);
    const TurnRecord record = turn(*session);
    ASSERT_FALSE(record.kinds.empty());
    EXPECT_EQ(record.kinds.back(), c.kind);
    ASSERT_GE(record.events.size(), c.tail.size());
    // Takes as many events from the end as the row lists; the size check above keeps the iterator
    // inside the vector.
    EXPECT_EQ(std::vector<std::string>(record.events.end() - static_cast<std::ptrdiff_t>(c.tail.size()),
                                       record.events.end()),
              c.tail);
    dispose(std::move(session));
    // Removed once the session is disposed, so that the next row's agent starts a new log.
    fs::remove(dir_ / "work" / "received.jsonl");
  }
}

// The agent either demands a sign-in once or keeps demanding it. Where the session signs in, it
// does so once and repeats the request, and a second demand is final; "always" therefore shows one
// authenticate request and no loop. The kind that is never signed in gets the error at once.
TEST_F(AcpSessionTest, AuthenticationTable) {
  struct Case {
    const char* what;
    AcpAgentKind kind;
    const char* auth;
    std::string outcome;
    int authenticate_requests;
  };
  const std::vector<Case> cases = {
      {"Cursor signs in once and asks again", AcpAgentKind::Cursor, "once", "ok", 1},
      {"Cursor still refused after signing in", AcpAgentKind::Cursor, "always", "auth required Cursor", 1},
      {"Grok is never signed in", AcpAgentKind::Grok, "once", "auth required Grok", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir_ / "work" / "received.jsonl");
    script(Json{{"auth", c.auth}});
    auto session = spawn(c.kind);
    ASSERT_TRUE(session);
    ASSERT_TRUE(run(session->initialize()).has_value());
    auto answer = run(session->request_with_auth_retry("session/new", Json{{"cwd", "/w"}}, false));
    EXPECT_EQ(answer ? std::string("ok") : describe_session_error(answer.error()), c.outcome);
    const auto methods = received_methods();
    // The outcome alone would hide a superfluous sign-in, so the attempts are counted in the
    // agent's log.
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "authenticate"), c.authenticate_requests);
    dispose(std::move(session));
  }
}

// While a session is being replayed, handle_notification adds one to replay_progress for an update
// and stops there. The pump applies the messages that came before the load's answer, then clears
// `replaying`, then hands the answer on. So when the request returns, the count is complete at 5
// and the flag is down.
TEST_F(AcpSessionTest, LoadCountsTheReplayWithoutTranslatingIt) {
  script(Json{{"loadReplay", 5}, {"loadResult", Json{{"modes", Json{{"currentModeId", "ask"}}}}}});
  auto session = spawn();
  ASSERT_TRUE(session);
  ASSERT_TRUE(run(session->initialize()).has_value());
  auto answer = run(session->request_with_auth_retry("session/load", Json{{"sessionId", "old-1"}}, true));
  ASSERT_TRUE(answer.has_value());
  const AcpSessionInfo info = session->adopt("old-1", *answer, true);
  EXPECT_TRUE(info.loaded);
  EXPECT_EQ(info.current_mode_id, "ask");
  // Read in one call, so that the three values belong to the same moment under the lock.
  const auto [progress, replaying, mode] = session->shared()->with_state([](SessionState& state) {
    return std::tuple{state.replay_progress, state.replaying, state.current_mode_id};
  });
  EXPECT_EQ(progress, 5u);
  EXPECT_FALSE(replaying);
  EXPECT_EQ(mode, "ask");
  dispose(std::move(session));
}

TEST_F(AcpSessionTest, ALoadWithoutProgressEndsTheAgentAfterOneWindow) {
  script(Json{{"loadReplay", 2}, {"loadStall", true}});
  auto session = spawn();
  ASSERT_TRUE(session);
  ASSERT_TRUE(run(session->initialize()).has_value());
  std::optional<AcpOutcome> outcome;
  run([&]() -> asio::awaitable<void> {
    // The load runs beside this coroutine, which has to move the clock while the load is waiting.
    // It writes to `outcome`, declared outside the run so that it outlives both.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          Json params{{"sessionId", "old"}};
          std::string_view method = "session/load";
          outcome = co_await session->session_request(std::string(method), std::move(params), true);
        },
        asio::detached);
    // The first window sees the two replayed updates, the second nothing.
    for (int round = 0; round < 200'000; ++round) {
      const auto progress = session->shared()->with_state([](SessionState& state) { return state.replay_progress; });
      // The clock may move only after both updates are counted and the load waits on it. Moved
      // earlier, an update could fall into the second window, count as progress there and put the
      // time-out off. The number of rounds is bounded so that a failure shows as a failed check
      // and not as a hang.
      if (progress == 2 && clock_.pending_waits() == 1) break;
      co_await acp_test_yield();
    }
    EXPECT_TRUE(co_await advance_when_waiting(clock_, 1, kAcpReplayWindow));
    EXPECT_TRUE(co_await advance_when_waiting(clock_, 1, kAcpReplayWindow));
    // The outcome and the program's end are reported separately, so the loop waits for both.
    for (int round = 0; round < 200'000 && !(outcome && session->is_exited()); ++round) co_await acp_test_yield();
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(session_outcome_text(*outcome), "timeout session/load");
  EXPECT_TRUE(session->is_exited());
  dispose(std::move(session));
}

// A turn that is cancelled still gets a proper last batch. When the agent answers, the answer
// closes it as Completed. When the agent stays silent, the program is ended and its exit closes
// the turn as Failed.
TEST_F(AcpSessionTest, CancelIsAnsweredByTheAgentOrEndedByTheWatchdog) {
  struct Case {
    const char* what;
    Json steps;
    AcpTurnItem::Kind kind;
    std::string last_but_one;
    bool exited;
  };
  const std::vector<Case> cases = {
      {"the agent answers the cancel",
       Json::array({Json{{"update", message_chunk("a")}}, Json{{"waitCancel", true}},
                    Json{{"answer", Json{{"stopReason", "cancelled"}}}}}),
       AcpTurnItem::Kind::Completed, "item ", false},
      {"the agent ignores the cancel",
       Json::array({Json{{"update", message_chunk("a")}}, Json{{"stall", true}}}),
       // How the program ends (its input closed, or the signal) decides the code.
       AcpTurnItem::Kind::Failed, "failed OpenCode exited (code ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script(Json{{"turns", Json::array({c.steps})}});
    auto session = established();
    ASSERT_TRUE(session);
    auto channel = run(session->start_prompt(prompt_params(*session)));
    ASSERT_TRUE(channel.has_value());
    // The first update shows the agent is inside the turn.
    const TurnRecord record = run(cancel_and_follow(*session, *channel, clock_, c.exited, &follow_turn));
    ASSERT_FALSE(record.kinds.empty());
    EXPECT_EQ(record.kinds.back(), c.kind);
    ASSERT_GE(record.events.size(), 2u);
    // Compares the beginning alone, since the rest may vary: "failed OpenCode exited (code " fits
    // whatever code the program leaves.
    EXPECT_EQ(record.events[record.events.size() - 2].substr(0, c.last_but_one.size()), c.last_but_one);
    EXPECT_EQ(session->is_exited(), c.exited);
    if (!c.exited) {
      // An agent that is ended may go before it logs the notification.
      const auto methods = received_methods();
      EXPECT_EQ(std::count(methods.begin(), methods.end(), "session/cancel"), 1);
    }
    dispose(std::move(session));
    fs::remove(dir_ / "work" / "received.jsonl");
  }
}

TEST_F(AcpSessionTest, CancelWithoutATurnSendsNothingAndBeforeEstablishmentFails) {
  auto session = spawn();
  ASSERT_TRUE(session);
  // The session is spawned but not adopted, so there is no session id to cancel under and the call
  // must report that.
  auto early = run(session->cancel());
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(describe_session_error(early.error()), "not established");
  dispose(std::move(session));
  auto ready = established();
  ASSERT_TRUE(ready);
  // With a session but no open turn there is nothing to cancel. The call succeeds, and the log
  // below shows that it wrote nothing to the agent.
  EXPECT_TRUE(run(ready->cancel()).has_value());
  const auto methods = received_methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "session/cancel"), 0);
  dispose(std::move(ready));
}

// An answer settles a request only under its id written as a plain integer. The id with ".0", the
// id as text, -1, 9223372036854775808 (one past the largest signed 64-bit number) and the unused
// 999 are all passed over without harm to the waiting request.
TEST_F(AcpSessionTest, AnswersAreSettledOnlyByWellFormedLinesGoldenTable) {
  struct Case {
    std::vector<std::string> lines;  // ID stands for the request's id
    std::string outcome;
  };
  // Sent last in the rows whose earlier lines must be ignored. Had one of those lines been
  // accepted, the outcome would read "wrong" in place of "settled".
  const std::string settle = R"({"jsonrpc":"2.0","id":ID,"result":"settled"})";
  // The later rows show what counts as an answer. A null result is one, an error wins over a
  // result beside it, and a code that is missing or not an integer becomes -32603. A missing
  // message gets a standard sentence, while an empty one is kept as it is.
  const std::vector<Case> cases = {
      {{R"({"id":ID.0,"result":"wrong"})", settle}, R"(ok "settled")"},
      {{R"({"id":"ID","result":"wrong"})", settle}, R"(ok "settled")"},
      {{R"({"id":-1,"result":"wrong"})", settle}, R"(ok "settled")"},
      {{R"({"id":9223372036854775808,"result":"wrong"})", settle}, R"(ok "settled")"},
      {{R"({"id":999,"result":"wrong"})", settle}, R"(ok "settled")"},
      {{R"({"id":ID})", R"([{"id":ID,"result":"wrong"}])", "5", R"("text")", settle}, R"(ok "settled")"},
      {{"\t  {\"id\":ID,\"result\":null}  "}, "ok null"},
      {{R"({"id":ID,"result":1,"error":{"code":5,"message":"both"}})"}, "rpc 5 both"},
      {{R"({"id":ID,"error":"bad"})"}, "rpc -32603 The agent reported an error."},
      {{R"({"id":ID,"error":{"code":-32001}})"}, "rpc -32001 The agent reported an error."},
      {{R"({"id":ID,"error":{"code":1.5,"message":""}})"}, "rpc -32603 "},
  };
  Json methods = Json::object();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A method of its own for each row lets the agent pick that row's lines, so all rows can share
    // one program.
    methods["probe/" + std::to_string(i)] = Json::array({Json{{"raw", cases[i].lines}}});
  }
  script(Json{{"methods", methods}});
  auto session = spawn();
  ASSERT_TRUE(session);
  AcpRpcClient& client = session->shared()->client();
  // The requests go straight to the client with no handshake before them, so the first row has id
  // 1 and row i has id i + 1.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(session_outcome_text(run(client.request("probe/" + std::to_string(i), Json::object()))),
              cases[i].outcome);
  }
  // Ids went 1, 2, 3 ... as numbers.
  const auto lines = received();
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ((*core::parse_json(lines[i]))["id"], i + 1);
  // Shows that the ignored lines left no request waiting.
  EXPECT_EQ(client.waiting(), 0u);
  dispose(std::move(session));
}

// The id goes back in the type it came in, "abc" as text and 7 as a number, even when the request
// lacks its "jsonrpc" member. A null id makes the message a notification, so two refusals are
// expected for the three messages.
TEST_F(AcpSessionTest, RequestsOfTheAgentAreRefusedUnderTheirOwnIdsAndNotificationsGetNoAnswer) {
  script(Json{{"turns",
               Json::array({Json::array({Json{{"raw", R"({"jsonrpc":"2.0","id":"abc","method":"x/read","params":{}})"}},
                                         Json{{"raw", R"({"id":7,"method":"x/write"})"}},
                                         Json{{"raw", R"({"jsonrpc":"2.0","id":null,"method":"x/note"})"}},
                                         Json{{"answer", Json{{"stopReason", "end_turn"}}}}})})},
              {"methods", Json{{"probe/after", Json::array({Json{{"result", true}}})}}}});
  auto session = established();
  ASSERT_TRUE(session);
  EXPECT_EQ(turn(*session).events.back(), "finished ok");
  // The refusals were written before the turn ended; the agent reads in order.
  EXPECT_EQ(session_outcome_text(run(session->shared()->client().request("probe/after", Json::object()))), "ok true");
  std::vector<std::string> answers;
  for (const auto& line : received()) {
    // Picks out the refusals: the requests and the prompt the session sends in this test carry no
    // "error" member.
    if (line.find("\"error\"") != std::string::npos) answers.push_back(line);
  }
  EXPECT_EQ(answers, (std::vector<std::string>{
                         R"({"error":{"code":-32601,"message":"method not supported"},"id":"abc","jsonrpc":"2.0"})",
                         R"({"error":{"code":-32601,"message":"method not supported"},"id":7,"jsonrpc":"2.0"})"}));
  dispose(std::move(session));
}

// An agent that asks under an id no answer can carry back would wait for
// that answer for ever: the turn fails at once, on the manual clock, with
// the protocol's sentence, the refusal is logged and the agent is ended.
TEST_F(AcpSessionTest, ARequestUnderAnIdNoAnswerCanCarryEndsTheTurnAndTheAgentAtOnce) {
  std::mutex mutex;
  std::vector<std::string> logged;
  core::set_log_sink([&](std::string_view line) {
    // The mutex lets the sink be called from a thread other than the test's.
    std::lock_guard lock(mutex);
    logged.emplace_back(line);
  });
  // A fraction, a boolean, an array and 18446744073709551616, which is one past the largest
  // unsigned 64-bit number. None of them can be kept as a text or integer id and sent back
  // unchanged.
  for (const char* id : {"2.5", "true", "[1]", "18446744073709551616"}) {
    SCOPED_TRACE(id);
    const std::string request = std::string(R"({"jsonrpc":"2.0","id":)") + id +
                                R"(,"method":"session/request_permission","params":{"sessionId":"sess-1"}})";
    script(Json{{"turns", Json::array({Json::array({Json{{"update", message_chunk("half")}}, Json{{"raw", request}},
                                                    Json{{"waitReply", true}}})})}});
    auto session = established();
    ASSERT_TRUE(session);
    const TurnRecord record = turn(*session);
    ASSERT_FALSE(record.kinds.empty());
    EXPECT_EQ(record.kinds.back(), AcpTurnItem::Kind::Failed);
    // The update that came before the bad request was still delivered, since messages are applied
    // in order of arrival.
    EXPECT_EQ(record.text, "half");
    ASSERT_GE(record.events.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(record.events.end() - 2, record.events.end()),
              (std::vector<std::string>{
                  "failed " + domain::provider_diagnostic_message(domain::ProviderDiagnostic::AgentStreamUnreadable),
                  "finished not ok"}));
    // handle_refusal marks the session as exited under the same lock in which it closes the turn,
    // so this holds once the last batch has been read.
    EXPECT_TRUE(session->is_exited());
    EXPECT_FALSE(session->shared()->client().is_open());
    dispose(std::move(session));
    fs::remove(dir_ / "work" / "received.jsonl");
  }
  // The sink refers to the mutex and the vector of this test, so it must be taken out before they
  // go out of scope.
  core::set_log_sink({});
  std::lock_guard lock(mutex);
  // One log line is expected for each of the four ids.
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& line) {
                            return line.find("event=acp.message_refused reason=request_id_invalid") != std::string::npos;
                          }),
            4);
}

TEST_F(AcpSessionTest, AFrameBeyondTheLineLimitIsRefusedAndTheClientStaysOpen) {
  script(Json{{"methods", Json{{"probe/x", Json::array({Json{{"result", 1}}})}}}});
  auto session = spawn();
  ASSERT_TRUE(session);
  AcpRpcClient& client = session->shared()->client();
  // The text alone has the length of the limit, so the JSON around it takes the frame over.
  const Json big{{"text", std::string(agents::kMaxProviderLineBytes, 'a')}};
  EXPECT_EQ(session_outcome_text(run(client.request("probe/x", big))), "transport the provider frame is invalid");
  // The refused request must give up its place among the waiting ones, as no answer will ever come
  // for it.
  EXPECT_EQ(client.waiting(), 0u);
  EXPECT_EQ(session_outcome_text(run(client.request("probe/x", Json::object()))), "ok 1");
  dispose(std::move(session));
}

// The same silence is treated in two ways. The client gives up the one request and leaves the
// program alone, while a required request made through the session ends the program as well.
TEST_F(AcpSessionTest, DeadlinesTable) {
  struct Case {
    const char* what;
    bool required;     // through the session, which ends the program on a time-out
    const char* method;
    std::string outcome;
    bool exited;
  };
  const std::vector<Case> cases = {
      {"an unanswered request leaves the program running", false, "probe/slow", "timeout request", false},
      {"an unanswered required request ends the program", true, "session/set_mode", "timeout session/set_mode", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script(Json{{"methods", Json{{"probe/slow", Json::array({Json{{"stall", true}}})},
                                 {"session/set_mode", Json::array({Json{{"stall", true}}})},
                                 {"probe/x", Json::array({Json{{"result", 1}}})}}}});
    auto session = spawn();
    ASSERT_TRUE(session);
    std::optional<AcpOutcome> outcome;
    run([&]() -> asio::awaitable<void> {
      // The request runs beside this coroutine, because the deadline passes only when the clock is
      // advanced below.
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [&]() -> asio::awaitable<void> {
            Json params = Json::object();
            std::string_view method = c.method;
            if (c.required) {
              outcome = co_await session->required_request(std::string(method), std::move(params));
            } else {
              outcome = co_await session->shared()->client().request(std::string(method), std::move(params));
            }
          },
          asio::detached);
      // Only the request's own deadline is left once its line is written.
      for (int round = 0; round < 200'000 && received().empty(); ++round) co_await acp_test_yield();
      EXPECT_TRUE(co_await advance_when_waiting(clock_, 1, kAcpRequestBudget));
      // A row that expects the program to live just waits for the outcome here; a row that expects
      // its end waits for the exit too.
      for (int round = 0; round < 200'000 && !(outcome && session->is_exited() == c.exited); ++round) {
        co_await acp_test_yield();
      }
    }());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(session_outcome_text(*outcome), c.outcome);
    EXPECT_EQ(session->is_exited(), c.exited);
    // A further request tells the cases apart: an ended program's client answers "closed", while
    // one that gave up a single request still gets the agent's result.
    const std::string after = c.exited ? "closed" : "ok 1";
    EXPECT_EQ(session_outcome_text(run(session->shared()->client().request("probe/x", Json::object()))), after);
    dispose(std::move(session));
    fs::remove(dir_ / "work" / "received.jsonl");
  }
}

// The application runs sessions on the machine's clock, where an answer's
// deadline is a timer of its own: a request the agent never answers ends
// with its time-out when its budget is used up, and only that request is
// given up.
TEST_F(AcpSessionTest, OnTheMachinesClockAnUnansweredRequestTimesOutAndTheClientGoesOn) {
  script(Json{{"methods", Json{{"probe/slow", Json::array({Json{{"stall", true}}})},
                               {"probe/x", Json::array({Json{{"result", 1}}})}}}});
  AcpSessionContext on_machine_clock = context();
  on_machine_clock.clock = &system_clock_;
  // Spawned directly and not through the fixture's helper, so that the changed context with the
  // machine's clock is used.
  auto spawned_session = run(AcpSession::spawn(launch(), backend_, AcpAgentKind::OpenCode, on_machine_clock));
  ASSERT_TRUE(spawned_session.has_value());
  std::unique_ptr<AcpSession> session = std::move(*spawned_session);
  AcpRpcClient& client = session->shared()->client();
  // An answered request first shows that the program is up, so the short budget below is not spent
  // on its start.
  EXPECT_EQ(session_outcome_text(run(client.request("probe/x", Json::object()))), "ok 1");
  const auto budget = std::chrono::milliseconds(100);
  EXPECT_EQ(session_outcome_text(run(client.request_with_timeout("probe/slow", Json::object(), budget))),
            "timeout request");
  // The request that timed out is no longer waiting, and the checks below show that the client
  // stayed open for the next one.
  EXPECT_EQ(client.waiting(), 0u);
  EXPECT_TRUE(client.is_open());
  EXPECT_EQ(session_outcome_text(run(client.request("probe/x", Json::object()))), "ok 1");
  EXPECT_FALSE(session->is_exited());
  dispose(std::move(session));
}

// The agent stops reading, so a large line fills the pipe and the write hangs. The text is 4 <<
// 20, that is 4,194,304, characters long. It has to stay under the line limit as well, or the
// frame would be refused before the write began.
TEST_F(AcpSessionTest, AWriteThatCannotFinishEndsTheProgram) {
  script(Json{{"stopReadingOn", "probe/deaf"}});
  auto session = spawn();
  ASSERT_TRUE(session);
  AcpRpcClient& client = session->shared()->client();
  // This small notification still fits and succeeds; it is what makes the agent stop reading.
  ASSERT_TRUE(run(client.notify("probe/deaf", Json::object())).has_value());
  std::optional<std::expected<void, AcpError>> written;
  run([&]() -> asio::awaitable<void> {
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          // Far more than a pipe holds.
          Json big{{"text", std::string(4 << 20, 'a')}};
          std::string_view method = "probe/big";
          written = co_await client.notify(std::string(method), std::move(big));
        },
        asio::detached);
    // The write has a deadline on the manual clock, of the same length as a request's.
    EXPECT_TRUE(co_await advance_when_waiting(clock_, 1, kAcpRequestBudget));
    for (int round = 0; round < 200'000 && !(written && session->is_exited()); ++round) co_await acp_test_yield();
  }());
  ASSERT_TRUE(written);
  ASSERT_FALSE(written->has_value());
  // The error names the write and not the method, since no answer was being waited for. The client
  // is closed with the program, because nothing can follow a line that went out in part.
  EXPECT_EQ(written->error(), AcpError{AcpError::Timeout{"write"}});
  EXPECT_TRUE(session->is_exited());
  EXPECT_FALSE(client.is_open());
  dispose(std::move(session));
}

// Exit code 0 makes no difference here: an agent that leaves during a turn fails that turn.
TEST_F(AcpSessionTest, AfterTheAgentExitsEveryRequestIsClosed) {
  script(Json{{"turns", Json::array({Json::array({Json{{"exit", 0}}})})}});
  auto session = established();
  ASSERT_TRUE(session);
  EXPECT_EQ(turn(*session).events.back(), "finished not ok");
  EXPECT_TRUE(session->is_exited());
  EXPECT_EQ(session_outcome_text(run(session->required_request("probe/x", Json::object()))), "closed");
  // Changing the model reports the closed session too, and does not take the failure for a model
  // that is unavailable.
  auto model = run(session->set_model("m"));
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(describe_session_error(model.error()), "closed");
  dispose(std::move(session));
}

// Attachments that write down the protocol sessions they attach and how
// each one's life ended.
class RecordingAttachments final : public agents::ProgramAttachments {
 public:
  struct Hold final : agents::ProgramHold {
    // The log is shared, because a hold can outlive the session and still has to write its ending.
    explicit Hold(std::shared_ptr<std::vector<std::string>> log) : log(std::move(log)) {}
    // An ending without a code is logged as a bare "ended", the form to which the test reduces the
    // other endings it cannot predict.
    void ended(std::optional<std::int32_t> exit_code) override {
      log->push_back(exit_code ? "ended " + std::to_string(*exit_code) : "ended");
    }
    std::shared_ptr<std::vector<std::string>> log;
  };
  asio::awaitable<std::expected<agents::ProgramLife, agents::ProviderProcessError>> attach(
      agents::ProgramStart start) override {
    log->push_back(start.purpose == agents::ProgramPurpose::ProtocolSession ? "attach session" : "attach other");
    co_return agents::ProgramLife(std::make_unique<Hold>(log));
  }
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
};

// The life of a program is held from its start until its end is certain, and then ends once. Each
// row logs this at two moments, right after the session is ended or dropped and again when no
// ending is running any more. A life released too early shows in the first log, one ended twice in
// the second.
TEST_F(AcpSessionTest, TheProgramsLifeLastsUntilItHasExitedOrItsEndSucceeded) {
  enum class End : std::uint8_t { AgentExits, Dispose, Drop };
  struct Row {
    const char* name;
    End end;
    std::vector<std::string> at_end;  // the log once the session is ended or dropped
    std::vector<std::string> last;    // the log once every ending is over
  };
  // An agent ended by us may still leave an exit code of its own, read
  // before its end is over; either way its life ends once.
  const auto without_code = [](std::vector<std::string> log) {
    for (std::string& line : log) {
      // The space after the word matters: it matches "ended 3" and leaves a bare "ended" as it is.
      if (line.starts_with("ended ")) line = "ended";
    }
    return log;
  };
  const Row rows[] = {
      {"the agent's own exit ends it with its code, the session still held",
       End::AgentExits,
       {"attach session", "ended 3"},
       {"attach session", "ended 3"}},
      {"disposing ends the program and the life with it",
       End::Dispose,
       {"attach session", "ended"},
       {"attach session", "ended"}},
      {"a dropped session holds it until the program's end in the background",
       End::Drop,
       {"attach session"},
       {"attach session", "ended"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    script(Json{{"turns", Json::array({Json::array({Json{{"exit", 3}}})})}});
    auto attachments = std::make_shared<RecordingAttachments>();
    // Spawned directly, because the backend with the recording attachments takes the place of the
    // fixture's own.
    auto opened = run(AcpSession::spawn(launch(), backend_attaching(attachments), AcpAgentKind::OpenCode, context()));
    ASSERT_TRUE(opened);
    std::unique_ptr<AcpSession> session = std::move(*opened);
    ASSERT_TRUE(run(session->initialize()));
    EXPECT_EQ(*attachments->log, std::vector<std::string>{"attach session"}) << "held while the program runs";
    // The script lets the agent exit inside a turn, so this row alone needs an adopted session and
    // a prompt.
    if (row.end == End::AgentExits) {
      auto answer = run(session->request_with_auth_retry("session/new", Json{{"cwd", "/w"}}, false));
      ASSERT_TRUE(answer);
      session->adopt(answer->value("sessionId", ""), *answer, false);
      EXPECT_EQ(turn(*session).events.back(), "finished not ok");
      ASSERT_TRUE(session->is_exited());
    } else if (row.end == End::Dispose) {
      dispose(std::move(session));
    } else {
      // Destroys the session without disposing it, which leaves the program to be ended in the
      // background.
      session.reset();
    }
    const bool ours = row.end != End::AgentExits;
    // For the dropped session this is read before io_ is pumped below, so the life must still be
    // held. Codes are kept just where the agent chose its own exit.
    EXPECT_EQ(ours ? without_code(*attachments->log) : *attachments->log, row.at_end);
    // The session is still there only when the agent exited by itself. Disposing it then must not
    // end the life a second time.
    if (session) dispose(std::move(session));
    // Waits for the endings that run in the background, without which the dropped session's log
    // would still lack its last line.
    ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return endings_->running() == 0; }));
    EXPECT_EQ(ours ? without_code(*attachments->log) : *attachments->log, row.last);
  }
}

// Builds the "configOptions" entry of a select option. Without a category the option can be
// recognised only by its id.
Json select_option(const std::string& id, const std::string& current, const std::vector<std::string>& values,
                   const char* category = nullptr) {
  Json choices = Json::array();
  for (const auto& value : values) choices.push_back(Json{{"value", value}});
  Json option{{"id", id}, {"type", "select"}, {"currentValue", current}, {"options", choices}};
  if (category != nullptr) option["category"] = category;
  return option;
}

// A Cursor answer: the model in use and the reasoning and effort options.
Json cursor_answer(const std::string& model, const std::string& reasoning, const std::string& effort = "min") {
  // The choices are fixed and just the values in use vary, so a selection such as "ultra" is never
  // on offer.
  return Json{{"configOptions", Json::array({select_option("model", model, {"gpt", "default"}, "model"),
                                             select_option("reasoning", reasoning, {"low", "high"}),
                                             select_option("effort", effort, {"min", "max"})})}};
}

// Turns answers into script steps. The tables rely on successive calls of one method taking
// successive answers, which is how the agent can report something new after each change.
Json results(std::vector<Json> answers) {
  Json out = Json::array();
  for (auto& answer : answers) out.push_back(Json{{"result", std::move(answer)}});
  return out;
}

std::string result_text(const AcpSession::Result<void>& result) {
  return result ? "ok" : describe_session_error(result.error());
}

domain::ChatProviderOptionSelection selection(std::string id, std::string value) {
  return domain::ChatProviderOptionSelection{std::move(id), std::move(value)};
}

// Checks the outcome of one configuration call together with the exact requests it sent, so a
// superfluous or misplaced request fails even when the outcome is right. That the agent answered
// is not enough for an option: the value it reports afterwards must be the one selected.
TEST_F(AcpSessionTest, ModelConfigurationTable) {
  using Call = std::function<asio::awaitable<std::string>(AcpSession&)>;
  // Returns a callable because the session does not exist yet when the table is built.
  auto configure = [](std::vector<domain::ChatProviderOptionSelection> selections,
                      std::optional<std::string> model) -> Call {
    // The coroutine uses the captures inside the lambda and does not copy them. This works because
    // the lambda is kept in the table, which outlives the run.
    return [selections, model](AcpSession& session) -> asio::awaitable<std::string> {
      auto result = co_await session.configure_cursor(selections, model);
      co_return result_text(result);
    };
  };
  auto set_model = [](std::string model) -> Call {
    return [model](AcpSession& session) -> asio::awaitable<std::string> {
      auto result = co_await session.set_model(model);
      co_return result_text(result);
    };
  };
  // The session starts with model "default" and reasoning "low", so a wish for "low" is already
  // met and needs no request.
  const Json with_options{{"sessionId", "s"}, {"configOptions", cursor_answer("default", "low")["configOptions"]}};
  // Without "configOptions" the model is set with session/set_model. Here "auto" sends nothing
  // while "Auto" goes out as a model's name, so case matters.
  const Json plain{{"sessionId", "s"}};
  // -32602 is the JSON-RPC code for invalid params. For a model asked for by name it means that
  // the model is unavailable; for the default model the agent's error is passed on as it is.
  const Json invalid_params{{"error", Json{{"code", -32602}, {"message", "no such model"}}}};
  // -32601 is the JSON-RPC code for an unknown method. set_model takes it as an agent that cannot
  // select this way: it tries the model option when there is one, and succeeds either way.
  const Json not_found{{"error", Json{{"code", -32601}, {"message", "Method not found"}}}};
  struct Case {
    const char* what;
    AcpAgentKind kind;
    Json new_result;
    Json methods;
    Call call;
    std::string outcome;
    std::vector<std::string> sent;  // configuration requests as the agent received them
  };
  // In the row where an option is undone, the second answer reports reasoning "high", so that step
  // passes. The third reports effort "max" with reasoning back at "low", which only a last look at
  // all the selections can catch.
  const std::vector<Case> cases = {
      {"a model and an option are applied and checked",
       AcpAgentKind::Cursor, with_options,
       Json{{"session/set_config_option", results({cursor_answer("gpt", "low"), cursor_answer("gpt", "high")})}},
       configure({selection("reasoning", "high")}, "gpt"), "ok",
       {"session/set_config_option model=gpt", "session/set_config_option reasoning=high"}},
      {"an option already in use sends nothing for it; auto selects the default",
       AcpAgentKind::Cursor, with_options,
       Json{{"session/set_config_option", results({cursor_answer("default", "low")})}},
       configure({selection("reasoning", "low")}, "auto"), "ok",
       {"session/set_config_option model=default"}},
      {"the agent reports another model",
       AcpAgentKind::Cursor, with_options,
       Json{{"session/set_config_option", results({cursor_answer("default", "low")})}},
       configure({}, "gpt"), "model unavailable", {"session/set_config_option model=gpt"}},
      {"invalid params for a model",
       AcpAgentKind::Cursor, with_options, Json{{"session/set_config_option", Json::array({invalid_params})}},
       configure({}, "gpt"), "model unavailable", {"session/set_config_option model=gpt"}},
      {"invalid params for the default model is the agent's error",
       AcpAgentKind::Cursor, with_options, Json{{"session/set_config_option", Json::array({invalid_params})}},
       configure({}, std::nullopt), "rpc -32602 no such model", {"session/set_config_option model=default"}},
      {"a choice the agent does not offer",
       AcpAgentKind::Cursor, with_options,
       Json{{"session/set_config_option", results({cursor_answer("gpt", "low")})}},
       configure({selection("reasoning", "ultra")}, "gpt"), "internal The selected model option is unavailable.",
       {"session/set_config_option model=gpt"}},
      {"an option the agent did not change",
       AcpAgentKind::Cursor, with_options,
       Json{{"session/set_config_option", results({cursor_answer("gpt", "low"), cursor_answer("gpt", "low")})}},
       configure({selection("reasoning", "high")}, "gpt"), "internal The model option was not applied.",
       {"session/set_config_option model=gpt", "session/set_config_option reasoning=high"}},
      {"a later option undoes an earlier one",
       AcpAgentKind::Cursor, with_options,
       Json{{"session/set_config_option", results({cursor_answer("gpt", "low"), cursor_answer("gpt", "high"),
                                                   cursor_answer("gpt", "low", "max")})}},
       configure({selection("reasoning", "high"), selection("effort", "max")}, "gpt"),
       "internal The model options changed while applying the selection.",
       {"session/set_config_option model=gpt", "session/set_config_option reasoning=high",
        "session/set_config_option effort=max"}},
      {"without model options auto sends nothing",
       AcpAgentKind::Cursor, plain, Json::object(), configure({}, "auto"), "ok", {}},
      {"without model options Auto is a model of its own",
       AcpAgentKind::Cursor, plain, Json{{"session/set_model", results({Json::object()})}}, configure({}, "Auto"), "ok",
       {"session/set_model Auto"}},
      {"without model options selections need a newer Cursor",
       AcpAgentKind::Cursor, plain, Json::object(), configure({selection("reasoning", "high")}, "gpt"),
       "internal Update Cursor to use model options.", {}},
      {"set_model falls back to the model option, whatever it answers",
       AcpAgentKind::OpenCode,
       Json{{"sessionId", "s"}, {"configOptions", Json::array({select_option("pick", "a", {"a", "b"}, "model")})}},
       Json{{"session/set_model", Json::array({not_found})}, {"session/set_config_option", Json::array({not_found})}},
       set_model("b"), "ok", {"session/set_model b", "session/set_config_option pick=b"}},
      {"set_model without a model option accepts an agent that cannot select",
       AcpAgentKind::OpenCode, plain, Json{{"session/set_model", Json::array({not_found})}}, set_model("b"), "ok",
       {"session/set_model b"}},
      {"set_model refused", AcpAgentKind::OpenCode, plain, Json{{"session/set_model", Json::array({invalid_params})}},
       set_model("b"), "model unavailable", {"session/set_model b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir_ / "work" / "received.jsonl");
    script(Json{{"newResult", c.new_result}, {"methods", c.methods}});
    auto session = established(c.kind);
    ASSERT_TRUE(session);
    EXPECT_EQ(run(c.call(*session)), c.outcome);
    std::vector<std::string> sent;
    for (const auto& line : received()) {
      const Json message = *core::parse_json(line);
      const std::string method = message.value("method", "");
      const Json& params = message["params"];
      if (method == "session/set_config_option") {
        // Joined into one string, so that the method, the option and the value are compared
        // together with their order. Handshake requests are left out.
        sent.push_back(method + " " + params.value("configId", "") + "=" + params.value("value", ""));
        EXPECT_EQ(params.value("sessionId", ""), "s");
      } else if (method == "session/set_model") {
        sent.push_back(method + " " + params.value("modelId", ""));
      }
    }
    EXPECT_EQ(sent, c.sent);
    dispose(std::move(session));
  }
}

// An empty list is a valid answer and gives no models, but a list whose entries are all unusable
// is an error. The second row skips a repeated value, a number and a value with a space in it, and
// keeps "a".
TEST_F(AcpSessionTest, CursorModelDiscoveryTable) {
  Json many = Json::array();
  // 300 distinct ids go beyond the 256 that are read, so the cap and not a repeated id limits the
  // result.
  for (int i = 0; i < 300; ++i) many.push_back(Json{{"value", "m" + std::to_string(i)}});
  struct Case {
    const char* what;
    Json answer;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"an empty list", Json{{"models", Json::array()}}, "0 models"},
      {"unusable and repeated entries are skipped",
       Json{{"models", Json::array({Json{{"value", "a"}, {"name", "A"}}, Json{{"value", "a"}}, 3, Json{{"value", "b c"}}})}},
       "1 models a:A"},
      {"at most 256 entries are read", Json{{"models", many}}, "256 models m0:m0"},
      {"no usable entry", Json{{"models", Json::array({3})}},
       "internal cursor/list_available_models returned no valid models"},
      {"no models array", Json{{"models", Json::object()}},
       "internal cursor/list_available_models returned no models array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script(Json{{"methods", Json{{"cursor/list_available_models", results({c.answer})}}}});
    auto session = spawn(AcpAgentKind::Cursor);
    ASSERT_TRUE(session);
    // Asked right after the spawn: discovery needs neither the handshake nor an adopted session
    // here.
    auto models = run(session->discover_cursor_models());
    std::string outcome;
    if (!models) {
      outcome = describe_session_error(models.error());
    } else {
      outcome = std::to_string(models->size()) + " models";
      if (!models->empty()) outcome += " " + models->front().id + ":" + models->front().name;
    }
    EXPECT_EQ(outcome, c.outcome);
    dispose(std::move(session));
  }
}

// read_only outweighs the run mode: full access with it set gives the same plan arguments as the
// read-only mode. The order counts as well, since one kind takes its permission flag before
// "agent" and its approval flag after it.
TEST(AcpSessionRulesTest, AgentArgumentsByKindModeAndReadOnly) {
  using Mode = domain::ChatRunMode;
  using Args = std::vector<std::string>;
  struct Case {
    AcpAgentKind kind;
    Mode mode;
    bool read_only;
    Args arguments;
  };
  const std::vector<Case> cases = {
      {AcpAgentKind::Cursor, Mode::AcceptEdits, false, {"acp"}},
      {AcpAgentKind::Cursor, Mode::FullAccess, false, {"--force", "acp"}},
      {AcpAgentKind::Cursor, Mode::FullAccess, true, {"--mode", "plan", "acp"}},
      {AcpAgentKind::Cursor, Mode::ReadOnly, false, {"--mode", "plan", "acp"}},
      {AcpAgentKind::Grok, Mode::AcceptEdits, false, {"--permission-mode", "acceptEdits", "agent", "stdio"}},
      {AcpAgentKind::Grok, Mode::FullAccess, false, {"agent", "--always-approve", "stdio"}},
      {AcpAgentKind::Grok, Mode::ReadOnly, false, {"--permission-mode", "plan", "agent", "stdio"}},
      {AcpAgentKind::OpenCode, Mode::FullAccess, true, {"acp"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acp_agent_arguments(c.kind, c.mode, c.read_only), c.arguments)
        << acp_agent_display_name(c.kind) << " " << static_cast<int>(c.mode) << " " << c.read_only;
  }
  // The handshake test expects false here for another kind, so the value depends on the kind of
  // agent.
  EXPECT_EQ(initialize_params(AcpAgentKind::Cursor, "1.2.3")["clientCapabilities"]["_meta"]["parameterizedModelPicker"],
            true);
}

// The code -32000 is enough whatever the text says; under another code the words decide, in upper
// or lower case. The near misses matter: "author required" only begins like a demand, and "logged
// in as someone" lacks the "not". A transport error is no answer of the agent, so its words do not
// count.
TEST(AcpSessionRulesTest, AuthenticationDemandsAreRecognisedByCodeOrWords) {
  struct Case {
    AcpError error;
    bool required;
  };
  auto rpc = [](std::int64_t code, std::string message) { return AcpError{AcpError::Rpc{code, std::move(message), {}}}; };
  const std::vector<Case> cases = {
      {rpc(-32000, "anything at all"), true},
      {rpc(1, "UNAUTHORIZED"), true},
      {rpc(1, "Please log in."), true},
      {rpc(1, "You are not logged in!"), true},
      {rpc(1, "auth_required"), true},
      {rpc(1, "sign-in required"), true},
      {rpc(1, "Unauthenticated request"), true},
      {rpc(1, "invalid API key"), false},
      {rpc(1, "author required"), false},
      {rpc(1, "logged in as someone"), false},
      {AcpError{AcpError::Transport{"unauthorized"}}, false},
      {AcpError{AcpError::Closed{}}, false},
  };
  for (const auto& c : cases) {
    // Null for errors that are not an answer of the agent, which have no message to show.
    const auto* message = c.error.get_if<AcpError::Rpc>();
    EXPECT_EQ(is_auth_required(c.error), c.required) << (message ? message->message : "not an answer");
  }
}

// A code is preferred over a signal, so code 1 together with signal 9 reads "(code 1)". The status
// carries a signal as text, and exit_message finds its number by describing each signal in turn
// until the text matches, as for 15 here.
TEST(AcpSessionRulesTest, ExitMessagesNameTheAgentAndHowItEnded) {
  using Status = pty::TerminalExitStatus;
  struct Case {
    AcpAgentKind kind;
    std::optional<Status> status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {AcpAgentKind::Grok, Status{1, std::nullopt}, "Grok exited (code 1)"},
      {AcpAgentKind::Cursor, Status{1, pty::describe_exit_signal(9)}, "Cursor exited (code 1)"},
      {AcpAgentKind::OpenCode, Status{std::nullopt, pty::describe_exit_signal(15)}, "OpenCode exited (signal 15)"},
      {AcpAgentKind::OpenCode, Status{std::nullopt, std::nullopt}, "OpenCode exited"},
      {AcpAgentKind::Cursor, std::nullopt, "Cursor exited"},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_message(c.kind, c.status), c.text);
}

// A member of the wrong type counts as absent and does not fail the handshake. The version 1.5 is
// not an integer, "yes" is not a boolean, and of the three sign-in methods one is an object with
// an id.
TEST_F(AcpSessionTest, InitializeAndAdoptReadOnlyWellFormedMembers) {
  script(Json{{"init", Json{{"protocolVersion", 1.5},
                            {"agentCapabilities", Json{{"loadSession", "yes"}}},
                            {"authMethods", Json::array({Json{{"id", "cursor_login"}}, 3, Json{{"name", "x"}}})}}}});
  auto session = spawn(AcpAgentKind::Cursor);
  ASSERT_TRUE(session);
  ASSERT_TRUE(run(session->initialize()).has_value());
  EXPECT_FALSE(session->protocol_version());
  EXPECT_FALSE(session->load_supported());
  EXPECT_EQ(session->auth_method_ids(), std::vector<std::string>{"cursor_login"});

  // Modes from the mode selector when "modes" lists none; an empty model list
  // still counts as reported.
  const Json answer{{"models", Json{{"availableModels", Json::array()}}},
                    {"configOptions", Json::array({select_option("pick", "x", {"x"}, "model"),
                                                   select_option("mode", "ask", {"ask", "code"}, "mode")})}};
  // The answer is built here and handed over directly; adopting reads it without asking the agent.
  const AcpSessionInfo info = session->adopt("s-2", answer, false);
  EXPECT_TRUE(info.reports_models);
  EXPECT_TRUE(info.models.empty());
  EXPECT_EQ(info.modes, (std::vector<AcpMode>{{"ask", "ask"}, {"code", "code"}}));
  EXPECT_EQ(info.current_mode_id, "ask");
  // The session remembers the options by their ids, and "pick" was found through its category.
  // Later changes must name the option by the id the agent gave it.
  EXPECT_EQ(session->model_option_id(), "pick");
  EXPECT_EQ(session->mode_option_id(), "mode");
  EXPECT_EQ(session->session_id(), "s-2");
  dispose(std::move(session));
}

// The directories are checked before the program is started, so a plain file among them fails the
// launch itself.
TEST_F(AcpSessionTest, AnAdditionalDirectoryThatIsNotAFolderStartsNothing) {
  dir_.write("work/file.txt", "x");
  AcpSessionLaunch described = launch();
  described.additional_directories = {dir_ / "work" / "file.txt"};
  auto session = run(AcpSession::spawn(std::move(described), backend_, AcpAgentKind::OpenCode, context()));
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(describe_session_error(session.error()), "launch invalid_launch");
  // No log was written, which shows that the agent never received a line.
  EXPECT_FALSE(fs::exists(dir_ / "work" / "received.jsonl"));
}

// The script keeps the first turn open until it is cancelled, so the second prompt is sure to meet
// an open turn.
TEST_F(AcpSessionTest, ASecondTurnWhileOneIsOpenIsRefused) {
  script(Json{{"turns", Json::array({Json::array({Json{{"waitCancel", true}}, Json{{"answer", Json::object()}}})})}});
  auto session = established();
  ASSERT_TRUE(session);
  auto first = run(session->start_prompt(prompt_params(*session)));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(session->has_active_turn());
  auto second = run(session->start_prompt(prompt_params(*session)));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(describe_session_error(second.error()), "turn in progress");
  ASSERT_TRUE(run(session->cancel()).has_value());
  // The refused prompt left the first turn untouched: it still gets the agent's answer, whose
  // missing stop reason counts as success.
  EXPECT_EQ(run(follow_turn(*first)).events.back(), "finished ok");
  // Stays true after the turn is over, unlike has_active_turn.
  EXPECT_TRUE(session->prompted());
  dispose(std::move(session));
}

}  // namespace
}  // namespace vz::chat::acp
