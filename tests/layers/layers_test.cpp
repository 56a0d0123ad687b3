// The layers of the source tree, checked on every #include line of every
// C++ file (.cpp, .hpp, .h, .inc) in every folder, quoted or angle-bracket:
//
//   libs <- domain <- platform, persistence <- the feature folders <- web
//   <- updates <- app/telemetry <- app/shell <- app/commands <- app/state
//   <- app/lifecycle <- app/window <- app (the composition root and the
//   catalog) <- app/startup <- the contract tool
//
// The order is the build's, read from it and written nowhere else: the
// folders of VZ_FOLDERS in the top CMakeLists.txt, and inside each, its
// parts in the order its CMakeLists.txt adds them. A part is a folder that
// builds a library of its own: the folder itself where its CMakeLists.txt
// calls `vz_library`, a sub-folder it names with `vz_library(... DIR ...)`,
// and the parts of every sub-folder it adds with `add_subdirectory`, in
// turn (a folder that builds only a program, the contract tool, stands
// after its own parts). Folders of test helpers (`testing/`,
// `test_support/`) are no parts: their files belong to the part above them.
// A part includes only itself and the parts built before it, so no arrow
// points up or sideways, there is no cycle, and no two top-level folders
// include each other.
//
// kParts gives every part its row. Most rows only name their part; a row
// that lists what its part stands on narrows it to those and to the parts
// of its own folder of VZ_FOLDERS built before it (a folder named there
// stands for all of its parts): `libs/process`, `libs/tickets`, `domain`,
// the embedded front end and the remote protocol kit stand on libs/core
// alone, libs/core's text on nothing, the parts of `persistence` on
// libs/core, the process library (for the engine sessions it records) and
// the domain, the terminal host and tickets programs on the libraries
// alone. The desktop library holds layers the build does not tell apart;
// their order is written out in kLayersInside. Test code (tests, fuzz
// targets, benchmarks and their helpers) may include what its folder may,
// its folder's own test helpers and `tests/support/`; production code never
// includes test code.
//
// Adding a part takes its folder, one line of a CMakeLists.txt and its row
// below; a folder without a row, or a row without a built part, fails. The
// code above a folder of many parts links them all by one name
// (`vz_parts`), and a link to that name is read as a link to each part.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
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
using vz::testing::is_test_code;

struct Layer {
  std::string folder;
  // Folders its production code may include, besides its own.
  std::vector<std::string> may_include;
};

constexpr std::string_view kCore = "libs/core";
constexpr std::string_view kProcess = "libs/process";
constexpr std::string_view kPtyHost = "libs/pty_host";
constexpr std::string_view kTickets = "libs/tickets";

using Folders = std::vector<std::string_view>;

const Folders kLibraries = {kCore, kProcess, kPtyHost, kTickets};
// What the database's parts stand on besides each other: libs/core, the
// process library (for the engine sessions it records) and the domain.
const Folders kStores = {kCore, kProcess, "domain"};

// One part of the build. A part stands on every part built before it,
// unless its row says what it stands on.
struct Part {
  std::string_view folder;
  std::optional<Folders> stands_on = std::nullopt;
};

// Every part the build adds, in the order of their names (the build holds
// their order).
const std::vector<Part> kParts = {
    // The account's module, above its parts.
    {"account"},
    // The browser's side of a sign-in.
    {"account/browser_sign_in"},
    // The hosted service's clients, setting and sign-in endpoints.
    {"account/hosted_service"},
    // The session that commands act for.
    {"account/session"},
    // The sign-in service and its steps.
    {"account/sign_in"},
    // The values the sign-in passes between its steps.
    {"account/values"},
    // The stored session.
    {"account/vault"},
    {"agents/commands"},
    {"agents/creation"},
    {"agents/discovery"},
    {"agents/hooks"},
    {"agents/launch"},
    {"agents/mind"},
    {"agents/process"},
    // The provider accounts: the Claude Code and Codex account registries
    // with their program homes.
    {"agents/provider_accounts"},
    {"agents/reflection"},
    // The agent runtime module that the terminal and chat modules stand on.
    {"agents/runtime"},
    {"agents/ssh"},
    {"agents/tools"},
    // Usage: the log parsers, the local scan and the token-usage view's
    // commands.
    {"agents/usage"},
    // The live plan-usage meter.
    {"agents/usage/meter"},
    // The composition root, the window shell, the dispatcher and the
    // catalog.
    {"app"},
    // The tool that writes the front end's contract from the catalog.
    {"app/commands/typescript"},
    {"browser"},
    // The Agent Client Protocol engine, over the runs.
    {"chat/acp"},
    // Chat attachments: the snapshot store, its rules and native file drops.
    {"chat/attachments"},
    {"chat/commands"},
    // The Files pane.
    {"chat/files"},
    // Agent mail, over the runs.
    {"chat/mail"},
    // Chat runs: the turn driver, a turn's start and title, and the fold.
    {"chat/runs"},
    // The chat service: the thread store facade, the run registry and the
    // lock order.
    {"chat/service"},
    {"domain", Folders{kCore}},
    // The hosted service's client, with its own account features: credits
    // and Auto.
    {"hosted"},
    // The import module, over the profile-folder import and the Mac app
    // migration.
    {"import"},
    // The Mac app migration, over the profile-folder import's sources.
    {"import/legacy_swift_migration"},
    // The profile-folder import.
    {"import/profile_folder"},
    // The core's vocabulary: errors, secret texts, hashes, identifiers, the
    // clock, the logger, form bodies and credential shapes.
    {kCore, Folders{}},
    // The runtime and the async primitives.
    {"libs/core/async", Folders{}},
    {"libs/core/files", Folders{}},
    // The strict JSON layer.
    {"libs/core/json", Folders{}},
    // Bytes, hex and base64, Unicode and web URLs, below the rest of the core.
    {"libs/core/text", Folders{}},
    {kProcess, Folders{kCore}},
    // Pseudo-terminal sessions, their output and the host's data folder.
    {kPtyHost},
    // The desktop's client of the terminal host.
    {"libs/pty_host/client"},
    // A session's saved history.
    {"libs/pty_host/history"},
    // The terminal host's wire protocol.
    {"libs/pty_host/protocol"},
    {kTickets, Folders{kCore}},
    // The notification centre and Discord presence.
    {"notifications"},
    // The database's core: connections, migrations, transactions, settings
    // documents and the persistence service.
    {"persistence", kStores},
    // The Agents' rows as every store reads them.
    {"persistence/agent_rows", kStores},
    // The Agent store's writes and the Agents' records, over the chats.
    {"persistence/agents", kStores},
    {"persistence/chat", kStores},
    {"persistence/files", kStores},
    // The transcript search and the command history.
    {"persistence/history", kStores},
    // The legacy import's writes, over every store they write.
    {"persistence/import", kStores},
    // What the legacy import carried over and the stores read.
    {"persistence/legacy_import", kStores},
    {"persistence/notifications", kStores},
    {"persistence/routines", kStores},
    // The shell's stores and the first-screen load.
    {"persistence/shell", kStores},
    // The table of the features' start-up repairs.
    {"persistence/startup", kStores},
    {"persistence/terminals", kStores},
    {"persistence/usage", kStores},
    {"persistence/voice", kStores},
    {"persistence/workspaces", kStores},
    {"platform"},
    // The plugin vocabulary.
    {"plugins/authority"},
    {"plugins/catalog"},
    {"plugins/gateway"},
    {"plugins/google_ads"},
    // The plugin HTTP transport.
    {"plugins/http"},
    // The loopback HTTP toolkit.
    {"plugins/loopback"},
    {"plugins/mcp"},
    {"plugins/oauth"},
    // The risk policy.
    {"plugins/policy"},
    // The gateway-wired agent programs.
    {"plugins/provider"},
    {"plugins/rest"},
    {"plugins/service"},
    // The API-key setup page.
    {"plugins/setup"},
    // The connection store.
    {"plugins/store"},
    // The Unity relay client.
    {"plugins/unity"},
    // The upstream sessions.
    {"plugins/upstream"},
    // The terminal host program.
    {"pty_host", kLibraries},
    // The companion link's errors and the rules of the names that cross it.
    {"remote"},
    // The operation authorities that phone commands run under.
    {"remote/authority"},
    // Pairing a phone, approving its link and the Remote settings actions.
    {"remote/controller"},
    // What phones see of the desktop.
    {"remote/desktop"},
    // A phone's decision on an approval.
    {"remote/desktop_approvals"},
    // A phone's requests of the desktop's resources.
    {"remote/desktop_resources"},
    // The window's Remote commands.
    {"remote/ipc"},
    // The companion link's pure protocol kit.
    {"remote/kit", Folders{kCore}},
    // The relay client.
    {"remote/relay"},
    // The remote service, the link runtime and the application's host.
    {"remote/runtime"},
    // The link's stored record.
    {"remote/storage"},
    // The routine service, scheduler, launch, turns and commands.
    {"routines"},
    {"tasks/commands"},
    {"tasks/execution"},
    {"tasks/runtime"},
    {"tasks/tickets"},
    {"terminals/assist"},
    {"terminals/attachments"},
    {"terminals/changes"},
    {"terminals/commands"},
    {"terminals/git"},
    // The terminal manager.
    {"terminals/manager"},
    {"terminals/programs"},
    // The terminal host's desktop side.
    {"terminals/terminal_host"},
    {"terminals/workspaces"},
    {"terminals/worktrees"},
    // The tickets program.
    {"tickets", kLibraries},
    // The updater: the release feed, the verified download, the installer
    // and the restart into a staged release.
    {"updates"},
    // The voice module, over the voice features and what they share.
    {"voice"},
    {"voice/dictation"},
    // Live voice: the session of a call with Tavren and its sockets.
    {"voice/live"},
    // Tavren's memory, call review, prompt, work lookup and workspace
    // context, with their commands.
    {"voice/persona"},
    // The hosted transcriber that dictation and voice creation share.
    {"voice/transcription"},
    {"voice/vocalyn"},
    // Creating an Agent by voice.
    {"voice/voice_create"},
    // The native side of the on-device engine, over whisper.cpp.
    {"voice/whisper"},
    // The embedded front end.
    {"web", Folders{kCore}},
};

// Layers inside one part's library, which the build does not tell apart,
// lowest first, the part's own folder (the files of its root) among them.
// The desktop library: its crash reports and telemetry, its window shell,
// its command framework, the application state, the quit and the
// lifecycle, the main window's handlers and first screen, the composition
// root (the module table and the catalog assembly), and last the start-up
// that builds the state and the modules and runs the program.
const std::vector<std::pair<std::string_view, Folders>> kLayersInside = {
    {"app",
     {"app/telemetry", "app/shell", "app/commands", "app/state", "app/lifecycle", "app/window", "app", "app/startup"}},
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The folders of VZ_FOLDERS in the top CMakeLists.txt, in their order.
std::vector<std::string> built_folders() {
  const std::string top = read_text(fs::path(VZ_SOURCE_ROOT) / "CMakeLists.txt");
  std::smatch match;
  if (!std::regex_search(top, match, std::regex(R"(set\(VZ_FOLDERS([^)]*)\))"))) return {};
  std::vector<std::string> folders;
  std::istringstream words(match[1].str());
  for (std::string word; words >> word;) folders.push_back(word);
  return folders;
}

bool holds_test_helpers(std::string_view folder) {
  const std::string_view name = folder.substr(folder.rfind('/') + 1);
  return name == "testing" || name == "test_support";
}

// Appends the parts of `folder` in the order its CMakeLists.txt adds them.
void add_parts(const std::string& folder, std::vector<std::string>& order) {
  static const std::regex subdirectory(R"(^\s*add_subdirectory\(([\w/]+)\))");
  static const std::regex library_of_subfolder(R"(^\s*vz_library\(\w+ DIR "\$\{CMAKE_CURRENT_SOURCE_DIR\}/([\w/]+)\")");
  static const std::regex own_library(R"(^\s*vz_library\()");
  static const std::regex program(R"(^\s*add_executable\()");
  const fs::path list = fs::path(VZ_SOURCE_ROOT) / folder / "CMakeLists.txt";
  if (!fs::exists(list)) return;
  std::istringstream lines(read_text(list));
  bool own = false;
  bool builds_program = false;
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, subdirectory)) {
      const std::string subfolder = folder + "/" + match[1].str();
      if (!holds_test_helpers(subfolder)) add_parts(subfolder, order);
    } else if (std::regex_search(line, match, library_of_subfolder)) {
      order.push_back(folder + "/" + match[1].str());
    } else if (std::regex_search(line, own_library)) {
      order.push_back(folder);
      own = true;
    } else if (std::regex_search(line, program)) {
      builds_program = true;
    }
  }
  if (!own && builds_program) order.push_back(folder);
}

// Every part of the build, lowest first, with the layers inside a library
// in its place.
const std::vector<std::string>& build_order() {
  static const std::vector<std::string> order = [] {
    std::vector<std::string> parts;
    for (const std::string& folder : built_folders()) add_parts(folder, parts);
    for (const auto& [library, inside] : kLayersInside) {
      auto at = std::ranges::find(parts, library);
      if (at != parts.end()) parts.insert(parts.erase(at), inside.begin(), inside.end());
    }
    return parts;
  }();
  return order;
}

const Part* row_of(std::string_view folder) {
  auto found = std::ranges::find(kParts, folder, &Part::folder);
  return found == kParts.end() ? nullptr : &*found;
}

bool under(std::string_view path, std::string_view folder) {
  return path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/';
}

// The folder of VZ_FOLDERS that holds `part`.
std::string top_folder_of(std::string_view part) {
  for (const std::string& top : built_folders()) {
    if (part == top || under(part, top)) return top;
  }
  return std::string(part);
}

// The folders a row names, each with the parts of `parts` inside it.
std::vector<std::string> with_parts(std::vector<std::string> folders, const std::vector<std::string>& parts) {
  const std::vector<std::string> named = folders;
  for (const std::string& part : parts) {
    const bool inside = std::ranges::any_of(named, [&](const std::string& folder) { return under(part, folder); });
    if (inside && std::ranges::find(folders, part) == folders.end()) folders.push_back(part);
  }
  return folders;
}

std::vector<std::string> join(std::initializer_list<Folders> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const std::vector<Layer>& layers() {
  static const std::vector<Layer> table = [] {
    const Folders below_features = {kCore, kProcess, kPtyHost, kTickets, "domain", "persistence", "platform"};
    // The chats below their commands and the Files pane.
    const Folders chat_engine = {"chat/attachments", "chat/service", "chat/runs", "chat/acp", "chat/mail"};
    const Folders built(build_order().begin(), build_order().end());
    std::vector<Layer> rows = {
        // Test code only.
        {"tests/support", with_parts(join({below_features}), build_order())},
        {"tests/desktop", with_parts(join({kLibraries, {"tests/support"}}), build_order())},
        {"tests/layers", {}},
        {"tests/acp_sdk", with_parts(join({below_features, {"agents/process"}, chat_engine}), build_order())},
        {"tests/agent_programs",
         with_parts(join({below_features, {"agents/process", "agents/provider_accounts", "plugins/provider"},
                          chat_engine}),
                    build_order())},
        {"bench", join({built})},
    };
    std::vector<std::string> below;
    for (const std::string& folder : build_order()) {
      const Part* row = row_of(folder);
      std::vector<std::string> may_include = below;
      if (row != nullptr && row->stands_on) {
        may_include = with_parts(join({*row->stands_on}), below);
        const std::string top = top_folder_of(folder);
        for (const std::string& lower : below) {
          if (lower == top || under(lower, top)) may_include.push_back(lower);
        }
      }
      rows.push_back({folder, std::move(may_include)});
      below.push_back(folder);
    }
    return rows;
  }();
  return table;
}

const Layer* layer_of(std::string_view path) {
  const Layer* best = nullptr;
  for (const Layer& layer : layers()) {
    if (under(path, layer.folder) && (best == nullptr || layer.folder.size() > best->folder.size())) best = &layer;
  }
  return best;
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

// An angle-bracket include of a path of this tree: one under a top-level
// folder of the build, the tests or the benchmarks.
std::string project_angle_pattern() {
  std::set<std::string> tops = {"tests", "bench"};
  for (const std::string& folder : build_order()) tops.insert(folder.substr(0, folder.find('/')));
  std::string alternatives;
  for (const std::string& top : tops) alternatives += (alternatives.empty() ? "" : "|") + top;
  return R"(^\s*#\s*include\s*<(()" + alternatives + R"()/[^>]+)>)";
}

// Whether `line` can be a preprocessor directive: its first character past
// leading white space is '#'. The include patterns match no other line, and
// std::regex over every line of the tree took most of these tests' time.
bool directive(std::string_view line) {
  const auto first = line.find_first_not_of(" \t\n\v\f\r");
  return first != std::string_view::npos && line[first] == '#';
}

struct Violation {
  std::string where;  // file:line
  std::string line;
  std::string reason;
};

std::vector<Violation> check_file(std::string_view file, std::istream& text) {
  static const std::regex quoted(R"(^\s*#\s*include\s*"([^"]+)\")");
  // An angle-bracket include of a path of this tree is held to the same rules.
  static const std::regex project_angle(project_angle_pattern());
  static const std::regex test_framework(R"(^\s*#\s*include\s*<(gtest|gmock|benchmark)/)");
  std::vector<Violation> found;
  std::string line;
  for (int number = 1; std::getline(text, line); ++number) {
    if (!directive(line)) continue;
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
      {"domain/chat/chat_item.cpp", R"(#include "libs/core/json/json.hpp")", true},
      {"persistence/database.cpp", R"(#include "domain/app_error.hpp")", true},
      // The database's core names no feature's stores; each store stands on
      // the core and the stores below it.
      {"persistence/database.cpp", R"(#include "persistence/agents/agent_store.hpp")", false},
      {"persistence/database.cpp", R"(#include "persistence/chat/chat_summary_projection.hpp")", false},
      {"persistence/agents/agent_store.cpp", R"(#include "persistence/chat/chat_thread_store.hpp")", true},
      {"persistence/chat/chat_thread_store.cpp", R"(#include "persistence/agents/agent_store.hpp")", false},
      {"persistence/chat/chat_thread_store.cpp", R"(#include "persistence/agent_rows/agent_rows.hpp")", true},
      {"persistence/agents/agent_store.cpp", R"(#include "persistence/import/legacy_import.hpp")", false},
      {"persistence/startup/startup_repairs.cpp", R"(#include "persistence/agents/agent_tool_receipts.hpp")", true},
      {"persistence/shell/bootstrap.cpp", R"(#include "platform/contracts.hpp")", false},
      {"persistence/workspaces/workspace_registry.cpp", R"(#include "platform/contracts.hpp")", false},
      {"domain/app_error.cpp", R"(#include "persistence/database.hpp")", false},
      {"libs/core/json/json.cpp", R"(#include "domain/value_json.hpp")", false},
      {"libs/pty_host/protocol/host_frames.cpp", R"(#include "libs/tickets/board.hpp")", false},
      {"libs/pty_host/native_pty_session.cpp", R"(#include "libs/process/child_reaper.hpp")", true},
      {"libs/process/pty_process.cpp", R"(#include "libs/pty_host/terminal_session.hpp")", false},
      {"libs/tickets/board.cpp", R"(#include "libs/process/child_reaper.hpp")", false},
      {"libs/tickets/board.cpp", R"(#include "libs/core/json/json.hpp")", true},
      // The core's text below its root, the root below its runtime.
      {"libs/core/text/encoding.cpp", R"(#include "libs/core/try.hpp")", false},
      {"libs/core/crypto.cpp", R"(#include "libs/core/text/encoding.hpp")", true},
      {"libs/core/clock.cpp", R"(#include "libs/core/async/runtime.hpp")", false},
      {"libs/core/async/deadline.cpp", R"(#include "libs/core/clock.hpp")", true},
      {"libs/pty_host/terminal_session.cpp", R"(#include "libs/pty_host/protocol/host_messages.hpp")", false},
      {"libs/pty_host/protocol/host_contract.cpp", R"(#include "libs/pty_host/client/host_socket.hpp")", false},
      {"libs/pty_host/client/host_client.cpp", R"(#include "libs/pty_host/protocol/host_frames.hpp")", true},
      {"pty_host/main.cpp", R"(#include "libs/pty_host/client/host_socket.hpp")", true},
      {"pty_host/main.cpp", R"(#include "platform/contracts.hpp")", false},
      {"tickets/main.cpp", R"(#include "domain/app_error.hpp")", false},
      {"platform/terminals/terminal_backend.hpp", R"(#include "libs/pty_host/terminal_session.hpp")", true},
      {"platform/contracts.cpp", R"(#include "chat/service/chat_service.hpp")", false},
      {"chat/service/chat_service.cpp", R"(#include "agents/mind/agent_mind.hpp")", true},
      {"chat/service/chat_service.cpp", R"(#include "app/shell/shell.hpp")", false},
      {"web/asset_server.cpp", R"(#include "domain/app_error.hpp")", false},
      {"app/startup/startup.cpp", R"(#include "chat/service/chat_service.hpp")", true},
      {"app/startup/startup.cpp", R"(#include "pty_host/host_main.hpp")", false},
      {"persistence/database.cpp", R"(#include "tests/support/temp_dir.hpp")", false},
      {"persistence/database.cpp", R"(#include "persistence/persistence_test_support.hpp")", false},
      {"app/shell/shell.cpp", R"(#include "app/test_support/shell_harness.hpp")", false},
      {"app/telemetry/client.cpp", R"(#include "app/telemetry/transport/fake_ingest_server.hpp")", false},
      {"pty_host/server.cpp", R"(#include "pty_host/daemon_harness.hpp")", false},
      {"pty_host/accepted_connection_test.cpp", R"(#include "pty_host/in_process_host_harness.hpp")", true},
      {"app/settings_command_test_fixture.hpp", "#include <gtest/gtest.h>", true},
      {"bench/pty_host_daemon_bench.cpp", R"(#include "pty_host/screen/snapshot.hpp")", true},
      {"domain/chat/chat_item.cpp", "#include <gtest/gtest.h>", false},
      {"persistence/database_test.cpp", R"(#include "tests/support/temp_dir.hpp")", true},
      {"persistence/database_test.cpp", R"(#include "persistence/persistence_test_support.hpp")", true},
      {"persistence/database_test.cpp", R"(#include "platform/contracts.hpp")", false},
      {"libs/core/json/json_fuzz.cpp", "#include <gtest/gtest.h>", true},
      {"domain/app_error.cpp", R"(#include "app_error.hpp")", false},
      {"newfolder/thing.cpp", R"(#include "libs/core/json/json.hpp")", false},
      // Angle brackets and .inc files are held to the same rules.
      {"chat/service/chat_service.cpp", "#include <app/shell/shell.hpp>", false},
      {"app/commands/command_lines.inc", R"(#include "app/app_modules.hpp")", false},
      {"chat/service/chat_service.cpp", "#include <vector>", true},
      // Inside the desktop program, arrows point down only.
      {"app/commands/command_dispatcher.cpp", R"(#include "app/state/app_state.hpp")", false},
      {"app/shell/shell.cpp", R"(#include "app/commands/command_catalog.hpp")", false},
      {"app/telemetry/client.cpp", R"(#include "app/shell/shell.hpp")", false},
      {"app/startup/startup.cpp", R"(#include "app/commands/command_dispatcher.hpp")", true},
      {"app/commands/command_dispatcher.cpp", R"(#include "app/shell/shell_types.hpp")", true},
      // The application state, the quit, the window's handlers, the
      // composition root, then the start-up, each below the next.
      {"app/state/app_state.cpp", R"(#include "app/app_modules.hpp")", false},
      {"app/state/app_state.cpp", R"(#include "app/lifecycle/quit_coordinator.hpp")", false},
      {"app/lifecycle/quit_coordinator.cpp", R"(#include "app/state/app_state.hpp")", true},
      {"app/lifecycle/shell_quit_stages.cpp", R"(#include "app/app_modules.hpp")", false},
      {"app/lifecycle/quit_coordinator.cpp", R"(#include "app/window/shell_handlers.hpp")", false},
      {"app/window/shell_handlers.cpp", R"(#include "app/lifecycle/quit_coordinator.hpp")", true},
      {"app/window/shell_handlers.cpp", R"(#include "app/account_work.hpp")", false},
      {"app/window/main_webview_microphone.hpp", R"(#include "app/startup/startup_hooks.hpp")", false},
      {"app/app_modules.cpp", R"(#include "app/window/bootstrap_command.hpp")", true},
      {"app/app_modules.cpp", R"(#include "app/startup/setup_hook.hpp")", false},
      {"app/command_bodies.hpp", R"(#include "app/startup/startup.hpp")", false},
      {"app/startup/setup_hook.cpp", R"(#include "app/app_modules.hpp")", true},
      {"app/startup/main.cpp", R"(#include "app/startup/startup.hpp")", true},
      // The updater stands below the desktop program and above the features.
      {"app/lifecycle/quit_coordinator.cpp", R"(#include "updates/handoff_outcome.hpp")", true},
      {"updates/update_restart.cpp", R"(#include "app/state/app_state.hpp")", false},
      {"updates/update_check.cpp", R"(#include "web/shell_settings.hpp")", true},
      {"voice/voice_module.cpp", R"(#include "updates/updates_module.hpp")", false},
      // Feature folders stand in one order, each folder's parts in theirs.
      {"terminals/manager/terminal_manager.cpp", R"(#include "agents/hooks/terminal_hooks.hpp")", true},
      {"agents/hooks/terminal_notification_hooks.cpp", R"(#include "terminals/manager/terminal_manager.hpp")", false},
      {"agents/ssh/ssh_terminal.cpp", R"(#include "terminals/manager/terminal_manager.hpp")", false},
      {"terminals/manager/ssh_terminal_spawn.cpp", R"(#include "agents/ssh/ssh_terminal.hpp")", true},
      {"agents/discovery/agent_probe.cpp", R"(#include "agents/hooks/terminal_hooks.hpp")", false},
      {"agents/commands/agent_profile_view.cpp", R"(#include "chat/service/chat_service.hpp")", false},
      {"terminals/commands/terminal_command_bodies.cpp", R"(#include "chat/runs/launch/turn_launch.hpp")", false},
      {"chat/runs/launch/agent_turn_start.cpp", R"(#include "terminals/worktrees/worktree_grant_fence.hpp")", true},
      {"chat/mail/message_wake.cpp", R"(#include "chat/runs/launch/turn_launch.hpp")", true},
      {"chat/service/chat_service.cpp", R"(#include "chat/acp/chat_acp_runtime.hpp")", false},
      {"chat/runs/turn_driver.cpp", R"(#include "chat/acp/chat_acp_runtime.hpp")", false},
      {"chat/acp/chat_acp_runtime.cpp", R"(#include "chat/runs/turn_driver.hpp")", true},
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
      {"remote/kit/identity.cpp", R"(#include "account/hosted_service/auth_api.hpp")", false},
      {"account/sign_in/auth_service.cpp", R"(#include "account/session/session_lease.hpp")", true},
      {"account/session/authenticated_resources.cpp", R"(#include "account/sign_in/auth_ports.hpp")", false},
      {"account/hosted_service/velmora_auth_api.cpp", R"(#include "account/sign_in/auth_ports.hpp")", false},
      {"account/vault/stored_auth_record.cpp", R"(#include "account/values/sign_in_values.hpp")", true},
      {"remote/runtime/remote_service.cpp", R"(#include "remote/controller/pairing.hpp")", false},
      {"remote/runtime/remote_service.cpp", R"(#include "remote/ipc/remote_commands.hpp")", false},
      {"remote/controller/pairing.cpp", R"(#include "remote/runtime/remote_service.hpp")", true},
      {"remote/desktop_approvals/approval_decision.cpp", R"(#include "remote/runtime/remote_service.hpp")", false},
      {"remote/runtime/app_host.cpp", R"(#include "remote/desktop_approvals/approval_decision.hpp")", true},
      // The hosted client serves the features above it and knows none of
      // them; each voice feature stands on the hosted transcriber, not on
      // the other's parts.
      {"voice/persona/tavren_reflection_commands.cpp", R"(#include "hosted/velmora_bearer_api.hpp")", true},
      {"hosted/velmora_bearer_api.cpp", R"(#include "voice/persona/tavren_memory_service.hpp")", false},
      {"hosted/hosted_module.cpp", R"(#include "voice/live/voice_live_commands.hpp")", false},
      {"voice/voice_create/voice_create_controller.cpp", R"(#include "voice/transcription/voice_transcriber.hpp")",
       true},
      {"voice/voice_create/voice_create_controller.cpp", R"(#include "voice/dictation/dictation_controller.hpp")",
       false},
      {"voice/dictation/dictation_devices.cpp", R"(#include "voice/voice_create/voice_create_core.hpp")", true},
      {"voice/transcription/velmora_voice_transcriber.cpp", R"(#include "voice/dictation/dictation_take.hpp")", false},
      {"voice/live/voice_live_commands.cpp", R"(#include "voice/persona/tavren_call_commands.hpp")", false},
      {"voice/voice_module.cpp", R"(#include "voice/live/voice_live_sockets.hpp")", true},
      // The migration stands on the profile-folder import, the module on
      // both, and neither on the plugins: the plugin side it hands the older
      // connections to is a platform contract.
      {"import/legacy_swift_migration/item_sources.cpp", R"(#include "import/profile_folder/legacy_import_rows.hpp")",
       true},
      {"import/profile_folder/legacy_import_service.cpp",
       R"(#include "import/legacy_swift_migration/migration_journal.hpp")", false},
      {"import/profile_folder/legacy_import_service.cpp", R"(#include "import/import_module.hpp")", false},
      {"import/import_module.cpp", R"(#include "import/legacy_swift_migration/legacy_swift_migration.hpp")", true},
      {"import/legacy_swift_migration/later_items/plugin_credentials.hpp",
       R"(#include "platform/plugins/legacy_plugin_target.hpp")", true},
      {"import/legacy_swift_migration/later_items/plugin_credentials.hpp",
       R"(#include "plugins/catalog/plugin_id.hpp")", false},
  };
  for (const Case& c : cases) {
    std::istringstream text{std::string(c.line)};
    const auto found = check_file(c.file, text);
    EXPECT_EQ(found.empty(), c.allowed) << c.file << " " << c.line << (found.empty() ? "" : ": " + found[0].reason);
  }
}

TEST(Layers, EveryPartTheBuildAddsHasItsRow) {
  const std::vector<std::string>& order = build_order();
  ASSERT_FALSE(built_folders().empty()) << "VZ_FOLDERS not found in CMakeLists.txt";
  std::set<std::string> inside;
  for (const auto& [library, layers] : kLayersInside) {
    EXPECT_NE(std::ranges::find(order, library), order.end()) << library << " holds layers but is not built";
    EXPECT_NE(std::ranges::find(layers, library), layers.end()) << library << " is not among its own layers";
    for (std::string_view layer : layers) {
      EXPECT_TRUE(layer == library || under(layer, library)) << layer << " lies outside " << library;
    }
    inside.insert(layers.begin(), layers.end());
  }
  for (const std::string& folder : order) {
    if (inside.contains(folder)) continue;
    EXPECT_NE(row_of(folder), nullptr) << folder << " is built but has no row in kParts";
  }
  for (const Part& part : kParts) {
    EXPECT_NE(std::ranges::find(order, part.folder), order.end()) << part.folder << " has a row but is not built";
    EXPECT_EQ(std::ranges::count(order, part.folder), 1) << part.folder << " is added more than once";
    for (std::string_view below : part.stands_on.value_or(Folders{})) {
      const auto at = std::ranges::find(order, below);
      EXPECT_LT(at, std::ranges::find(order, part.folder))
          << part.folder << " stands on " << below << ", which is not built before it";
    }
  }
  // In the order of their names, so that nobody takes them for the order.
  EXPECT_TRUE(std::ranges::is_sorted(kParts, {}, &Part::folder));
}

// The build's order as the rules see it: the libraries first, the programs
// last, and each top-level folder's parts together.
TEST(Layers, TheOrderIsReadFromTheBuild) {
  const std::vector<std::string>& order = build_order();
  ASSERT_GT(order.size(), 40u);
  EXPECT_EQ(top_folder_of(order.front()), kCore);
  EXPECT_EQ(order.back(), "tickets");
  std::vector<std::string> tops;
  for (const std::string& folder : order) {
    const std::string top = top_folder_of(folder);
    if (tops.empty() || tops.back() != top) tops.push_back(top);
  }
  EXPECT_EQ(tops, built_folders());
}

// The libraries of the build, each with the part it builds and the
// libraries of ours it links, read from every `vz_library` call (one may
// span several lines) of the built folders' CMake files. A link to the one
// name of a folder's parts (`vz_parts`) is a link to each of them.
struct Library {
  std::string part;
  std::vector<std::string> links;
};
std::map<std::string, Library> built_libraries() {
  static const std::regex call(R"(vz_library\((\w+)([^)]*)\))");
  static const std::regex subfolder(R"(DIR "\$\{CMAKE_CURRENT_SOURCE_DIR\}/([\w/]+)\")");
  static const std::regex parts_call(R"(vz_parts\((\w+)([^)]*)\))");
  std::map<std::string, Library> libraries;
  std::map<std::string, std::vector<std::string>> parts;
  for (const std::string& top : built_folders()) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(VZ_SOURCE_ROOT) / top)) {
      if (entry.path().filename() != "CMakeLists.txt") continue;
      const std::string folder = fs::relative(entry.path().parent_path(), VZ_SOURCE_ROOT).string();
      const std::string text = read_text(entry.path());
      for (std::sregex_iterator at(text.begin(), text.end(), call), end; at != end; ++at) {
        const std::string arguments = (*at)[2].str();
        std::smatch dir;
        Library library{.part = std::regex_search(arguments, dir, subfolder) ? folder + "/" + dir[1].str() : folder,
                        .links = {}};
        std::istringstream words(arguments.substr(std::min(arguments.find(" LINK "), arguments.size())));
        for (std::string word; words >> word;) {
          if (word.starts_with("vz_")) library.links.push_back(word);
        }
        libraries.emplace((*at)[1].str(), std::move(library));
      }
      for (std::sregex_iterator at(text.begin(), text.end(), parts_call), end; at != end; ++at) {
        std::istringstream words((*at)[2].str());
        for (std::string word; words >> word;) parts[(*at)[1].str()].push_back(word);
      }
    }
  }
  for (auto& [name, library] : libraries) {
    std::vector<std::string> links;
    for (const std::string& linked : library.links) {
      const auto each = parts.find(linked);
      if (each == parts.end()) {
        links.push_back(linked);
      } else {
        links.insert(links.end(), each->second.begin(), each->second.end());
      }
    }
    library.links = std::move(links);
  }
  return libraries;
}

// The order of the CMake files is the layer order only while each library
// links nothing built after it; CMake itself would not mind.
TEST(Layers, EachLibraryLinksOnlyPartsBuiltBeforeIt) {
  const std::vector<std::string>& order = build_order();
  const auto position = [&](const std::string& part) { return std::ranges::find(order, part); };
  const std::map<std::string, Library> libraries = built_libraries();
  ASSERT_GT(libraries.size(), 40u);
  for (const auto& [name, library] : libraries) {
    if (position(library.part) == order.end()) continue;  // a test helper's library
    for (const std::string& linked : library.links) {
      const auto found = libraries.find(linked);
      if (found == libraries.end() || found->second.part == library.part) continue;
      EXPECT_LT(position(found->second.part), position(library.part))
          << name << " (" << library.part << ") links " << linked << " (" << found->second.part
          << "), which is not built before it";
    }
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
      if (!directive(line) || !std::regex_search(line, match, quoted)) continue;
      const std::string to = match[1].str();
      if (to != from && fs::is_directory(root / to)) edges.emplace(from, to);
    }
  }
  for (const auto& [from, to] : edges) {
    if (from < to && edges.contains({to, from})) ADD_FAILURE() << from << " and " << to << " include each other";
  }
}

}  // namespace
