#include "app/commands/command_catalog.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/commands/commands_ts.hpp"
#include "libs/core/json/json_codec.hpp"
#include "web/command_authority.hpp"

namespace vz::app::commands {
namespace {

std::vector<const CommandEntry*> application_commands() {
  std::vector<const CommandEntry*> out;
  for (const CommandEntry& entry : command_catalog()) {
    if (!is_shell_command(entry.data.name)) out.push_back(&entry);
  }
  return out;
}

bool is_snake_case(std::string_view name) {
  return !name.empty() && name.front() != '_' && name.back() != '_' &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

TEST(CommandCatalog, HoldsEveryCommandOnceInItsOnePermission) {
  EXPECT_EQ(command_catalog().size(), 285u);
  const auto application = application_commands();
  EXPECT_EQ(application.size(), 276u);
  std::set<std::string_view> names;
  for (const CommandEntry* entry : application) {
    EXPECT_TRUE(is_snake_case(entry->data.name)) << entry->data.name;
    EXPECT_TRUE(names.insert(entry->data.name).second) << entry->data.name << " twice";
    EXPECT_EQ(entry->data.runs, Runs::Task) << entry->data.name;
    EXPECT_NE(entry->task, nullptr) << entry->data.name;
  }
}

// The permission table the shell's manifest carries: identifier and size.
std::map<std::string_view, std::size_t> expected_permission_sizes() {
  return {
      {"agent-arrangement", 3},
      {"agent-data", 12},
      {"agent-drafting", 5},
      {"agent-install", 5},
      {"agent-messaging", 3},
      {"agent-resume", 6},
      {"agent-runtime", 4},
      {"agent-usage", 2},
      {"allow-manual-worktrees", 4},
      {"app-lifecycle", 2},
      {"app-menu", 1},
      {"app-update", 9},
      {"auth-session", 11},
      {"browser-pane", 6},
      {"chat-attachments", 4},
      {"chat-history", 25},
      {"chat-runtime", 7},
      {"chat-search", 2},
      {"claude-accounts", 6},
      {"codex-accounts", 3},
      {"credit-balance", 1},
      {"dictation", 12},
      {"discord-presence", 3},
      {"external-links", 1},
      {"file-links", 1},
      {"files-drafts", 2},
      {"files-resource", 6},
      {"hosted-service", 2},
      {"keep-alive", 2},
      {"launch-presets", 3},
      {"legacy-agent-sessions", 1},
      {"legacy-import", 7},
      {"notification-center", 11},
      {"plugin-connections", 2},
      {"prompt-library", 3},
      {"remote-control", 2},
      {"routine-data", 6},
      {"shell-state", 13},
      {"task-execution", 6},
      {"tavren-memory", 14},
      {"tavren-voice", 7},
      {"telemetry-preferences", 3},
      {"terminal-assist", 3},
      {"terminal-host", 7},
      {"terminal-session", 12},
      {"ticket-data", 7},
      {"usage-meter", 3},
      {"voice-create", 6},
      {"workspace-changes", 3},
      {"workspace-git", 7},
  };
}

TEST(CommandCatalog, EachPermissionHoldsItsCommandsInOneRunByIdentifier) {
  const std::map<std::string_view, std::size_t> expected = expected_permission_sizes();
  const std::vector<PermissionSet> sets = permission_sets();
  ASSERT_EQ(sets.size(), 50u);
  std::map<std::string_view, std::size_t> found;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(sets[i - 1].identifier, sets[i].identifier) << "one run per permission, by identifier";
    }
    found[sets[i].identifier] = sets[i].commands.size();
  }
  EXPECT_EQ(found, expected);
}

TEST(CommandCatalog, CallerChecksKeepTheirGroupsAndOnlyReadsGoWithoutOne) {
  std::map<Check, std::size_t> counts;
  std::set<std::string_view> unchecked;
  for (const CommandEntry* entry : application_commands()) {
    ++counts[entry->data.check];
    if (entry->data.check == Check::None) unchecked.insert(entry->data.name);
  }
  EXPECT_EQ(counts[Check::General], 145u);
  EXPECT_EQ(counts[Check::InBody], 9u)
      << "the notification and browser surface commands that check their schema first";
  EXPECT_EQ(counts[Check::SignIn], 11u);
  EXPECT_EQ(counts[Check::Changes], 45u) << "unmarked commands that change data or start work";
  std::size_t feature = 0;
  for (const auto& [check, count] : counts) {
    if (check > Check::SignIn) feature += count;
  }
  EXPECT_EQ(feature, 46u);
  // Adding a command here needs a reason: it must only read.
  const std::set<std::string_view> reads = {
      "get_agent_availability",
      "list_agent_chat_summaries",
      "list_agent_profiles",
      "list_agent_rail_activity",
      "list_agent_starters",
      "list_chat_summaries",
      "list_live_chat_runs",
      "list_routines",
      "load_agent_chat_thread",
      "load_agent_mind",
      "load_agent_profile",
      "load_agent_skill",
      "load_chat_thread",
      "plugin_connections",
      "read_agent_chat_turn_updates",
      "read_chat_turn_updates",
      "read_workspace_changes",
      "read_workspace_file_diff",
      "tavren_memory_read",
      "tavren_persona_get",
  };
  EXPECT_EQ(unchecked, reads);
}

TEST(CommandCatalog, ArgumentNamesAndCaps) {
  std::map<std::string_view, std::vector<std::string_view>> unusual;
  std::size_t without = 0;
  for (const CommandEntry* entry : application_commands()) {
    const auto names = entry->data.arguments.view();
    if (names.empty()) ++without;
    if (names.size() == 1 && names[0] == "request") continue;
    if (!names.empty()) unusual[entry->data.name] = {names.begin(), names.end()};
    EXPECT_GE(entry->data.max_argument_bytes, kDefaultCap);
  }
  EXPECT_EQ(without, 49u);
  EXPECT_EQ(unusual, (std::map<std::string_view, std::vector<std::string_view>>{
                         {"telemetry_set_preferences", {"preferences"}},
                         {"voice_context_read", {"workspaceId", "request"}},
                         {"voice_live_connect", {"request", "events"}},
                         {"voice_tavren_prompt", {"workspaceId", "request"}},
                     }));
  // A pasted image of 25 MiB, base64 encoded, fits with room for its record.
  for (const CommandEntry& entry : command_catalog()) {
    if (entry.data.name == "stage_terminal_clipboard_image") {
      EXPECT_GT(entry.data.max_argument_bytes, 34'952'536u + 4096);
    }
    // So does a share card of 20 MiB.
    if (entry.data.name == "agent_usage_save_card") {
      EXPECT_GT(entry.data.max_argument_bytes, 27'962'028u + 4096);
    }
    if (is_shell_command(entry.data.name)) {
      EXPECT_EQ(entry.data.runs, Runs::MainThread) << entry.data.name;
      EXPECT_NE(entry.main_thread, nullptr) << entry.data.name;
    }
  }
}

TEST(MainWindowAuthority, AdmitsEveryCommandFromTheMainWebViewAndNoOtherLabelAnyCommand) {
  const auto allowed = main_window_commands();
  ASSERT_EQ(allowed.size(), 285u);
  EXPECT_TRUE(std::is_sorted(allowed.begin(), allowed.end()));
  const web::CommandAuthority authority = web::main_window_authority(allowed);
  EXPECT_EQ(authority.size(), 285u);
  const std::vector<std::string_view> other_labels = {
      "browser-pane-3f2a", "browser", "settings", "Main", "MAIN", "main ", " main", "main-child", "mainwindow", "",
  };
  for (const CommandEntry& entry : command_catalog()) {
    const std::string_view name = entry.data.name;
    EXPECT_TRUE(authority.admits(name, "main", true)) << name;
    EXPECT_FALSE(authority.admits(name, "main", false)) << name << " from a page of another origin";
    for (std::string_view label : other_labels) EXPECT_FALSE(authority.admits(name, label, true)) << name << label;
  }
  for (std::string_view refused :
       {"plugin:event|emit", "plugin:event|emit_to", "plugin:window|scale_factor", "plugin:window|is_fullscreen",
        "plugin:window|inner_size", "Bootstrap", "list-manual-worktrees", "bootstrap ", ""}) {
    EXPECT_FALSE(authority.admits(refused, "main", true)) << refused;
  }
}

TEST(SurfaceRefusal, EachCheckGivesItsGroupsRefusalInItsForm) {
  struct Case {
    Check check;
    std::string json;
  };
  const std::vector<Case> cases = {
      {Check::General, R"({"code":"invalid_request","message":"This request is not allowed from this surface."})"},
      {Check::Changes, R"({"code":"invalid_request","message":"This request is not allowed from this surface."})"},
      {Check::SignIn,
       R"({"code":"auth_surface_denied","message":"Authentication is not available from this surface."})"},
      {Check::TaskExecution,
       R"({"code":"access_denied","message":"Task execution is available only in the main app window."})"},
      {Check::Tickets,
       R"({"code":"access_denied","message":"Local tasks are available only in the main app window."})"},
      {Check::GitChanges,
       R"({"code":"invalid_request","message":"Git changes are available only in the main app window."})"},
      {Check::ManualWorktrees, R"("Invalid worktree request.")"},
      {Check::AgentMessaging, R"("Agent messaging could not be loaded or updated. Refresh and try again.")"},
      {Check::PersonaReflection, R"("Tavren could not review that call. Nothing else was changed.")"},
      {Check::ClaudeSignIn, R"("Sign in to Velmora before managing Claude accounts.")"},
      {Check::CodexSignIn, R"("Sign in to Velmora before managing Codex accounts.")"},
      {Check::ClaudeAccountRequest, R"("The Claude account request is invalid.")"},
      {Check::CodexAccountRequest, R"("The Codex account request is invalid.")"},
      {Check::DiscordPresence, R"("Discord presence could not be updated. Try again.")"},
      {Check::PluginRequest, R"("The plugin request is invalid.")"},
  };
  // Every check but None and InBody, which leave the refusal to the body.
  ASSERT_EQ(cases.size(), static_cast<std::size_t>(Check::PluginRequest) - 1);
  for (const Case& c : cases) {
    auto refusal = surface_refusal(c.check);
    ASSERT_TRUE(refusal.has_value()) << c.json;
    EXPECT_EQ(domain::to_json(*refusal).dump(), c.json);
    EXPECT_FALSE(refusal->report.has_value());
  }
  EXPECT_FALSE(surface_refusal(Check::None).has_value());
  EXPECT_FALSE(surface_refusal(Check::InBody).has_value());
}

}  // namespace

// A command of the test catalog below, with a described request and reply.
namespace contract_sample {

struct Rename {
  std::string name;
  std::optional<std::uint8_t> slot;
};
struct Renamed {
  std::vector<std::string> names;
};

constexpr auto kRename = core::codec::record<Rename>("RenameRequest", core::codec::field("name", &Rename::name),
                                                     core::codec::field("slot", &Rename::slot));
constexpr auto kRenamed = core::codec::record<Renamed>("Renamed", core::codec::field("names", &Renamed::names));

VZ_DESCRIBE(kRename)
VZ_DESCRIBE(kRenamed)

std::expected<Renamed, domain::CommandError> rename_body(domain::CommandCaller, Rename request) {
  return Renamed{{request.name}};
}
std::expected<core::Json, domain::CommandError> untyped_body(std::string text) { return core::Json(text); }

}  // namespace contract_sample

namespace {

TEST(CommandsTs, EachCommandsArgumentsAndReplyComeFromItsRecordsDescriptions) {
  const std::array catalog = {
      bind_task<&contract_sample::rename_body>(CommandData{"rename_thing", "things", kRequest}),
      bind_task<&contract_sample::untyped_body>(CommandData{"echo", "things", kRequest}),
      unbuilt(CommandData{"voice_context_read", "tavren-voice", kWorkspaceAndRequest}),
      CommandEntry{CommandData{"plugin:event|listen", "core:event:allow-listen", kEvent, Check::None}},
  };
  EXPECT_EQ(commands_typescript(catalog),
            "// Generated from the command catalog and the descriptions of the records its\n"
            "// commands read and write. Do not edit: build the target vz_write_commands_ts.\n"
            "import * as c from \"./check\";\n\n"
            "const RenameRequest = c.object({\"name\": c.string}, {\"slot\": c.integer(0, 255)});\n"
            "const Renamed = c.object({\"names\": c.array(c.string)}, {});\n\n"
            "export const commandArguments = {\n"
            "  rename_thing: [\"request\"],\n"
            "  echo: [\"request\"],\n"
            "  voice_context_read: [\"workspaceId\", \"request\"],\n"
            "  \"plugin:event|listen\": [\"event\"],\n"
            "} as const;\n"
            "export type CommandName = keyof typeof commandArguments;\n\n"
            "export const commandRequests = {\n"
            "  rename_thing: { request: RenameRequest },\n"
            "  echo: { request: c.string },\n"
            "  voice_context_read: { workspaceId: c.unknown, request: c.unknown },\n"
            "  \"plugin:event|listen\": { event: c.unknown },\n"
            "} as const;\n\n"
            "export const commandReplies = {\n"
            "  rename_thing: Renamed,\n"
            "  echo: c.unknown,\n"
            "  voice_context_read: c.unknown,\n"
            "  \"plugin:event|listen\": c.unknown,\n"
            "} as const;\n\n"
            "export type RequestOf<C extends CommandName> = {\n"
            "  readonly [K in keyof (typeof commandRequests)[C]]: c.Sendable<c.Checked<(typeof commandRequests)[C][K]>>;\n"
            "};\n"
            "export type ReplyOf<C extends CommandName> = c.Checked<(typeof commandReplies)[C]>;\n\n"
            "export const records = {RenameRequest, Renamed} as const;\n\n"
            "export const mainWindowCommands: readonly CommandName[] = [\n"
            "  \"echo\",\n"
            "  \"plugin:event|listen\",\n"
            "  \"rename_thing\",\n"
            "  \"voice_context_read\",\n"
            "];\n");
}

TEST(CommandsTs, ADescribedBodyReadsAndAnswersThroughItsDescriptions) {
  const CommandEntry entry = bind_task<&contract_sample::rename_body>(CommandData{"rename_thing", "things", kRequest});
  CommandScope scope(entry.data, "main", nullptr, nullptr, nullptr);
  const auto run = [&](const char* arguments) {
    boost::asio::io_context io;
    std::optional<CommandOutcome> outcome;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { outcome = co_await entry.task(scope, *core::parse_json(arguments)); },
        boost::asio::detached);
    io.run();
    return *outcome;
  };
  EXPECT_EQ(run(R"({"request":{"name":"a","slot":3}})")->dump(), R"({"names":["a"]})");
  EXPECT_FALSE(run(R"({"request":{"name":"a","slot":300}})").has_value());
  EXPECT_FALSE(run(R"({"request":{"slot":1}})").has_value());
}

// The front end's copy of the contract is the one the catalog writes; after
// changing a command or a record it reads or writes, build the target
// vz_write_commands_ts.
TEST(CommandsTs, TheFrontEndsContractIsCurrent) {
  std::ifstream file(VZ_COMMANDS_TS, std::ios::binary);
  ASSERT_TRUE(file) << VZ_COMMANDS_TS;
  const std::string stored{std::istreambuf_iterator<char>(file), {}};
  EXPECT_TRUE(stored == commands_typescript(command_catalog()))
      << VZ_COMMANDS_TS << " is not what the catalog writes: build the target vz_write_commands_ts";
}

}  // namespace
}  // namespace vz::app::commands
