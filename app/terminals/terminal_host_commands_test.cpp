// The terminal host commands as the main window's page calls them, through
// the program's dispatcher over the services the setup step builds, with
// the real terminal host program beside the (pretend) executable; and a
// host-held terminal that survives a restart of the desktop side.

#include "terminals/commands/terminal_host_commands.hpp"

#include <future>

#include <gtest/gtest.h>

#include <csignal>

#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/desktop_side.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/pty_host/history/history_writer.hpp"
#include "libs/pty_host/host_files.hpp"
#include "libs/pty_host/pty_test_support.hpp"
#include "persistence/terminals/terminal_host_preferences.hpp"
#include "terminals/commands/terminal_host_module.hpp"
#include "terminals/commands/terminal_host_sessions.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/terminal_host/host_supervisor.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app {
namespace {

using vz::app::testing::DesktopSide;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using terminals::clear_saved_scrollback;
using terminals::relative_folder;

// Checks the terminal host commands through DesktopSide, which plays one run of the desktop
// program over the test's folder, and then two file-system helpers on their own. The command tests
// go from a host that is switched off, through the preferences that switch it on and a restart
// that starts it, to a shell that is joined again from a second DesktopSide. A host process
// outlives the DesktopSide that started it, so the fixture finds it by its record file and kills
// it after the test. Expected refusals are built as code and message pairs and compared whole.
core::Json host_command_error(std::string_view code, std::string_view message) {
  return core::Json{{"code", code}, {"message", message}};
}

// There is no DesktopSide member, because the tests differ in how many they need and when each
// must end; what two of them share is this folder.
class TerminalHostCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"home", "data", "shell", "bin"}) fs::create_directories(dir_ / name);
    // The link puts the real host program in the test's own `bin` folder without copying it.
    fs::create_symlink(VZ_PTY_HOST_PROGRAM, dir_ / "bin" / "velmora-pty-host");
  }
  void TearDown() override {
    // Without a host there is no record and nothing is killed. This also runs after a failed
    // ASSERT, and the folder with the record is still there, since members are destroyed only
    // after TearDown.
    if (auto record = pty::HostInfo::read(pty::HostPaths(host_folder()).info()); record) ::kill(record->pid, SIGKILL);
  }
  // `canonical` resolves symbolic links in the temporary path and throws if the path is missing,
  // so `shell` must exist by now. "pty-host" is added afterwards and may be absent.
  fs::path host_folder() const { return fs::canonical(dir_ / "shell") / "pty-host"; }

  vz::testing::TempDir dir_;
};

TEST_F(TerminalHostCommands, StatusWithoutAHostAndTheRequestsItRefuses) {
  DesktopSide side(dir_.path());
  // The reply is compared as text, so the order of its members is checked too. A null
  // `keepAgentsRunning` means that no choice has been stored.
  const std::string off =
      R"({"schemaVersion":1,"status":{"mode":"disabled"},"saveScrollback":true,)"
      R"("gate":{"enabled":false,"reason":"platformDefault","keepAgentsRunning":null,"platformDefault":false}})";
  auto status = side.call("terminal_host_status", core::Json{{"schemaVersion", 1}});
  ASSERT_TRUE(status.has_value()) << status.error().dump();
  EXPECT_EQ(core::write_json(*status), off);
  // Arguments given as an array are taken by position: [1] must read the same as
  // {"schemaVersion":1}.
  auto positional = side.call("terminal_host_status", core::Json::array({1}));
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(core::write_json(*positional), off);

  // `label` names the window or pane that the call claims to come from.
  struct Refusal {
    std::string command;
    core::Json request;
    std::string label;
    core::Json expected;
  };
  const core::Json confirmed{{"schemaVersion", 1}, {"confirmedByBuilder", true}};
  // Some rows break two rules at once and so fix the order of the checks. Killing with version 2
  // and no confirmation answers with the version error, so the version comes before the
  // confirmation. Killing the nil id without confirmation asks for the confirmation, and only the
  // confirmed call is told that the terminal is invalid. Version 0 is refused just like version 2,
  // so it is not only higher numbers that fail.
  const std::vector<Refusal> refusals = {
      {"terminal_host_status",
       {{"schemaVersion", 2}},
       "main",
       host_command_error("unsupported_schema", "This state was written by a newer Velmora build.")},
      {"terminal_host_sessions_list",
       {{"schemaVersion", 1}},
       "browser-pane",
       host_command_error("invalid_request", "This request is not allowed from this surface.")},
      {"terminal_host_restart",
       {{"schemaVersion", 1}, {"confirmedByBuilder", false}},
       "main",
       host_command_error("invalid_request", "Confirm this action first.")},
      {"terminal_host_restart",
       {{"schemaVersion", 2}, {"confirmedByBuilder", true}},
       "main",
       host_command_error("unsupported_schema", "This state was written by a newer Velmora build.")},
      {"terminal_host_clear_scrollback",
       {{"schemaVersion", 1}, {"confirmedByBuilder", false}},
       "main",
       host_command_error("invalid_request", "Confirm this action first.")},
      {"terminal_host_session_kill",
       {{"schemaVersion", 1}, {"sessionId", core::Uuid{}.to_string()}, {"confirmedByBuilder", false}},
       "main",
       host_command_error("invalid_request", "Confirm this action first.")},
      {"terminal_host_session_kill",
       {{"schemaVersion", 1}, {"sessionId", core::Uuid{}.to_string()}, {"confirmedByBuilder", true}},
       "main",
       host_command_error("invalid_request", "The terminal is invalid.")},
      {"terminal_host_session_kill",
       {{"schemaVersion", 2}, {"sessionId", core::Uuid::v4().to_string()}, {"confirmedByBuilder", false}},
       "main",
       host_command_error("unsupported_schema", "This state was written by a newer Velmora build.")},
      {"terminal_host_set_persistence",
       {{"schemaVersion", 0}, {"enabled", false}},
       "main",
       host_command_error("unsupported_schema", "This state was written by a newer Velmora build.")},
      {"terminal_host_set_keep_agents_running",
       {{"schemaVersion", 1}, {"enabled", true}},
       "browser-pane",
       host_command_error("invalid_request", "This request is not allowed from this surface.")},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(side.call(r.command, r.request, r.label), std::unexpected(r.expected)) << r.command << r.request.dump();
  }
  // These requests can't be read at all: an unknown member, a missing confirmation and an id that
  // is no UUID. Only the error's code is compared, not its message.
  for (const auto& [command, request] : std::vector<std::pair<std::string, core::Json>>{
           {"terminal_host_status", {{"schemaVersion", 1}, {"extra", true}}},
           {"terminal_host_restart", {{"schemaVersion", 1}}},
           {"terminal_host_session_kill", {{"schemaVersion", 1}, {"sessionId", "nope"}, {"confirmedByBuilder", true}}},
       }) {
    auto unreadable = side.call(command, request);
    ASSERT_FALSE(unreadable.has_value()) << command;
    EXPECT_EQ(unreadable.error()["code"], "invalid_request") << command;
  }
  // Nothing was started, and with no host there is nothing to list or end.
  EXPECT_FALSE(fs::exists(host_folder() / "host.json"));
  auto sessions = side.call("terminal_host_sessions_list", core::Json{{"schemaVersion", 1}});
  ASSERT_TRUE(sessions.has_value());
  EXPECT_EQ(core::write_json(*sessions), R"({"schemaVersion":1,"sessions":[]})");
  // With no host, ending an unknown but well-formed id succeeds with null. Once a host runs, the
  // same request for a session that has ended is an error, as the restart test below shows.
  auto killed = side.call(
      "terminal_host_session_kill",
      core::Json{{"schemaVersion", 1}, {"sessionId", core::Uuid::v4().to_string()}, {"confirmedByBuilder", true}});
  ASSERT_TRUE(killed.has_value());
  EXPECT_TRUE(killed->is_null());
}

TEST_F(TerminalHostCommands, ThePreferencesAreStoredToldToTheGateAndTheHostAndReplyWithTheStatus) {
  DesktopSide side(dir_.path());
  // Scrollback is switched off while the host is still disabled, so the choice has to be kept
  // until a host starts; the checks after the restart look for it there.
  auto scrollback = side.call("terminal_host_set_persistence", core::Json{{"schemaVersion", 1}, {"enabled", false}});
  ASSERT_TRUE(scrollback.has_value()) << scrollback.error().dump();
  EXPECT_EQ((*scrollback)["saveScrollback"], false);
  EXPECT_FALSE(side.services->terminal_host->host_supervisor->persistence());

  auto keep = side.call("terminal_host_set_keep_agents_running", core::Json{{"schemaVersion", 1}, {"enabled", true}});
  ASSERT_TRUE(keep.has_value()) << keep.error().dump();
  // The mode moves from "disabled" to "notStarted": the setting permits a host but doesn't start
  // one. `saveScrollback` is still false from the call before, so storing one preference must not
  // reset the other.
  EXPECT_EQ(core::write_json(*keep),
            R"({"schemaVersion":1,"status":{"mode":"notStarted"},"saveScrollback":false,)"
            R"("gate":{"enabled":true,"reason":"builderSetting","keepAgentsRunning":true,"platformDefault":false}})");
  auto stored = pty::testing::block_on(side.state.runtime().executor(),
                                       persistence::load_terminal_host_preferences(side.services->persistence));
  ASSERT_TRUE(stored.has_value());
  // The stored value is optional, so that a choice of true or false can be told from no choice.
  EXPECT_EQ(stored->keep_agents_running, std::optional<bool>(true));

  // A restart with no host starts one; the host keeps no scrollback.
  auto restarted = side.call("terminal_host_restart", core::Json{{"schemaVersion", 1}, {"confirmedByBuilder", true}});
  ASSERT_TRUE(restarted.has_value()) << restarted.error().dump();
  const core::Json& status = (*restarted)["status"];
  EXPECT_EQ(status["mode"], "host");
  // The process id and start time differ on each run, so the names are compared instead of the
  // whole text. They are gathered in the object's own order, which makes the comparison cover
  // order as well as presence.
  std::vector<std::string> members;
  for (auto it = status.begin(); it != status.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"mode", "pid", "appVersion", "startedAtUnixMs", "sessions",
                                               "liveSessions", "persistence", "mayDieWithApp", "draining"}));
  EXPECT_EQ(status["appVersion"], "1.2.3");
  EXPECT_EQ(status["persistence"], false);
  EXPECT_EQ(status["draining"], false);
  // The record on disk and the reply must name the same process; TearDown relies on that record to
  // find the host.
  auto record = pty::HostInfo::read(pty::HostPaths(host_folder()).info());
  ASSERT_TRUE(record);
  EXPECT_EQ(status["pid"], record->pid);
}

TEST_F(TerminalHostCommands, AHostHeldShellSurvivesARestartOfTheDesktopSideAndIsListedAndEnded) {
  const domain::TerminalOwner owner{domain::TerminalOwner::Workspace{core::Uuid::v4(), {}}};
  // Declared outside the block because the second desktop side needs the id after the first one is
  // gone.
  core::Uuid session;
  {
    DesktopSide first(dir_.path());
    // The gate must be open before the shell starts, since the test needs a shell that the host
    // holds.
    ASSERT_TRUE(
        first.call("terminal_host_set_keep_agents_running", core::Json{{"schemaVersion", 1}, {"enabled", true}}));
    bool persistent = false;
    // `stty -echo` keeps typed text out of the output, so "got-one" can only come from the loop,
    // once for each line read. The loop also keeps the shell alive between the two desktop sides.
    session =
        first.start_shell(owner, "stty -echo; echo ready; while read line; do echo \"got-$line\"; done", persistent);
    ASSERT_TRUE(persistent) << "the terminal lives in the terminal host";
    // "ready" is printed after echo is switched off, so waiting for it ensures that the input
    // below isn't echoed.
    EXPECT_NE(
        first.read_until(session, owner, [](std::string_view t) { return t.find("ready") != t.npos; }).find("ready"),
        std::string::npos);
    auto written = pty::testing::block_on(
        first.state.runtime().executor(),
        first.services->terminals->terminal_manager->write(owner, session, core::to_bytes("one\r")));
    ASSERT_TRUE(written);
    // The answer must have come out before this side ends, because the second side expects to find
    // it in the replayed screen.
    first.read_until(session, owner, [](std::string_view t) { return t.find("got-one") != t.npos; });
  }  // the desktop side ends; the host keeps the shell

  // Built on the same folder, and only after the first is destroyed, as a restarted program would
  // be.
  DesktopSide second(dir_.path());
  EXPECT_TRUE(second.services->terminal_host->host_gate->view().enabled) << "the stored choice is read at start-up";
  auto joined =
      second.call("attach_terminal", core::Json{{"sessionId", session.to_string()}, {"owner", domain::to_json(owner)}});
  ASSERT_TRUE(joined.has_value()) << joined.error().dump();
  ASSERT_FALSE(joined->is_null());
  EXPECT_EQ((*joined)["attachedToExisting"], true);
  auto written = pty::testing::block_on(
      second.state.runtime().executor(),
      second.services->terminals->terminal_manager->write(owner, session, core::to_bytes("two\r")));
  ASSERT_TRUE(written);
  std::string replayed;
  // Replayed text goes to `replayed` and new output to the return value. "got-one" was printed
  // before the restart and must be only in the first; "got-two" answers the line just written and
  // must be in the second.
  const std::string live = second.read_until(
      session, owner, [](std::string_view t) { return t.find("got-two") != t.npos; }, &replayed);
  EXPECT_NE(replayed.find("got-one"), std::string::npos) << "the screen comes first";
  EXPECT_NE(live.find("got-two"), std::string::npos);
  EXPECT_EQ(live.find("got-one"), std::string::npos) << "and no line twice";

  auto listed = second.call("terminal_host_sessions_list", core::Json{{"schemaVersion", 1}});
  ASSERT_TRUE(listed.has_value()) << listed.error().dump();
  ASSERT_EQ((*listed)["sessions"].size(), 1u);
  const core::Json& view = (*listed)["sessions"][0];
  EXPECT_EQ(view["sessionId"], session.to_string());
  EXPECT_EQ(view["kind"], "terminal");
  EXPECT_EQ(view["workspaceId"], std::get<domain::TerminalOwner::Workspace>(owner.value).workspace_id.to_string());
  EXPECT_EQ(view["alive"], true);
  // The second side joined the session above, so the host counts it as attached.
  EXPECT_EQ(view["attached"], true);
  EXPECT_TRUE(view.contains("startedAtUnixMs"));

  auto killed =
      second.call("terminal_host_session_kill",
                  core::Json{{"schemaVersion", 1}, {"sessionId", session.to_string()}, {"confirmedByBuilder", true}});
  ASSERT_TRUE(killed.has_value()) << killed.error().dump();
  // The second call follows without any wait, so the session must already be gone by the time the
  // first one answers.
  auto again =
      second.call("terminal_host_session_kill",
                  core::Json{{"schemaVersion", 1}, {"sessionId", session.to_string()}, {"confirmedByBuilder", true}});
  EXPECT_EQ(again, std::unexpected(host_command_error("terminal_session_not_found", "That terminal already ended.")));
}

// A folder may go only if its session is absent from the live list and dates from before that list
// was taken; a session started later could be running without being on it. Each entry below breaks
// one condition or meets them all.
TEST(ClearSavedScrollback, DeletesOnlyFoldersOfSessionsKnownToHaveEnded) {
  vz::testing::TempDir dir;
  const fs::path sessions = dir / "pty-sessions";
  const core::Uuid ended = core::Uuid::v4(), live = core::Uuid::v4(), started_later = core::Uuid::v4(),
                   no_meta_ended = core::Uuid::v4();
  // Folders without a meta are judged by their change time: list "now".
  const std::int64_t listed_at =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() -
      60'000;
  // Without a start time the folder gets no meta file. An ASSERT in here leaves only the lambda,
  // not the test.
  auto session_folder = [&](core::Uuid id, std::optional<std::uint64_t> started) {
    fs::create_directories(sessions / id.to_string());
    if (!started) return;
    pty::SessionMeta meta;
    meta.session_id = id;
    meta.started_at = *started;
    meta.boot_id = "boot";
    ASSERT_TRUE(pty::write_meta(sessions / id.to_string(), meta));
  };
  session_folder(ended, 5'000);
  // Same start time as the ended session, so the live list alone is what saves it.
  session_folder(live, 5'000);
  // The bound is strict: a start equal to the list's time counts as not known to have ended.
  session_folder(started_later, static_cast<std::uint64_t>(listed_at));  // at the very moment of the list
  session_folder(no_meta_ended, std::nullopt);
  // A folder just made would have a change time about a minute after `listed_at` and be kept.
  // Setting it back 24 hours, after the folder is made, lets it count as ended.
  fs::last_write_time(sessions / no_meta_ended.to_string(), fs::file_time_type::clock::now() - 24h);
  fs::create_directories(sessions / "not-a-session");
  // A plain file with a session's name, and below it a link with such a name: neither is a session
  // folder, and following the link would delete a folder outside.
  dir.write("pty-sessions/" + core::Uuid::v4().to_string(), "a file");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", sessions / core::Uuid::v4().to_string());

  // Seven entries are present and two go: the ended session with a meta and the old folder without
  // one.
  EXPECT_EQ(clear_saved_scrollback(sessions, {live}, listed_at), 2u);
  EXPECT_FALSE(fs::exists(sessions / ended.to_string()));
  EXPECT_FALSE(fs::exists(sessions / no_meta_ended.to_string()));
  EXPECT_TRUE(fs::exists(sessions / live.to_string()));
  EXPECT_TRUE(fs::exists(sessions / started_later.to_string())) << "not known to have ended";
  EXPECT_TRUE(fs::exists(sessions / "not-a-session"));
  EXPECT_TRUE(fs::exists(dir / "elsewhere"));
  // A missing folder counts as nothing to delete, not as a failure.
  EXPECT_EQ(clear_saved_scrollback(dir / "absent", {}, listed_at), 0u);
}

// The result is the path below the root as text, or nothing when the folder isn't below it or its
// name can't be used.
TEST(RelativeFolder, OnlyPlainNamesBelowTheRoot) {
  const fs::path root = "/work/project";
  struct Case {
    fs::path folder;
    std::optional<std::string> expected;
  };
  // "/work/project-other/x" begins with the root's text but isn't inside it, so the comparison has
  // to go by whole path parts. The root itself has nothing below it and gives no name. A name of
  // 256 characters passes and one of 257 doesn't; a control character or a byte that isn't valid
  // UTF-8 is refused as well.
  const std::vector<Case> cases = {
      {"/work/project/docs/api", "docs/api"},
      {"/work/project", std::nullopt},
      {"/work/project-other/x", std::nullopt},
      {"/work", std::nullopt},
      {"/work/project/" + std::string(256, 'a'), std::string(256, 'a')},
      {"/work/project/" + std::string(257, 'a'), std::nullopt},
      {"/work/project/with\ttab", std::nullopt},
      {"/work/project/\xff", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(relative_folder(root, c.folder), c.expected) << c.folder;
}

}  // namespace
}  // namespace vz::app
