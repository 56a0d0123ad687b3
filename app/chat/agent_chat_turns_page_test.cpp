// An Agent's chat turns end to end: a page in a real web view starts a turn
// in a standing Agent's chat through the real bridge, follows it with the
// Agent's own long-poll to its "finished" event, and stops a second turn
// with the Agent's stop; the general commands and another Agent's id find
// neither run. The engine is a real process played by
// tests/fixtures/fake_engines/replay_engine.py.

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "account/account_module.hpp"
#include "agents/mind/agent_mind.hpp"
#include "app/test_support/chat_engine_services.hpp"
#include "app/test_support/chat_page_fixture.hpp"
#include "chat/commands/chat_module.hpp"
#include "domain/agent/agent_profile.hpp"
#include "persistence/agents/agent_store.hpp"
#include "tests/support/async_test.hpp"

namespace vz::app::chat_commands {
namespace {

namespace fs = std::filesystem;

// Pasted in front of the page script, so v, both Agent ids and follow() are in scope there.
// follow() passes each reply's nextSequence back as afterSequence, so an update is collected once.
// It gives up after 60 polls of up to 1,000 ms each and then returns kinds without finished; a
// refused read returns the reply under read. Either way the test fails on a missing finished event
// instead of hanging. The two ids must match agent_ and other_agent_ in the fixture.
constexpr std::string_view kAgentTurnHelpers = R"JS(
  const v = 1;
  const agentId = "00000000-0000-4000-8000-000000000900";
  const otherAgentId = "00000000-0000-4000-8000-000000000901";
  // Reads the run's updates until its "finished" event.
  const follow = async (threadId, runId) => {
    let afterSequence = 0;
    const kinds = [];
    for (let poll = 0; poll < 60; ++poll) {
      const read = await call("read_agent_chat_turn_updates",
        { supportedSchemaVersion: v, agentId, threadId, runId, afterSequence, waitMs: 1000 });
      if (!read.ok) return { read, kinds };
      for (const event of read.ok.events) kinds.push(event.kind);
      afterSequence = read.ok.nextSequence;
      const finished = read.ok.events.find((event) => event.kind === "finished");
      if (finished) return { finished, kinds, nextSequence: read.ok.nextSequence };
    }
    return { kinds };
  };
)JS";

// The engine here is a generated shell script that launches the replay program. Two Agents share
// one set of services, so a call naming the wrong Agent still names an Agent that exists.
class AgentChatTurnsPage : public app::testing::ChatPageTest {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so the body may use services_
  // without checking it.
  void SetUp() override {
    // The shell is not asserted here. The test checks it after VZ_REQUIRE_DISPLAY, so that the
    // display check comes first.
    shell_ = app::testing::catalog_page_shell(dispatcher_, loaded_);
    // The first turn answers; the later ones wait to be interrupted.
    const std::string engine = "exec /usr/bin/python3 '" +
                               vz::testing::fixture_path("fake_engines/replay_engine.py").string() + "' '" +
                               (dir_ / "input.txt").string() + "' ";
    // Each turn is a separate process, so a file on disk is what carries "already answered" from
    // one to the next.
    const std::string marker = (dir_ / "answered").string();
    // On the first launch the marker is missing: the script creates it and replays turn.jsonl. On
    // the second it exists, so the until-interrupt branch runs. Each exec replaces the shell, so
    // the first branch cannot fall through into the second, the marker has to be written before
    // the exec, and a signal sent to the started process reaches the replay program itself. "$@"
    // hands on the arguments the engine was started with.
    const std::string script = "#!/bin/sh\nif [ -e '" + marker + "' ]; then\n  " + engine + "until-interrupt '" +
                               vz::testing::fixture_path("fake_engines/codex_started.jsonl").string() +
                               "' -- \"$@\"\nfi\n: > '" + marker + "'\n" + engine + "replay '" +
                               vz::testing::fixture_path("codex_stream/turn.jsonl").string() + "' 0 -- \"$@\"\n";
    const fs::path program = dir_.write("bin/codex", script);
    // The script is started by its path and needs the execute bit. owner_all replaces the old
    // mode, which leaves group and others with no access.
    fs::permissions(program, fs::perms::owner_all);
    auto database = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ =
        app::testing::publish_chat_engine_services(state_, std::move(*database), dir_.path(), program, &services_);
    ASSERT_TRUE(services_);

    // Both profiles are stored, so the refusals for the second Agent below come from whose chat it
    // is and not from a missing profile.
    for (const auto& [id, name] : {std::pair{agent_, "Ada"}, std::pair{other_agent_, "Bea"}}) {
      auto profile = domain::AgentProfile::create(id, name, domain::AgentEngine::Codex, "Keeps the inbox tidy.", 1'000);
      ASSERT_TRUE(profile.has_value());
      ASSERT_TRUE(persistence::create_agent_profile(services_->persistence.database(), *profile).has_value());
    }
    fs::create_directories(dir_ / "agents");
    fs::permissions(dir_ / "agents", fs::perms::owner_all);
    auto minds = vz::agents::AgentMindService::open(dir_ / "agents", state_.blocking_pool());
    ASSERT_TRUE(minds.has_value());
    // The minds are attached after the services are published and before the page makes its first
    // call.
    services_->chat->chat->with_agent_minds(*minds);
  }

  // Blocks until the account's run tracker has answered. An empty list means that no run is still
  // counted as the account's work.
  std::vector<std::pair<core::Uuid, core::Uuid>> tracked_runs() {
    return vz::testing::run_to_completion(services_->account->authenticated_resources->chat_runs());
  }

  // The same texts stand in kAgentTurnHelpers and must change together with these. The parse
  // results are dereferenced unchecked, so the literals must stay valid ids.
  core::Uuid agent_ = *core::Uuid::parse("00000000-0000-4000-8000-000000000900");
  core::Uuid other_agent_ = *core::Uuid::parse("00000000-0000-4000-8000-000000000901");
};

// The first turn runs to its own end and the second is stopped. Around each, the same run is
// addressed through the general commands and through the other Agent, which must be refused
// without disturbing it.
TEST_F(AgentChatTurnsPage, APageFollowsAndStopsAnAgentsTurns) {
  VZ_REQUIRE_DISPLAY();
  ASSERT_TRUE(shell_);
  // A refused start returns early with just that reply, which the assertions below then print. The
  // second turn takes its expectedRevision from a fresh load, because the first turn has changed
  // the chat since the draft. The live list is read after the two foreign stops and before the
  // real one, so it shows that neither foreign stop ended the run. wrongRun sends the Agent's id
  // as a run id: well formed, but naming no run.
  const core::Json results = run_page(std::string(kAgentTurnHelpers) + R"JS(
    const draft = await call("create_agent_chat", { supportedSchemaVersion: v, agentId });
    if (!draft.ok) return { draft };
    const threadId = draft.ok.id;
    const started = await call("start_agent_chat_turn", { supportedSchemaVersion: v, agentId, threadId,
      expectedRevision: draft.ok.revision, prompt: "Tidy the inbox.", confirmedByBuilder: true });
    if (!started.ok) return { started };
    const runId = started.ok.runId;
    const first = await follow(threadId, runId);
    // The finished run is still held: read at its end, it answers at once.
    const atEnd = await call("read_agent_chat_turn_updates",
      { supportedSchemaVersion: v, agentId, threadId, runId, afterSequence: first.nextSequence, waitMs: 1000 });
    const general = await call("read_chat_turn_updates",
      { supportedSchemaVersion: v, threadId, runId, afterSequence: 0 });
    const otherAgent = await call("read_agent_chat_turn_updates",
      { supportedSchemaVersion: v, agentId: otherAgentId, threadId, runId, afterSequence: 0 });

    const loaded = await call("load_agent_chat_thread", { supportedSchemaVersion: v, agentId, threadId });
    const next = await call("start_agent_chat_turn", { supportedSchemaVersion: v, agentId, threadId,
      expectedRevision: loaded.ok.revision, prompt: "And the outbox.", confirmedByBuilder: true });
    if (!next.ok) return { next };
    const nextRun = next.ok.runId;
    const generalStop = await call("cancel_chat_turn", { supportedSchemaVersion: v, threadId, runId: nextRun });
    const otherStop = await call("cancel_agent_chat_turn",
      { supportedSchemaVersion: v, agentId: otherAgentId, threadId, runId: nextRun });
    const live = await call("list_live_chat_runs", { supportedSchemaVersion: v });
    const stopped = await call("cancel_agent_chat_turn", { supportedSchemaVersion: v, agentId, threadId,
      runId: nextRun });
    const second = await follow(threadId, nextRun);
    const again = await call("cancel_agent_chat_turn", { supportedSchemaVersion: v, agentId, threadId,
      runId: nextRun });
    const wrongRun = await call("cancel_agent_chat_turn", { supportedSchemaVersion: v, agentId, threadId,
      runId: agentId });
    const after = await call("load_agent_chat_thread", { supportedSchemaVersion: v, agentId, threadId });
    return { started, first, atEnd, general, otherAgent, generalStop, otherStop, live, stopped, second, again,
             wrongRun, after, threadId };
  )JS");
  ASSERT_TRUE(results.is_object()) << results.dump();
  // The key is missing when the script returned early, so this stops the test with the refusing
  // reply in the output before the nested lookups below.
  ASSERT_TRUE(results.contains("first")) << results.dump();
  EXPECT_EQ(results["started"]["ok"]["thread"]["profileId"], agent_.to_string());
  EXPECT_EQ(results["first"]["finished"]["ok"], true) << results["first"].dump();
  const core::Json& kinds = results["first"]["kinds"];
  // One upsert somewhere is enough; the number and order of the updates are left open.
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "upsert"), kinds.end()) << kinds.dump();
  // Reading from the end gives no events and leaves the sequence where it was, so a page can
  // repeat the read without losing its place.
  EXPECT_EQ(results["atEnd"]["ok"]["events"], core::Json::array()) << results["atEnd"].dump();
  EXPECT_EQ(results["atEnd"]["ok"]["nextSequence"], results["first"]["nextSequence"]);

  // The two reads aim at the finished run and the two stops at the live one. All four get the
  // answer for a chat that does not exist, so a caller cannot tell another owner's chat from a
  // missing one.
  for (const char* refused : {"general", "otherAgent", "generalStop", "otherStop"}) {
    EXPECT_EQ(results[refused]["error"]["code"], "chat_not_found") << refused << results[refused].dump();
    EXPECT_EQ(results[refused]["error"]["message"], "That chat no longer exists.") << refused;
  }

  // One entry, not two: the finished run can still be read by its id but no longer counts as live.
  // The size is asserted first because the next line indexes the list.
  ASSERT_EQ(results["live"]["ok"].size(), 1u) << results["live"].dump();
  EXPECT_EQ(results["live"]["ok"][0]["profileId"], agent_.to_string());
  EXPECT_EQ(results["stopped"]["ok"], nullptr) << results["stopped"].dump();
  // The stop's own reply is a bare null. That the run ended because of it shows in the finished
  // event.
  EXPECT_EQ(results["second"]["finished"]["stoppedByBuilder"], true) << results["second"].dump();
  // Stopping a run that has already ended succeeds again, so a repeated stop is harmless. An id
  // that names no run of this chat is an error instead, with a different code from the one for a
  // foreign chat.
  EXPECT_EQ(results["again"]["ok"], nullptr) << results["again"].dump();
  EXPECT_EQ(results["wrongRun"]["error"]["code"], "chat_run_not_found");
  EXPECT_EQ(results["after"]["ok"]["status"], "idle") << results["after"].dump();
  // The first turn's answer must survive the stopped second turn. Searching the dumped text keeps
  // the check independent of where the item sits in the thread.
  EXPECT_NE(results["after"]["ok"].dump().find("Fixed the lint errors and filed ENG-42."), std::string::npos);
  // Both runs ended and left the account's work.
  EXPECT_TRUE(tracked_runs().empty());
}

}  // namespace
}  // namespace vz::app::chat_commands
