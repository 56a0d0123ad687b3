// A phone's resource operations and chats over the real chat service and
// main database, each under an authority issued as command delivery issues
// them; turns run the fake engines of tests/fixtures/.

#include "remote/desktop_resources/resource_operations.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/service/chat_service.hpp"
#include "persistence/chat/chat_store_test_support.hpp"
#include "persistence/chat/chat_thread_setups.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "remote/desktop_resources/phone_chats.hpp"
#include "remote/desktop_resources/phone_resources_test_support.hpp"
#include "tests/support/error_of.hpp"

namespace vz::remote::resources {
namespace {

namespace wire = kit::wire;
using chat::ChatProviderView;
using domain::ChatRunMode;
using vz::testing::error_of;
using wire::ResourceKind;

// An id alone stores nothing: the Agent exists in a test once that test calls `agent` with it, and
// the cases for an unknown Agent depend on leaving that call out.
constexpr const char* kClaudeAgent = "a2000000-0000-4000-8000-000000000001";
// The engine is set by the call to `agent`, not by this name; the test of the fullAccess default
// stores this id with `ClaudeCode`.
constexpr const char* kCodexAgent = "a2000000-0000-4000-8000-000000000002";
constexpr const char* kNil = "00000000-0000-0000-0000-000000000000";
// A well-formed id that no test here stores, so it passes parsing and fails at the lookup. `kNil`
// is refused as an id, which lets a test tell the two stages apart by their errors.
constexpr const char* kNowhere = "0190b3a1-0000-7000-8000-00000000ffff";

// Offers two ways in. `execute` takes the whole route with validation, both authority checks and
// the result budget; `create` calls `create_chat` directly, so its tests see that function's own
// errors and the full thread view.
class PhoneResources : public ::testing::Test, protected testing::PhoneDesktop {
 protected:
  // Takes the scope explicitly for tests that use a revoked or narrower authority; the overload
  // below issues a fresh default one.
  std::expected<wire::ResourceResult, RemoteError> execute(wire::ResourceRequest request, OperationScope under) {
    return run(resources::execute(services(), std::move(under), std::move(request), "cmd-1"));
  }
  std::expected<wire::ResourceResult, RemoteError> execute(wire::ResourceRequest request) {
    return execute(std::move(request), scope());
  }
  // Sets the operation itself, so the request tables can leave it out. `writable` goes to `scope`
  // and decides whether the chat may be more than read-only.
  std::expected<chat::ChatThreadView, RemoteError> create(wire::ResourceRequest request, bool writable = true) {
    request.operation = ResourceKind::ChatCreate;
    return run(create_chat(services(), scope(writable), std::move(request)));
  }
  // Reads the chat anew from the service, so a test compares stored state and not the view an
  // operation returned. `value()` throws if the chat cannot be loaded, which fails the test.
  chat::ChatThreadView thread(core::Uuid id) { return run(chat_->remote_thread(id)).value(); }
  // Waits for the turn of `view`'s chat to settle.
  void settled(const chat::ChatThreadView& view) {
    // Accepts either sign of the end, a run that is gone or a thread back at idle. A fatal
    // assertion inside a helper leaves the helper alone, so the calling test goes on to its next
    // line after a timeout.
    ASSERT_TRUE(account::testing::eventually([&] { return active_run(view.id) == nullptr || run_idle(view.id); }));
  }
  bool run_idle(core::Uuid id) { return thread(id).status == domain::ChatThreadStatus::Idle; }
  // Compared before and after a call to show whether a refused request left a chat behind.
  std::size_t general_chats() { return run(chat_->list_history()).value().summaries.size(); }
  // The last general engine as stored, whatever it is.
  void remember_provider(const std::string& key) {
    // Writes the row by SQL because `save_last_chat_provider` takes an engine value, while a test
    // needs to plant any text. The conflict clause replaces an earlier row, so it can be called
    // repeatedly.
    auto writer = persistence_->database().lock();
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE((*writer)
                    ->execute("INSERT INTO chat_archive_metadata(key, value) VALUES ('last_provider', '" + key +
                              "') ON CONFLICT(key) DO UPDATE SET value = excluded.value")
                    .has_value());
  }
};

// Needs no fixture, as the function just builds a request. Dropping a blank title matters because
// `create_chat` refuses one after it has made the chat, as
// `ATitleRefusedAfterTheChatWasMadeLeavesTheUntitledChat` shows.
TEST(ChatStartRequest, CarriesTheTitleOnlyWhenItIsNotBlankAndTheTextAlways) {
  const wire::ResourceRequest blank_title =
      chat_start_request({.agent_id = std::nullopt, .provider = "codex", .title = "  ", .text = "hi"});
  EXPECT_EQ(blank_title.operation, ResourceKind::ChatCreate);
  EXPECT_FALSE(blank_title.name.has_value());
  EXPECT_EQ(blank_title.text, "hi");
  EXPECT_EQ(blank_title.provider, "codex");
  const wire::ResourceRequest titled =
      chat_start_request({.agent_id = kClaudeAgent, .provider = std::nullopt, .title = " Plan ", .text = ""});
  // The spaces are still there: this step tests for blankness but does not trim. Trimming happens
  // when the title is applied.
  EXPECT_EQ(titled.name, " Plan ");
  EXPECT_EQ(titled.agent_id, kClaudeAgent);
  EXPECT_EQ(titled.text, "");
  EXPECT_FALSE(titled.workspace_id || titled.mode || titled.model);
}

TEST_F(PhoneResources, AGeneralChatTakesTheRememberedEngineOnlyWhenItCanChat) {
  // A remembered engine that cannot chat must not fail the request; the chat falls back to Claude.
  remember_provider("gemini");
  auto gemini = create({});
  ASSERT_TRUE(gemini.has_value());
  EXPECT_EQ(gemini->provider, ChatProviderView::Claude);
  ASSERT_TRUE(run(persistence::save_last_chat_provider(*persistence_, domain::AgentEngine::Codex)).has_value());
  auto codex = create({});
  ASSERT_TRUE(codex.has_value());
  EXPECT_EQ(codex->provider, ChatProviderView::Codex);
  // The remembered engine is Codex at this point, so getting OpenCode shows that a named provider
  // wins over it.
  auto asked = create({.provider = "opencode"});
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->provider, ChatProviderView::OpenCode);
  // Engine names are matched by case: "claude" is accepted elsewhere in these tests, "Claude" is
  // not, and it is refused rather than replaced by the fallback.
  EXPECT_EQ(error_of(create({.provider = "Claude"})), RemoteError::Unverified);
}

TEST_F(PhoneResources, APhoneNeverGivesAGeneralChatFullAccessAndAReadOnlyOneOnlyReadOnly) {
  struct Row {
    std::optional<wire::RemoteRunMode> mode;
    bool writable;
    ChatRunMode expected;
  };
  // The order of the rows is part of the test. The two without a mode inherit from the row before
  // them: `AcceptEdits` after the first row, `ReadOnly` after the fifth. Moving a row changes what
  // they should expect.
  const Row rows[] = {
      {wire::RemoteRunMode::FullAccess, true, ChatRunMode::AcceptEdits},
      // No mode: the one the engine's last chat was configured with.
      {std::nullopt, true, ChatRunMode::AcceptEdits},
      {wire::RemoteRunMode::FullAccess, false, ChatRunMode::ReadOnly},
      {wire::RemoteRunMode::AcceptEdits, false, ChatRunMode::ReadOnly},
      {wire::RemoteRunMode::ReadOnly, true, ChatRunMode::ReadOnly},
      {std::nullopt, true, ChatRunMode::ReadOnly},
  };
  for (const Row& row : rows) {
    auto made = create({.provider = "codex", .mode = row.mode}, row.writable);
    // Stops at the first failure, because a row that made no chat would also change what the next
    // row inherits.
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->mode, row.expected) << row.writable;
  }
}

TEST_F(PhoneResources, ABlankModelClearsItAndAnAbsentOneKeepsTheChatsOwn) {
  auto kept = create({.provider = "codex"});
  ASSERT_TRUE(kept.has_value());
  auto chosen = create({.provider = "codex", .model = "gpt-6-luna"});
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->model, "gpt-6-luna");
  // Three spaces must end as no model at all, not as a model named "   ".
  auto cleared = create({.provider = "codex", .model = "   "});
  ASSERT_TRUE(cleared.has_value());
  EXPECT_FALSE(cleared->model.has_value());
  // A chat made by the service itself, without a phone, is the yardstick: `kept` having the same
  // model shows that an absent model in the request adds nothing of its own.
  auto fresh =
      run(chat_->create_general_chat_with_policy(ChatProviderView::Codex, std::nullopt, chat::DraftPolicy::Fresh));
  EXPECT_EQ(kept->model, fresh.value().model);
}

TEST_F(PhoneResources, AGeneralChatInAWorkspaceRunsItsFirstMessageThere) {
  const core::Uuid workspace = local_workspace("site");
  // With `text` in the request, creating the chat also sends the first message, so a turn is
  // already under way when the call returns.
  auto made = create({.workspace_id = workspace.to_string(), .text = "hi", .provider = "claude"});
  ASSERT_TRUE(made.has_value()) << code(made.error());
  EXPECT_EQ(made->workspace_id, workspace);
  settled(*made);
  const chat::ChatThreadView after = thread(made->id);
  // Two items are the message and the reply, the reply second. It arrives while the turn runs, so
  // the count holds only after `settled`.
  ASSERT_EQ(after.items.size(), 2u);
  EXPECT_EQ(after.items[1].text, "Hello from Claude");
  // For a general chat an unknown workspace is Unavailable, while the table of the next test
  // expects Unverified for the same id with an Agent. A caller cannot rely on one error for both.
  EXPECT_EQ(error_of(create({.workspace_id = kNowhere, .provider = "claude"})), RemoteError::Unavailable);
  EXPECT_EQ(error_of(create({.workspace_id = kNil, .provider = "claude"})), RemoteError::Unverified);
}

// Each row spoils one part of an otherwise acceptable request, so the expected error belongs to
// that part. Just `kClaudeAgent` is stored, which makes `kCodexAgent` the unknown Agent.
TEST_F(PhoneResources, AnAgentChatIsOpenedOnlyForTheAgentsEngineAndAPlaceOnThisComputer) {
  agent(kClaudeAgent, domain::AgentEngine::ClaudeCode);
  const std::string ssh = ssh_workspace().to_string();
  const std::string local = local_workspace("site").to_string();
  struct Row {
    const char* what;
    wire::ResourceRequest request;
    RemoteError error;
  };
  const Row rows[] = {
      {"another provider", {.agent_id = kClaudeAgent, .provider = "cursor"}, RemoteError::NotPermitted},
      {"an SSH workspace", {.workspace_id = ssh, .agent_id = kClaudeAgent}, RemoteError::NotPermitted},
      {"a workspace not stored", {.workspace_id = kNowhere, .agent_id = kClaudeAgent}, RemoteError::Unverified},
      {"the nil workspace", {.workspace_id = kNil, .agent_id = kClaudeAgent}, RemoteError::Unverified},
      {"an Agent not stored", {.agent_id = kCodexAgent}, RemoteError::Unverified},
      {"the nil Agent", {.agent_id = kNil}, RemoteError::Unverified},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(error_of(create(row.request)), row.error) << row.what;
  }
  // The refusals must come before a chat is made; an empty history after all six rows proves it.
  EXPECT_TRUE(run(chat_->list_agent_history(*core::Uuid::parse(kClaudeAgent))).value().summaries.empty());
  // The counterpart to the rows: the same Agent with its own engine and a local workspace
  // succeeds, so none of the refusals came from the setup.
  auto made = create({.workspace_id = local, .agent_id = kClaudeAgent, .provider = "claude"});
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->profile_id, core::Uuid::parse(kClaudeAgent));
}

// Codex Agents cannot keep a fullAccess default in this build, so only the
// refusal of every other engine shows.
TEST_F(PhoneResources, AnAgentWhoseDefaultIsFullAccessGetsNoPhonesChat) {
  // The two Agents differ in their default mode, not in their engine: the first gets `FullAccess`,
  // the second no explicit mode.
  agent(kClaudeAgent, domain::AgentEngine::ClaudeCode, ChatRunMode::FullAccess);
  agent(kCodexAgent, domain::AgentEngine::ClaudeCode);
  EXPECT_EQ(error_of(create({.agent_id = kClaudeAgent})), RemoteError::NotPermitted);
  EXPECT_TRUE(run(chat_->list_agent_history(*core::Uuid::parse(kClaudeAgent))).value().summaries.empty());
  // A mode below the chat's own is refused under a writable authority and
  // passes under a read-only one, whose turns run read-only anyway.
  EXPECT_EQ(error_of(create({.agent_id = kCodexAgent, .mode = wire::RemoteRunMode::ReadOnly})),
            RemoteError::NotPermitted);
  EXPECT_TRUE(create({.agent_id = kCodexAgent, .mode = wire::RemoteRunMode::ReadOnly}, false).has_value());
  // Asking for more than the Agent's default is not refused. The test checks that a chat is made
  // and leaves open which mode it has.
  EXPECT_TRUE(create({.agent_id = kCodexAgent, .mode = wire::RemoteRunMode::FullAccess}).has_value());
}

TEST_F(PhoneResources, AChatTheWindowGaveFullAccessTakesNoMessageFromAPhone) {
  auto made = create({.provider = "claude"});
  ASSERT_TRUE(made.has_value());
  // Goes straight to the chat service, as the phone's own route would lower the mode to
  // `AcceptEdits` and the situation could not arise.
  auto full = run(chat_->configure_thread(made->id, made->revision, ChatProviderView::Claude, std::nullopt,
                                          ChatRunMode::FullAccess, false, {}));
  ASSERT_TRUE(full.has_value());
  // `full` is sent and not `made`, because it is the view that carries the new mode and revision.
  EXPECT_EQ(error_of(run(send(services(), scope(), *full, "hi"))), RemoteError::NotPermitted);
  // The refusal has to come before the engine starts; an error returned beside a running turn
  // would not be enough.
  EXPECT_EQ(active_run(made->id), nullptr);
}

TEST_F(PhoneResources, AnAgentsModelIsSetClearedOrLeftWithoutAskingTheAuthority) {
  agent(kCodexAgent, domain::AgentEngine::Codex, std::nullopt, "gpt-6-luna");
  auto made = create({.agent_id = kCodexAgent});
  ASSERT_TRUE(made.has_value());
  ASSERT_EQ(made->model, "gpt-6-luna");
  // The model it has, or a blank one while it has none, costs no check: a
  // revoked authority lets it through unchanged.
  OperationScope revoked = scope();
  // Ends the authority behind `revoked`, which was issued a line earlier. Later calls to `scope`
  // issue a new one that works, as the clearing of the model below needs.
  authorities_.revoke();
  auto same = run(agent_model(services(), revoked, *made, {.model = "gpt-6-luna"}));
  ASSERT_TRUE(same.has_value());
  // An unchanged revision shows that nothing was written, which a matching model name alone would
  // not.
  EXPECT_EQ(same->revision, made->revision);
  // The control for the case above: under the same revoked scope a model that differs needs the
  // authority and is refused, so the earlier success came from there being nothing to change.
  EXPECT_EQ(error_of(run(agent_model(services(), revoked, *made, {.model = "gpt-5.6-terra"}))),
            RemoteError::NotPermitted);
  auto cleared = run(agent_model(services(), scope(), *made, {.model = " "}));
  ASSERT_TRUE(cleared.has_value());
  EXPECT_FALSE(cleared->model.has_value());
  auto unchanged = run(agent_model(services(), revoked, *cleared, {.model = ""}));
  EXPECT_EQ(unchanged.value().revision, cleared->revision);
}

TEST_F(PhoneResources, ATitleRefusedAfterTheChatWasMadeLeavesTheUntitledChat) {
  const std::size_t before = general_chats();
  // The error does not mean that nothing happened. The title is checked after the chat exists, so
  // the count below rises by one, whereas `configure` checks the title before it changes anything.
  EXPECT_EQ(error_of(create({.name = "\t ", .provider = "codex"})), RemoteError::Unverified);
  EXPECT_EQ(general_chats(), before + 1);
  auto titled = create({.name = "  Release notes  ", .provider = "codex"});
  ASSERT_TRUE(titled.has_value());
  EXPECT_EQ(titled->title, "Release notes");
}

TEST_F(PhoneResources, AMessageIsAtMost65536BytesAndNotBlank) {
  auto made = create({.provider = "claude"});
  ASSERT_TRUE(made.has_value());
  // One byte over the limit, a message of whitespace and an empty one all give the same error; the
  // size printed on failure tells them apart.
  for (const std::string& text : {std::string(65'537, 'a'), std::string("  \n\t "), std::string()}) {
    EXPECT_EQ(error_of(run(send(services(), scope(), *made, text))), RemoteError::Unverified) << text.size();
  }
  // 65,536 bytes of two-byte characters, within the chat's own prompt
  // limit of 64,000 characters.
  std::string longest;
  // Each character takes two bytes in UTF-8, so 32,768 of them make 65,536 bytes. The same size in
  // ASCII would be 65,536 characters, over the prompt limit, and could not show that the byte
  // limit itself is inclusive.
  for (int n = 0; n < 32'768; ++n) longest += "\u00e9";
  auto sent = run(send(services(), scope(), *made, longest));
  ASSERT_TRUE(sent.has_value()) << code(sent.error());
  settled(*sent);
  const chat::ChatThreadView after = thread(made->id);
  ASSERT_GE(after.items.size(), 2u);
  // The stored message has its full length, so a text at the limit is accepted without being cut.
  EXPECT_EQ(after.items[0].text.size(), 65'536u);
}

}  // namespace
}  // namespace vz::remote::resources

namespace vz::remote::resources {
namespace {

TEST_F(PhoneResources, WorkspacesComeInPagesOfAtMost128AllLocalAndAvailable) {
  ssh_workspace();
  // Runs from 1 to 119; with the SSH workspace above that makes 120, enough for two default pages
  // and a rest, and still below the largest page.
  for (int n = 1; n < 120; ++n) local_workspace("w" + std::to_string(n));
  auto first = execute({.operation = ResourceKind::WorkspaceList});
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->workspaces->size(), 50u);
  EXPECT_EQ(first->has_more, true);
  EXPECT_EQ(first->next_offset, 50);
  EXPECT_EQ(first->cmd_id, "cmd-1");
  // The limit of 500 is lowered to 128, and from offset 100 just 20 of the 120 remain. Reaching
  // the end leaves `next_offset` unset instead of pointing past the list.
  auto last = execute({.operation = ResourceKind::WorkspaceList, .offset = 100, .limit = 500});
  ASSERT_TRUE(last.has_value());
  ASSERT_EQ(last->workspaces->size(), 20u);
  EXPECT_EQ(last->has_more, false);
  EXPECT_FALSE(last->next_offset.has_value());
  auto all = execute({.operation = ResourceKind::WorkspaceList, .limit = 128});
  ASSERT_EQ(all.value().workspaces->size(), 120u);
  // The SSH workspace is among these 120 and is reported as "local" and available too, so the kind
  // in this list says nothing about where a workspace lives.
  for (const wire::RemoteWorkspace& workspace : *all->workspaces) {
    EXPECT_EQ(workspace.kind, "local");
    EXPECT_TRUE(workspace.available);
    EXPECT_FALSE(workspace.path || workspace.branch || workspace.is_worktree);
  }
  // An offset past the end answers an empty list and no error, so a phone whose list has shrunk
  // since the last page stops cleanly.
  auto beyond = execute({.operation = ResourceKind::WorkspaceList, .offset = 500});
  EXPECT_TRUE(beyond.value().workspaces->empty());
  EXPECT_EQ(beyond->has_more, false);
}

TEST_F(PhoneResources, AnAgentIsReadIdleWithItsBriefAndDefaultModel) {
  agent(kCodexAgent, domain::AgentEngine::Codex, std::nullopt, "gpt-5.4");
  auto read = execute({.operation = ResourceKind::AgentRead, .agent_id = kCodexAgent});
  ASSERT_TRUE(read.has_value());
  const wire::RemoteAgent& shown = *read->agent;
  EXPECT_EQ(shown.id, kCodexAgent);
  // Name and brief come from the fixture's `agent` helper, since the call above passes neither.
  EXPECT_EQ(shown.name, "Ada 02");
  EXPECT_EQ(shown.provider, "codex");
  EXPECT_EQ(shown.model, "gpt-5.4");
  EXPECT_EQ(shown.instructions, "Keeps the inbox tidy.");
  EXPECT_EQ(shown.activity, wire::RemoteSessionActivity::Idle);
  EXPECT_FALSE(read->available_skills.has_value());
  // This Agent was not stored here. The answer is Unverified, not Unavailable, which is kept for a
  // store that fails to answer.
  EXPECT_EQ(error_of(execute({.operation = ResourceKind::AgentRead, .agent_id = kClaudeAgent})),
            RemoteError::Unverified);
}

TEST_F(PhoneResources, ARenameTakesTheTrimmedTitleEvenWhenItIsTheSame) {
  auto made = create({.name = "Notes", .provider = "codex"});
  ASSERT_TRUE(made.has_value());
  const std::string id = made->id.to_string();
  EXPECT_EQ(error_of(execute({.operation = ResourceKind::ChatRename, .thread_id = id, .name = "   "})),
            RemoteError::Unverified);
  // Trims to the title the chat already has. `ChatRename` carries it out all the same, while
  // `configure` would skip it.
  auto same = execute({.operation = ResourceKind::ChatRename, .thread_id = id, .name = " Notes "});
  ASSERT_TRUE(same.has_value()) << code(same.error());
  EXPECT_EQ(same->threads->at(0).title, "Notes");
  EXPECT_TRUE(same->threads->at(0).items.empty());
  // Compared with the chat loaded afresh, so the digest is the revision after the rename and can
  // serve as `expected_digest` in the phone's next request.
  EXPECT_EQ(same->digest, thread(made->id).revision);
  EXPECT_FALSE(same->resource_id.has_value());
  // A digest the chat does not have is refused before anything changes.
  EXPECT_EQ(error_of(execute({.operation = ResourceKind::ChatRename,
                              .thread_id = id,
                              .name = "Later",
                              .expected_digest = std::string(64, 'a')})),
            RemoteError::NotPermitted);
  EXPECT_EQ(thread(made->id).title, "Notes");
}

TEST_F(PhoneResources, ConfiguringAGeneralChatLowersItsModeAndANameAloneOnlyRenames) {
  auto made = create({.provider = "claude"});
  ASSERT_TRUE(made.has_value());
  const std::string id = made->id.to_string();
  // Engine and mode change in one call, and the request succeeds with the mode lowered to
  // `AcceptEdits` instead of being refused.
  auto full = execute({.operation = ResourceKind::ChatConfigure,
                       .thread_id = id,
                       .provider = "codex",
                       .mode = wire::RemoteRunMode::FullAccess});
  ASSERT_TRUE(full.has_value()) << code(full.error());
  EXPECT_EQ(thread(made->id).mode, ChatRunMode::AcceptEdits);
  EXPECT_EQ(thread(made->id).provider, ChatProviderView::Codex);
  EXPECT_EQ(full->digest, thread(made->id).revision);
  // The same mode that a writable phone would get becomes `ReadOnly` under this scope, so the
  // result depends on the authority as well as the request.
  auto read_only =
      execute({.operation = ResourceKind::ChatConfigure, .thread_id = id, .mode = wire::RemoteRunMode::AcceptEdits},
              scope(false));
  ASSERT_TRUE(read_only.has_value());
  EXPECT_EQ(thread(made->id).mode, ChatRunMode::ReadOnly);
  // Configuring remembers the engine for the next chat: a name alone must
  // not configure.
  ASSERT_TRUE(run(persistence::save_last_chat_provider(*persistence_, domain::AgentEngine::OpenCode)).has_value());
  auto named = execute({.operation = ResourceKind::ChatConfigure, .thread_id = id, .name = "Only a name"});
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(thread(made->id).title, "Only a name");
  // The chat runs on Codex by now, so a configure would have put Codex here. OpenCode, planted
  // just before, is still in place, which shows that the name took the rename path alone.
  EXPECT_EQ(run(persistence::load_last_chat_provider(*persistence_)).value(), domain::AgentEngine::OpenCode);
}

TEST_F(PhoneResources, AnAgentChatKeepsItsEngine) {
  agent(kClaudeAgent, domain::AgentEngine::ClaudeCode);
  auto made = create({.agent_id = kClaudeAgent, .text = "hi"});
  ASSERT_TRUE(made.has_value()) << code(made.error());
  // Waits for the first turn to end so that it is not changing the chat while the requests below
  // load it and pass its revision on.
  settled(*made);
  const std::string id = made->id.to_string();
  EXPECT_EQ(error_of(execute({.operation = ResourceKind::ChatConfigure, .thread_id = id, .provider = "codex"})),
            RemoteError::NotPermitted);
  // Naming the engine and the Agent the chat already has is no change and is accepted; the name in
  // the same request is then applied.
  auto same = execute({.operation = ResourceKind::ChatConfigure,
                       .agent_id = kClaudeAgent,
                       .thread_id = id,
                       .name = "Inbox",
                       .provider = "claude"});
  ASSERT_TRUE(same.has_value()) << code(same.error());
  EXPECT_EQ(same->threads->at(0).title, "Inbox");
  // The chat belongs to `kClaudeAgent`. A request that names another Agent for it is refused, even
  // for a rename, which does not touch the Agent.
  EXPECT_EQ(error_of(execute(
                {.operation = ResourceKind::ChatRename, .agent_id = kCodexAgent, .thread_id = id, .name = "Other"})),
            RemoteError::NotPermitted);
}

TEST_F(PhoneResources, ArchivingAnswersTheIdAndARoutinesChatStays) {
  agent(kClaudeAgent, domain::AgentEngine::ClaudeCode);
  const core::Uuid routine_chat = *core::Uuid::parse("0190b3a1-0000-7000-8000-0000000000c2");
  domain::ChatThread owned = persistence::chat_testing::agent_thread(routine_chat, *core::Uuid::parse(kClaudeAgent));
  owned.places.clear();
  owned.routine_id = *core::Uuid::parse("0190b3a1-0000-7000-8000-0000000000d1");
  // Stored directly, because the chat must carry a `routine_id` and the phone's requests used here
  // have no field for one.
  ASSERT_TRUE(
      run(persistence::replace_chat_thread_if_unchanged(*persistence_, routine_chat, std::nullopt, owned)).has_value());
  EXPECT_EQ(error_of(execute({.operation = ResourceKind::ChatArchive, .thread_id = routine_chat.to_string()})),
            RemoteError::NotPermitted);
  // Loading it again shows that the refusal left the chat in place; the error alone would not
  // prove that.
  EXPECT_TRUE(run(chat_->remote_thread(routine_chat)).has_value());

  auto made = create({.provider = "codex"});
  ASSERT_TRUE(made.has_value());
  auto archived = execute({.operation = ResourceKind::ChatArchive, .thread_id = made->id.to_string()});
  ASSERT_TRUE(archived.has_value());
  EXPECT_EQ(archived->resource_id, made->id.to_string());
  // An archive answers with the id alone, so a phone must drop the chat by `resource_id` and
  // cannot expect a thread or a new digest.
  EXPECT_FALSE(archived->threads || archived->digest);
  // Archiving is not repeatable: the second request for the same chat fails as Unavailable, so a
  // phone that retries after a lost answer has to expect this error.
  EXPECT_EQ(error_of(execute({.operation = ResourceKind::ChatArchive, .thread_id = made->id.to_string()})),
            RemoteError::Unavailable);
}

// Three ways to fail, three errors: a stored SSH workspace is NotPermitted, an id that is not
// stored is Unavailable, and the nil id is Unverified. Files and git kinds must agree, as they
// share `resolve_workspace`.
TEST_F(PhoneResources, FilesAndGitOfAnSshOrUnknownWorkspaceAreRefused) {
  const std::string ssh = ssh_workspace().to_string();
  for (ResourceKind kind : {ResourceKind::FilesRead, ResourceKind::FilesList, ResourceKind::GitStatus}) {
    EXPECT_EQ(error_of(execute({.operation = kind, .workspace_id = ssh})), RemoteError::NotPermitted);
    EXPECT_EQ(error_of(execute({.operation = kind, .workspace_id = kNowhere})), RemoteError::Unavailable);
    EXPECT_EQ(error_of(execute({.operation = kind, .workspace_id = kNil})), RemoteError::Unverified);
  }
  // Without the link's files-read grant nothing is looked up.
  EXPECT_EQ(error_of(execute({.operation = ResourceKind::FilesRead, .workspace_id = kNowhere}, scope(true, false))),
            RemoteError::NotPermitted);
}

TEST_F(PhoneResources, ARefreshedSnapshotCarriesOnlyItsThreeLists) {
  agent(kClaudeAgent, domain::AgentEngine::ClaudeCode);
  local_workspace("site");
  auto made = create({.provider = "codex"});
  ASSERT_TRUE(made.has_value());
  auto refreshed = execute({.operation = ResourceKind::SnapshotRefresh});
  ASSERT_TRUE(refreshed.has_value());
  // Checks the written JSON and not the struct, so a member that is filled by mistake shows up
  // here without the test naming it.
  const core::Json written = wire::to_json(*refreshed);
  std::vector<std::string> members;
  for (const auto& [name, value] : written.items()) members.push_back(name);
  // Sorted so that the comparison does not depend on the order in which the JSON holds its
  // members.
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"agents", "cmdID", "operation", "threads", "workspaces"}));
  EXPECT_EQ(refreshed->agents->size(), 1u);
  EXPECT_EQ(refreshed->workspaces->size(), 1u);
}

// Covers revocation at two moments: before an operation, where nothing may start, and during a
// turn that was sent under a valid authority, where the running engine has to stop.
TEST_F(PhoneResources, ARevokedAuthorityStopsTheOperationAndTheTurnItStarted) {
  OperationScope revoked = scope();
  authorities_.revoke();
  EXPECT_EQ(error_of(execute({.operation = ResourceKind::SnapshotRefresh}, revoked)), RemoteError::NotPermitted);
  EXPECT_EQ(general_chats(), 0u);

  auto made = create({.provider = "claude"});
  ASSERT_TRUE(made.has_value());
  OperationScope live = scope();
  auto sent = run(send(services(), live, *made, "stop when told"));
  ASSERT_TRUE(sent.has_value()) << code(sent.error());
  EXPECT_EQ(run(resources_->chat_runs()).size(), 1u) << "sign-out would stop it";
  // `send` returns while the engine is still working. Waiting for its first text makes sure that
  // the revocation hits a turn in full run and not one that has yet to start.
  ASSERT_TRUE(account::testing::eventually([&] {
    const chat::ChatThreadView now = thread(made->id);
    return !now.items.empty() && now.items.back().text.find("Working on it") != std::string::npos;
  })) << "the engine streams";
  authorities_.revoke();
  ASSERT_TRUE(account::testing::eventually([&] { return active_run(made->id) == nullptr || run_idle(made->id); }));
  // A turn stopped by revocation ends as an error, not as a normal finish. The wait is separate
  // because the condition above is already met when the run is gone, whatever the thread's status
  // is by then.
  ASSERT_TRUE(account::testing::eventually([&] { return thread(made->id).status == domain::ChatThreadStatus::Error; }))
      << static_cast<int>(thread(made->id).status);
}

}  // namespace
}  // namespace vz::remote::resources
