/*
 * Exercises the chat service's drafts for general chats: how one is made, held, reused, configured
 * from remembered settings and refused. Requests go through `create`, where the policy decides the
 * destination: `Fresh` adds to the session's `general_drafts`, while `Reuse` works on the single
 * `general_draft` slot. The tests read both places, or plant a thread in the slot, through the
 * session lock. The other shared state is in persistence: the last provider, a remembered setup
 * per engine, the workspaces and the model catalog, so a test has to write these before it creates
 * the draft that depends on them.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "chat/service/chat_service.hpp"
#include "chat/service/chat_service_test_support.hpp"
#include "persistence/chat/acp_model_catalog_store.hpp"
#include "persistence/chat/chat_thread_setups.hpp"
#include "persistence/workspaces/ssh_workspace.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "tests/support/error_of.hpp"

namespace vz::chat {
namespace {

using domain::AgentEngine;
using domain::ChatRunMode;
using domain::ChatThread;
using testing::kind_of;
using testing::outcome;
using vz::testing::error_of;

// Adds workspace makers and state readers to the service fixture. Project folders live in a
// temporary directory apart from the one passed as home.
class GeneralDrafts : public testing::ChatServiceTest {
 protected:
  ChatService::Result<ChatThreadView> create(ChatProviderView provider, std::optional<core::Uuid> workspace,
                                             DraftPolicy policy) {
    return run(service_->create_general_chat_with_policy(provider, workspace, policy));
  }

  // Creates the folder on disk before adding it as a workspace. A failed add is recorded without
  // stopping the test and gives a default id, which the service refuses as an invalid identifier.
  core::Uuid local_workspace(std::string_view name) {
    const std::filesystem::path folder = projects_ / name;
    std::filesystem::create_directories(folder);
    auto added = run(persistence::add_workspace(*persistence_, folder, home_.path()));
    EXPECT_TRUE(added.has_value());
    return added ? added->summary.id : core::Uuid();
  }

  // The host, user and port are the same for every workspace made here, so two of them differ only
  // in their folder and their list of agents.
  core::Uuid ssh_workspace(std::vector<std::string> agents, std::string folder) {
    persistence::SshWorkspace workspace{.host = "build.example",
                                        .username = "ann",
                                        .folder = std::move(folder),
                                        .port = 22,
                                        .identity_file = std::nullopt,
                                        .agents = std::move(agents)};
    auto added = run(persistence::add_ssh_workspace(*persistence_, workspace));
    // The error is read only when the expectation fails, because the streamed message is not
    // evaluated on success.
    EXPECT_TRUE(added.has_value()) << added.error().to_string();
    return added ? added->id : core::Uuid();
  }

  // Returns a copy, so the session lock is held only for the read and the caller can keep the
  // draft after later calls have replaced it.
  std::optional<ChatThread> slot_draft() {
    auto session = service_->session_lock();
    EXPECT_TRUE(session.has_value());
    return (*session)->general_draft;
  }

  AgentEngine last_provider() { return run(persistence::load_last_chat_provider(*persistence_)).value(); }

  vz::testing::TempDir home_;
  vz::testing::TempDir projects_;
};

TEST_F(GeneralDrafts, AtMostTwoHundredFiftySixFreshDraftsAreHeld) {
  for (int i = 0; i < 256; ++i)
    ASSERT_EQ(outcome(create(ChatProviderView::Codex, std::nullopt, DraftPolicy::Fresh)), "ok");
  // The loop made drafts 1 to 256; this request would be number 257 and is refused, not met by
  // dropping an older draft.
  EXPECT_EQ(outcome(create(ChatProviderView::Codex, std::nullopt, DraftPolicy::Fresh)),
            "invalid_request: Close an unused chat before creating another draft.");
  // The reusable draft does not count towards the limit. It goes into its own slot even when the
  // list is full, which is why the size below is still 256.
  EXPECT_EQ(outcome(create(ChatProviderView::Codex, std::nullopt, DraftPolicy::Reuse)), "ok");
  auto session = service_->session_lock();
  EXPECT_EQ((*session)->general_drafts.size(), 256u);
}

TEST_F(GeneralDrafts, AFreshDraftIsHeldByIdAndRemembersTheProvider) {
  auto view = create(ChatProviderView::Grok, std::nullopt, DraftPolicy::Fresh);
  ASSERT_TRUE(view.has_value()) << kind_of(view.error());
  EXPECT_EQ(view->provider, ChatProviderView::Grok);
  EXPECT_EQ(view->title, "New thread");
  EXPECT_EQ(view->created_at_unix_ms, clock_->now_unix_ms());
  // Two layers: `value()` unwraps the lookup itself, and the inner optional says whether a draft
  // with that id is held.
  EXPECT_TRUE(service_->transient_thread(view->id).value().has_value());
  EXPECT_EQ(last_provider(), AgentEngine::Grok);
  // A draft loads as the window's chat, and never reaches the store.
  EXPECT_EQ(run(service_->load_thread(view->id))->revision, view->revision);
  EXPECT_EQ(stored(view->id), std::nullopt);
}

TEST_F(GeneralDrafts, TheReusableDraftBelongsToOneWorkspace) {
  const core::Uuid first = local_workspace("first");
  const core::Uuid second = local_workspace("second");
  const auto draft = create(ChatProviderView::Codex, first, DraftPolicy::Reuse).value();
  EXPECT_EQ(draft.workspace_id, first);
  EXPECT_EQ(create(ChatProviderView::Codex, first, DraftPolicy::Reuse).value().id, draft.id);
  // There is one slot for all workspaces, so asking for the second workspace replaces the first
  // one's draft instead of keeping both.
  const auto other = create(ChatProviderView::Codex, second, DraftPolicy::Reuse).value();
  EXPECT_NE(other.id, draft.id);
  EXPECT_EQ(slot_draft()->id, other.id);
  // The lookup succeeds but finds nothing: the replaced draft can no longer be reached by its id.
  EXPECT_FALSE(service_->transient_thread(draft.id).value().has_value());
  // Having no workspace counts as a different workspace too, so the draft of `second` is not
  // handed out here.
  EXPECT_NE(create(ChatProviderView::Codex, std::nullopt, DraftPolicy::Reuse).value().id, other.id);
}

TEST_F(GeneralDrafts, AReusedDraftThatChangesEngineStartsFromDefaults) {
  // Every setting checked later is moved off the Codex result expected below: read-only mode, plan
  // on and a named model. A setting carried over by mistake would therefore show.
  ChatThread held = ChatThread::new_general(AgentEngine::ClaudeCode, std::nullopt, 1'000);
  ASSERT_TRUE(held.configure_general(AgentEngine::ClaudeCode, ChatRunMode::ReadOnly, true, "sonnet",
                                     {{"effort", std::string("high")}}, 1'000));
  ASSERT_EQ(held.model, "sonnet");
  {
    // The draft is planted straight into the slot, and the block releases the lock before the
    // service is called again.
    auto session = service_->session_lock();
    (*session)->general_draft = held;
  }
  // The same engine keeps the draft's own settings.
  auto same = create(ChatProviderView::Claude, std::nullopt, DraftPolicy::Reuse);
  ASSERT_TRUE(same.has_value()) << kind_of(same.error());
  EXPECT_EQ(same->id, held.id);
  EXPECT_EQ(same->mode, ChatRunMode::ReadOnly);
  EXPECT_TRUE(same->plan);
  EXPECT_EQ(same->model, "sonnet");

  auto changed = create(ChatProviderView::Codex, std::nullopt, DraftPolicy::Reuse);
  ASSERT_TRUE(changed.has_value()) << kind_of(changed.error());
  // The draft keeps its identity across the engine change; only its settings start over.
  EXPECT_EQ(changed->id, held.id);
  EXPECT_EQ(changed->provider, ChatProviderView::Codex);
  EXPECT_EQ(changed->mode, ChatRunMode::AcceptEdits);
  EXPECT_FALSE(changed->plan);
  EXPECT_EQ(changed->model, std::nullopt);
  // Claude's effort is gone; Codex's own default effort stands.
  ChatThread codex_defaults = ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
  // The expected options come from configuring a new Codex thread with an empty option list, so
  // the test does not have to spell out the defaults itself.
  ASSERT_TRUE(
      codex_defaults.configure_general(AgentEngine::Codex, ChatRunMode::AcceptEdits, false, std::nullopt, {}, 1'000));
  EXPECT_EQ(changed->provider_options, codex_defaults.provider_options);
  // The view has to carry the revision of the thread as it now stands in the slot, after the
  // switch, not that of the draft planted above.
  EXPECT_EQ(changed->revision, thread_revision(*slot_draft()).value());
}

TEST_F(GeneralDrafts, AReusedDraftWithATranscriptIsDamage) {
  ChatThread held = testing::general_thread(testing::chat_id(1));
  {
    auto session = service_->session_lock();
    (*session)->general_draft = held;
  }
  // The call fails with the persisted-data error instead of handing out the planted thread or
  // making a new draft.
  EXPECT_EQ(outcome(create(ChatProviderView::Codex, std::nullopt, DraftPolicy::Reuse)),
            "app: persisted data is invalid");
}

TEST_F(GeneralDrafts, RememberedSetupsApplyToNewDraftsWhileStillOffered) {
  ChatThread codex = ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
  ASSERT_TRUE(codex.configure_general(AgentEngine::Codex, ChatRunMode::ReadOnly, false, "gpt-6-sol",
                                      {{"reasoningEffort", std::string("high")}}, 1'000));
  // Remembering a setup also records its engine as the last provider, which the next check relies
  // on.
  ASSERT_TRUE(run(service_->remember_general_setup(codex)).has_value());
  EXPECT_EQ(last_provider(), AgentEngine::Codex);
  auto fresh = create(ChatProviderView::Codex, std::nullopt, DraftPolicy::Fresh);
  ASSERT_TRUE(fresh.has_value()) << kind_of(fresh.error());
  EXPECT_EQ(fresh->mode, ChatRunMode::ReadOnly);
  EXPECT_EQ(fresh->model, "gpt-6-sol");
  EXPECT_EQ(fresh->provider_options, codex.provider_options);

  // A Cursor model and option that the engine no longer offers are dropped;
  // the run mode stays.
  ChatThread cursor = ChatThread::new_general(AgentEngine::Cursor, std::nullopt, 1'000);
  // These fields are set directly, without `configure_general`, to stand for a setup whose model
  // and option are not on offer.
  cursor.mode = ChatRunMode::ReadOnly;
  cursor.model = "composer-1";
  cursor.provider_options = {{"thinking", std::string("high")}};
  ASSERT_TRUE(run(service_->remember_general_setup(cursor)).has_value());
  auto cursor_draft = create(ChatProviderView::Cursor, std::nullopt, DraftPolicy::Fresh);
  ASSERT_TRUE(cursor_draft.has_value()) << kind_of(cursor_draft.error());
  // Settings are judged one by one: losing the model and the option does not cost the draft its
  // remembered mode.
  EXPECT_EQ(cursor_draft->mode, ChatRunMode::ReadOnly);
  EXPECT_EQ(cursor_draft->model, std::nullopt);
  EXPECT_TRUE(cursor_draft->provider_options.empty());
  // What is remembered stays as it was until the next setup is remembered.
  auto remembered = run(persistence::load_chat_thread_setup(*persistence_, AgentEngine::Cursor));
  ASSERT_TRUE(remembered.has_value() && remembered->has_value());
  EXPECT_EQ((*remembered)->model, "composer-1");
}

TEST_F(GeneralDrafts, ProtocolEnginesOfferNoModelInThisBuild) {
  const std::vector<domain::ChatProviderOptionSelection> none;
  const std::vector<domain::ChatProviderOptionSelection> option = {{"thinking", std::string("high")}};
  EXPECT_EQ(outcome(run(service_->validate_configuration(AgentEngine::Grok, std::nullopt, none))), "ok");
  EXPECT_EQ(outcome(run(service_->validate_configuration(AgentEngine::Grok, "grok-4", none))),
            "invalid_request: The selected model is unavailable for this provider.");
  // An option is refused even with no model selected, since there is no offered model for it to
  // belong to.
  EXPECT_EQ(outcome(run(service_->validate_configuration(AgentEngine::Cursor, std::nullopt, option))),
            "invalid_request: That Cursor model option is unavailable.");
  // The option refused for Cursor passes for Codex together with an arbitrary model name, so "ok"
  // from this call does not show that a Codex model exists.
  EXPECT_EQ(outcome(run(service_->validate_configuration(AgentEngine::Codex, "anything", option))), "ok");
}

// The engine reports its options as it likes: an option or a choice of
// another shape offers nothing, and hides none of the others.
TEST_F(GeneralDrafts, ACursorOptionIsTakenOnlyWhenTheModelOffersItsValue) {
  // Only one value can be taken from this list. The number 5 is not an object, the second entry's
  // id is not text, and the `effort` entry's options are not an array. Under `thinking`, 7, the
  // numeric value and the choice with only a name are passed over, which leaves "high".
  const core::Json options = core::Json::parse(R"([
    5,
    {"id": 3, "options": [{"value": "low"}]},
    {"id": "effort", "options": "high"},
    {"id": "thinking", "type": "select", "options": [7, {"value": 1}, {"name": "Low"}, {"value": "high", "name": "High"}]}
  ])");
  persistence::StoredAcpModel model{.id = "composer-2",
                                    .name = "Composer 2",
                                    .description = std::nullopt,
                                    .config_options = options.get<std::vector<core::Json>>()};
  // The catalog has to be saved before validating, as it is what puts `composer-2` and its options
  // on offer.
  ASSERT_TRUE(run(persistence::save_acp_model_catalog(*persistence_, "cursor", {model})).has_value());
  // The refused values do occur in the JSON, but in the wrong place: "low" is under the entry with
  // a numeric id (and "Low" is just a name), and "high" for `effort` is a bare string. Reading a
  // malformed entry halfway would let them through.
  const struct {
    domain::ChatProviderOptionSelection option;
    std::string outcome;
  } cases[] = {
      {{"thinking", std::string("high")}, "ok"},
      {{"thinking", std::string("low")}, "invalid_request: That Cursor model option is unavailable."},
      {{"effort", std::string("high")}, "invalid_request: That Cursor model option is unavailable."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(run(service_->validate_configuration(AgentEngine::Cursor, "composer-2", {c.option}))), c.outcome)
        << c.option.id;
  }
}

TEST_F(GeneralDrafts, AnSshWorkspaceRunsOnlyTheEnginesItLists) {
  const core::Uuid codex_only = ssh_workspace({"codex"}, "~/app");
  const core::Uuid none = ssh_workspace({}, "~/other");
  const core::Uuid both = ssh_workspace({"claude", "codex"}, "~/both");
  struct Row {
    ChatProviderView requested;
    core::Uuid workspace;
    ChatProviderView made;
  };
  // A requested engine that is listed is kept; otherwise another is substituted without an error.
  // The order of the list does not decide: Cursor on {"claude", "codex"} becomes Codex. With an
  // empty list both requests end at Claude, even the one for Codex.
  const Row rows[] = {
      {ChatProviderView::Grok, codex_only, ChatProviderView::Codex},
      {ChatProviderView::Claude, codex_only, ChatProviderView::Codex},
      {ChatProviderView::Grok, none, ChatProviderView::Claude},
      {ChatProviderView::Codex, none, ChatProviderView::Claude},
      {ChatProviderView::Claude, both, ChatProviderView::Claude},
      {ChatProviderView::Cursor, both, ChatProviderView::Codex},
  };
  for (const Row& row : rows) {
    // `Fresh` gives every row a draft of its own, so no row can pass on a draft left by the one
    // before it.
    auto view = create(row.requested, row.workspace, DraftPolicy::Fresh);
    ASSERT_TRUE(view.has_value()) << kind_of(view.error());
    EXPECT_EQ(view->provider, row.made);
  }
}

TEST_F(GeneralDrafts, RefusesBadWorkspacesWithoutTouchingTheDrafts) {
  // A default id is refused for its form, while the well-formed but unknown id below gets as far
  // as the lookup, hence two different messages.
  EXPECT_EQ(outcome(create(ChatProviderView::Codex, core::Uuid(), DraftPolicy::Reuse)),
            "invalid_request: The workspace identifier is invalid.");
  EXPECT_EQ(outcome(create(ChatProviderView::Codex, testing::chat_id(77), DraftPolicy::Fresh)),
            "invalid_request: The workspace does not exist.");
  // The two refused calls used different policies, so both places are checked: the slot that
  // `Reuse` would have filled and the list that `Fresh` would have added to.
  EXPECT_EQ(slot_draft(), std::nullopt);
  auto session = service_->session_lock();
  EXPECT_TRUE((*session)->general_drafts.empty());
}

}  // namespace
}  // namespace vz::chat
