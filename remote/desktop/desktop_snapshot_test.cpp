/*
 * Checks the snapshot from both ends. The fixture tests store Agents, workspaces and chats in a
 * real database, build a snapshot through the chat service and compare what a phone would get:
 * limits, order, capabilities and Agent activity. The plain tests call the provider, fit and
 * per-link functions directly on values made by hand. The fit tests take the written JSON length
 * as the truth and set budgets at that length or just below it, so a miscount of a single byte
 * shows up.
 */
#include "remote/desktop/desktop_snapshot.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/service/chat_service_test_support.hpp"
#include "persistence/agents/agent_store.hpp"
#include "tests/support/error_of.hpp"

namespace vz::remote {
namespace {

namespace wire = kit::wire;
using chat::testing::agent_thread;
using chat::testing::chat_id;
using chat::testing::general_thread;
using vz::testing::error_of;

// Kept in sorted order, because tests compare it directly with the sorted list in a snapshot.
const std::vector<std::string> kFixed = {"agent.read",  "chat.archive", "chat.configure",   "chat.create",
                                         "chat.rename", "files.list",   "files.read",       "files.write",
                                         "git.diff",    "git.status",   "snapshot.refresh", "workspace.list"};

// Snapshots of a real chat service over a real database in a temporary
// folder: Agents, workspaces and chats stored as the program stores them.
class DesktopSnapshotTest : public chat::testing::ChatServiceTest {
 protected:
  DesktopServices services() {
    // Sharing ownership with an empty pointer gives a shared_ptr that points at the fixture's
    // service but never deletes it. service_ must therefore outlive whatever holds these services.
    return {.chat = std::shared_ptr<chat::ChatService>(std::shared_ptr<void>(), service_.get()),
            .app_version = "0.3.4"};
  }
  wire::Snapshot snapshot(std::vector<wire::RemoteApproval> approvals = {},
                          std::optional<std::int64_t> armed_until = std::nullopt) {
    auto built = run(snapshot_with_approvals(services(), std::move(approvals), armed_until, "Ada's workstation"));
    EXPECT_TRUE(built.has_value()) << (built ? "" : std::string(code(built.error())));
    // After a failure the test goes on with an empty snapshot, so a caller that indexes into a
    // list should first assert its size.
    return built.value_or(wire::Snapshot{});
  }
  // A new Agent, created after every earlier one.
  core::Uuid agent(std::string name, domain::AgentEngine engine = domain::AgentEngine::Codex) {
    // Moving the clock by a millisecond gives each Agent its own creation time, so the order in
    // which tests create them is the order they can expect back.
    clock_->set_unix_ms(clock_->now_unix_ms() + 1);
    auto created = run(persistence::create_agent(*persistence_, {.name = std::move(name), .engine = engine}, *clock_));
    EXPECT_TRUE(created.has_value());
    return created ? created->id : core::Uuid();
  }
  // Adds the rows with one INSERT, straight into the table. Workspace n is named "w" plus n, has n
  // as its creation time and shares the last-opened time 1 with the rest, so the names tell which
  // rows were kept.
  void workspaces(int count) {
    std::string values;
    for (int n = 1; n <= count; ++n) {
      const std::string id = chat_id(5'000 + n).to_string();
      // The comma goes before each row but the first, when values is still empty.
      values += std::string(values.empty() ? "" : ",") + "('" + id + "', 'w" + std::to_string(n) + "', '/tmp/" + id +
                "', " + std::to_string(n) + ", 1)";
    }
    // The values are captured by copy, so the write does not depend on this function's local
    // string.
    auto added = run(persistence_->write([values](persistence::Connection& db) -> persistence::DbResult<void> {
      return db.execute(
          "INSERT INTO workspaces(id, display_name, canonical_root, created_at_unix_ms, last_opened_at_unix_ms) "
          "VALUES " +
          values);
    }));
    // An ASSERT needs a function returning void, and it leaves this helper, not the test that
    // called it.
    ASSERT_TRUE(added.has_value()) << added.error().to_string();
  }
  static std::vector<std::string> thread_ids(const wire::Snapshot& snapshot) {
    std::vector<std::string> ids;
    for (const wire::RemoteThread& thread : snapshot.threads) ids.push_back(thread.id);
    return ids;
  }
};

TEST_F(DesktopSnapshotTest, AnEmptyDesktopOffersTheTwelveFixedOperations) {
  const wire::Snapshot empty = snapshot();
  EXPECT_EQ(empty.mac_name, "Ada's workstation");
  EXPECT_EQ(empty.app_version, "0.3.4");
  // An exact time can be expected because the snapshot is dated by the service's clock and not by
  // the machine's.
  EXPECT_EQ(empty.generated_at, 1'700'000'000);
  EXPECT_EQ(empty.capabilities, kFixed);
  EXPECT_TRUE(empty.agents.empty() && empty.threads.empty() && empty.approvals.empty() && empty.workspaces.empty());
  // Building a snapshot does not fill routines or panes, so they keep their empty defaults.
  EXPECT_TRUE(empty.routines.empty() && empty.panes.empty());
  EXPECT_FALSE(empty.approvals_armed_until.has_value());
}

TEST_F(DesktopSnapshotTest, TheFirstSixtyFourAgentsAndTheirChatsAreListed) {
  std::vector<core::Uuid> agents;
  // One more than the limit, so agents[64] is the 65th and falls outside.
  for (int n = 1; n <= 65; ++n) agents.push_back(agent("Agent " + std::to_string(n)));
  store(agent_thread(chat_id(1), agents[0], 3'000));
  // This chat is newer than the other one and would come first if it were listed. Its absence
  // shows that chats are gathered for the listed Agents alone.
  store(agent_thread(chat_id(65), agents[64], 4'000));
  const wire::Snapshot listed = snapshot();
  ASSERT_EQ(listed.agents.size(), 64u);
  EXPECT_EQ(listed.agents.front().name, "Agent 1");
  EXPECT_EQ(listed.agents.back().name, "Agent 64");
  const wire::RemoteAgent& first = listed.agents.front();
  EXPECT_EQ(first.id, agents[0].to_string());
  EXPECT_EQ(first.provider, "codex");
  EXPECT_EQ(first.activity, wire::RemoteSessionActivity::Idle);
  // A stored chat without an active turn does not count as running.
  EXPECT_EQ(first.running_threads, 0);
  EXPECT_EQ(thread_ids(listed), std::vector<std::string>{chat_id(1).to_string()});
}

TEST_F(DesktopSnapshotTest, TheThirtyNewestChatsAreListedGeneralBeforeAgentOnEqualTimes) {
  const core::Uuid scout = agent("Scout");
  // These 29 chats, at times 10'001 to 10'029, leave one place out of 30 for the two older chats
  // below.
  for (int n = 1; n <= 29; ++n) store(general_thread(chat_id(n), 10'000 + n));
  // Both remaining chats have the time 2'000. The Agent's is stored first, so the general chat
  // can't win merely by being stored earlier.
  store(agent_thread(chat_id(100), scout, 2'000));
  store(general_thread(chat_id(200), 2'000));
  const wire::Snapshot listed = snapshot();
  const std::vector<std::string> ids = thread_ids(listed);
  ASSERT_EQ(ids.size(), 30u);
  EXPECT_EQ(ids.front(), chat_id(29).to_string());
  // The general chat takes the last place, and the Agent's chat with the same time is cut.
  EXPECT_EQ(ids.back(), chat_id(200).to_string());
  EXPECT_EQ(std::count(ids.begin(), ids.end(), chat_id(100).to_string()), 0);
}

TEST_F(DesktopSnapshotTest, AChatShowsItsLastFortyItemsAndItsWholeCount) {
  domain::ChatThread long_chat = general_thread(chat_id(1));
  long_chat.items.clear();
  // Items i0 to i99: the last 40 begin at 100 - 40 = 60, hence i60 is expected at the front.
  for (int n = 0; n < 100; ++n) long_chat.items.push_back(chat::testing::chat_item("i" + std::to_string(n), "t"));
  store(long_chat);
  const wire::Snapshot listed = snapshot();
  ASSERT_EQ(listed.threads.size(), 1u);
  EXPECT_EQ(listed.threads[0].items.size(), 40u);
  // The count tells the phone how many items the chat has, not how many were sent.
  EXPECT_EQ(listed.threads[0].item_count, 100);
  // Items carry their presentation id, which is made from the chat and the stored item id, and not
  // the stored id itself.
  EXPECT_EQ(listed.threads[0].items[0].id, chat::presentation_item_id(chat_id(1), "i60"));
}

TEST_F(DesktopSnapshotTest, TheFirst128WorkspacesAreListedAsLocalAndAvailable) {
  // One past the limit, so w129 must be missing and w128 must come last.
  workspaces(129);
  const wire::Snapshot listed = snapshot();
  ASSERT_EQ(listed.workspaces.size(), 128u);
  // Compares the whole value, so the fields the snapshot leaves unset (path, worktree and branch)
  // are checked to stay at their defaults.
  EXPECT_EQ(listed.workspaces[0], (wire::RemoteWorkspace{.id = chat_id(5'001).to_string(),
                                                         .name = "w1",
                                                         .path = std::nullopt,
                                                         .kind = "local",
                                                         .available = true,
                                                         .is_worktree = false,
                                                         .branch = std::nullopt}));
  EXPECT_EQ(listed.workspaces.back().name, "w128");
}

TEST_F(DesktopSnapshotTest, EachChatEngineIsOfferedOnce) {
  agent("Claude one", domain::AgentEngine::ClaudeCode);
  agent("Claude two", domain::AgentEngine::ClaudeCode);
  // This engine cannot chat, so its Agent adds no capability and no Gemini entry is expected
  // below.
  agent("Gemini", domain::AgentEngine::Gemini);
  // No Agent here uses Codex; its entry can come from this chat alone.
  store(general_thread(chat_id(1)));  // a Codex chat
  const std::vector<std::string> offered = snapshot().capabilities;
  std::vector<std::string> expected = kFixed;
  // The engine entries sort between "chat.rename" and "files.list", so they are inserted at that
  // point.
  const auto after_rename = std::find(expected.begin(), expected.end(), "chat.rename") + 1;
  expected.insert(after_rename, {"engine.chat:claude", "engine.chat:codex"});
  EXPECT_EQ(offered, expected);
}

TEST_F(DesktopSnapshotTest, WaitingAndRunningChatsRaiseTheirAgentsActivity) {
  const core::Uuid first = agent("First");
  const core::Uuid second = agent("Second");
  // Adds a live chat whose time grows with n, so a higher n is seen earlier when activity is
  // raised.
  const auto live = [&](int n, const core::Uuid& owner, domain::ChatThreadStatus status) {
    domain::ChatThread thread = agent_thread(chat_id(n), owner, 5'000 + n);
    thread.status = status;
    add_run(thread);
  };
  // Threads are read newest first, so the first Agent's running chat 2 is met before its waiting
  // chat 1, while the second Agent's waiting chat 4 is met before its running chat 3. Both orders
  // must give the same result.
  live(1, first, domain::ChatThreadStatus::Waiting);
  live(2, first, domain::ChatThreadStatus::Running);
  live(3, second, domain::ChatThreadStatus::Running);
  live(4, second, domain::ChatThreadStatus::Waiting);
  // A running general chat belongs to no Agent. If it were counted for one, that Agent would show
  // 3 running threads and not 2.
  domain::ChatThread general = general_thread(chat_id(5), 9'000);
  general.status = domain::ChatThreadStatus::Running;
  add_run(general);
  const wire::Snapshot listed = snapshot();
  ASSERT_EQ(listed.threads.size(), 5u);
  for (const wire::RemoteAgent& shown : listed.agents) {
    SCOPED_TRACE(shown.name);
    EXPECT_EQ(shown.activity, wire::RemoteSessionActivity::NeedsInput);
    EXPECT_EQ(shown.running_threads, 2);
  }
}

// Live, stored and orphaned chats are read together; each keeps its place
// in the newest-first order, and a turn that no run carries any more is
// settled in the store as reading it alone settles it.
TEST_F(DesktopSnapshotTest, LiveStoredAndOrphanedChatsKeepTheirOrderAndTheOrphanIsSettled) {
  for (int n = 1; n <= 6; ++n) store(general_thread(chat_id(n), 1'000 + n));
  // Stored as running but never given to add_run, so no run stands behind its turn.
  domain::ChatThread orphan = general_thread(chat_id(7), 1'007);
  orphan.status = domain::ChatThreadStatus::Running;
  store(orphan);
  domain::ChatThread live = general_thread(chat_id(8), 1'008);
  live.status = domain::ChatThreadStatus::Waiting;
  add_run(live);
  const wire::Snapshot listed = snapshot();
  const std::vector<std::string> ids = thread_ids(listed);
  ASSERT_EQ(ids.size(), 8u);
  // Newest first, so chat 8 is expected at index 0 and chat 1 at index 7.
  for (int n = 8; n >= 1; --n) EXPECT_EQ(ids[static_cast<std::size_t>(8 - n)], chat_id(n).to_string());
  EXPECT_EQ(listed.threads[0].status, wire::RemoteThreadStatus::Waiting);
  EXPECT_NE(listed.threads[1].status, wire::RemoteThreadStatus::Running);
  ASSERT_TRUE(stored(chat_id(7)).has_value());
  // Reads the store again, because the settled turn must be saved there and not merely shown as
  // ended in the snapshot.
  EXPECT_FALSE(stored(chat_id(7))->has_active_turn());
}

TEST_F(DesktopSnapshotTest, ApprovalsAndTheirDeadlineAreCarriedAsGiven) {
  // The expiry of 1'801 lies far below the snapshot's own time, yet the approval is expected back:
  // the snapshot carries approvals without judging whether they have run out.
  const wire::RemoteApproval approval{.id = "a",
                                      .thread_id = "t",
                                      .tool_name = "Bash",
                                      .title = "Run",
                                      .detail = std::nullopt,
                                      .risk = wire::RemoteApprovalRisk::Command,
                                      .impact = "runs",
                                      .nonce = "n",
                                      .opened_at = 1,
                                      .expires_at = 1'801};
  const wire::Snapshot listed = snapshot({approval}, 1'700'086'400);
  EXPECT_EQ(listed.approvals, std::vector<wire::RemoteApproval>{approval});
  EXPECT_EQ(listed.approvals_armed_until, 1'700'086'400);
}

TEST(DesktopSnapshot, WithoutTheChatServiceThereIsNoSnapshot) {
  boost::asio::io_context io;
  // Default services hold no chat service. That is checked before anything is loaded, so no
  // database is needed here.
  auto built = vz::testing::run_to_completion(io, snapshot_with_approvals({}, {}, std::nullopt, "m"));
  EXPECT_EQ(error_of(built), RemoteError::Unavailable);
}

TEST(DesktopSnapshot, EnginesGetThePhonesProviderLabels) {
  struct Case {
    core::Json engine;
    std::string label;
  };
  // Covers both spellings of the renamed engines, names that pass through unchanged ("muse",
  // "codex", the empty text), and values that are not text (42 and null), which give an empty
  // label.
  for (const Case& c :
       {Case{"claude-code", "claude"}, Case{"claudeCode", "claude"}, Case{"open-code", "opencode"},
        Case{"openCode", "opencode"}, Case{"github-copilot", "copilot"}, Case{"gitHubCopilot", "copilot"},
        Case{"deep-seek", "deepseek"}, Case{"deepSeek", "deepseek"}, Case{"terminal", "shell"}, Case{"muse", "muse"},
        Case{"codex", "codex"}, Case{"", ""}, Case{42, ""}, Case{nullptr, ""}}) {
    EXPECT_EQ(provider(c.engine), c.label) << core::write_json(c.engine);
  }
}

TEST(DesktopSnapshot, APhoneThatMayNotReadFilesIsNotOfferedFileOrGitOperations) {
  wire::Snapshot shared;
  shared.capabilities = kFixed;
  shared.capabilities.push_back("engine.chat:codex");
  const wire::RemoteEvent event{wire::SnapshotEvent{shared}};
  // No value means the event can be sent as it is: here the phone may read files, and below the
  // event is not a snapshot.
  EXPECT_FALSE(for_link(event, true).has_value());
  const wire::RemoteEvent other{wire::CommandResultEvent{}};
  EXPECT_FALSE(for_link(other, false).has_value());
  const std::optional<wire::RemoteEvent> narrowed = for_link(event, false);
  ASSERT_TRUE(narrowed.has_value());
  wire::Snapshot expected = shared;
  // The engine entry stays last, where it was added, because narrowing removes entries without
  // sorting the rest.
  expected.capabilities = {"agent.read",  "chat.archive",     "chat.configure", "chat.create",
                           "chat.rename", "snapshot.refresh", "workspace.list", "engine.chat:codex"};
  // Comparing whole snapshots shows that nothing but the capabilities changed.
  EXPECT_EQ(std::get<wire::SnapshotEvent>(narrowed->value).snapshot, expected);
}

// Two threads of full items; the second thread's texts are heavier.
wire::Snapshot two_threads(std::size_t second_text = 300) {
  wire::Snapshot snapshot;
  snapshot.mac_name = "m";
  for (std::size_t t = 0; t < 2; ++t) {
    wire::RemoteThread thread;
    thread.id = "thread-" + std::to_string(t);
    // Larger than the 3 items held, so a test can tell a count that was kept from one worked out
    // again from the items.
    thread.item_count = 7;
    for (int n = 0; n < 3; ++n) {
      // Each item weighs its text plus 1 byte of detail. By default the threads weigh 3 × 201 =
      // 603 and 3 × 301 = 903; with second_text at 200 both weigh 603.
      thread.items.push_back(
          {.id = "i" + std::to_string(n), .text = std::string(t == 0 ? 200 : second_text, 'x'), .detail = "d"});
    }
    snapshot.threads.push_back(std::move(thread));
  }
  return snapshot;
}

TEST(DesktopSnapshot, AnOversizedSnapshotLosesTheOldestItemsOfItsHeaviestThread) {
  const wire::Snapshot whole = two_threads();
  const std::size_t size = wire::snapshot_text(whole).size();
  // A budget equal to the size is enough, and the snapshot comes back unchanged.
  EXPECT_EQ(fit_snapshot(whole, size).value(), whole);
  // One byte short costs a whole item: the heavier second thread loses i0 and now starts at i1.
  const wire::Snapshot fitted = fit_snapshot(whole, size - 1).value();
  EXPECT_EQ(fitted.threads[0].items.size(), 3u);
  ASSERT_EQ(fitted.threads[1].items.size(), 2u);
  EXPECT_EQ(fitted.threads[1].items[0].id, "i1");
  EXPECT_EQ(fitted.threads[1].item_count, 7);
  EXPECT_LE(wire::snapshot_text(fitted).size(), size - 1);
  // Equal weights: the later thread gives first.
  const wire::Snapshot even = two_threads(200);
  const wire::Snapshot evened = fit_snapshot(even, wire::snapshot_text(even).size() - 1).value();
  EXPECT_EQ(evened.threads[0].items.size(), 3u);
  EXPECT_EQ(evened.threads[1].items.size(), 2u);
  // Fixed parts alone over the budget: nothing can be dropped enough.
  EXPECT_EQ(error_of(fit_snapshot(whole, 100)), RemoteError::Unverified);
}

TEST(DesktopSnapshot, TextsThatJsonEscapesAreCountedAsWritten) {
  wire::Snapshot snapshot = two_threads();
  // Mixes characters that JSON writes as longer escapes (quotes, backslash, tab, newline, a
  // control byte) with two- and three-byte UTF-8 characters, so the raw length differs from the
  // written one.
  std::string escaped = "\"quoted\" \\ tab\t line\n bell\x07 caf\xc3\xa9 \xe2\x82\xac";
  // The padding keeps this thread the heavier one even after it has lost an item, so both cuts
  // below fall on it.
  escaped += std::string(400, 'x');
  for (wire::RemoteChatItem& item : snapshot.threads[1].items) {
    item.text = escaped;
    item.detail = "\x01\"";
  }
  // Exactly one item of the heavier thread over the budget: one goes.
  const std::size_t size = wire::snapshot_text(snapshot).size();
  // The extra 1 is the comma after the item, which goes with it because another item follows.
  const std::size_t first = core::write_json(wire::to_json(snapshot.threads[1].items[0])).size() + 1;
  const wire::Snapshot fitted = fit_snapshot(snapshot, size - first).value();
  EXPECT_EQ(fitted.threads[1].items.size(), 2u);
  EXPECT_EQ(wire::snapshot_text(fitted).size(), size - first);
  // One byte less than a single item can free, so a second item has to go and one is left.
  EXPECT_EQ(fit_snapshot(snapshot, size - first - 1).value().threads[1].items.size(), 1u);
}

// The fit counts a snapshot as its text without items plus each item and
// the commas between them: exactly the written length whatever the threads
// hold (none, one item, a text that is not UTF-8 and is written replaced).
TEST(DesktopSnapshot, ItemsAndTheCommasBetweenThemAddUpToTheWrittenLength) {
  wire::Snapshot none = two_threads();
  // The empty thread sits between the full ones. It adds no commas and has nothing to give, so the
  // fit must pass over it without losing the match between threads and sizes.
  none.threads.insert(none.threads.begin() + 1, wire::RemoteThread{.id = "empty", .item_count = 4});
  wire::Snapshot single = two_threads();
  // A single item has no comma. This thread now weighs 301 against 603, so the first thread is the
  // one that gives.
  single.threads[1].items.resize(1);
  wire::Snapshot stray = two_threads();
  // The bytes 0xff and 0xfe never occur in UTF-8, so the written text holds replacements whose
  // length must be counted in place of the raw bytes.
  stray.threads[1].items[1].text += "\xff\xfe";
  stray.threads[1].items[2].detail.reset();
  for (const wire::Snapshot& snapshot : {none, single, stray}) {
    const std::size_t size = wire::snapshot_text(snapshot).size();
    EXPECT_EQ(fit_snapshot(snapshot, size).value(), snapshot);
    const auto items_of = [](const wire::Snapshot& counted) {
      std::size_t items = 0;
      for (const wire::RemoteThread& thread : counted.threads) items += thread.items.size();
      return items;
    };
    const wire::Snapshot fitted = fit_snapshot(snapshot, size - 1).value();
    // Being one byte over costs exactly one item, whichever thread it comes from.
    EXPECT_EQ(items_of(fitted), items_of(snapshot) - 1);
    EXPECT_LE(wire::snapshot_text(fitted).size(), size - 1);
  }
}

TEST(DesktopSnapshot, TheBudgetIsMetToTheByte) {
  wire::Snapshot snapshot = two_threads();
  // The 1 is added because assign replaces the single "m" already counted: a text of S bytes
  // becomes S - 1 + (budget - S + 1), which is the budget exactly.
  snapshot.mac_name.assign(kSnapshotBudgetBytes - wire::snapshot_text(snapshot).size() + 1, 'm');
  ASSERT_EQ(wire::snapshot_text(snapshot).size(), kSnapshotBudgetBytes);
  EXPECT_EQ(fit_snapshot(snapshot, kSnapshotBudgetBytes).value(), snapshot);
  // An unescaped letter adds one byte, which puts the snapshot just over the limit and makes the
  // heavier second thread give up an item.
  snapshot.mac_name.push_back('m');
  const wire::Snapshot fitted = fit_snapshot(snapshot, kSnapshotBudgetBytes).value();
  EXPECT_EQ(fitted.threads[1].items.size(), 2u);
  EXPECT_EQ(fitted.threads[0].items.size(), 3u);
}

}  // namespace
}  // namespace vz::remote
