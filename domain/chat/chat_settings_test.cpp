/*
 * Checks the chat constructors and settings operations through their results and exact error
 * messages. Many cases break two rules at once, so the expected message also pins the order of the
 * checks. Tables cover the refusals and default rules, while longer tests carry one chat through
 * several changes, where each step relies on the state and timestamp left by the one before.
 */
#include "domain/chat/chat_settings.hpp"

#include <gtest/gtest.h>

#include "domain/chat/chat_test_support.hpp"
#include "domain/chat/chat_thread.hpp"

namespace vz::domain {
namespace {

using chat_testing::agent_profile;
using chat_testing::item;
using chat_testing::outcome;
using E = AgentEngine;
using Selections = std::vector<ChatProviderOptionSelection>;

// Takes just the first of the profile's places, so the profile must have at least one. An invalid
// profile makes value() throw and fails the test.
ChatThread new_agent_chat(const AgentChatProfile& profile, std::int64_t now = 1000) {
  return ChatThread::new_agent(profile, {profile.places.front()}, now).value();
}

// Gives the chat the state an engine switch has to deal with: items, a resume cursor, a nonzero
// usage total and an Error status. Each differs from its value after a switch, so a missed reset
// shows up.
ChatThread with_transcript(ChatThread thread) {
  for (int i = 0; i < 3; ++i) thread.items.push_back(item("i" + std::to_string(i), ChatItemKind::Note, "x"));
  thread.resume_cursor = "session-1";
  thread.engine_usage_total = ChatUsage{10, 5, 0.5};
  thread.status = ChatThreadStatus::Error;
  return thread;
}

// Each refusal must leave the thread exactly as it was, not just return the right message.
TEST(ChatSettings, ConfigureGeneralRefusesInStepOrder) {
  struct Case {
    const char* name;
    ChatThreadStatus status;
    AgentEngine provider;
    ChatRunMode mode;
    bool plan;
    std::optional<std::string> model;
    Selections selections;
    std::int64_t now;
    const char* expected;
  };
  const Selections ok_options;
  // The gemini row breaks two rules, a provider without chat and a running turn, and expects the
  // provider message because that check comes first. The first row asks for ordinary settings and
  // is still refused while a turn runs. The option rows show that the raw list is checked: neither
  // 33 entries nor a tab in a value is quietly normalized away.
  const Case cases[] = {
      {"running, even when nothing changes", ChatThreadStatus::Running, E::ClaudeCode, ChatRunMode::AcceptEdits, false,
       std::nullopt, ok_options, 2000, "Chat settings cannot change during an active turn."},
      {"gemini while running", ChatThreadStatus::Running, E::Gemini, ChatRunMode::AcceptEdits, false, std::nullopt,
       ok_options, 2000, "The selected provider does not support chat."},
      {"codex with full access", ChatThreadStatus::Idle, E::Codex, ChatRunMode::FullAccess, false, std::nullopt,
       ok_options, 2000, "The selected run mode is unavailable for this provider."},
      {"claude-code with full access", ChatThreadStatus::Idle, E::ClaudeCode, ChatRunMode::FullAccess, true,
       std::nullopt, ok_options, 2000, "ok"},
      {"a codex model on claude-code", ChatThreadStatus::Idle, E::ClaudeCode, ChatRunMode::AcceptEdits, false,
       "gpt-6-sol", ok_options, 2000, "The selected model is unavailable for this provider."},
      {"33 options", ChatThreadStatus::Idle, E::ClaudeCode, ChatRunMode::AcceptEdits, false, std::nullopt,
       Selections(33, {"effort", std::string("low")}), 2000, "A provider option is invalid."},
      {"an option value with a tab",
       ChatThreadStatus::Idle,
       E::ClaudeCode,
       ChatRunMode::AcceptEdits,
       false,
       std::nullopt,
       {{"effort", std::string("lo\tw")}},
       2000,
       "A provider option is invalid."},
      {"one millisecond early", ChatThreadStatus::Idle, E::ClaudeCode, ChatRunMode::AcceptEdits, false, std::nullopt,
       ok_options, 1499, "The chat mutation timestamp is invalid."},
  };
  for (const auto& c : cases) {
    ChatThread thread = chat_testing::general_chat();
    // The last update is the later bound for the new time: the 1499 row falls one millisecond
    // short of it, the others use 2000.
    thread.updated_at_unix_ms = 1500;
    thread.status = c.status;
    const ChatThread before = thread;
    EXPECT_EQ(outcome(thread.configure_general(c.provider, c.mode, c.plan, c.model, c.selections, c.now)), c.expected)
        << c.name;
    // The accepted row changes the thread, so the comparison is limited to refusals.
    if (std::string_view(c.expected) != "ok") {
      EXPECT_EQ(thread, before) << c.name;
    }
  }
  // A chat owned by an Agent is turned away before its arguments are looked at, so valid ones are
  // passed here.
  ChatThread agent = new_agent_chat(agent_profile());
  EXPECT_EQ(outcome(agent.configure_general(E::ClaudeCode, ChatRunMode::AcceptEdits, false, std::nullopt, {}, 2000)),
            "Only a general chat can use general chat settings.");
}

TEST(ChatSettings, ConfigureGeneralNormalizesAndHandsOverOnProviderChange) {
  ChatThread thread = with_transcript(chat_testing::general_chat());
  // No options are given, yet one comes back: claude-code gets exactly one effort selection, here
  // the default, high.
  ASSERT_TRUE(thread.configure_general(E::ClaudeCode, ChatRunMode::AcceptEdits, false, std::nullopt, {}, 2000));
  ASSERT_EQ(thread.provider_options.size(), 1u);
  EXPECT_EQ(thread.provider_options[0], (ChatProviderOptionSelection{"effort", std::string("high")}));
  EXPECT_EQ(thread.resume_cursor, "session-1") << "same provider: the conversation continues";
  EXPECT_FALSE(thread.needs_provider_handoff);
  EXPECT_EQ(thread.status, ChatThreadStatus::Error);

  // A new model, mode and plan on the same provider still continue the session, so cursor and
  // usage must survive.
  ASSERT_TRUE(thread.configure_general(E::ClaudeCode, ChatRunMode::ReadOnly, true, "opus", {}, 2500));
  EXPECT_EQ(thread.model, "opus");
  EXPECT_EQ(thread.resume_cursor, "session-1");
  EXPECT_EQ(thread.engine_usage_total, (ChatUsage{10, 5, 0.5}));

  // The move to codex resets the session state. The effort xhigh is allowed there and is kept
  // instead of being replaced by the default.
  ASSERT_TRUE(thread.configure_general(E::Codex, ChatRunMode::ReadOnly, false, "gpt-6-sol",
                                       {{"reasoningEffort", std::string("xhigh")}}, 3000));
  EXPECT_TRUE(thread.needs_provider_handoff);
  EXPECT_EQ(thread.resume_cursor, std::nullopt);
  EXPECT_EQ(thread.engine_usage_total, ChatUsage{});
  EXPECT_EQ(thread.status, ChatThreadStatus::Idle);
  EXPECT_EQ(thread.provider_options, (Selections{{"reasoningEffort", std::string("xhigh")}}));
  EXPECT_EQ(thread.updated_at_unix_ms, 3000);

  // The provider changes here too, but without items the handoff flag must stay off.
  ChatThread empty = chat_testing::general_chat();
  ASSERT_TRUE(empty.configure_general(E::Grok, ChatRunMode::AcceptEdits, false, std::nullopt, {}, 2000));
  EXPECT_FALSE(empty.needs_provider_handoff) << "nothing to hand over";
}

TEST(ChatSettings, ConfigureAgentModel) {
  // open-code can run a chat but is not among the two engines an Agent chat may switch to.
  ChatThread agent = new_agent_chat(agent_profile());
  EXPECT_EQ(outcome(agent.configure_agent_model(E::OpenCode, std::nullopt, 2000)),
            "This Agent chat cannot change models.");
  // This chat has a profile like any Agent chat; its routine_id alone makes the switch fail.
  ChatThread routine =
      ChatThread::new_routine(core::Uuid::v4(), core::Uuid::v4(), "Run", agent_profile(), {}, 1000).value();
  EXPECT_EQ(outcome(routine.configure_agent_model(E::Codex, std::nullopt, 2000)),
            "This Agent chat cannot change models.");
  ChatThread general = chat_testing::general_chat();
  EXPECT_EQ(outcome(general.configure_agent_model(E::Codex, std::nullopt, 2000)),
            "This Agent chat cannot change models.");
  // The chat was created at 1000, so 999 is one millisecond early. The refusals leave the chat
  // unchanged, which lets the same object be used again below.
  EXPECT_EQ(outcome(agent.configure_agent_model(E::Codex, std::nullopt, 999)),
            "The chat mutation timestamp is invalid.");
  // The model belongs to claude-code, so codex normalizes it to nothing, and a requested model
  // that vanishes is an error.
  EXPECT_EQ(outcome(agent.configure_agent_model(E::Codex, "opus", 2000)),
            "The selected model is unavailable for this provider.");

  agent = with_transcript(agent);
  // Set directly to reach the branch that lowers full access when the chat moves to codex.
  agent.mode = ChatRunMode::FullAccess;
  ASSERT_EQ(outcome(agent.configure_agent_model(E::Codex, "gpt-6-luna", 2000)), "ok");
  EXPECT_EQ(agent.mode, ChatRunMode::ReadOnly) << "full access is not offered by codex";
  EXPECT_TRUE(agent.builder_model_override);
  EXPECT_TRUE(agent.needs_provider_handoff);
  EXPECT_EQ(agent.resume_cursor, std::nullopt);
  // The old options were cleared by the switch, so this is the default effort for gpt-6-luna.
  EXPECT_EQ(agent.provider_options, (Selections{{"reasoningEffort", std::string("medium")}}));
  EXPECT_EQ(agent.status, ChatThreadStatus::Idle);

  // Refitting to codex instead leaves accept-edits.
  ChatThread refit = new_agent_chat(agent_profile());
  // Full access on codex is a pair the settings operations would not produce, so both fields are
  // set by hand before refitting.
  refit.mode = ChatRunMode::FullAccess;
  refit.provider = E::Codex;
  refit.refit_configuration_for_provider();
  EXPECT_EQ(refit.mode, ChatRunMode::AcceptEdits);
}

TEST(ChatSettings, NewAgentAndRoutineChats) {
  AgentChatProfile profile = agent_profile(E::Codex);
  // Codex does not offer this mode, so the new chat is expected to start with accept-edits.
  profile.default_mode = ChatRunMode::FullAccess;
  profile.default_model = "gpt-6-astra";
  // An allowed effort word, which must reach the chat unchanged rather than become the default.
  profile.default_provider_options = {{"reasoningEffort", std::string("ultra")}};
  // Two of the profile's places in the profile's order, which is what the place check demands.
  auto agent = ChatThread::new_agent(profile, {"/home/ada/work", "/srv/data"}, 1000);
  ASSERT_TRUE(agent) << outcome(agent);
  EXPECT_EQ(agent->title, "New chat");
  EXPECT_EQ(agent->title_origin, ChatTitleOrigin::Placeholder);
  EXPECT_EQ(agent->profile_id, profile.id);
  EXPECT_EQ(agent->provider, E::Codex);
  EXPECT_EQ(agent->mode, ChatRunMode::AcceptEdits);
  EXPECT_EQ(agent->model, "gpt-6-astra");
  EXPECT_EQ(agent->provider_options, (Selections{{"reasoningEffort", std::string("ultra")}}));
  // An Agent chat works over its places and belongs to no workspace.
  EXPECT_FALSE(agent->workspace_id);
  EXPECT_EQ(agent->id.version(), 4);

  const auto chat_id = chat_testing::id_from("3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f");
  const auto routine_id = chat_testing::id_from("4b5c6d7e-8f90-4a1b-9c2d-3e4f5a6b7c8d");
  // The spaces around the title are there to show that it is trimmed. The id checks below show
  // that the caller's ids replace the generated one.
  auto routine = ChatThread::new_routine(chat_id, routine_id, "  Nightly report ", profile, {"/srv/data"}, 1000);
  ASSERT_TRUE(routine) << outcome(routine);
  EXPECT_EQ(routine->id, chat_id);
  EXPECT_EQ(routine->routine_id, routine_id);
  EXPECT_EQ(routine->title, "Nightly report");
  // The same skeleton gives an Agent chat a Placeholder title; the rename is what turns it into
  // Manual.
  EXPECT_EQ(routine->title_origin, ChatTitleOrigin::Manual);

  struct Case {
    const char* name;
    // A closure per row lets calls to two constructors with different arguments share one table.
    // Some capture the ids above by reference, so the table must not outlive this test.
    std::function<std::string()> act;
    const char* expected;
  };
  const Case cases[] = {
      {"Agent on gemini", [] { return outcome(ChatThread::new_agent(agent_profile(E::Gemini), {}, 1000)); },
       "The Agent's engine does not support chat."},
      {"routine on gemini",
       [&] { return outcome(ChatThread::new_routine(chat_id, routine_id, "R", agent_profile(E::Gemini), {}, 1000)); },
       "The routine Chat owner is invalid."},
      {"Agent at a negative time", [] { return outcome(ChatThread::new_agent(agent_profile(), {}, -1)); },
       "The named Agent chat owner is invalid."},
      {"Agent with a nil id",
       [] {
         // Gemini alone would give the engine message. With a nil id as well, the owner message
         // shows that the id is checked first.
         auto p = agent_profile(E::Gemini);
         p.id = core::Uuid{};
         return outcome(ChatThread::new_agent(p, {}, 1000));
       },
       "The named Agent chat owner is invalid."},
      {"routine with a nil routine id",
       [&] { return outcome(ChatThread::new_routine(chat_id, core::Uuid{}, "R", agent_profile(E::Gemini), {}, 1000)); },
       "The routine Chat identity is invalid."},
      {"routine with a nil chat id",
       [&] { return outcome(ChatThread::new_routine(core::Uuid{}, routine_id, "R", agent_profile(), {}, 1000)); },
       "The routine Chat identity is invalid."},
      {"routine with a blank title",
       [&] { return outcome(ChatThread::new_routine(chat_id, routine_id, "  ", agent_profile(), {}, 1000)); },
       "The chat title is invalid."},
      {"Agent with places out of order",
       [] {
         // Both folders are granted, so it is just their order that fails.
         return outcome(ChatThread::new_agent(agent_profile(), {"/srv/data", "/home/ada/work"}, 1000));
       },
       "The resolved Agent place grants do not match the profile."},
      // A routine run gets only the folders its Agent was granted.
      {"routine with a folder the Agent was not granted",
       [&] { return outcome(ChatThread::new_routine(chat_id, routine_id, "R", agent_profile(), {"/etc"}, 1000)); },
       "The resolved Agent place grants do not match the profile."},
      {"routine with a repeated folder",
       [&] {
         // The folder itself is granted. The expected message is the one for an invalid grant,
         // because the duplicate check runs before the search that would also fail.
         return outcome(
             ChatThread::new_routine(chat_id, routine_id, "R", agent_profile(), {"/srv/data", "/srv/data"}, 1000));
       },
       "A resolved Agent place grant is invalid."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.act(), c.expected) << c.name;
}

// The resolved list must be a subsequence of the profile's: places may be left out, but not
// reordered, repeated or added.
TEST(ChatSettings, ResolvedPlacesFollowTheProfileOrder) {
  const std::vector<std::string> profile = {"/a", "/b", "/c"};
  struct Case {
    std::vector<std::string> resolved;
    const char* expected;
  };
  // The messages separate two kinds of failure. A repeated, root or relative path is invalid in
  // itself; a well-formed path that is absent or out of order is a mismatch. /B is refused because
  // paths are compared with case. The four-place list fails on its length alone, before any path
  // is looked at.
  const Case cases[] = {
      {{}, "ok"},
      {{"/a", "/c"}, "ok"},
      {{"/b"}, "ok"},
      {{"/a", "/b", "/c"}, "ok"},
      {{"/c", "/b", "/a"}, "The resolved Agent place grants do not match the profile."},
      {{"/a", "/b", "/c", "/d"}, "The resolved Agent place grants do not match the profile."},
      {{"/a", "/a"}, "A resolved Agent place grant is invalid."},
      {{"/"}, "A resolved Agent place grant is invalid."},
      {{"b"}, "A resolved Agent place grant is invalid."},
      {{"/B"}, "The resolved Agent place grants do not match the profile."},
  };
  for (const auto& c : cases) {
    // The rows have no name, so the paths themselves identify a failing one.
    std::string label;
    for (const auto& p : c.resolved) label += p + " ";
    EXPECT_EQ(outcome(validate_resolved_profile_places(profile, c.resolved)), c.expected) << label;
  }
}

TEST(ChatSettings, ProfileDefaultsRespectTheEngine) {
  struct Case {
    const char* name;
    AgentEngine engine;
    std::optional<ChatRunMode> default_mode;
    bool default_plan;
    // Empty means the chat made no choice and the profile's default_plan applies; true or false
    // replaces it.
    std::optional<bool> plan_override;
    ChatRunMode mode;
    bool plan;
  };
  // The two override rows set the opposite of the profile's default, so a result taken from the
  // profile would fail. The codex row expects accept-edits, since there the profile itself is on
  // codex.
  const Case cases[] = {
      {"no default mode", E::ClaudeCode, std::nullopt, false, std::nullopt, ChatRunMode::AcceptEdits, false},
      {"codex full access", E::Codex, ChatRunMode::FullAccess, false, std::nullopt, ChatRunMode::AcceptEdits, false},
      {"claude full access with plan", E::ClaudeCode, ChatRunMode::FullAccess, true, std::nullopt,
       ChatRunMode::FullAccess, true},
      {"override switches plan off", E::ClaudeCode, ChatRunMode::ReadOnly, true, false, ChatRunMode::ReadOnly, false},
      {"override switches plan on", E::Grok, std::nullopt, false, true, ChatRunMode::AcceptEdits, true},
  };
  for (const auto& c : cases) {
    AgentChatProfile profile = agent_profile(c.engine);
    profile.default_mode = c.default_mode;
    profile.default_plan = c.default_plan;
    // The chat starts from the stock profile and not the one under test, so the defaults have to
    // replace settings that are already there.
    ChatThread thread = new_agent_chat(agent_profile());
    thread.builder_plan_override = c.plan_override;
    thread.apply_profile_defaults(profile);
    EXPECT_EQ(thread.provider, c.engine) << c.name;
    EXPECT_EQ(thread.mode, c.mode) << c.name;
    EXPECT_EQ(thread.plan, c.plan) << c.name;
  }
}

TEST(ChatSettings, ProfileUpdateReachesOnlyThisAgentsChats) {
  AgentChatProfile before = agent_profile();
  AgentChatProfile after = before;
  after.default_model = "opus";
  ChatThread draft = new_agent_chat(before);

  AgentChatProfile moved = after;
  // The id still matches; a different creation time is enough to make it another identity.
  moved.created_at_unix_ms += 1;
  EXPECT_EQ(outcome(draft.apply_agent_profile_update(before, moved)),
            "An agent profile update must preserve its identity.");

  ChatThread other = draft;
  // Now the update is about some other Agent, which is no error: the chat reports no change.
  other.profile_id = core::Uuid::v4();
  // The fallback is the opposite of the expected value, so an error fails the check too instead of
  // passing as false. The other value_or calls in these tests work the same way.
  EXPECT_EQ(other.apply_agent_profile_update(before, after).value_or(true), false);

  AgentChatProfile brief_only = before;  // nothing the chat sees
  EXPECT_EQ(draft.apply_agent_profile_update(before, brief_only).value_or(true), false);

  // The draft has no items, so the new default model reaches it.
  EXPECT_EQ(draft.apply_agent_profile_update(before, after).value_or(false), true);
  EXPECT_EQ(draft.model, "opus");

  // A used chat keeps its settings unless the engine changes.
  ChatThread used = with_transcript(new_agent_chat(before));
  // The same update as for the draft, but this chat has items and the engine did not change, so
  // nothing is applied.
  EXPECT_EQ(used.apply_agent_profile_update(before, after).value_or(true), false);
  EXPECT_EQ(used.model, std::nullopt);
}

TEST(ChatSettings, ModelOverrideSurvivesDefaultsButNotAnEngineChange) {
  AgentChatProfile before = agent_profile();
  ChatThread chat = new_agent_chat(before);
  // The engine stays the same here; the call matters because it sets the model override.
  ASSERT_TRUE(chat.configure_agent_model(E::ClaudeCode, "haiku", 2000));

  AgentChatProfile new_model = before;
  new_model.default_model = "opus";
  // The chat is still empty, so the defaults do run. The override keeps the model, and as mode and
  // plan come out equal, the update counts as no change.
  EXPECT_EQ(chat.apply_agent_profile_update(before, new_model).value_or(true), false);
  EXPECT_EQ(chat.model, "haiku");

  AgentChatProfile on_codex = before;
  on_codex.engine = E::Codex;
  // Adds items and session state, so that the engine change has something to reset and hand over.
  chat = with_transcript(chat);
  EXPECT_EQ(chat.apply_agent_profile_update(before, on_codex).value_or(false), true);
  EXPECT_EQ(chat.provider, E::Codex);
  EXPECT_TRUE(chat.needs_provider_handoff) << "the new engine has not seen the transcript";
  // The chosen haiku is not a codex model, so the chat is left without an explicit one.
  EXPECT_EQ(chat.model, std::nullopt);
  EXPECT_EQ(chat.resume_cursor, std::nullopt);
  EXPECT_EQ(chat.engine_usage_total, ChatUsage{});
  // Without a model the expected effort is low, whereas gpt-6-luna gave medium in the test above.
  EXPECT_EQ(chat.provider_options, (Selections{{"reasoningEffort", std::string("low")}}));
}

// An Agent that moves to an engine without chat must not drag its chats
// along: a chat on such an engine would vanish from every chat list.
TEST(ChatSettings, AgentMovingToAnEngineWithoutChatKeepsItsChatsOnAChatEngine) {
  AgentChatProfile before = agent_profile(E::Codex);
  before.default_model = "gpt-6-sol";
  AgentChatProfile after = before;
  after.engine = E::Gemini;
  // Gemini accepts no chat model, so the moved profile has none. The draft below must nevertheless
  // keep its codex model.
  after.default_model.reset();
  after.default_mode = ChatRunMode::ReadOnly;

  ChatThread used = with_transcript(new_agent_chat(before));
  const ChatThread used_before = used;
  // Neither step applies: the new engine cannot chat, so there is no move, and the items keep the
  // defaults away.
  EXPECT_EQ(used.apply_agent_profile_update(before, after).value_or(true), false);
  EXPECT_EQ(used, used_before);

  ChatThread draft = new_agent_chat(before);
  // Just the mode changes, from accept-edits to read-only, which is enough for the update to
  // report true.
  ASSERT_EQ(outcome(draft.apply_agent_profile_update(before, after)), "ok");
  EXPECT_EQ(draft.provider, E::Codex);
  EXPECT_EQ(draft.model, "gpt-6-sol");
  EXPECT_EQ(draft.mode, ChatRunMode::ReadOnly) << "the other defaults still apply";
  EXPECT_TRUE(draft.validate_scoped());

  ChatThread refreshed = new_agent_chat(before);
  // Refreshing follows the same rule as the update. The empty list of places is valid and clears
  // the ones the draft had.
  ASSERT_EQ(outcome(refreshed.refresh_agent_draft(after, {}, 2000)), "ok");
  EXPECT_EQ(refreshed.provider, E::Codex);

  AgentChatProfile back = after;
  back.engine = E::ClaudeCode;
  // Returning to an engine that can chat counts as an engine change from gemini, so even the used
  // chat moves, from codex to claude-code.
  EXPECT_EQ(used.apply_agent_profile_update(after, back).value_or(false), true);
  EXPECT_EQ(used.provider, E::ClaudeCode);
}

TEST(ChatSettings, RefreshAgentDraft) {
  AgentChatProfile profile = agent_profile();
  ChatThread draft = new_agent_chat(profile);
  // Stands for a session of the old engine, which must be gone once the engine changes.
  draft.resume_cursor = "old";

  AgentChatProfile changed = profile;
  changed.engine = E::OpenCode;
  // open-code has no fixed catalog here; any well-formed identifier is accepted, including one
  // with a slash.
  changed.default_model = "provider/model-1";
  ASSERT_EQ(outcome(draft.refresh_agent_draft(changed, {"/home/ada/notes"}, 2000)), "ok");
  EXPECT_EQ(draft.provider, E::OpenCode);
  EXPECT_EQ(draft.model, "provider/model-1");
  EXPECT_EQ(draft.places, std::vector<std::string>{"/home/ada/notes"});
  EXPECT_EQ(draft.resume_cursor, std::nullopt);
  // A refreshed draft has no total at all, unlike a provider switch in the settings operations,
  // which leaves a zero total.
  EXPECT_EQ(draft.engine_usage_total, std::nullopt);
  EXPECT_EQ(draft.updated_at_unix_ms, 2000);

  // The draft itself could be refreshed, so the error comes from the places, which are checked
  // first.
  EXPECT_EQ(outcome(draft.refresh_agent_draft(changed, {"/nowhere"}, 3000)),
            "The resolved Agent place grants do not match the profile.");
  // The refresh above set the last update to 2000, so 1999 is too early. This operation reports
  // that with its general message and not the timestamp one.
  EXPECT_EQ(outcome(draft.refresh_agent_draft(changed, {}, 1999)),
            "Only an untouched Agent draft can refresh its defaults.");
  ChatThread used = draft;
  // One item is enough to make the draft count as used.
  used.items.push_back(item("u", ChatItemKind::User, "hi"));
  EXPECT_EQ(outcome(used.refresh_agent_draft(changed, {}, 3000)),
            "Only an untouched Agent draft can refresh its defaults.");
  AgentChatProfile stranger = changed;
  // The profile is otherwise identical, so the refusal rests on the id: a draft takes defaults
  // from its own Agent and no other.
  stranger.id = core::Uuid::v4();
  EXPECT_EQ(outcome(draft.refresh_agent_draft(stranger, {}, 3000)),
            "Only an untouched Agent draft can refresh its defaults.");
}

}  // namespace
}  // namespace vz::domain
