// Chat turns end to end: a page in a real web view starts a general chat's
// turn through the real bridge, follows its updates to the "finished"
// event, and stops a second turn. The engine is a real process played by
// tests/fixtures/fake_engines/replay_engine.py.

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/catalog_page.hpp"
#include "app/test_support/chat_engine_services.hpp"
#include "app/test_support/shell_harness.hpp"
#include "chat/commands/chat_turn_commands.hpp"
#include "chat/service/chat_service.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::chat_commands {
namespace {

namespace fs = std::filesystem;

// Registered during static initialization, because environments have to be known before the tests
// run. GoogleTest takes ownership of the object, so nothing here deletes it, and the pointer
// exists just to give the registration a place to happen.
[[maybe_unused]] ::testing::Environment* const kTurnPageHome =
    ::testing::AddGlobalTestEnvironment(new app::testing::WebViewHome);

// Put in front of a test's script by run_page, so that script can use these names directly. `call`
// turns a rejected invoke into `{ error }`, which lets a script return a refusal as data instead
// of throwing. `follow` hands each `nextSequence` back as the next `afterSequence`; after 60 polls
// of up to 1000 ms it gives up and answers without `finished`, which the test then sees as a
// failed expectation, not a hang.
constexpr std::string_view kTurnPageHelpers = R"JS(
  const shell = window.__VZ_SHELL__;
  const call = (name, request) => shell.invoke(name, { request }).then((ok) => ({ ok }), (error) => ({ error }));
  // Reads the run's updates until its "finished" event; what the page saw.
  const follow = async (threadId, runId) => {
    let afterSequence = 0;
    const kinds = [];
    for (let poll = 0; poll < 60; ++poll) {
      const read = await call("read_chat_turn_updates",
        { supportedSchemaVersion: 1, threadId, runId, afterSequence, waitMs: 1000 });
      if (!read.ok) return { read, kinds };
      for (const event of read.ok.events) kinds.push(event.kind);
      afterSequence = read.ok.nextSequence;
      const finished = read.ok.events.find((event) => event.kind === "finished");
      if (finished) return { finished, kinds };
    }
    return { kinds };
  };
)JS";

class ChatTurnCommandsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = app::testing::catalog_page_shell(dispatcher_, loaded_);
    // The program gives no title in a title run (the one with
    // "--ephemeral": a title stored meanwhile would move the chat's
    // revision under the page), answers the first turn and waits to be
    // interrupted in the next ones.
    const std::string engine =
        "exec /usr/bin/python3 '" + vz::testing::fixture_path("fake_engines/replay_engine.py").string() + "' ";
    // Absent until the first ordinary turn creates it, which is how separate launches of the
    // script know whether that turn has been answered.
    const std::string marker = (dir_ / "answered").string();
    // `$*` is padded with spaces so that "--ephemeral" matches as a whole word even as the first
    // or last argument. Title runs are picked out before the marker is looked at, so one can't use
    // up the first turn's answer. Each branch execs its engine, which ends the script there; the
    // marker therefore has to be written before the last exec.
    const std::string script =
        "#!/bin/sh\ncase \" $* \" in *\" --ephemeral \"*)\n  " + engine + "'" + (dir_ / "title.txt").string() +
        "' replay '" + vz::testing::fixture_path("fake_engines/codex_title.jsonl").string() +
        "' 1 -- \"$@\";;\nesac\n" + "if [ -e '" + marker + "' ]; then\n  " + engine + "'" +
        (dir_ / "input.txt").string() + "' until-interrupt '" +
        vz::testing::fixture_path("fake_engines/codex_started.jsonl").string() + "' -- \"$@\"\nfi\n: > '" + marker +
        "'\n" + engine + "'" + (dir_ / "input.txt").string() + "' replay '" +
        vz::testing::fixture_path("codex_stream/turn.jsonl").string() + "' 0 -- \"$@\"\n";
    const fs::path program = dir_.write("bin/codex", script);
    // The script is launched as a program, so it needs the execute bit.
    fs::permissions(program, fs::perms::owner_all);
    auto database = persistence::PersistenceService::open(dir_ / "main.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ =
        app::testing::publish_chat_engine_services(state_, std::move(*database), dir_.path(), program, &services_);
    ASSERT_TRUE(services_);
  }
  // The shell goes first, so the page is gone before the runtime its commands run on is stopped.
  void TearDown() override {
    shell_.reset();
    state_.stop_runtime();
  }

  core::Json run_page(const std::string& script) {
    return app::testing::run_in_main_window(*shell_, *loaded_, std::string(kTurnPageHelpers) + script);
  }

  // Members are destroyed in reverse order: the directory outlives the state and services that use
  // files in it, and the state outlives the dispatcher built on it.
  vz::testing::TempDir dir_;
  AppState state_;
  std::shared_ptr<commands::Dispatcher> dispatcher_ = std::make_shared<commands::Dispatcher>(state_);
  std::shared_ptr<std::set<std::string>> loaded_ = std::make_shared<std::set<std::string>>();
  std::unique_ptr<shell::Shell> shell_;
  std::shared_ptr<AppModules> services_;
};

TEST_F(ChatTurnCommandsPage, APageStartsFollowsAndStopsTurns) {
  VZ_REQUIRE_DISPLAY();
  ASSERT_TRUE(shell_);
  // The second start takes its revision from `loaded`, since the first turn changed the chat and
  // the revision from its creation is out of date. `live` is read before the stop and `after` once
  // the run has finished, so the two lists show the run present and then gone.
  const core::Json results = run_page(R"JS(
    const v = 1;
    const created = await call("create_general_chat", { supportedSchemaVersion: v, provider: "codex", fresh: true });
    const threadId = created.ok.id;
    const started = await call("start_chat_turn", { supportedSchemaVersion: v, threadId,
      expectedRevision: created.ok.revision, prompt: "Fix the lint", confirmedByBuilder: true });
    if (!started.ok) return { started };
    const first = await follow(threadId, started.ok.runId);
    const loaded = await call("load_chat_thread", { supportedSchemaVersion: v, threadId });
    const next = await call("start_chat_turn", { supportedSchemaVersion: v, threadId,
      expectedRevision: loaded.ok.revision, prompt: "And the tests", confirmedByBuilder: true });
    if (!next.ok) return { next };
    const live = await call("list_live_chat_runs", { supportedSchemaVersion: v });
    const stopped = await call("cancel_chat_turn", { supportedSchemaVersion: v, threadId, runId: next.ok.runId });
    const second = await follow(threadId, next.ok.runId);
    const after = await call("list_live_chat_runs", { supportedSchemaVersion: v });
    const stale = await call("cancel_chat_turn",
      { supportedSchemaVersion: v, threadId, runId: created.ok.id });
    return { started, first, loaded, live, stopped, second, after, stale, threadId };
  )JS");
  ASSERT_TRUE(results.is_object()) << results.dump();
  // A refused start returns early with just `started` or `next`, so the test stops here and prints
  // that refusal.
  ASSERT_TRUE(results.contains("first")) << results.dump();
  EXPECT_EQ(results["started"]["ok"]["thread"]["status"], "running") << results.dump();
  EXPECT_EQ(results["first"]["finished"]["ok"], true) << results.dump();
  EXPECT_NE(std::find(results["first"]["kinds"].begin(), results["first"]["kinds"].end(), "upsert"),
            results["first"]["kinds"].end());
  // Looks in the loaded chat, not in the updates: the answer has to be kept after the run ends.
  EXPECT_NE(results["loaded"]["ok"].dump().find("Fixed the lint errors and filed ENG-42."), std::string::npos);
  ASSERT_EQ(results["live"]["ok"].size(), 1u) << results.dump();
  EXPECT_EQ(results["live"]["ok"][0]["threadId"], results["threadId"]);
  EXPECT_EQ(results["stopped"]["ok"], nullptr) << results.dump();
  EXPECT_EQ(results["second"]["finished"]["stoppedByBuilder"], true) << results.dump();
  EXPECT_EQ(results["after"]["ok"], core::Json::array());
  // The stale stop sends the chat's own id as the run id. It is well formed but names no run, so
  // the answer is "not found" and not "invalid".
  EXPECT_EQ(results["stale"]["error"]["code"], "chat_run_not_found");
}

}  // namespace
}  // namespace vz::app::chat_commands
