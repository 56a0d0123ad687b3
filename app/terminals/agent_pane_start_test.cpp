// Agent panes of workspaces through `start_terminal`: stand-in Claude Code,
// Codex and Gemini programs on a PATH of the test's own, real
// pseudo-terminals, and the pane's stored records deciding how it starts.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/terminals/terminal_commands_test_fixture.hpp"
#include "persistence/agents/agent_pane_continuity.hpp"
#include "persistence/legacy_import/legacy_agent_panes.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/manager/terminal_manager.hpp"

namespace vz::app::terminal_commands::testing {
namespace {

// The conversation id used in the planted records. The tests store no transcript for it, so a
// record that names it cannot be resumed here.
constexpr std::string_view kSession = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

class AgentPaneStart : public TerminalCommandsTest {
 protected:
  void SetUp() override {
    // Says who it is and what it was given, echoes one line, then exits.
    programs_.emplace(dir_.path(), std::initializer_list<const char*>{"claude", "codex", "gemini"},
                      "printf 'agent:%s' \"$(basename \"$0\")\"\nprintf ' [%s]' \"$@\"\n"
                      "printf ' <end>\\n'\nread line\necho \"agent-read:$line\"\n");
    TerminalCommandsTest::SetUp();
  }
  void TearDown() override { programs_.reset(); }


  // Stores a document row the table's own types refuse, as a damaged file
  // holds it: its schema version is text, so reading the row fails.
  void plant_unreadable(const std::string& key) {
    // The lock is held to the end, so nothing else that takes it sees the table while its
    // declaration is altered.
    auto guard = database().lock();
    ASSERT_TRUE(guard.has_value());
    persistence::Connection& connection = **guard;
    // A STRICT table would refuse text in an integer column, so the word is cut from the stored
    // declaration. SQLite allows such an edit only while writable_schema is on. RESET turns that
    // off again and makes the connection read the changed schema.
    for (std::string_view sql :
         {"PRAGMA writable_schema = ON",
          "UPDATE sqlite_schema SET sql = replace(sql, ') STRICT', ')') WHERE name = 'documents'",
          "PRAGMA writable_schema = RESET"}) {
      ASSERT_TRUE(connection.execute(sql).has_value()) << sql;
    }
    // Without STRICT the column's type is only a preference: 'two' does not convert to a number,
    // so SQLite keeps it as text.
    auto insert = connection.prepare(
        "INSERT INTO documents (key, schema_version, document_json, updated_at_unix_ms) VALUES (?1, 'two', '{}', 1)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind_all(key).has_value());
    ASSERT_TRUE(insert->run().has_value());
    // The declaration becomes STRICT again, so later writes are checked as before. SQLite does not
    // check existing rows when the schema is edited this way, so the bad one stays.
    for (std::string_view sql :
         {"PRAGMA writable_schema = ON", "UPDATE sqlite_schema SET sql = sql || ' STRICT' WHERE name = 'documents'",
          "PRAGMA writable_schema = RESET"}) {
      ASSERT_TRUE(connection.execute(sql).has_value()) << sql;
    }
  }

  // Whether the documents table still holds `key`.
  bool stored(const std::string& key) const {
    // A failed lock or query also answers false. Only rows are counted and no version is read, so
    // a row planted by plant_unreadable is still found.
    auto guard = database().lock();
    if (!guard) return false;
    auto query = (*guard)->prepare("SELECT count(*) FROM documents WHERE key = ?1");
    if (!query || !query->bind_all(key)) return false;
    auto count = query->single_int64();
    return count && *count == 1;
  }

  std::optional<FakeAgentPrograms> programs_;
};

TEST_F(AgentPaneStart, APaneWithoutRecordsStartsFreshAndSaysWhy) {
  struct Case {
    std::string engine;
    std::string program;
    std::string reason;
    bool hooks;
  };
  // The last member says whether the launch passes the program any arguments: Claude Code and
  // Codex get some, Gemini gets none.
  const Case cases[] = {{"claude-code", "claude", "noConversation", true},
                        {"codex", "codex", "beforeFirstReply", true},
                        {"gemini", "gemini", "providerNotResumable", false}};
  for (const Case& c : cases) {
    const core::Uuid session = core::Uuid::v4();
    const core::Json owner = pane_owner(c.engine, core::Uuid::v4());
    auto started = call("start_terminal", start_request(session, owner));
    ASSERT_TRUE(started.has_value()) << c.engine << " " << started.error().dump();
    EXPECT_EQ((*started)["restore"], (core::Json{{"kind", "startedFresh"}, {"reason", c.reason}})) << c.engine;
    const std::string text = read_until(session, owner, "<end>");
    // The search starts from the program's own output, because the terminal may show other text
    // before it.
    const std::size_t line = text.find("agent:" + c.program);
    ASSERT_NE(line, std::string::npos) << c.engine << ": " << text;
    // Checked again from that point, so that the length taken below is never worked out from a
    // missing marker.
    ASSERT_NE(text.find("<end>", line), std::string::npos) << c.engine << ": " << text;
    const std::string arguments = text.substr(line, text.find("<end>", line) - line);
    // A Claude Code pane starts with a conversation id of the application's
    // choosing, recorded for the pane before the program started.
    const std::size_t chosen = arguments.find("[--session-id] [");
    // Both ways: a Claude Code launch must carry the flag, and the others must not.
    EXPECT_EQ(chosen != std::string::npos, c.engine == "claude-code") << arguments;
    const core::Uuid pane = *core::Uuid::parse(owner["paneId"].get<std::string>());
    // The outer result says whether the read worked, the inner one whether the pane has a record.
    // A failed read must not pass for a missing record.
    auto stored = persistence::load_agent_pane_continuity(database(), pane);
    ASSERT_TRUE(stored.has_value());
    if (chosen != std::string::npos) {
      // "[--session-id] [" is 16 characters long and a UUID in text is 36, so this cuts out
      // exactly the id.
      const std::string id = arguments.substr(chosen + 16, 36);
      ASSERT_TRUE(*stored) << "the chosen id is recorded";
      // Recorded as assigned and not as confirmed, because so far the id has only been handed to
      // the program.
      EXPECT_EQ((*stored)->conversation, persistence::AgentConversation::assigned(id));
    } else {
      EXPECT_FALSE(*stored) << c.engine;
    }
    // With no arguments the shell's printf still runs its format once and prints " []". So a
    // bracket alone proves nothing: there must be one, and no empty pair.
    EXPECT_EQ(arguments.find(" [") != std::string::npos && arguments.find(" []") == std::string::npos, c.hooks)
        << c.engine << " hook arguments: " << arguments;
  }
}

TEST_F(AgentPaneStart, TheShellTakesThePaneOverWhenTheAgentExits) {
  const core::Uuid session = core::Uuid::v4();
  const core::Json owner = pane_owner("claude-code", core::Uuid::v4());
  ASSERT_TRUE(call("start_terminal", start_request(session, owner)).has_value());
  ASSERT_NE(read_until(session, owner, "agent:claude").find("agent:claude"), std::string::npos);
  // Hands the reply back unchecked, because a refusal is expected for a while during the handover.
  auto write = [&](std::string input) {
    return call("write_terminal",
                request(core::Json{{"sessionId", session.to_string()}, {"owner", owner}, {"input", std::move(input)}}));
  };
  ASSERT_TRUE(write("bye\r").has_value());
  EXPECT_NE(read_until(session, owner, "agent-read:bye").find("agent-read:bye"), std::string::npos);
  // Keys typed before the shell runs reach the agent's ended terminal, or
  // are refused once the agent is gone and the shell not yet started: type
  // until the shell answers.
  std::string text;
  int typed = 0;
  int refusals = 0;
  // Only accepted lines count as typed, so refusals do not use up the ten tries.
  while (typed < 10 && text.find("handed-2") == std::string::npos) {
    // The shell works out the sum, so the echo of the typed line does not contain "handed-2" and
    // only a running shell can print it.
    auto written = write("echo handed-$((1+1))\r");
    if (!written) {
      // This is the one refusal the handover may cause. Any other error fails the test at once.
      ASSERT_NE(written.error().dump().find("terminal_unavailable"), std::string::npos) << written.error().dump();
      // The count runs over the whole handover and is not reset by an accepted line. At 50 ms
      // each, the waits come to about 10 s before the test gives up.
      ASSERT_LT(++refusals, 200) << "the shell never took over";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    ++typed;
    // Up to three reads for each typed line, so a line lost in the handover is soon typed again.
    for (int i = 0; i < 3 && text.find("handed-2") == std::string::npos; ++i) {
      auto reply =
          call("read_terminal_output", request(core::Json{{"sessionId", session.to_string()}, {"owner", owner}}));
      ASSERT_TRUE(reply.has_value());
      // The agent's end must stay hidden from the reader, since the shell goes on under the same
      // session.
      ASSERT_NE((*reply)["kind"], "exited") << text;
      if ((*reply)["kind"] == "output") {
        text += core::to_string(*core::base64_decode((*reply)["bytesBase64"].get<std::string>()));
      }
    }
  }
  EXPECT_NE(text.find("handed-2"), std::string::npos) << text;
  // The same pane starting again joins its running terminal.
  auto again = call("start_terminal", start_request(session, owner));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["attachedToExisting"], true);
}

// The starts are refused for two kinds of reason, the owner or the program, and none may leave a
// session behind.
TEST_F(AgentPaneStart, APaneOfAnUnknownWorkspaceOrAnEngineWithoutAProgramStartsNothing) {
  core::Json stranger = pane_owner("claude-code", core::Uuid::v4());
  // Only the workspace is replaced, so the rest of the owner stays well formed and the refusal can
  // come from nothing else.
  stranger["workspaceId"] = core::Uuid::v4().to_string();
  const struct {
    std::string name;
    core::Json owner;
    core::Json answer;
  } cases[] = {
      {"an unknown workspace", stranger, error("invalid_request", "The workspace does not exist.")},
      // Cursor's program is not on this machine's path, and there is no WSL.
      {"cursor", pane_owner("cursor", core::Uuid::v4()),
       error("terminal_unavailable", "The requested terminal is not available on this system.")},
      {"kimi", pane_owner("kimi", core::Uuid::v4()),
       error("terminal_unavailable", "The requested terminal is not available on this system.")},
  };
  for (const auto& c : cases) {
    // Compares the whole answer, so a start that succeeded or a different error text both fail.
    EXPECT_EQ(call("start_terminal", start_request(core::Uuid::v4(), c.owner)), std::unexpected(c.answer)) << c.name;
  }
  EXPECT_TRUE(services_->terminals->terminal_manager->session_ids().empty());
}

// Plants one stored record for each pane and starts it as Claude Code in the test's workspace. The
// record decides whether the start is refused, and with which message, or goes ahead fresh.
TEST_F(AgentPaneStart, StoredRecordsDecideOrRefuse) {
  const core::Uuid other_workspace = core::Uuid::v4();
  // Both kinds of record live in the documents table and differ only in the prefix of their key,
  // followed by the pane's id.
  auto continuity_key = [](core::Uuid pane) { return "agent-pane-continuity:" + pane.to_string(); };
  auto carried_key = [](core::Uuid pane) { return "legacy-agent-pane:" + pane.to_string(); };
  // Writes the row directly, so the version and the text can be ones that the persistence code
  // would not produce together.
  auto plant = [&](std::string key, std::int64_t version, std::string text) {
    auto guard = database().lock();
    ASSERT_TRUE(guard.has_value());
    auto insert = (*guard)->prepare(
        "INSERT INTO documents (key, schema_version, document_json, updated_at_unix_ms) VALUES (?1, ?2, ?3, 1)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind_all(key, version, text).has_value());
    ASSERT_TRUE(insert->run().has_value());
  };
  // The same confirmed Claude Code conversation each time; only the workspace varies, as that is
  // what the cases set against the pane's owner.
  auto record = [&](core::Uuid workspace) {
    persistence::AgentPaneContinuity stored;
    stored.workspace_id = workspace;
    stored.engine = domain::AgentEngine::ClaudeCode;
    stored.conversation = persistence::AgentConversation::confirmed(std::string(kSession), 5);
    return stored;
  };
  // The workspace and the engine vary here, because a carried pane is refused when either differs
  // from the owner's.
  auto carried = [&](core::Uuid workspace, domain::AgentEngine engine) {
    persistence::LegacyAgentPane pane;
    pane.workspace_id = workspace;
    pane.engine = engine;
    pane.provider_session = std::string(kSession);
    return pane;
  };
  struct Case {
    std::string name;
    std::function<void(core::Uuid)> store;
    std::optional<core::Json> refusal;  // none: starts fresh
    std::string reason = "noConversation";
  };
  // Continuity records and carried panes are judged differently. A damaged continuity record, or
  // one of another workspace, is passed over and the pane starts fresh, while a carried pane in
  // either state refuses the start.
  const std::vector<Case> cases = {
      {"a newer build's record", [&](core::Uuid pane) { plant(continuity_key(pane), 3, R"({"schemaVersion":3})"); },
       error("terminal_resume_newer", "A newer Velmora saved this pane's conversation. Update Velmora to reopen it.")},
      {"a resume that failed last time",
       [&](core::Uuid pane) {
         // Names the same conversation as the missing-transcript case that follows, yet gets
         // another refusal: the mark of the failed resume is what decides.
         ASSERT_TRUE(persistence::edit_agent_pane_continuity(
                         database(), pane,
                         persistence::continuity_edit::MarkResumeFailed{
                             workspace_, domain::AgentEngine::ClaudeCode, persistence::AgentPaneOrigin::Native,
                             persistence::AgentPaneAccount::external(), std::string(kSession), 5, std::nullopt, 9})
                         .has_value());
       },
       error("terminal_resume_failed",
             "This conversation didn't reopen last time. Resume to try again, or start fresh and keep it in the "
             "pane menu.")},
      {"a confirmed conversation whose transcript is gone",
       [&](core::Uuid pane) {
         // Row version 2 goes with a sound encoding here, so the record is accepted as it stands
         // and only the transcript is lacking. Compare version 3 above, which is refused as newer.
         plant(continuity_key(pane), 2, persistence::agent_pane_continuity::encode(record(workspace_)));
       },
       error("terminal_transcript_missing",
             "This conversation isn't saved in the Claude account this pane uses. Sign in to the account it ran on "
             "and Retry, or start fresh.")},
      {"a record of another workspace",
       [&](core::Uuid pane) {
         // Differs from the case before only in the workspace, and that alone turns the refusal
         // into a fresh start.
         plant(continuity_key(pane), 2, persistence::agent_pane_continuity::encode(record(other_workspace)));
       },
       std::nullopt},
      {"a damaged record", [&](core::Uuid pane) { plant(continuity_key(pane), 2, "{"); }, std::nullopt},
      {"a record that cannot be read", [&](core::Uuid pane) { plant_unreadable(continuity_key(pane)); },
       error("terminal_resume_unavailable", "This pane's saved conversation couldn't be read. Try again in a moment.")},
      {"a damaged carried pane", [&](core::Uuid pane) { plant(carried_key(pane), 1, "{"); },
       error("terminal_resume_unavailable",
             "This pane's saved conversation couldn't be read. Close the pane to start fresh.")},
      {"a carried pane of a newer build",
       [&](core::Uuid pane) {
         // The text is a sound encoding for the right workspace and engine, so it is the row's
         // version 2 that has the pane refused.
         plant(carried_key(pane), 2,
               persistence::legacy_pane_documents::encode(carried(workspace_, domain::AgentEngine::ClaudeCode)));
       },
       error("terminal_resume_unavailable",
             "This pane's saved conversation couldn't be read. Close the pane to start fresh.")},
      {"a carried pane of another engine",
       [&](core::Uuid pane) {
         // A failed save and a pane that was already there both count as false, so the case cannot
         // go on without its own record.
         ASSERT_TRUE(persistence::save_legacy_agent_pane_if_absent(database(), pane,
                                                                   carried(workspace_, domain::AgentEngine::Codex))
                         .value_or(false));
       },
       error("invalid_request", "The terminal request is invalid.")},
      {"a carried pane of another workspace",
       [&](core::Uuid pane) {
         ASSERT_TRUE(persistence::save_legacy_agent_pane_if_absent(
                         database(), pane, carried(other_workspace, domain::AgentEngine::ClaudeCode))
                         .value_or(false));
       },
       error("invalid_request", "The terminal request is invalid.")},
      {"a carried conversation whose transcript is gone",
       [&](core::Uuid pane) {
         // This carried pane matches its owner, so it is accepted. With no transcript it starts
         // fresh for the reason "noMessages", where a confirmed continuity record in the same
         // position refuses.
         ASSERT_TRUE(persistence::save_legacy_agent_pane_if_absent(database(), pane,
                                                                   carried(workspace_, domain::AgentEngine::ClaudeCode))
                         .value_or(false));
       },
       std::nullopt, "noMessages"},
  };
  for (const Case& c : cases) {
    // A new pane for each case, so no record of an earlier one can decide a later start.
    const core::Uuid pane = core::Uuid::v4();
    c.store(pane);
    const core::Uuid session = core::Uuid::v4();
    auto started = call("start_terminal", start_request(session, pane_owner("claude-code", pane)));
    if (c.refusal) {
      EXPECT_EQ(started, std::unexpected(*c.refusal)) << c.name;
      EXPECT_EQ(services_->terminals->terminal_manager->admitted(session), nullptr) << c.name << ": nothing started";
      // A refusal must not cost the user the saved conversation. Each case plants only one of the
      // two keys, so finding either is enough.
      EXPECT_TRUE(stored(continuity_key(pane)) || stored(carried_key(pane))) << c.name << ": the record stays";
    } else {
      ASSERT_TRUE(started.has_value()) << c.name << ": " << started.error().dump();
      EXPECT_EQ((*started)["restore"], (core::Json{{"kind", "startedFresh"}, {"reason", c.reason}})) << c.name;
    }
  }
}

// A stand-in Claude Code that runs the hook commands of the settings file its
// launch names, with the hook's event on their input, as Claude Code does:
// "prompt", "ask" and "stop" typed into it post a turn's start, a question
// for the user and the turn's end.
constexpr std::string_view kHookPostingClaude = R"script(settings=
while [ $# -gt 0 ]; do
  if [ "$1" = --settings ]; then settings=$2; shift; fi
  shift
done
hook() {
  command=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["hooks"][sys.argv[2]][0]["hooks"][0]["command"])' "$settings" "$1")
  printf '%s' "$2" | /bin/sh -c "$command"
}
echo agent-up
while IFS= read -r line; do
  case "$line" in
    prompt) hook UserPromptSubmit '{"hook_event_name":"UserPromptSubmit","prompt":"Fix the login bug"}' ;;
    ask) hook PermissionRequest '{"hook_event_name":"PermissionRequest"}' ;;
    stop) hook Stop '{"hook_event_name":"Stop"}' ;;
  esac
  echo "hooked:$line"
done
)script";

class HookPostingAgentPane : public AgentPaneStart {
 protected:
  // Calls the base fixture's SetUp directly and skips AgentPaneStart's, whose own "claude" would
  // otherwise be installed as well.
  void SetUp() override {
    hooked_.emplace(dir_.path(), std::initializer_list<const char*>{"claude"}, std::string(kHookPostingClaude));
    TerminalCommandsTest::SetUp();
  }
  void TearDown() override { hooked_.reset(); }

  std::optional<FakeAgentPrograms> hooked_;
};

// Takes one turn through its start, a question and its end, and checks what each leaves in the
// read reply.
TEST_F(HookPostingAgentPane, TheAgentsHooksShowItsTurnBesideItsOutput) {
  const core::Uuid session = core::Uuid::v4();
  const core::Json owner = pane_owner("claude-code", core::Uuid::v4());
  ASSERT_TRUE(call("start_terminal", start_request(session, owner)).has_value());
  ASSERT_NE(read_until(session, owner, "agent-up").find("agent-up"), std::string::npos);
  // Types a word, waits for the agent to have posted its hook, and answers
  // the next read's turn members.
  auto after = [&](std::string word) {
    EXPECT_TRUE(call("write_terminal",
                     request(core::Json{{"sessionId", session.to_string()}, {"owner", owner}, {"input", word + "\r"}}))
                    .has_value());
    EXPECT_NE(read_until(session, owner, "hooked:" + word).find("hooked:" + word), std::string::npos) << word;
    auto reply =
        call("read_terminal_output", request(core::Json{{"sessionId", session.to_string()}, {"owner", owner}}));
    EXPECT_TRUE(reply.has_value());
    core::Json turn = core::Json::object();
    if (!reply) return turn;
    // Only members that are present are copied, so the checks below can tell an absent one from
    // one with a value.
    for (const char* member : {"turnStartedAtUnixMs", "workTitle", "waitingForInput"}) {
      if (reply->contains(member)) turn[member] = (*reply)[member];
    }
    return turn;
  };
  const core::Json started = after("prompt");
  EXPECT_TRUE(started.contains("turnStartedAtUnixMs")) << started.dump();
  EXPECT_EQ(started["workTitle"], "Fix the login bug");
  EXPECT_EQ(started["waitingForInput"], false);
  const core::Json asking = after("ask");
  EXPECT_EQ(asking["waitingForInput"], true) << asking.dump();
  EXPECT_EQ(asking["turnStartedAtUnixMs"], started["turnStartedAtUnixMs"]) << "the same turn";
  const core::Json stopped = after("stop");
  // The end of the turn removes its start time and also clears the waiting state, although the
  // question asked before was never answered.
  EXPECT_FALSE(stopped.contains("turnStartedAtUnixMs")) << stopped.dump();
  EXPECT_EQ(stopped["waitingForInput"], false);
}

}  // namespace
}  // namespace vz::app::terminal_commands::testing
