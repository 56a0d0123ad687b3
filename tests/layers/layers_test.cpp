// The layers of the source tree, checked on every #include line of every
// C++ file (.cpp, .hpp, .h, .inc) in every folder, quoted or angle-bracket:
//
//   libs <- domain <- persistence, platform <- the feature folders <- web
//   <- app/telemetry <- app/shell <- app/commands <- app (the composition
//   root and the catalog) <- the contract tool
//
// The order is the tree's. The feature folders stand in the order of
// VZ_FOLDERS in the top CMakeLists.txt (account, agents, terminals, chat,
// ...), and inside each, its parts (the sub-folders that build a library of
// their own) stand in the order its CMakeLists.txt adds them: agents/launch
// before agents/process, terminals/manager before terminals/commands, the
// chat library before chat/commands. kFeatureFolders below writes that
// order out, and two tests hold it to the CMake files. A part includes only
// itself and the parts before it, its own folder's or an earlier folder's,
// so no arrow points up or sideways, there is no cycle, and no two top-level
// folders include each other. `libs/process` and `libs/tickets` stand on
// libs/core alone, `libs/pty_host` on libs/core and libs/process; the
// terminal host and tickets programs on the libraries alone. Test code
// (tests, fuzz targets, benchmarks and their helpers) may include what its
// folder may, its folder's own test helpers and `tests/support/`;
// production code never includes test code.
//
// A new folder fails the check until it is given a place below.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/layers/source_tree.hpp"

namespace {

namespace fs = std::filesystem;

struct Layer {
  std::string_view folder;
  // Folders its production code may include, besides its own.
  std::vector<std::string_view> may_include;
};

constexpr std::string_view kCore = "libs/core";
constexpr std::string_view kProcess = "libs/process";
constexpr std::string_view kPtyHost = "libs/pty_host";
constexpr std::string_view kTickets = "libs/tickets";

// A top-level feature folder and its parts, lower ones first. A part named
// here holds every file under it that no later, longer part holds ("chat" is
// the chat library: its service, attachments, runs, protocol engine, mail
// and routines).
struct FeatureFolder {
  std::string_view folder;
  std::vector<std::string_view> parts;
};

// In the order of VZ_FOLDERS; each folder's parts in the order of its
// CMakeLists.txt.
const std::vector<FeatureFolder> kFeatureFolders = {
    {"account", {"account"}},
    // The usage log parsers, the agent programs, their homes, hooks, SSH,
    // tools and reflection, the agent runtime module that the terminal and
    // chat modules stand on, Tavren's persona memory, and the commands on
    // Agents.
    {"agents",
     {"agents/usage", "agents/launch", "agents/process", "agents/accounts", "agents/meter", "agents/mind", "agents/creation", "agents/discovery",
      "agents/hooks", "agents/ssh", "agents/tools", "agents/reflection", "agents/runtime", "agents/persona", "agents/commands"}},
    // Terminals, the terminal host's desktop side, the terminal manager and
    // the terminal and workspace commands.
    {"terminals",
     {"terminals/attachments", "terminals/terminal_host", "terminals/assist", "terminals/manager",
      "terminals/git", "terminals/worktrees", "terminals/changes", "terminals/commands", "terminals/workspaces", "terminals/programs"}},
    // The chat library, the Files pane, the routine service with its
    // commands, then the chat module with its commands.
    {"chat", {"chat", "chat/files", "chat/routine_service", "chat/commands"}},
    {"tasks", {"tasks/tickets", "tasks/execution", "tasks/runtime", "tasks/commands"}},
    // The plugin vocabulary, the plugin HTTP transport and MCP client, the
    // connection store, the built-in adapters with Google Ads, the Unity
    // relay client, the loopback HTTP toolkit, the API-key setup page, OAuth
    // (token requests, discovery and sign-in), the risk policy, the gateway,
    // the upstream sessions, the plugin service with its connection attempts,
    // the gateway's authority and the gateway-wired agent programs.
    {"plugins", {"plugins/catalog", "plugins/http", "plugins/mcp", "plugins/store", "plugins/rest", "plugins/google_ads", "plugins/unity", "plugins/loopback", "plugins/setup", "plugins/oauth", "plugins/policy", "plugins/gateway", "plugins/upstream", "plugins/service", "plugins/authority", "plugins/provider"}},
    // The companion link: the pure protocol kit first, then the remote
    // library (the stored record, the relay client and the remote service).
    {"remote", {"remote/kit", "remote"}},
    {"browser", {"browser"}},
    // The hosted service's account features: credits and Auto.
    {"hosted", {"hosted"}},
    // Dictation and voice creation, on the hosted service's client; the
    // native side of the on-device engine, over whisper.cpp.
    {"voice", {"voice", "voice/whisper"}},
    // The notification centre, fed by chat runs, task execution and the
    // agent hooks, and Discord presence.
    {"notifications", {"notifications"}},
    // The profile-folder import: the planner core.
    {"import", {"import"}},
};

// The parts of every feature folder, lowest first.
const std::vector<std::string_view> kOrder = [] {
  std::vector<std::string_view> order;
  for (const FeatureFolder& folder : kFeatureFolders)
    order.insert(order.end(), folder.parts.begin(), folder.parts.end());
  // The desktop program: the embedded front end, crash reports and
  // telemetry, the window shell, the command framework, the composition
  // root with the catalog, and the tool that writes the front end's
  // contract from the catalog.
  for (std::string_view part :
       {"web", "app/telemetry", "app/shell", "app/commands", "app", "app/commands/typescript"}) {
    order.push_back(part);
  }
  return order;
}();

std::vector<std::string_view> join(std::initializer_list<std::vector<std::string_view>> parts) {
  std::vector<std::string_view> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const std::vector<Layer>& layers() {
  static const std::vector<Layer> table = [] {
    const std::vector<std::string_view> libraries = {kCore, kProcess, kPtyHost, kTickets};
    const std::vector<std::string_view> below_features = join({libraries, {"domain", "persistence", "platform"}});
    std::vector<Layer> rows = {
        {kCore, {}},
        {kProcess, {kCore}},
        {kPtyHost, {kCore, kProcess}},
        {kTickets, {kCore}},
        {"domain", {kCore}},
        {"persistence", {kCore, "domain"}},
        {"platform", join({libraries, {"domain"}})},
        {"pty_host", libraries},
        {"tickets", libraries},
        // Test code only.
        {"tests/support", below_features},
        {"tests/desktop", join({libraries, {"tests/support"}})},
        {"tests/layers", {}},
        {"tests/acp_sdk", join({below_features, {"agents/process", "chat"}})},
        {"tests/agent_programs", join({below_features, {"agents/process", "agents/accounts", "chat", "plugins/provider"}})},
        {"bench", join({below_features, kOrder, {"pty_host", "tickets"}})},
    };
    std::vector<std::string_view> below = below_features;
    for (std::string_view folder : kOrder) {
      // The embedded front end and the remote protocol kit stand on
      // libs/core alone.
      const bool core_alone = folder == "web" || folder == "remote/kit";
      rows.push_back({folder, core_alone ? std::vector<std::string_view>{kCore} : below});
      below.push_back(folder);
    }
    return rows;
  }();
  return table;
}

bool under(std::string_view path, std::string_view folder) {
  return path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/';
}

const Layer* layer_of(std::string_view path) {
  const Layer* best = nullptr;
  for (const Layer& layer : layers()) {
    if (under(path, layer.folder) && (best == nullptr || layer.folder.size() > best->folder.size())) best = &layer;
  }
  return best;
}

// Tests, fuzz targets, benchmarks and the helpers only they include.
bool is_test_code(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  for (std::string_view end : {"_test.cpp", "_fuzz.cpp", "_bench.cpp", "_test_support.hpp", "_test_values.hpp",
                               "_test_fixture.hpp", "_harness.hpp"}) {
    if (name.ends_with(end)) return true;
  }
  return name.starts_with("fake_") || under(path, "tests") || under(path, "bench") ||
         path.find("/test_support/") != std::string_view::npos;
}

// Why `file` may not include `target` (both from the repository root), or
// nothing when it may.
std::optional<std::string> refusal(std::string_view file, std::string_view target) {
  const Layer* from = layer_of(file);
  if (from == nullptr) return "the file lies in no known layer";
  const Layer* to = layer_of(target);
  if (to == nullptr) return "the included file lies in no known layer (includes start at the repository root)";
  const bool test = is_test_code(file);
  if (!test && is_test_code(target)) return "production code includes test code";
  if (to == from) return std::nullopt;
  if (std::ranges::find(from->may_include, to->folder) != from->may_include.end()) return std::nullopt;
  if (test && to->folder == "tests/support") return std::nullopt;
  // The desktop program's tests link all of it: a test under app/ may drive
  // the whole assembly.
  if (test && under(file, "app") && under(target, "app")) return std::nullopt;
  return std::string(from->folder) + " may not include " + std::string(to->folder);
}

struct Violation {
  std::string where;  // file:line
  std::string line;
  std::string reason;
};

std::vector<Violation> check_file(std::string_view file, std::istream& text) {
  static const std::regex quoted(R"(^\s*#\s*include\s*"([^"]+)\")");
  // An angle-bracket include of a path of this tree is held to the same rules.
  static const std::regex project_angle(
      R"(^\s*#\s*include\s*<((libs|domain|platform|persistence|terminals|agents|chat|account|tasks|plugins|remote|voice|browser|hosted|notifications|import|web|app|pty_host|tickets|tests|bench)/[^>]+)>)");
  static const std::regex test_framework(R"(^\s*#\s*include\s*<(gtest|gmock|benchmark)/)");
  std::vector<Violation> found;
  std::string line;
  for (int number = 1; std::getline(text, line); ++number) {
    std::smatch match;
    std::optional<std::string> why;
    if (std::regex_search(line, match, quoted) || std::regex_search(line, match, project_angle)) {
      why = refusal(file, match[1].str());
    } else if (!is_test_code(file) && std::regex_search(line, test_framework)) {
      why = "production code includes a test framework";
    }
    if (why) found.push_back({std::string(file) + ":" + std::to_string(number), line, *why});
  }
  return found;
}

TEST(Layers, EveryIncludeOfTheTreeFollowsTheLayers) {
  const fs::path root = VZ_SOURCE_ROOT;
  const auto files = vz::testing::cpp_sources(root);
  ASSERT_GT(files.size(), 100u) << "the tree was not found at " << root;
  for (const std::string& file : files) {
    std::ifstream text(root / file);
    ASSERT_TRUE(text) << file;
    for (const Violation& v : check_file(file, text)) ADD_FAILURE() << v.where << ": " << v.reason << "\n  " << v.line;
  }
}

// The rules themselves: each refusal the tree must never gain.
TEST(Layers, TheRulesRefuseEachKindOfWrongEdge) {
  struct Case {
    std::string_view file;
    std::string_view line;
    bool allowed;
  };
  const Case cases[] = {
      {"domain/chat/chat_item.cpp", R"(#include "libs/core/json.hpp")", true},
      {"persistence/database.cpp", R"(#include "domain/app_error.hpp")", true},
      {"persistence/workspaces/workspace_registry.cpp", R"(#include "platform/contracts.hpp")", false},
      {"domain/app_error.cpp", R"(#include "persistence/database.hpp")", false},
      {"libs/core/json.cpp", R"(#include "domain/value_json.hpp")", false},
      {"libs/pty_host/host_frames.cpp", R"(#include "libs/tickets/board.hpp")", false},
      {"libs/tickets/board.cpp", R"(#include "libs/core/json.hpp")", true},
      {"pty_host/main.cpp", R"(#include "libs/pty_host/host_socket.hpp")", true},
      {"pty_host/main.cpp", R"(#include "platform/contracts.hpp")", false},
      {"tickets/main.cpp", R"(#include "domain/app_error.hpp")", false},
      {"platform/terminal_backend.hpp", R"(#include "libs/pty_host/terminal_session.hpp")", true},
      {"platform/contracts.cpp", R"(#include "chat/service/chat_service.hpp")", false},
      {"chat/service/chat_service.cpp", R"(#include "agents/mind/agent_mind.hpp")", true},
      {"chat/service/chat_service.cpp", R"(#include "app/shell/shell.hpp")", false},
      {"web/asset_server.cpp", R"(#include "domain/app_error.hpp")", false},
      {"app/startup.cpp", R"(#include "chat/service/chat_service.hpp")", true},
      {"app/startup.cpp", R"(#include "pty_host/host_main.hpp")", false},
      {"persistence/database.cpp", R"(#include "tests/support/temp_dir.hpp")", false},
      {"persistence/database.cpp", R"(#include "persistence/persistence_test_support.hpp")", false},
      {"app/shell/shell.cpp", R"(#include "app/test_support/shell_harness.hpp")", false},
      {"app/telemetry/client.cpp", R"(#include "app/telemetry/fake_ingest_server.hpp")", false},
      {"pty_host/server.cpp", R"(#include "pty_host/daemon_harness.hpp")", false},
      {"pty_host/connection_test.cpp", R"(#include "pty_host/in_process_host_harness.hpp")", true},
      {"app/settings_command_test_fixture.hpp", "#include <gtest/gtest.h>", true},
      {"bench/pty_host_daemon_bench.cpp", R"(#include "pty_host/snapshot.hpp")", true},
      {"domain/chat/chat_item.cpp", "#include <gtest/gtest.h>", false},
      {"persistence/database_test.cpp", R"(#include "tests/support/temp_dir.hpp")", true},
      {"persistence/database_test.cpp", R"(#include "persistence/persistence_test_support.hpp")", true},
      {"persistence/database_test.cpp", R"(#include "platform/contracts.hpp")", false},
      {"libs/core/json_fuzz.cpp", "#include <gtest/gtest.h>", true},
      {"domain/app_error.cpp", R"(#include "app_error.hpp")", false},
      {"newfolder/thing.cpp", R"(#include "libs/core/json.hpp")", false},
      // Angle brackets and .inc files are held to the same rules.
      {"chat/service/chat_service.cpp", "#include <app/shell/shell.hpp>", false},
      {"app/commands/command_lines.inc", R"(#include "app/app_modules.hpp")", false},
      {"chat/service/chat_service.cpp", "#include <vector>", true},
      // Inside the desktop program, arrows point down only.
      {"app/commands/command_dispatcher.cpp", R"(#include "app/app_state.hpp")", false},
      {"app/shell/shell.cpp", R"(#include "app/commands/command_catalog.hpp")", false},
      {"app/telemetry/client.cpp", R"(#include "app/shell/shell.hpp")", false},
      {"app/startup.cpp", R"(#include "app/commands/command_dispatcher.hpp")", true},
      {"app/commands/command_dispatcher.cpp", R"(#include "app/shell/shell_types.hpp")", true},
      // Feature folders stand in one order, each folder's parts in theirs.
      {"terminals/manager/terminal_manager.cpp", R"(#include "agents/hooks/terminal_hooks.hpp")", true},
      {"agents/hooks/terminal_notification_hooks.cpp", R"(#include "terminals/manager/terminal_manager.hpp")", false},
      {"agents/ssh/ssh_terminal.cpp", R"(#include "terminals/manager/terminal_manager.hpp")", false},
      {"terminals/manager/ssh_terminal_spawn.cpp", R"(#include "agents/ssh/ssh_terminal.hpp")", true},
      {"agents/discovery/agent_probe.cpp", R"(#include "agents/hooks/terminal_hooks.hpp")", false},
      {"agents/commands/agent_profile_view.cpp", R"(#include "chat/service/chat_service.hpp")", false},
      {"terminals/commands/terminal_command_bodies.cpp", R"(#include "chat/runs/turn_launch.hpp")", false},
      {"chat/runs/agent_turn_start.cpp", R"(#include "terminals/worktrees/worktree_grant_fence.hpp")", true},
      {"chat/mail/message_wake.cpp", R"(#include "chat/runs/turn_launch.hpp")", true},
      {"chat/service/chat_service.cpp", R"(#include "chat/acp/chat_acp_runtime.hpp")", true},
      {"chat/commands/general_chat_commands.cpp", R"(#include "chat/service/chat_service.hpp")", true},
      {"app/commands/command_dispatcher.cpp", R"(#include "app/command_bodies.hpp")", false},
      {"app/command_catalog.cpp", R"(#include "agents/commands/agent_profile_commands.hpp")", true},
      {"chat/commands/general_chat_commands.cpp", R"(#include "app/commands/command_entry.hpp")", false},
      {"chat/service/chat_service.cpp", R"(#include "chat/commands/general_chat_commands.hpp")", false},
      // A module takes the lower modules it uses; none reaches up, sideways
      // or into the composition root.
      {"chat/commands/chat_module.cpp", R"(#include "agents/runtime/agent_runtime_module.hpp")", true},
      {"terminals/commands/terminal_host_module.cpp", R"(#include "terminals/commands/terminals_module.hpp")", true},
      {"agents/runtime/agent_runtime_module.cpp", R"(#include "terminals/commands/terminals_module.hpp")", false},
      {"terminals/commands/terminals_module.cpp", R"(#include "chat/commands/chat_module.hpp")", false},
      {"agents/commands/agents_module.cpp", R"(#include "chat/commands/chat_module.hpp")", false},
      {"agents/tools/agent_tool_executor.cpp", R"(#include "agents/runtime/agent_runtime_module.hpp")", false},
      {"chat/commands/chat_module.cpp", R"(#include "app/app_modules.hpp")", false},
      {"plugins/gateway/session.cpp", R"(#include "plugins/loopback/request_reader.hpp")", true},
      {"plugins/loopback/loopback.cpp", R"(#include "plugins/gateway/session.hpp")", false},
      {"plugins/catalog/tool.cpp", R"(#include "chat/service/chat_service.hpp")", true},
      {"chat/service/chat_service.cpp", R"(#include "plugins/catalog/plugin_id.hpp")", false},
      {"remote/kit/identity.cpp", R"(#include "libs/core/crypto.hpp")", true},
      {"remote/kit/identity.cpp", R"(#include "domain/app_error.hpp")", false},
      {"remote/kit/identity.cpp", R"(#include "account/auth_api.hpp")", false},
  };
  for (const Case& c : cases) {
    std::istringstream text{std::string(c.line)};
    const auto found = check_file(c.file, text);
    EXPECT_EQ(found.empty(), c.allowed) << c.file << " " << c.line << (found.empty() ? "" : ": " + found[0].reason);
  }
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Layers, TheFeatureFoldersStandInTheOrderTheyAreBuilt) {
  const std::string top = read_text(fs::path(VZ_SOURCE_ROOT) / "CMakeLists.txt");
  const std::smatch folders = [&] {
    std::smatch match;
    std::regex_search(top, match, std::regex(R"(set\(VZ_FOLDERS([^)]*)\))"));
    return match;
  }();
  ASSERT_FALSE(folders.empty()) << "VZ_FOLDERS not found in CMakeLists.txt";
  std::vector<std::string> built;
  const std::string list = folders[1].str();
  std::istringstream words(list);
  for (std::string word; words >> word;) {
    if (std::ranges::any_of(kFeatureFolders, [&](const FeatureFolder& f) { return f.folder == word; })) {
      built.push_back(word);
    } else if (fs::exists(fs::path(VZ_SOURCE_ROOT) / word) && word.find('/') == std::string::npos &&
               !std::set<std::string>{"domain", "platform", "persistence", "web", "app", "pty_host", "tickets"}
                    .contains(word)) {
      ADD_FAILURE() << word << " is built but has no place among the feature folders";
    }
  }
  std::vector<std::string> listed;
  for (const FeatureFolder& folder : kFeatureFolders) listed.emplace_back(folder.folder);
  EXPECT_EQ(built, listed);
}

TEST(Layers, EachFoldersPartsStandInTheOrderItsCMakeListsAddsThem) {
  const std::regex part(R"((?:add_subdirectory\(|vz_library\(\w+ DIR "\$\{CMAKE_CURRENT_SOURCE_DIR\}/)(\w+))");
  const std::regex own(R"(^vz_library\()");
  for (const FeatureFolder& folder : kFeatureFolders) {
    const std::string text = read_text(fs::path(VZ_SOURCE_ROOT) / folder.folder / "CMakeLists.txt");
    std::vector<std::string> added;
    // A folder that builds a library from its own files stands first.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (std::regex_search(line, match, part)) {
        added.push_back(std::string(folder.folder) + "/" + match[1].str());
      } else if (std::regex_search(line, own)) {
        added.emplace_back(folder.folder);
      }
    }
    std::vector<std::string> listed(folder.parts.begin(), folder.parts.end());
    EXPECT_EQ(added, listed) << folder.folder << "/CMakeLists.txt";
  }
}

// What the order promises, seen directly: no two top-level folders of the
// tree include each other.
TEST(Layers, NoTwoTopLevelFoldersIncludeEachOther) {
  const fs::path root = VZ_SOURCE_ROOT;
  static const std::regex quoted(R"(^\s*#\s*include\s*[<"]([a-z_]+)/[^">]+[">])");
  std::set<std::pair<std::string, std::string>> edges;
  for (const std::string& file : vz::testing::cpp_sources(root)) {
    const std::string from = file.substr(0, file.find('/'));
    if (from == "libs" || from == "tests" || from == "bench" || from == file) continue;
    std::ifstream text(root / file);
    for (std::string line; std::getline(text, line);) {
      std::smatch match;
      if (!std::regex_search(line, match, quoted)) continue;
      const std::string to = match[1].str();
      if (to != from && fs::is_directory(root / to)) edges.emplace(from, to);
    }
  }
  for (const auto& [from, to] : edges) {
    if (from < to && edges.contains({to, from})) ADD_FAILURE() << from << " and " << to << " include each other";
  }
}

}  // namespace
