/*
 * Exercises both guards: the window check against fake windows, and the thread check against a
 * chat service fixture filled with stored threads. The thread cases form a table of thread,
 * workspace and expected refusal, which a single loop runs through the coroutine.
 */
#include "browser/browser_guards.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/service/chat_service_test_support.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/platform_fakes.hpp"

namespace vz::browser {
namespace {

using vz::testing::error_of;

TEST(MainWindowForBrowser, OnlyTheMainWebViewOfAWindowHostingItAlone) {
  auto window = std::make_shared<vz::testing::FakeMainWindow>();
  vz::testing::FakeBrowserWindows windows;
  windows.by_webview["main"] = window;

  auto found = main_window_for_browser("main", windows);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get(), window.get());

  // The label must match exactly: another case or a trailing space is already a different caller.
  // These are refused although the main window is registered and hosts nothing else, so the label
  // alone decides.
  for (std::string_view caller : {"Main", "settings", "", "main "}) {
    EXPECT_EQ(error_of(main_window_for_browser(caller, windows)), kWrongSurface) << caller;
  }
  // The caller is right from here on, so the refusal changes from the wrong surface to an
  // unavailable one.
  window->hosted = {"main", "devtools"};
  EXPECT_EQ(error_of(main_window_for_browser("main", windows)), kSurfaceUnavailable);
  windows.by_webview.clear();
  EXPECT_EQ(error_of(main_window_for_browser("main", windows)), kSurfaceUnavailable);
}

// Wraps the coroutine so that a test can call it like a plain function and look at its answer.
class ThreadBrowserTest : public chat::testing::ChatServiceTest {
 protected:
  std::expected<void, domain::CommandError> authorize(std::optional<core::Uuid> thread, core::Uuid workspace) {
    return run(authorize_thread_browser(*service_, thread, workspace));
  }
};

TEST_F(ThreadBrowserTest, APaneBelongsToItsThreadsWorkspace) {
  const core::Uuid workspace = core::Uuid::v4();
  domain::ChatThread general = chat::testing::general_thread(core::Uuid::v4());
  general.workspace_id = workspace;
  store(general);
  // Left without a workspace, so it matches no workspace at all, not even the one used above.
  domain::ChatThread loose = chat::testing::general_thread(core::Uuid::v4());
  store(loose);
  const core::Uuid agent = core::Uuid::v4();
  add_agent(agent);
  // An Agent's chat carries no workspace of its own in the store.
  domain::ChatThread agents = chat::testing::agent_thread(core::Uuid::v4(), agent);
  store(agents);

  struct Case {
    const char* what;
    std::optional<core::Uuid> thread;
    core::Uuid workspace;
    // Empty when the guard is expected to let the command through.
    std::optional<domain::CommandError> refusal;
  };
  // The first row pairs no thread with a fresh workspace: without a thread there is nothing to
  // compare, and the guard succeeds.
  const Case table[] = {
      {"no thread", std::nullopt, core::Uuid::v4(), std::nullopt},
      {"its own workspace", general.id, workspace, std::nullopt},
      {"another workspace", general.id, core::Uuid::v4(), kForeignThread},
      {"a chat without a workspace", loose.id, workspace, kForeignThread},
      // The chat service shows general chats only: an Agent's is not there.
      {"an Agent's thread", agents.id, workspace, kThreadUnavailable},
      {"a thread that is not there", core::Uuid::v4(), workspace, kThreadUnavailable},
  };
  for (const Case& c : table) {
    auto answer = authorize(c.thread, c.workspace);
    if (c.refusal) {
      EXPECT_EQ(error_of(answer), *c.refusal) << c.what;
    } else {
      EXPECT_TRUE(answer) << c.what;
    }
  }
}

}  // namespace
}  // namespace vz::browser
