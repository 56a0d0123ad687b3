/*
 * Pins down the exact argument lists, standard-input text, Agent scopes and refusals that the two
 * launch builders return for Claude Code and Codex chats. The fixture supplies a temporary working
 * folder and simple threads, build() runs the plain builder with a fixed prompt and briefing, and
 * spawned() puts the extra-folder arguments in front of the result. Argument lists are mostly
 * compared whole and in order, so adding, dropping or moving one flag fails a table row. The tests
 * only read the returned launch and start no engine program.
 */
#include "chat/runs/launch/provider_turn_launch.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/chat/chat_item.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::chat {
namespace {

using domain::AgentEngine;
using domain::ChatApplicationErrorKind;
using domain::ChatRunMode;
using domain::ChatThread;
using Args = std::vector<std::string>;

// Both ids are dereferenced without a check during static initialisation, so the literals must
// stay well formed. They differ so that an Agent's account scope can't pass for a workspace's.
const core::Uuid kLaunchAgentId = *core::Uuid::parse("0a000000-0000-4000-8000-00000000000a");
const core::Uuid kLaunchWorkspaceId = *core::Uuid::parse("0b000000-0000-4000-8000-00000000000b");

// gtest builds a new fixture for each test, so every test gets its own working folder and none
// depends on the order of the others.
class TurnLaunch : public ::testing::Test {
 protected:
  // Made anew for each call because the builders take the working directory by value. The
  // dereference relies on the temporary folder existing.
  agents::ProviderWorkingDirectory folder() const {
    return *agents::ProviderWorkingDirectory::try_from_backend_path(work_.path());
  }
  // The canonical spelling, as the Codex row expects it after --cd. The raw temporary path may run
  // through a symbolic link on some systems and would then not match.
  std::string work() const { return agents::canonical_provider_directory(work_.path())->native(); }

  // A general chat that belongs to no Agent and no workspace. The mode is written after
  // construction, so a row's access level is the one named here and not a default of new_general.
  static ChatThread thread(AgentEngine engine, ChatRunMode mode = ChatRunMode::AcceptEdits) {
    ChatThread chat = ChatThread::new_general(engine, std::nullopt, 1'000);
    chat.mode = mode;
    return chat;
  }

  // The expected lists and inputs spell out "BRIEF" and "Fix it", so changing either literal here
  // means changing them there too. The default authority adds no restriction.
  std::expected<ProviderTurnLaunch, domain::ChatApplicationError> build(const ChatThread& chat,
                                                                        std::vector<std::filesystem::path> extra = {},
                                                                        TurnAuthority authority = {}) const {
    return build_provider_launch_with_briefing(chat, "Fix it", folder(), "BRIEF", extra, authority);
  }

  // The list the program is started with: the folder arguments in front.
  static Args spawned(const ProviderTurnLaunch& turn) {
    // The launch keeps its own arguments and the extra folders apart; joining them depends on the
    // engine kind. With no extra folders the result equals launch.arguments().
    return *agents::translate_additional_directories(turn.launch.kind(), turn.launch.arguments(),
                                                     turn.launch.additional_directories());
  }

  vz::testing::TempDir work_;
};

// The part common to all Claude Code rows; only the permission mode and the disallowed tools vary.
// The empty server list together with --strict-mcp-config means no MCP server from the user's own
// settings is loaded. The last value has to match the briefing that build() passes.
Args claude_head(std::string_view permission, std::string_view disallowed) {
  return {"-p",
          "--safe-mode",
          "--output-format",
          "stream-json",
          "--verbose",
          "--include-partial-messages",
          "--permission-mode",
          std::string(permission),
          "--mcp-config",
          R"({"mcpServers":{}})",
          "--strict-mcp-config",
          "--setting-sources",
          "user",
          "--disallowedTools",
          std::string(disallowed),
          "--append-system-prompt",
          "BRIEF"};
}

// Takes the head by value so it can be extended in place and returned, leaving the caller's copy
// as it was.
Args joined(Args head, const Args& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Each thread differs from the accept-edits one in few settings, so a failing row points at the
// setting that changed the list. Bash is disallowed in every row except the two that run with
// bypassPermissions.
TEST_F(TurnLaunch, ClaudeCodeArgumentVectorsByModeAndSettings) {
  ChatThread accept = thread(AgentEngine::ClaudeCode);
  ChatThread full = thread(AgentEngine::ClaudeCode, ChatRunMode::FullAccess);
  ChatThread read_only = thread(AgentEngine::ClaudeCode, ChatRunMode::ReadOnly);
  // Full access on purpose: the plan flag has to win over it, giving permission mode "plan" and
  // disallowing Bash again.
  ChatThread planning = thread(AgentEngine::ClaudeCode, ChatRunMode::FullAccess);
  planning.plan = true;
  ChatThread implementing = planning;
  // The plan flag is still set in this copy, but a pending implement action means the turn isn't
  // planning, so the thread's full access counts again. The random plan id doesn't appear in the
  // arguments.
  implementing.pending_plan_action = domain::ChatPlanAction::implement(core::Uuid::v4(), 1);
  ChatThread tuned = thread(AgentEngine::ClaudeCode);
  // This alias is expanded to "claude-fable-5-1" in the expected arguments, while "opus" further
  // down is passed on unchanged.
  tuned.model = "fable";
  tuned.provider_options = {{"effort", std::string("high")}};
  tuned.resume_cursor = "sess-1";
  ChatThread agent = thread(AgentEngine::ClaudeCode);
  // A profile id makes this an Agent's chat even through the plain builder, which adds SendMessage
  // and ListAgents to the disallowed tools.
  agent.profile_id = kLaunchAgentId;
  agent.model = "opus";

  // Expected only where the turn may act; the read-only and plan rows end at the briefing with no
  // allowed tools.
  const Args web = {"--allowedTools", "WebSearch,WebFetch"};
  struct Row {
    const char* name;
    // Points at the locals above, which must outlive the table; the loop also compares the
    // launch's thread id with this thread's.
    const ChatThread* chat;
    Args expected;
  };
  const Row rows[] = {
      {"accept edits", &accept, joined(claude_head("acceptEdits", "Bash,mcp__*"), web)},
      {"full access", &full,
       joined(claude_head("bypassPermissions", "mcp__*"),
              {"--allowedTools", "WebSearch,WebFetch", "--dangerously-skip-permissions"})},
      {"read only", &read_only, claude_head("plan", "Bash,mcp__*")},
      {"plan mode", &planning, claude_head("plan", "Bash,mcp__*")},
      {"implementing a plan", &implementing,
       joined(claude_head("bypassPermissions", "mcp__*"),
              {"--allowedTools", "WebSearch,WebFetch", "--dangerously-skip-permissions"})},
      {"effort, model alias and resume", &tuned,
       joined(claude_head("acceptEdits", "Bash,mcp__*"), {"--allowedTools", "WebSearch,WebFetch", "--effort", "high",
                                                          "--model", "claude-fable-5-1", "--resume", "sess-1"})},
      {"an Agent's chat", &agent,
       joined(claude_head("acceptEdits", "Bash,mcp__*,SendMessage,ListAgents"),
              {"--allowedTools", "WebSearch,WebFetch", "--model", "opus"})},
  };
  for (const Row& row : rows) {
    auto built = build(*row.chat);
    // Stops the test here, since the next lines dereference the result and an error holds no
    // launch.
    ASSERT_TRUE(built) << row.name;
    EXPECT_EQ(built->launch.arguments(), row.expected) << row.name;
    // No extra folders are given, so translating them must leave the list untouched.
    EXPECT_EQ(spawned(*built), row.expected) << row.name;
    EXPECT_EQ(built->launch.input_mode(), agents::ProviderInputMode::StdinChunk) << row.name;
    EXPECT_EQ(built->thread_id, row.chat->id) << row.name;
  }
  // The briefing travels only as an argument; the prompt alone on input.
  EXPECT_EQ(build(accept)->stdin_text, "Fix it");
}

TEST_F(TurnLaunch, CodexArgumentVectorsAndInput) {
  // The sandbox name is the only part that varies. It sits at index 10, counting from zero, which
  // the read-only companion check in RefusedSettings relies on.
  auto head = [&](std::string_view sandbox) {
    return Args{"--search",
                "exec",
                "--ignore-user-config",
                "--json",
                "--skip-git-repo-check",
                "--color",
                "never",
                "--cd",
                work(),
                "-s",
                std::string(sandbox),
                "-c",
                R"(approval_policy="never")",
                "-c",
                R"(model_reasoning_summary="detailed")"};
  };
  // No model is set, so the expected list carries kDefaultCodexModel after -m.
  ChatThread fresh = thread(AgentEngine::Codex);
  ChatThread read_only = thread(AgentEngine::Codex, ChatRunMode::ReadOnly);
  ChatThread planning = thread(AgentEngine::Codex);
  // Planning lowers the sandbox from workspace-write to read-only, although the thread itself is
  // in accept-edits mode.
  planning.plan = true;
  ChatThread resumed = thread(AgentEngine::Codex);
  resumed.model = "gpt-6-sol";
  // The option is stored as "reasoningEffort" but sent as the configuration key
  // model_reasoning_effort, with the value in quotes because -c takes TOML.
  resumed.provider_options = {{"reasoningEffort", std::string("ultra")}};
  // A resumed conversation has had its briefing already, so the expected input is the prompt
  // alone, without "BRIEF" and the separator.
  resumed.resume_cursor = "019a-thread";

  struct Row {
    const char* name;
    const ChatThread* chat;
    Args expected;
    // Empty means the loop doesn't compare the input; the plan row uses this because its wrapped
    // prompt is checked in parts after the loop.
    std::string input;
  };
  // Every list ends in "--" and "-": the first ends the options, the second makes Codex read the
  // prompt from standard input.
  const Row rows[] = {
      {"new conversation", &fresh, joined(head("workspace-write"), {"-m", "gpt-5.6-sol", "--", "-"}),
       "BRIEF\n\n---\n\nFix it"},
      {"read only", &read_only, joined(head("read-only"), {"-m", "gpt-5.6-sol", "--", "-"}), "BRIEF\n\n---\n\nFix it"},
      {"plan mode", &planning, joined(head("read-only"), {"-m", "gpt-5.6-sol", "--", "-"}), ""},
      {"resumed with effort", &resumed,
       joined(head("workspace-write"),
              {"-c", R"(model_reasoning_effort="ultra")", "-m", "gpt-6-sol", "resume", "019a-thread", "--", "-"}),
       "Fix it"},
  };
  for (const Row& row : rows) {
    auto built = build(*row.chat);
    ASSERT_TRUE(built) << row.name;
    EXPECT_EQ(built->launch.arguments(), row.expected) << row.name;
    if (!row.input.empty()) {
      EXPECT_EQ(built->stdin_text, row.input) << row.name;
    }
  }
  // Plan mode wraps the prompt; the briefing still leads a new conversation.
  const std::string planned = build(planning)->stdin_text;
  EXPECT_TRUE(planned.starts_with("BRIEF\n\n---\n\n")) << planned;
  EXPECT_NE(planned.find("Fix it"), std::string::npos);
  EXPECT_NE(planned, "BRIEF\n\n---\n\nFix it");
}

// A thread handed to another engine can't continue the old engine's session, so the conversation
// so far travels in the input instead.
TEST_F(TurnLaunch, HandoffDropsTheResumeAndIsNotFresh) {
  ChatThread chat = thread(AgentEngine::Codex);
  chat.resume_cursor = "old-session";
  // Set together with a resume cursor, so the test shows that the flag wins over the cursor.
  chat.needs_provider_handoff = true;
  domain::ChatItem said;
  said.id = "u1";
  said.kind = domain::ChatItemKind::User;
  said.text = "Earlier question";
  chat.items.push_back(said);
  auto built = build(chat);
  ASSERT_TRUE(built);
  const Args& args = built->launch.arguments();
  EXPECT_EQ(std::find(args.begin(), args.end(), "resume"), args.end());
  // The transcript has an item, so the conversation isn't new even though nothing is resumed.
  EXPECT_FALSE(built->fresh_conversation);
  // Without a resume the briefing leads, then the handed-over conversation.
  EXPECT_TRUE(built->stdin_text.starts_with("BRIEF\n\n---\n\n"));
  EXPECT_NE(built->stdin_text.find("Earlier question"), std::string::npos);

  EXPECT_TRUE(build(thread(AgentEngine::ClaudeCode))->fresh_conversation);
  ChatThread resumed = thread(AgentEngine::ClaudeCode);
  resumed.resume_cursor = "abc";
  // A cursor alone, with no items, is enough to make the conversation not fresh.
  EXPECT_FALSE(build(resumed)->fresh_conversation);
}

TEST_F(TurnLaunch, RefusedSettings) {
  // Builds a thread and applies one row's change to it, so each row shows only the setting that
  // gets it refused.
  auto with = [](AgentEngine engine, auto change) {
    ChatThread chat = ChatThread::new_general(engine, std::nullopt, 1'000);
    change(chat);
    return chat;
  };
  // Bad options, models, modes and cursors share this sentence; an engine that can't chat here has
  // its own.
  const std::string invalid = "The chat provider configuration is invalid.";
  struct Row {
    const char* name;
    ChatThread chat;
    std::string sentence;
  };
  const Row rows[] = {
      {"two Claude options",
       with(AgentEngine::ClaudeCode,
            [](ChatThread& c) {
              // The same option given twice is refused, rather than one value silently winning.
              c.provider_options = {{"effort", std::string("low")}, {"effort", std::string("high")}};
            }),
       invalid},
      {"effort on haiku",
       with(AgentEngine::ClaudeCode,
            [](ChatThread& c) {
              c.model = "haiku";
              c.provider_options = {{"effort", std::string("low")}};
            }),
       invalid},
      {"unknown Claude model", with(AgentEngine::ClaudeCode, [](ChatThread& c) { c.model = "gpt-6-sol"; }), invalid},
      {"Claude effort on Codex",
       with(AgentEngine::Codex,
            [](ChatThread& c) {
              c.provider_options = {{"effort", std::string("low")}};
            }),
       invalid},
      {"ultra on luna",
       with(AgentEngine::Codex,
            [](ChatThread& c) {
              // The Codex argument test accepts "ultra" with gpt-6-sol, so the refusal depends on
              // the pair of model and effort, not on the effort alone.
              c.model = "gpt-6-luna";
              c.provider_options = {{"reasoningEffort", std::string("ultra")}};
            }),
       invalid},
      {"Codex full access", with(AgentEngine::Codex, [](ChatThread& c) { c.mode = ChatRunMode::FullAccess; }), invalid},
      {"long resume cursor", with(AgentEngine::Codex, [](ChatThread& c) { c.resume_cursor = std::string(257, 'a'); }),
       invalid},
      {"resume cursor starting with a hyphen",
       with(AgentEngine::ClaudeCode, [](ChatThread& c) { c.resume_cursor = "-rf"; }), invalid},
      {"engine without chat", with(AgentEngine::Gemini, [](ChatThread&) {}),
       "The selected provider does not support chat."},
      {"protocol engine", with(AgentEngine::Grok, [](ChatThread&) {}), "The selected provider does not support chat."},
  };
  for (const Row& row : rows) {
    auto built = build(row.chat);
    ASSERT_FALSE(built) << row.name;
    ASSERT_EQ(built.error().kind(), ChatApplicationErrorKind::InvalidRequest) << row.name;
    EXPECT_EQ(built.error().sentence(), row.sentence) << row.name;
  }
  // At the edge: 256 characters pass.
  EXPECT_TRUE(build(with(AgentEngine::Codex, [](ChatThread& c) { c.resume_cursor = std::string(256, 'a'); })));
  // A read-only companion turns a full-access Codex chat read-only.
  auto remote = build(with(AgentEngine::Codex, [](ChatThread& c) { c.mode = ChatRunMode::FullAccess; }), {},
                      TurnAuthority{.read_only = true});
  // Without the read-only authority this same thread is refused in the table above, so the
  // authority has to be applied before the mode is judged.
  ASSERT_TRUE(remote);
  const Args& args = remote->launch.arguments();
  EXPECT_EQ(args[10], "read-only");
}

TEST_F(TurnLaunch, ExtraFolders) {
  vz::testing::TempDir extra;
  std::vector<std::filesystem::path> folders;
  // One more than kMaxAdditionalProviderDirectories, so the first 64 test the limit and the whole
  // list goes past it.
  for (int i = 0; i < 65; ++i) {
    folders.push_back(extra / ("d" + std::to_string(i)));
    // The folders have to exist, because the builder reads their canonical forms; a missing one is
    // among the refused lists below.
    std::filesystem::create_directories(folders.back());
  }
  std::vector<std::filesystem::path> two(folders.begin(), folders.begin() + 2);
  const std::string first = std::filesystem::canonical(two[0]).native();
  const std::string second = std::filesystem::canonical(two[1]).native();

  auto claude = build(thread(AgentEngine::ClaudeCode), two);
  ASSERT_TRUE(claude);
  const Args claude_args = spawned(*claude);
  // Claude Code takes one --add-dir followed by all the paths, then its own first argument, -p.
  // Codex, below, repeats the flag for each path.
  EXPECT_EQ(Args(claude_args.begin(), claude_args.begin() + 4), (Args{"--add-dir", first, second, "-p"}));
  auto codex = build(thread(AgentEngine::Codex), two);
  ASSERT_TRUE(codex);
  const Args codex_args = spawned(*codex);
  EXPECT_EQ(Args(codex_args.begin(), codex_args.begin() + 5),
            (Args{"--add-dir", first, "--add-dir", second, "--search"}));

  std::vector<std::filesystem::path> sixty_four(folders.begin(), folders.begin() + 64);
  EXPECT_TRUE(build(thread(AgentEngine::Codex), sixty_four));

  // Folders are compared by canonical form, so "d0/../d0" counts as a repeat of "d0".
  const std::vector<std::vector<std::filesystem::path>> refused = {
      folders,                               // 65
      {work_.path()},                        // the working folder itself
      {two[0], extra / "d0" / ".." / "d0"},  // the same folder twice
      {extra / "missing"},
  };
  for (const auto& list : refused) {
    auto built = build(thread(AgentEngine::ClaudeCode), list);
    ASSERT_FALSE(built) << list.size();
    // Folder trouble is reported as an unavailable provider, unlike the invalid request that bad
    // settings give.
    EXPECT_EQ(built.error().kind(), ChatApplicationErrorKind::ProviderUnavailable) << list.size();
  }
}

TEST_F(TurnLaunch, ScopesAndAgentLaunches) {
  ChatThread agent = thread(AgentEngine::ClaudeCode, ChatRunMode::FullAccess);
  agent.profile_id = kLaunchAgentId;
  auto attended = build_named_agent_provider_launch(agent, "Go", folder(), "BRIEF", {}, false);
  ASSERT_TRUE(attended);
  ASSERT_TRUE(attended->agent_scope);
  EXPECT_TRUE(attended->agent_scope->full_access);
  EXPECT_FALSE(attended->agent_scope->read_only);
  EXPECT_EQ(attended->agent_scope->agent_id, kLaunchAgentId);
  // The account scope names the Agent, not the thread.
  EXPECT_EQ(attended->launch.account_scope(), Args{"agent:" + kLaunchAgentId.to_string()});

  auto unattended = build_named_agent_provider_launch(agent, "Go", folder(), "BRIEF", {}, true);
  ASSERT_TRUE(unattended);
  // The thread still says full access; being unattended is what takes it away from the scope.
  EXPECT_FALSE(unattended->agent_scope->full_access);
  auto remote = build_named_agent_provider_launch(agent, "Go", folder(), "BRIEF", {}, false, {.read_only = true});
  ASSERT_TRUE(remote);
  // The companion's read-only authority also beats the full access that the same thread gets when
  // attended.
  EXPECT_TRUE(remote->agent_scope->read_only);
  EXPECT_FALSE(remote->agent_scope->full_access);

  // Every Agent launch asks for the plugin gateway with the thread's access,
  // serving the Agent's own tools; the gateway it gets is then the one MCP
  // server Claude Code loads.
  struct Asked {
    const std::expected<ProviderTurnLaunch, domain::ChatApplicationError>* built;
    bool read_only;
    bool full_access;
  };
  for (const Asked& asked :
       {Asked{&attended, false, true}, Asked{&unattended, false, false}, Asked{&remote, true, false}}) {
    const auto& request = (*asked.built)->launch.plugin_gateway_request();
    ASSERT_TRUE(request);
    EXPECT_EQ(*request, (agents::PluginGatewayRequest{.agent_id = kLaunchAgentId,
                                                      .thread_id = agent.id,
                                                      .tools_agent_id = kLaunchAgentId,
                                                      .read_only = asked.read_only,
                                                      .full_access = asked.full_access}));
    EXPECT_NE(std::ranges::find((*asked.built)->launch.arguments(), "--strict-mcp-config"),
              (*asked.built)->launch.arguments().end());
  }
  // A general chat has no Agent, so its launch asks for no gateway.
  EXPECT_FALSE(build(thread(AgentEngine::ClaudeCode), {})->launch.plugin_gateway_request());

  ChatThread cursor = agent;
  cursor.provider = AgentEngine::Cursor;
  // Moved off full access so that the engine is what gets refused, not the access level.
  cursor.mode = ChatRunMode::AcceptEdits;
  auto refused = build_named_agent_provider_launch(cursor, "Go", folder(), "BRIEF", {}, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ChatApplicationErrorKind::ProviderFailed);
  EXPECT_EQ(refused.error().diagnostic(), domain::ProviderDiagnostic::AcpAgentChatUnsupported);

  auto general = build_named_agent_provider_launch(thread(AgentEngine::ClaudeCode), "Go", folder(), "BRIEF", {}, false);
  ASSERT_FALSE(general);
  // The thread has no profile id, so there is no Agent to launch for.
  EXPECT_EQ(general.error().kind(), ChatApplicationErrorKind::NotFound);

  ChatThread in_workspace = thread(AgentEngine::Codex);
  in_workspace.workspace_id = kLaunchWorkspaceId;
  EXPECT_EQ(build(in_workspace)->launch.account_scope(), Args{"workspace:" + kLaunchWorkspaceId.to_string()});
}

}  // namespace
}  // namespace vz::chat
