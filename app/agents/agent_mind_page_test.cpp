// The Agent home commands and the Agent deletion end to end: a page in a
// real web view calls them through the real bridge and the program's
// dispatcher, over a real main database file and real home folders, with a
// scripted confirmation dialog; a sandboxed frame inside the page cannot
// write an Agent's memory.

#include <condition_variable>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/shell/dialogs.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/catalog_page.hpp"
#include "app/test_support/shell_harness.hpp"
#include "app/test_support/test_services.hpp"
#include "app/workspaces/workspace_desk.hpp"
#include "terminals/workspaces/workspaces_module.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::agent_mind_page {
namespace {

using namespace std::chrono_literals;

// Runs one script in the main window of a shell and checks the JSON object it returns against what
// the C++ side recorded. Calls go from the page to ScriptingDispatcher, which notes the command
// name and forwards to the program's dispatcher; deletions then ask HeldDialogs. The deletion
// steps depend on a fixed order: the first dialog must be open before the second deletion is
// handled, and the rename must be finished before the first dialog is confirmed. The wait in the
// dispatcher's handle and its wrapped rename reply enforce that order.
[[maybe_unused]] ::testing::Environment* const kMindPageHome =
    ::testing::AddGlobalTestEnvironment(new app::testing::WebViewHome);

// The confirmation holds its answer until the test gives one; once told,
// later ones are answered at once.
class HeldDialogs final : public shell::Dialogs {
 public:
  // Only confirm_action takes part in this test; the other dialogs drop their callbacks uncalled.
  void message(shell::MessageKind, std::string, std::string, std::function<void()>) override {}
  void confirm(std::string, std::string, std::function<void(bool)>) override {}
  // Records the title on both paths, then either answers at once or parks the callback and wakes
  // wait_open. There is one slot, so a second held request would replace the first; the test's
  // second deletion is refused before it gets this far.
  void confirm_action(shell::ConfirmRequest request, std::function<void(bool)> on_answer) override {
    std::unique_lock lock(mutex_);
    titles.push_back(request.title);
    if (answer_all_) {
      // The lock is released before calling out, because on_answer runs foreign code and a
      // std::mutex cannot be locked again by the thread that holds it.
      lock.unlock();
      on_answer(true);
      return;
    }
    pending_ = std::move(on_answer);
    opened_.notify_all();
  }
  void pick_files(shell::FileDialogOptions, std::function<void(std::vector<std::filesystem::path>)>) override {}
  void pick_folder(shell::FileDialogOptions, std::function<void(std::optional<std::filesystem::path>)>) override {}
  void save_file(shell::FileDialogOptions, std::function<void(std::optional<std::filesystem::path>)>) override {}

  // True as soon as a callback is parked, even if that happened before the wait began, since the
  // predicate is checked first; false after 60 seconds. The callback stays in place for
  // confirm_from_now_on.
  bool wait_open() {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, 60s, [&] { return static_cast<bool>(pending_); });
  }
  // Sets the flag and takes the parked callback under one lock, so a request arriving at the same
  // moment is either taken here or answered by confirm_action, and none stays parked.
  void confirm_from_now_on() {
    std::function<void(bool)> pending;
    {
      std::lock_guard lock(mutex_);
      answer_all_ = true;
      // The exchange leaves pending_ empty, which a plain move from a std::function does not
      // promise; a second call then has nothing to answer twice.
      pending = std::exchange(pending_, nullptr);
    }
    if (pending) pending(true);
  }
  // Filled under mutex_; the test reads it without the lock after the page's script has returned,
  // when the deletions have been answered.
  std::vector<std::string> titles;

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  std::function<void(bool)> pending_;
  bool answer_all_ = false;
};

// The program's dispatcher, with the names of the commands that reached it.
// The first deletion is let through only once its dialog is open, so that
// the page's next calls meet it open; the rename's answer confirms it.
class ScriptingDispatcher final : public shell::CommandHandler {
 public:
  ScriptingDispatcher(AppState& state, HeldDialogs& dialogs) : dispatcher_(state), dialogs_(dialogs) {}
  // Blocks the calling thread after forwarding the first deletion, so its dialog has to open
  // within the forwarded call or on another thread.
  bool handle(shell::CommandCall call, shell::CommandResponder respond) override {
    reached.push_back(call.command);
    // A copy, because call is moved away before the deletion check below needs the name.
    const std::string command = call.command;
    if (command == "update_agent_profile") {
      // Any reply to the rename, even a failure, releases the held dialog, so the page's wait for
      // the first deletion can end. It is released before the page gets the reply, so the last
      // deletion already finds answer_all_ set.
      auto inner = std::move(respond);
      respond = [this, inner = std::move(inner)](shell::CommandReply reply) {
        dialogs_.confirm_from_now_on();
        inner(std::move(reply));
      };
    }
    const bool handled = dispatcher_.handle(std::move(call), std::move(respond));
    // Only the first deletion waits: by the last one pending_ has been emptied and is not filled
    // again, so wait_open would run its full 60 seconds.
    if (command == "delete_agent_profile" && ++deletions_ == 1) opened = dialogs_.wait_open();
    return handled;
  }
  std::size_t max_arguments_bytes() const override { return dispatcher_.max_arguments_bytes(); }
  // Names are added before dispatch, so a command that the dispatcher refuses is listed too.
  std::vector<std::string> reached;
  bool opened = false;

 private:
  commands::Dispatcher dispatcher_;
  HeldDialogs& dialogs_;
  int deletions_ = 0;
};

class AgentMindPage : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = app::testing::catalog_page_shell(dispatcher_, loaded_);
    auto database = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ = app::testing::publish_test_services(state_, std::move(*database), dir_.path());
    ASSERT_TRUE(services_);
    // Must be set before the page's first deletion, which asks its question through the desk's
    // dialogs.
    services_->workspaces->workspace_desk->dialogs = &dialogs_;
  }
  void TearDown() override {
    // The shell goes first, so that no page is left to call into a stopped runtime.
    shell_.reset();
    state_.stop_runtime();
  }

  vz::testing::TempDir dir_;
  AppState state_;
  HeldDialogs dialogs_;
  // Declared after state_ and dialogs_, because its constructor takes references to both.
  std::shared_ptr<ScriptingDispatcher> dispatcher_ = std::make_shared<ScriptingDispatcher>(state_, dialogs_);
  std::shared_ptr<std::set<std::string>> loaded_ = std::make_shared<std::set<std::string>>();
  std::unique_ptr<shell::Shell> shell_;
  std::shared_ptr<AppModules> services_;
};

TEST_F(AgentMindPage, ThePageEditsAnAgentsHomeAndDeletesTheAgent) {
  VZ_REQUIRE_DISPLAY();
  ASSERT_TRUE(shell_);
  // In the script, settle turns a rejected call into an { error } value, so expected refusals are
  // collected instead of ending the run. The forged edit carries the revision left by the page's
  // finished write, so a stale revision cannot be what stops it.
  const core::Json results = app::testing::run_in_main_window(*shell_, *loaded_, R"JS(
    const shell = window.__VZ_SHELL__;
    const settle = (promise) => promise.then((ok) => ({ ok }), (error) => ({ error }));
    const v1 = { supportedSchemaVersion: 1 };
    const out = {};
    const created = await settle(shell.invoke("create_agent", { request: {
      ...v1, name: "Ada", engine: "codex", purpose: "Books", confirmedByBuilder: true } }));
    const a = created.ok.id;
    out.mind = await settle(shell.invoke("load_agent_mind", { request: { ...v1, agentId: a } }));
    const write = { ...v1, agentId: a, target: "memory", expectedRevision: out.mind.ok.memoryRevision,
                    text: "remember this", editKind: "structured", confirmedByBuilder: true };
    out.written = await settle(shell.invoke("write_agent_memory", { request: write }));
    out.starter = await settle(shell.invoke("install_agent_starter", { request: {
      ...v1, agentId: a, starterId: "keep-a-memory", confirmedByBuilder: true } }));
    out.skill = await settle(shell.invoke("load_agent_skill", { request: { ...v1, agentId: a, skillId: "keep-a-memory" } }));

    // A sandboxed frame forges a raw edit straight to the bridge's handler.
    const probe = await (await fetch("/frame-probe.js")).text();
    out.frame = await new Promise((resolve) => {
      setTimeout(() => resolve("no report from the frame"), 20000);
      window.addEventListener("message", (event) => { if (event.data && event.data.probe) resolve(event.data.probe); });
      const frame = document.createElement("iframe");
      frame.setAttribute("sandbox", "allow-scripts");
      frame.name = JSON.stringify({ cmd: "write_agent_memory", request: {
        ...write, expectedRevision: out.written.ok.memoryRevision, text: "framed", editKind: "rawBuilderEdit" } });
      frame.srcdoc = "<!doctype html><script>" + probe + "</script>";
      document.body.appendChild(frame);
    });
    out.after = await settle(shell.invoke("load_agent_mind", { request: { ...v1, agentId: a } }));

    // The first deletion waits in its dialog; a second one is refused; a
    // rename made meanwhile wins over the confirmation.
    const first = settle(shell.invoke("delete_agent_profile", { request: { ...v1, agentId: a } }));
    out.busy = await settle(shell.invoke("delete_agent_profile", { request: { ...v1, agentId: a } }));
    out.renamed = await settle(shell.invoke("update_agent_profile", { request: {
      ...v1, agentId: a, name: "Ada L", engine: "codex", brief: "Books", defaultPlan: false,
      defaultProviderOptions: [], reflectionMode: "ask", allowAgentScheduling: true, allowAgentMessaging: true,
      confirmedByBuilder: true } }));
    out.conflict = await first;
    out.deleted = await settle(shell.invoke("delete_agent_profile", { request: { ...v1, agentId: a } }));
    out.gone = await settle(shell.invoke("load_agent_mind", { request: { ...v1, agentId: a } }));
    return out;
  )JS");
  ASSERT_TRUE(results.is_object()) << results.dump();
  EXPECT_TRUE(dispatcher_->opened);

  EXPECT_EQ(results["mind"]["ok"]["memory"], "") << results["mind"].dump();
  EXPECT_EQ(results["written"]["ok"]["memory"], "remember this") << results["written"].dump();
  EXPECT_EQ(results["starter"]["ok"]["installed"], true) << results["starter"].dump();
  EXPECT_EQ(results["skill"]["ok"]["id"], "keep-a-memory") << results["skill"].dump();

  // A string here is the script's 20 second timeout, meaning the frame never reported.
  const core::Json& frame = results["frame"];
  ASSERT_TRUE(frame.is_object()) << results.dump();
  EXPECT_EQ(frame["hasShell"], false);
  // Whether the frame sees the raw handler is left open; if it does, its direct call must be
  // refused.
  if (frame["hasHandler"] == true) {
    EXPECT_EQ(frame["direct"]["error"]["code"], "invalid_request") << frame.dump();
  }
  // Counted over the whole run: a framed write that got through would make this 2, even if the
  // dispatcher then refused it.
  EXPECT_EQ(std::count(dispatcher_->reached.begin(), dispatcher_->reached.end(), "write_agent_memory"), 1)
      << "only the page's own write reached the dispatcher";
  EXPECT_EQ(results["after"]["ok"]["memory"], "remember this");

  EXPECT_EQ(results["busy"]["error"]["code"], "confirmation_busy") << results["busy"].dump();
  EXPECT_EQ(results["renamed"]["ok"]["name"], "Ada L") << results["renamed"].dump();
  // The dialog was confirmed, yet the profile had changed since the question was asked, so the
  // Agent is kept and the next deletion can still succeed.
  EXPECT_EQ(results["conflict"]["error"]["code"], "agent_profile_conflict") << results["conflict"].dump();
  EXPECT_EQ(results["deleted"]["ok"]["deleted"], true) << results["deleted"].dump();
  EXPECT_EQ(results["deleted"]["ok"]["cleanupPending"], false);
  EXPECT_EQ(results["gone"]["error"]["message"], "The agent no longer exists.");
  // Three deletions but two titles: the busy one opened no dialog, and the last one asks with the
  // new name.
  EXPECT_EQ(dialogs_.titles, (std::vector<std::string>{"Delete \"Ada\"?", "Delete \"Ada L\"?"}));
}

}  // namespace
}  // namespace vz::app::agent_mind_page
