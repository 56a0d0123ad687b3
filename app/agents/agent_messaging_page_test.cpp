// The mail commands end to end: a page in a real web view reads an Agent's
// inbox page by page and switches Agent messaging through the real bridge
// and the program's dispatcher, over a real main database file; a sandboxed
// frame inside the page reaches none of them.

#include <set>

#include <gtest/gtest.h>

#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/catalog_page.hpp"
#include "app/test_support/shell_harness.hpp"
#include "app/test_support/test_services.hpp"
#include "chat/mail/agent_message_router.hpp"
#include "persistence/agents/agent_message_ledger_store.hpp"
#include "persistence/agents/agent_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::agent_messaging_page {
namespace {

// Runs one script in a real web view and checks both what its commands answered and what reached
// the dispatcher. The fixture creates two agents and stores a 25-message ledger in the database
// before the page asks for anything. The script's replies come back as one JSON object, which the
// test then takes apart in the order the script filled it. Later checks lean on earlier steps: the
// second page uses the first page's cursor, and the stale switch needs the first switch to have
// succeeded.
[[maybe_unused]] ::testing::Environment* const kMessagingPageHome =
    ::testing::AddGlobalTestEnvironment(new app::testing::WebViewHome);

// The number fills the last 12 digits, so 1 gives a0000000-0000-4000-8000-000000000001, the
// profileId written out in the page script. Changing the pattern here means changing it there too.
core::Uuid messaging_agent(int n) {
  // A UUID in text form has 36 characters, and the last byte holds the terminator.
  char text[37];
  std::snprintf(text, sizeof text, "a0000000-0000-4000-8000-%012d", n);
  return *core::Uuid::parse(text);
}

// Member order matters: dispatcher_ is built from state_, and dir_ comes first so that it is
// destroyed last, after the objects that work on files under it.
class AgentMessagingPage : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = app::testing::catalog_page_shell(dispatcher_, loaded_);
    auto database = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ = app::testing::publish_test_services(state_, std::move(*database), dir_.path());
    ASSERT_TRUE(services_);
    const persistence::Database& db = services_->persistence.database();
    for (int n : {1, 2}) {
      auto profile = domain::AgentProfile::create(messaging_agent(n), n == 1 ? "Reader" : "Writer",
                                                  domain::AgentEngine::Codex, "", 1'000);
      ASSERT_TRUE(profile.has_value());
      ASSERT_TRUE(persistence::create_agent_profile(db, *profile).has_value());
    }
    // 25 messages from Writer to Reader, all but the last read.
    vz::agents::AgentMessageRouter router;
    // Message 25 skips mark_read, so the newest one is still undelivered when the page reads the
    // inbox.
    for (int i = 1; i <= 25; ++i) {
      auto sent = router.send(true, {messaging_agent(2), true}, vz::agents::AgentMessageParty{messaging_agent(1), true},
                              {"note " + std::to_string(i), core::Uuid::v4(), std::nullopt, 0},
                              vz::agents::AgentSendDisposition::Queued);
      ASSERT_TRUE(sent.has_value());
      if (i < 25) {
        ASSERT_TRUE(router.mark_read({messaging_agent(1), true}, messaging_agent(1), {sent->message_id}).has_value());
      }
    }
    // The router here works in memory, and the page sees the messages through the database. The
    // write names 0 as the revision it replaces, and the dereferenced result must be true, so a
    // refused swap stops the setup.
    ASSERT_TRUE(*persistence::replace_agent_message_read_ledger_if_revision(db, 0, *router.snapshot_json()));
  }
  void TearDown() override {
    // The shell goes before the runtime stops, so no page is left to call into a stopped runtime.
    shell_.reset();
    state_.stop_runtime();
  }

  vz::testing::TempDir dir_;
  AppState state_;
  std::shared_ptr<app::testing::RecordingDispatcher> dispatcher_ =
      std::make_shared<app::testing::RecordingDispatcher>(state_);
  std::shared_ptr<std::set<std::string>> loaded_ = std::make_shared<std::set<std::string>>();
  std::unique_ptr<shell::Shell> shell_;
  std::shared_ptr<AppModules> services_;
};

TEST_F(AgentMessagingPage, ThePageReadsTheInboxAndSwitchesMessaging) {
  VZ_REQUIRE_DISPLAY();
  ASSERT_TRUE(shell_);
  // The settle helper turns a rejected command into an error field, so one refusal does not end
  // the script and every step can be checked below. The frame step resolves with a plain string
  // after 20 seconds if the probe stays silent.
  const core::Json results = app::testing::run_in_main_window(*shell_, *loaded_, R"JS(
    const shell = window.__VZ_SHELL__;
    const settle = (promise) => promise.then((ok) => ({ ok }), (error) => ({ error }));
    const profileId = "a0000000-0000-4000-8000-000000000001";
    const out = {};
    out.first = await settle(shell.invoke("agent_message_inbox", { request: { schemaVersion: 1, profileId } }));
    out.second = await settle(shell.invoke("agent_message_inbox", { request: {
      schemaVersion: 1, profileId, beforeSequence: out.first.ok && out.first.ok.nextCursor } }));
    out.badCursor = await settle(shell.invoke("agent_message_inbox", { request: {
      schemaVersion: 1, profileId, beforeSequence: "12a" } }));
    out.preference = await settle(shell.invoke("agent_messaging_preference", {}));
    out.off = await settle(shell.invoke("set_agent_messaging_preference", { request: {
      schemaVersion: 1, enabled: false, expectedRevision: "default" } }));
    out.stale = await settle(shell.invoke("set_agent_messaging_preference", { request: {
      schemaVersion: 1, enabled: true, expectedRevision: "default" } }));

    const probe = await (await fetch("/frame-probe.js")).text();
    out.frame = await new Promise((resolve) => {
      setTimeout(() => resolve("no report from the frame"), 20000);
      window.addEventListener("message", (event) => { if (event.data && event.data.probe) resolve(event.data.probe); });
      const frame = document.createElement("iframe");
      frame.setAttribute("sandbox", "allow-scripts");
      frame.name = JSON.stringify({ cmd: "set_agent_messaging_preference",
                                    request: { schemaVersion: 1, enabled: true, expectedRevision: "x" } });
      frame.srcdoc = "<!doctype html><script>" + probe + "</script>";
      document.body.appendChild(frame);
    });
    out.after = await settle(shell.invoke("agent_messaging_preference", {}));
    return out;
  )JS");
  ASSERT_TRUE(results.is_object()) << results.dump();

  const core::Json& first = results["first"]["ok"];
  ASSERT_TRUE(first.is_object()) << results["first"].dump();
  // Pages run from newest to oldest: 25 messages give notes 25 to 6 here and leave five for the
  // second page.
  ASSERT_EQ(first["messages"].size(), 20u);
  EXPECT_EQ(first["messages"][0]["body"], "note 25");
  EXPECT_EQ(first["messages"][0]["delivered"], false);
  EXPECT_EQ(first["messages"][0]["senderName"], "Writer");
  const core::Json& second = results["second"]["ok"];
  ASSERT_TRUE(second.is_object()) << results["second"].dump();
  ASSERT_EQ(second["messages"].size(), 5u);
  // The second page holds notes 5 to 1, so index 4 is the oldest message, and the null cursor says
  // nothing follows it.
  EXPECT_EQ(second["messages"][4]["body"], "note 1");
  EXPECT_TRUE(second["nextCursor"].is_null());
  // A cursor that is not a plain number is refused with the same sentence as a stale revision, so
  // the text alone does not tell the two apart.
  EXPECT_EQ(results["badCursor"]["error"], "Agent messaging could not be loaded or updated. Refresh and try again.")
      << results["badCursor"].dump();

  // An untouched preference has the revision "default". Switching off with it succeeds and moves
  // the revision on, which is why the second switch with "default" is stale.
  EXPECT_EQ(results["preference"]["ok"]["revision"], "default");
  EXPECT_EQ(results["off"]["ok"]["enabled"], false) << results["off"].dump();
  EXPECT_EQ(results["stale"]["error"], "Agent messaging could not be loaded or updated. Refresh and try again.");

  const core::Json& frame = results["frame"];
  // The timeout answer is a string, so a frame that did not report fails here and not in the
  // lookups below.
  ASSERT_TRUE(frame.is_object()) << results.dump();
  EXPECT_EQ(frame["hasShell"], false);
  EXPECT_EQ(frame["parentShell"], "blocked");
  // The two calls are the successful switch and the stale one, which reaches the dispatcher before
  // it is refused. A call from the frame would make three.
  EXPECT_EQ(std::count(dispatcher_->reached.begin(), dispatcher_->reached.end(), "set_agent_messaging_preference"), 2)
      << "only the page's own changes reached the dispatcher";
  // The page's objects keep the page's member order: compare them as sets.
  EXPECT_EQ(nlohmann::json::parse(results["after"]["ok"].dump()), nlohmann::json::parse(results["off"]["ok"].dump()));
}

}  // namespace
}  // namespace vz::app::agent_messaging_page
