// Chat sessions against an agent built on the official Agent Client Protocol
// SDK ("agent.mjs" beside this file), started with node through the real
// provider process backend. Switches in the agent's environment choose how it
// behaves; it logs what the SDK handed it to "received.jsonl" in its working
// folder.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chat/acp/acp_session.hpp"
#include "chat/acp/acp_session_test_support.hpp"
#include "chat/acp/chat_acp_runtime.hpp"
#include "chat/runs/failed_runs.hpp"
#include "chat/runs/provider_failures.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "persistence/chat/chat_store_test_support.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::chat::acp {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::Json;
using domain::ChatEngineEvent;

// The build passes the folder in; it holds the agent script, the lock file and the installed
// packages.
const fs::path kSdkFolder = VZ_ACP_SDK_DIR;

// One line per event: items by what they are, then the ends of the turn.
std::string sdk_event_line(const ChatEngineEvent& event) {
  // Optional parts are added when they are set, so an expected line also proves that a title,
  // status or text is absent. "item assistant" alone is the closing item, without streaming and
  // without text.
  if (const auto* entry = event.get_if<ChatEngineEvent::Item>()) {
    const domain::ChatItem& item = entry->item;
    std::string line = "item " + std::string(domain::chat_item_kind_name(item.kind));
    if (item.streaming) line += " streaming";
    if (item.title) line += " title=" + *item.title;
    if (item.status) line += " status=" + std::string(domain::chat_item_status_name(*item.status));
    if (!item.text.empty()) line += " text=" + item.text;
    return line;
  }
  if (const auto* delta = event.get_if<ChatEngineEvent::Delta>()) return "delta " + delta->delta_text;
  if (const auto* usage = event.get_if<ChatEngineEvent::Usage>()) {
    return "usage " + std::to_string(usage->usage.input_tokens) + "/" + std::to_string(usage->usage.output_tokens);
  }
  if (const auto* failed = event.get_if<ChatEngineEvent::Failed>()) return "failed " + failed->failure_message;
  if (const auto* done = event.get_if<ChatEngineEvent::Completed>()) {
    return done->success ? "finished ok" : "finished not ok";
  }
  // Keeps unlisted events visible in a record, so an unexpected one breaks a comparison instead of
  // vanishing.
  return "other";
}

// `kinds` has one entry per channel item and `events` one per event inside it, so their indexes
// don't line up.
struct SdkTurn {
  std::vector<AcpTurnItem::Kind> kinds;
  std::vector<std::string> events;
  std::string text;                   // the message text the turn streamed
  std::vector<std::string> tool_ids;  // item ids of the tool calls, as they came
};

// Reads until recv() gives nothing, that is, until the turn's channel has ended. It therefore
// returns only for a turn that ends by itself or is ended by someone else. The pointer is taken by
// value, so the coroutine's frame keeps the channel alive.
asio::awaitable<SdkTurn> follow_sdk_turn(std::shared_ptr<AcpTurnChannel> turn) {
  SdkTurn record;
  while (auto item = co_await turn->recv()) {
    record.kinds.push_back(item->kind);
    for (const auto& event : item->events) {
      // Deltas of the reasoning item are added as well, which is why the text of an ordinary turn
      // starts with "Thinking it over.".
      if (const auto* delta = event.get_if<ChatEngineEvent::Delta>()) record.text += delta->delta_text;
      if (const auto* entry = event.get_if<ChatEngineEvent::Item>();
          entry && entry->item.kind == domain::ChatItemKind::Tool) {
        // Noted for each tool event, not for each call: a call that starts and then completes
        // leaves its id here twice.
        record.tool_ids.push_back(entry->item.id);
      }
      record.events.push_back(sdk_event_line(event));
    }
  }
  co_return record;
}

// Inside single quotes the shell takes everything literally except the quote itself. That one is
// written by closing the string, adding an escaped quote and opening it again: it's becomes
// 'it'\''s'.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// JSON text with the keys of every object in ascending order, so that
// values compare whatever order the agent's SDK wrote them in.
std::string sorted_json(const Json& value) { return nlohmann::json::parse(value.dump()).dump(); }
// Only the keys inside each value are sorted. The list keeps its order, so a comparison still
// notices messages that came in the wrong sequence.
std::vector<std::string> sorted_jsons(const std::vector<Json>& values) {
  std::vector<std::string> out;
  for (const auto& value : values) out.push_back(sorted_json(value));
  return out;
}

using Switches = std::map<std::string, std::string>;

class AcpSdkSessionTest : public AcpAgentTest {
 protected:
  // Writes a program without switches, so a test that wants the default behaviour need not call
  // agent().
  AcpSdkSessionTest() { agent({}); }

  // The program the backend starts: node running the SDK agent with
  // `switches` in its environment (the agent's own arguments are ignored).
  void agent(const Switches& switches) {
    // Values are quoted but names aren't, so a switch name has to be a plain shell variable name.
    // The final "exec" replaces the shell with node, so an exit code or a signal concerns the
    // agent itself and not a shell around it.
    std::string script = "#!/bin/sh\n";
    for (const auto& [name, value] : switches) script += "export " + name + "=" + shell_quoted(value) + "\n";
    script +=
        "exec " + shell_quoted(VZ_NODE_PROGRAM) + " " + shell_quoted((kSdkFolder / "agent.mjs").string()) + " \"$@\"\n";
    dir_.write("bin/agent", script);
    // Replaces the file's permissions with full rights for the owner; without the execute right
    // the program couldn't be started.
    fs::permissions(program_, fs::perms::owner_all);
    // The table tests call agent() for each case in the same folder. Without this the log of an
    // earlier case would be counted in the next one. A log that doesn't exist yet is no error.
    fs::remove(dir_ / "work" / "received.jsonl");
  }

  // What the agent was handed, in order: {"method", "params"} per line.
  std::vector<Json> received() const {
    std::vector<Json> messages;
    // If the agent has logged nothing there is no file, the stream fails to open and the result is
    // an empty list.
    std::ifstream in(dir_ / "work" / "received.jsonl");
    for (std::string line; std::getline(in, line);) messages.push_back(*core::parse_json(line));
    return messages;
  }
  // Keeps the order of arrival. An empty result means the agent was not handed this method so far,
  // which tests use to show that a request was not made.
  std::vector<Json> received_params(const std::string& method) const {
    std::vector<Json> found;
    for (const auto& message : received()) {
      if (message.value("method", "") == method) found.push_back(message["params"]);
    }
    return found;
  }

  // The path with links resolved, so that a temporary folder reached through a link has one
  // spelling. The folder must exist, since canonical() throws otherwise.
  std::string work() const { return fs::canonical(dir_ / "work").string(); }

  // Started and initialized.
  std::unique_ptr<AcpSession> spawn(AcpAgentKind kind = AcpAgentKind::OpenCode) {
    // Both a failed start and a failed handshake give null, so callers check the pointer before
    // they use the session.
    auto session = spawned(kind);
    if (!session) return nullptr;
    auto initialized = run(session->initialize());
    EXPECT_TRUE(initialized.has_value()) << (initialized ? "" : describe_session_error(initialized.error()));
    return initialized ? std::move(session) : nullptr;
  }

  // Serves both as the request and, in the handshake test, as the expected value of what the agent
  // logged.
  Json new_params() const { return Json{{"cwd", work()}, {"mcpServers", Json::array()}}; }

  // Spawned, initialized and opened with "session/new".
  std::unique_ptr<AcpSession> established(AcpAgentKind kind = AcpAgentKind::OpenCode) {
    auto session = spawn(kind);
    if (!session) return nullptr;
    auto answer = run(session->request_with_auth_retry("session/new", new_params(), false));
    EXPECT_TRUE(answer.has_value()) << (answer ? "" : describe_session_error(answer.error()));
    if (!answer) return nullptr;
    // Adopting the answer comes last: a refused "session/new" returns null above and leaves no
    // half-opened session to the test.
    session->adopt(answer->value("sessionId", ""), *answer, false);
    return session;
  }

  // Needs a session that has been adopted, because the session id is dereferenced without a check.
  Json prompt_params(const AcpSession& session) const {
    return Json{{"sessionId", *session.session_id()},
                {"prompt", Json::array({Json{{"type", "text"}, {"text", "What do the notes say?"}}})}};
  }

  // Runs one whole prompt, from its start to the end of its channel, so it doesn't suit a turn
  // that waits for a cancel. A prompt that can't be started gives an empty record, on which back()
  // must not be called.
  SdkTurn turn(AcpSession& session) {
    auto channel = run(session.start_prompt(prompt_params(session)));
    EXPECT_TRUE(channel.has_value());
    if (!channel) return {};
    return run(follow_sdk_turn(*channel));
  }
};

TEST(AcpSdkInstallTest, TheLockedSdkIsInstalled) {
  const fs::path manifest = kSdkFolder / "node_modules" / "@agentclientprotocol" / "sdk" / "package.json";
  // Stops here when the package is missing, because the reads below need the file.
  ASSERT_TRUE(fs::exists(manifest)) << "the protocol SDK is missing: build the acp_sdk_packages target (npm ci)";
  const Json installed = *core::parse_json(testing::read_file(manifest));
  const Json lock = *core::parse_json(testing::read_file(kSdkFolder / "package-lock.json"));
  // The lock file names the version that should be there, so packages left from an earlier install
  // fail here and not as puzzling protocol errors in the other tests.
  EXPECT_EQ(installed["version"], lock["packages"]["node_modules/@agentclientprotocol/sdk"]["version"]);
}

TEST_F(AcpSdkSessionTest, TheAgentReceivesTheHandshakeSessionAndPromptAsSent) {
  auto session = established();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->protocol_version(), 1u);
  EXPECT_TRUE(session->load_supported());
  EXPECT_EQ(session->auth_method_ids(), std::vector<std::string>{"cursor_login"});
  // The id is the agent's own choice, taken from its answer to "session/new".
  EXPECT_EQ(session->session_id(), "sdk-1");
  const SdkTurn record = turn(*session);
  EXPECT_EQ(record.events.back(), "finished ok");

  // The size is asserted first, which both proves a single handshake and makes the index below
  // valid.
  const std::vector<Json> initialize = received_params("initialize");
  ASSERT_EQ(initialize.size(), 1u);
  EXPECT_EQ(initialize[0]["protocolVersion"], 1);
  EXPECT_EQ(initialize[0]["clientInfo"], (Json{{"name", "Velmora Zenth"}, {"version", "0.3.4"}}));
  EXPECT_EQ(initialize[0]["clientCapabilities"]["fs"], (Json{{"readTextFile", true}, {"writeTextFile", true}}));
  EXPECT_EQ(initialize[0]["clientCapabilities"]["terminal"], false);
  EXPECT_EQ(initialize[0]["clientCapabilities"]["_meta"], (Json{{"parameterizedModelPicker", false}}));
  // Compared with sorted keys, since the agent logs what its SDK rebuilt and not the bytes that
  // were sent.
  EXPECT_EQ(sorted_jsons(received_params("session/new")), sorted_jsons(std::vector<Json>{new_params()}));
  EXPECT_EQ(sorted_jsons(received_params("session/prompt")), sorted_jsons(std::vector<Json>{prompt_params(*session)}));
  dispose(std::move(session));
}

TEST_F(AcpSdkSessionTest, APromptsUpdatesArriveBeforeItsAnswer) {
  auto session = established();
  ASSERT_TRUE(session);
  const SdkTurn record = turn(*session);
  EXPECT_EQ(record.text, "Thinking it over.Hello from the SDK agent.");
  ASSERT_FALSE(record.kinds.empty());
  // Since the end of the turn is the last item of the channel, no update can have been delivered
  // after it.
  EXPECT_EQ(record.kinds.back(), AcpTurnItem::Kind::Completed);
  // Thought, plan, tool call and its result, then the message; the closing
  // items, the usage and the end come with the answer.
  const std::vector<std::string> expected = {
      "item reasoning streaming",
      "delta Thinking it over.",
      "item note text=Plan\n☑ Read the notes\n◐ Answer",
      "item tool title=Read notes.txt status=inProgress",
      "item tool title=Read notes.txt status=completed text=three lines",
      "item assistant streaming",
      "delta Hello from ",
      "delta the SDK agent.",
      "item reasoning",
      "item assistant",
      "usage 11/22",
      "finished ok",
  };
  // Compares the whole sequence, so an extra, missing or misplaced event fails as well as a wrong
  // one.
  EXPECT_EQ(record.events, expected);
  // The session must be free again before the second prompt below.
  EXPECT_FALSE(session->has_active_turn());

  // The agent reuses its tool call id in the next turn: that turn's item is
  // a new one and the first turn's stays as it was.
  const SdkTurn again = turn(*session);
  EXPECT_EQ(again.events.back(), "finished ok");
  // One call gives two tool events, its start and its result; the sizes are asserted so that both
  // indexes exist.
  ASSERT_EQ(record.tool_ids.size(), 2u);
  ASSERT_EQ(again.tool_ids.size(), 2u);
  // Within a turn the two events share an id, so the result updates the item that the start made.
  EXPECT_EQ(record.tool_ids[0], record.tool_ids[1]);
  EXPECT_EQ(again.tool_ids[0], again.tool_ids[1]);
  EXPECT_NE(record.tool_ids[0], again.tool_ids[0]);
  // The item id carries the turn's number before the agent's call id: "-t1-call-1" and then
  // "-t2-call-1" for the same "call-1".
  EXPECT_TRUE(record.tool_ids[0].ends_with("-t1-call-1")) << record.tool_ids[0];
  EXPECT_TRUE(again.tool_ids[0].ends_with("-t2-call-1")) << again.tool_ids[0];
  dispose(std::move(session));
}

TEST_F(AcpSdkSessionTest, ABurstFarBeyondTheInboundQueueStillPrecedesTheAnswer) {
  // The agent sends 500 small pieces in one turn.
  agent({{"VZ_AGENT_BURST", "500"}});
  auto session = established();
  ASSERT_TRUE(session);
  const SdkTurn record = turn(*session);
  std::string expected;
  // The pieces are numbered, from "c0 " to "c499 ", so the exact text shows that none was lost,
  // doubled or moved.
  for (int i = 0; i < 500; ++i) expected += "c" + std::to_string(i) + " ";
  EXPECT_EQ(record.text, expected);
  ASSERT_FALSE(record.kinds.empty());
  // The end of the turn comes after the last piece, even though the answer follows right behind
  // the burst.
  EXPECT_EQ(record.kinds.back(), AcpTurnItem::Kind::Completed);
  EXPECT_EQ(record.events.back(), "finished ok");
  dispose(std::move(session));
}

TEST_F(AcpSdkSessionTest, LoadCountsTheReplayAndTheLoadedSessionPrompts) {
  agent({{"VZ_AGENT_REPLAY", "7"}});
  // Uses spawn() and not established(), because this session is opened with "session/load" in
  // place of "session/new".
  auto session = spawn();
  ASSERT_TRUE(session);
  const Json params{{"sessionId", "old-1"}, {"cwd", work()}, {"mcpServers", Json::array()}};
  auto answer = run(session->request_with_auth_retry("session/load", params, true));
  ASSERT_TRUE(answer.has_value()) << describe_session_error(answer.error());
  // The id is handed in by the test, as the request named it, while the mode and the mode list are
  // read from the agent's answer.
  const AcpSessionInfo info = session->adopt("old-1", *answer, true);
  EXPECT_TRUE(info.loaded);
  EXPECT_EQ(info.current_mode_id, "code");
  EXPECT_EQ(info.modes, (std::vector<AcpMode>{{"ask", "Ask"}, {"code", "Code"}}));
  // Copies the two values out of the callback, so no reference to the session's state is kept
  // outside it.
  const auto [progress, replaying] = session->shared()->with_state([](SessionState& state) {
    return std::pair{state.replay_progress, state.replaying};
  });
  // One count for each of the 7 replayed updates; the flag below shows that adopting the answer
  // ended the replay.
  EXPECT_EQ(progress, 7u);
  EXPECT_FALSE(replaying);
  EXPECT_EQ(sorted_jsons(received_params("session/load")), sorted_jsons(std::vector<Json>{params}));

  // Nothing of the replay shows in the next turn.
  const SdkTurn record = turn(*session);
  EXPECT_EQ(record.text, "Thinking it over.Hello from the SDK agent.");
  EXPECT_EQ(record.events.back(), "finished ok");
  dispose(std::move(session));
}

TEST_F(AcpSdkSessionTest, AuthenticationTable) {
  struct Case {
    const char* what;
    AcpAgentKind kind;
    const char* auth;
    std::string outcome;
    // The number of "authenticate" requests expected; the number of "session/new" requests follows
    // from it.
    std::size_t authenticate_requests;
  };
  const std::vector<Case> cases = {
      {"Cursor signs in once and asks again", AcpAgentKind::Cursor, "once", "ok", 1},
      {"Cursor still refused after signing in", AcpAgentKind::Cursor, "always", "auth required Cursor", 1},
      {"Grok is never signed in", AcpAgentKind::Grok, "once", "auth required Grok", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new program, an empty log and a session of its own, so the counts below
    // belong to this case alone.
    agent({{"VZ_AGENT_AUTH", c.auth}});
    auto session = spawn(c.kind);
    ASSERT_TRUE(session);
    auto answer = run(session->request_with_auth_retry("session/new", new_params(), false));
    // Success and failure are both turned into text, so one column of the table covers them.
    EXPECT_EQ(answer ? std::string("ok") : describe_session_error(answer.error()), c.outcome);
    const std::vector<Json> authenticate = received_params("authenticate");
    EXPECT_EQ(authenticate.size(), c.authenticate_requests);
    // The method id sent back is the one the agent offered in its handshake.
    for (const auto& params : authenticate) EXPECT_EQ(params, (Json{{"methodId", "cursor_login"}}));
    // The first attempt plus one more after a sign-in: 1 + 1 = 2 for both Cursor cases, 0 + 1 = 1
    // for Grok. "always" shows that a second refusal doesn't start another round.
    EXPECT_EQ(received_params("session/new").size(), c.authenticate_requests + 1);
    dispose(std::move(session));
  }
}

TEST_F(AcpSdkSessionTest, ModelConfigurationTable) {
  using Call = std::function<asio::awaitable<AcpSession::Result<void>>(AcpSession&)>;
  // The model is captured by value. The closure lives in the table until the test ends, so the
  // text outlasts the coroutine that is started with it.
  auto set_model = [](std::string model) -> Call {
    return [model](AcpSession& session) { return session.set_model(model); };
  };
  auto configure = [](std::string model) -> Call {
    return [model](AcpSession& session) { return session.configure_cursor({}, model); };
  };
  struct Case {
    const char* what;
    AcpAgentKind kind;
    bool models;
    Call call;
    // Matched as a prefix, so "rpc -32602" holds whatever message the agent adds after the code.
    std::string outcome;
    std::vector<std::string> values;  // "session/set_config_option" values the agent received
  };
  const std::vector<Case> cases = {
      // The SDK does not know "session/set_model" and answers "Method not found".
      {"set_model falls back to the model option", AcpAgentKind::OpenCode, true, set_model("deep"), "ok", {"deep"}},
      {"set_model falls back to an option the agent refuses",
       AcpAgentKind::OpenCode,
       true,
       set_model("huge"),
       "rpc -32602",
       {"huge"}},
      {"set_model without a model option accepts an agent that cannot select",
       AcpAgentKind::OpenCode,
       false,
       set_model("deep"),
       "ok",
       {}},
      {"Cursor's model is applied and checked", AcpAgentKind::Cursor, true, configure("deep"), "ok", {"deep"}},
      {"Cursor's model refused as invalid",
       AcpAgentKind::Cursor,
       true,
       configure("huge"),
       "model unavailable",
       {"huge"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without the switch the agent offers no model option, which is the case where there is
    // nothing to fall back to.
    agent(c.models ? Switches{{"VZ_AGENT_MODELS", "1"}} : Switches{});
    auto session = established(c.kind);
    ASSERT_TRUE(session);
    // The option's id is known from opening the session, before the call under test is made.
    EXPECT_EQ(session->model_option_id(), c.models ? std::optional<std::string>("model") : std::nullopt);
    auto result = run(c.call(*session));
    const std::string outcome = result ? "ok" : describe_session_error(result.error());
    // Cuts the actual text to the expected length, and prints it whole when the two differ.
    EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << outcome;
    std::vector<std::string> values;
    for (const auto& params : received_params("session/set_config_option")) {
      EXPECT_EQ(params["sessionId"], "sdk-1");
      EXPECT_EQ(params["configId"], "model");
      values.push_back(params.value("value", ""));
    }
    // The exact list shows that the option was set once and not retried after a refusal. With no
    // model option it has to be empty, although the call still reports "ok".
    EXPECT_EQ(values, c.values);
    dispose(std::move(session));
  }
}

TEST_F(AcpSdkSessionTest, CancelIsAnsweredByTheAgentOrEndedByTheWatchdog) {
  struct Case {
    const char* what;
    const char* turn;
    AcpTurnItem::Kind kind;
    // A prefix of the line before the final one, since the exit code inside the message isn't
    // fixed.
    std::string last_but_one;
    // Whether the agent's program has ended once the turn is over: a cancel it answers leaves it
    // running, one it ignores does not.
    bool exited;
  };
  const std::vector<Case> cases = {
      {"the agent answers the cancel", "wait-cancel", AcpTurnItem::Kind::Completed, "item assistant", false},
      // How the program ends (its input closed, or the signal) decides the code.
      {"the agent ignores the cancel", "stall", AcpTurnItem::Kind::Failed, "failed OpenCode exited (", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    agent({{"VZ_AGENT_TURN", c.turn}});
    auto session = established();
    ASSERT_TRUE(session);
    // Starts the prompt by hand instead of through turn(), because the cancel has to happen while
    // the channel is still being read.
    auto channel = run(session->start_prompt(prompt_params(*session)));
    ASSERT_TRUE(channel.has_value());
    // The first update shows the agent is inside the turn.
    const SdkTurn record = run(cancel_and_follow(*session, *channel, clock_, c.exited, &follow_sdk_turn));
    ASSERT_FALSE(record.kinds.empty());
    EXPECT_EQ(record.kinds.back(), c.kind);
    // Makes the index below valid: with fewer than two events the subtraction would wrap.
    ASSERT_GE(record.events.size(), 2u);
    const std::string& last_but_one = record.events[record.events.size() - 2];
    EXPECT_EQ(last_but_one.substr(0, c.last_but_one.size()), c.last_but_one);
    EXPECT_EQ(session->is_exited(), c.exited);
    // When the agent answers, the turn ends normally in spite of the cancel, and the session can
    // be used further. The log must hold one cancel, naming this session.
    if (!c.exited) {
      EXPECT_EQ(record.events.back(), "finished ok");
      const std::vector<Json> cancels{Json{{"sessionId", "sdk-1"}}};
      EXPECT_EQ(received_params("session/cancel"), cancels);
    }
    dispose(std::move(session));
  }
}

// A protocol turn that the system ends (a failed store, a closed channel,
// an abandoned start) is cancelled at its agent, which then answers the
// prompt, and the run lets go of the session.
TEST_F(AcpSdkSessionTest, ARunEndedByTheSystemCancelsItsTurnAtTheAgent) {
  // With this switch the agent answers its prompt only after a cancel, so the turn can't end by
  // itself and hide a missing one.
  agent({{"VZ_AGENT_TURN", "wait-cancel"}});
  auto session = established();
  ASSERT_TRUE(session);
  auto channel = run(session->start_prompt(prompt_params(*session)));
  ASSERT_TRUE(channel.has_value());
  // Waits for a first update, so the run is not failed before the agent has begun. That item is
  // used up here and won't be in the record followed below.
  ASSERT_TRUE(run((*channel)->recv())) << "the agent is inside the turn";

  auto opened = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", runtime_.blocking());
  ASSERT_TRUE(opened.has_value()) << opened.error().detail();
  auto chat_clock = std::make_shared<core::ManualClock>(1'700'000'000'000);
  ChatService service(ChatService::Options{.persistence = *opened, .clock = chat_clock});
  domain::ChatThread thread = persistence::chat_testing::general_thread(persistence::chat_testing::chat_id(1));
  thread.provider = domain::AgentEngine::OpenCode;
  // The stored thread has to look like one with a turn under way, with the provider that matches
  // the session.
  thread.status = domain::ChatThreadStatus::Running;
  auto stored = run(persistence::replace_chat_thread_if_unchanged(*opened, thread.id, std::nullopt, thread));
  ASSERT_TRUE(stored.has_value() && *stored);
  // The run is built for the same thread and from its current revision, so the service takes the
  // two as belonging together.
  auto active = std::make_shared<ActiveChatRun>(
      core::Uuid::v4(), thread.id, ActiveChatRunState::create(thread, *thread_revision(thread), *chat_clock));
  run(service.register_run(active));
  // Ownership moves into the cell: `session` is empty from here on, and the test reaches the
  // session through the cell.
  auto cell = std::make_shared<AcpSessionCell>(std::move(session));
  // The closure is a temporary, which is fine because run() finishes the coroutine before the
  // statement ends. The slot's lock is released with the coroutine, so the failing run can take it
  // next.
  run([&]() -> asio::awaitable<void> {
    auto slot = co_await active->acp_session.lock();
    *slot = cell;
  }());

  // The run is ended from the program's side, while the agent is still waiting inside its turn.
  run(fail_run_with_diagnostic(service, active, kUnclassifiedFailure));
  // Without the cancel the agent would wait for ever: look for it first.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The agent is a real process, so the limit is in real time and not on the manual clock. Each
  // round runs the loop once so the cancel can be sent, then sleeps 5 ms to give the agent time to
  // log it.
  while (received_params("session/cancel").empty() && std::chrono::steady_clock::now() < give_up) {
    run(acp_test_yield());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(received_params("session/cancel").empty()) << "the agent was never told to cancel";
  // Safe to follow to the end only now: without a cancel the channel would stay open and the test
  // would hang.
  const SdkTurn record = run(follow_sdk_turn(*channel));
  ASSERT_FALSE(record.events.empty());
  EXPECT_EQ(record.events.back(), "finished ok") << "the agent answered the cancel";
  const std::vector<Json> cancels{Json{{"sessionId", "sdk-1"}}};
  // Compares the whole list, so a second cancel for the same turn fails too.
  EXPECT_EQ(received_params("session/cancel"), cancels);
  run([&]() -> asio::awaitable<void> {
    auto slot = co_await active->acp_session.lock();
    // The run has let go of the session. The test's own `cell` still holds it, which is why it can
    // be examined and disposed of below.
    EXPECT_EQ(*slot, nullptr);
  }());
  auto shown = run(persistence::load_chat_thread(*opened, thread.id));
  ASSERT_TRUE(shown.has_value() && *shown);
  // The user sees the general failure text as the thread's last item, not the agent's late answer.
  EXPECT_EQ((*shown)->items.back().text, "The provider could not complete this turn.");
  // The cancel's watchdog then finds the turn over.
  EXPECT_TRUE(run(advance_when_waiting(clock_, 1, kAcpCancelWatchdog)));
  // The watchdog's time has passed and the program still runs, so an answered cancel doesn't cost
  // the session.
  EXPECT_FALSE(cell->session()->is_exited());
  // Takes the session back out of the cell, since dispose() wants to own it.
  dispose(cell->take());
}

TEST_F(AcpSdkSessionTest, AnAgentThatExitsMidTurnFailsTheTurnAndClosesTheSession) {
  // The agent sends some text and then ends its process with code 3 in the middle of the turn.
  agent({{"VZ_AGENT_TURN", "exit:3"}});
  auto session = established(AcpAgentKind::Grok);
  ASSERT_TRUE(session);
  const SdkTurn record = turn(*session);
  // What was streamed before the exit is kept.
  EXPECT_EQ(record.text, "Working");
  ASSERT_FALSE(record.kinds.empty());
  EXPECT_EQ(record.kinds.back(), AcpTurnItem::Kind::Failed);
  ASSERT_GE(record.events.size(), 2u);
  // Compares the last two lines: the failure names the provider and the exit code, and the end
  // that follows still closes the turn.
  EXPECT_EQ(std::vector<std::string>(record.events.end() - 2, record.events.end()),
            (std::vector<std::string>{"failed Grok exited (code 3)", "finished not ok"}));
  EXPECT_TRUE(session->is_exited());
  // A request on a session whose program has gone is refused with "closed" instead of waiting for
  // an answer that can't come.
  auto model = run(session->set_model("deep"));
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(describe_session_error(model.error()), "closed");
  dispose(std::move(session));
}

TEST_F(AcpSdkSessionTest, APermissionRequestIsAnsweredAndTheTurnGoesOn) {
  // The agent asks for permission within its turn and holds back the rest of its message until it
  // has the answer.
  agent({{"VZ_AGENT_TURN", "permission"}});
  auto session = established();
  ASSERT_TRUE(session);
  const SdkTurn record = turn(*session);
  // An edit that names no file outside the workspace is allowed by the
  // policy at once with the agent's allow-once option.
  EXPECT_EQ(record.text, "Thinking it over.Hello from the SDK agent. Permission: selected.");
  EXPECT_EQ(record.events.back(), "finished ok");
  dispose(std::move(session));
}

TEST_F(AcpSdkSessionTest, TheAgentReadsAndWritesInsideItsWorkspaceOnly) {
  agent({{"VZ_AGENT_TURN", "files"}});
  // Three lines, so that the agent's reading of the middle one shows that a part of a file can be
  // asked for.
  dir_.write("work/notes.txt", "a\nb\nc\n");
  auto session = established();
  ASSERT_TRUE(session);
  const SdkTurn record = turn(*session);
  // The agent puts the result of each file request into its message, so one text covers all three:
  // the line read, the write accepted, and the outside path refused with its error code.
  EXPECT_EQ(record.text, "read: \"b\"; write: ok; outside: -32602 path is outside the workspace");
  EXPECT_EQ(record.events.back(), "finished ok");
  // Looks at the disk as well, since the agent's "ok" alone would not prove what was written.
  EXPECT_EQ(vz::testing::read_file(dir_ / "work" / "out" / "new.txt"), "hello");
  // The refused request must leave nothing behind, not merely be answered with an error.
  EXPECT_FALSE(fs::exists(dir_ / "outside.txt"));
  dispose(std::move(session));
}

}  // namespace
}  // namespace vz::chat::acp
