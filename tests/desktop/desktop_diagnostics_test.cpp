// What the desktop program leaves behind about itself: the performance log
// of a start, local crash reports, and crash telemetry that stays on this
// machine when the build names no ingest endpoint.

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/desktop/desktop_harness.hpp"

namespace vz::desktop_testing {
namespace {

using vz::testing::read_file;

// GoogleTest builds a new fixture object for each test, so every test gets its own display, bus
// and empty application data folder. A skip raised in SetUp keeps the test body from running.
class DesktopDiagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string reason = environment.unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
  }
  DesktopEnvironment environment;
};

// Keeps the file type and the nine permission bits, so an owner-only folder reads 040700 and an
// owner-only file 0100600. lstat does not follow a link at the end of the path, so a symbolic link
// put in a folder's place fails the comparison. A path that cannot be read gives 0, which matches
// neither value.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 0170777u : 0u;
}

// Waits for a condition that another process brings about.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once, and a result that is
  // already there costs no sleep.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);  // polling the program's files, not a deadline of ours
  }
  return true;
}

// A folder that does not exist sets the error code and gives an empty list, so callers can ask
// before the program has created it. The order of the result is whatever the file system returns.
std::vector<std::filesystem::path> crash_reports(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("crash-") && name.ends_with(".log")) found.push_back(entry.path());
  }
  return found;
}

std::optional<TopLevel> wait_for_window(const std::string& display, const std::string& title) {
  std::optional<TopLevel> window;
  // Each poll overwrites window, so after a timeout it holds the last empty answer. That is why
  // the result of eventually can be dropped.
  eventually([&] { return (window = find_window(display, title)).has_value(); });
  return window;
}

// A loopback port that every proxy variable points at: any report the
// program tried to send would connect here first.
class ProxyTrap {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back for the
  // URL. If any step fails, the variables stay empty and ready() reports it.
  ProxyTrap() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(socket_.get(), 8) != 0 ||
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      variables_.push_back(std::string(name) + "=" + url);
    }
  }
  bool ready() const { return !variables_.empty(); }
  const std::vector<std::string>& variables() const { return variables_; }
  // A listening socket polls readable when a connection waits to be accepted. Nothing here
  // accepts, so an earlier connection still shows, and the zero timeout makes this an immediate
  // look.
  bool contacted() const {
    pollfd pending{socket_.get(), POLLIN, 0};
    return ::poll(&pending, 1, 0) > 0;
  }

 private:
  core::UniqueFd socket_;
  std::vector<std::string> variables_;
};

TEST_F(DesktopDiagnostics, AReadyStartRecordsItsDurationsInOwnerOnlyFolders) {
  auto program = environment.start_ready();
  const auto log_file = environment.app_data() / "performance" / "native-performance.jsonl";
  std::string lines;
  // The log may be written a little after the ready line on the output, hence the polling.
  // Counting newlines rather than records makes sure the second line is complete before it is
  // compared.
  EXPECT_TRUE(eventually([&] {
    lines = read_file(log_file);
    return std::count(lines.begin(), lines.end(), '\n') >= 2;
  })) << lines;
  const std::string setup = R"({"schemaVersion":1,"id":"startup.setup_application","durationMs":)";
  const std::string ready = R"({"schemaVersion":1,"id":"startup.ready","durationMs":)";
  EXPECT_TRUE(lines.starts_with(setup)) << lines;
  EXPECT_NE(lines.find("\n" + ready), std::string::npos) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;

  // The empty name checks the application data folder itself.
  for (const char* folder : {"", "chat", "browser-profile", "agent-drafts", "performance", "logs"}) {
    EXPECT_EQ(mode_of(environment.app_data() / folder), 040700u) << folder;
  }
  EXPECT_FALSE(std::filesystem::exists(environment.app_data() / "telemetry-preferences.json"))
      << "the choices file is written only when the user saves";
  EXPECT_TRUE(crash_reports(environment.app_data() / "logs").empty());
  EXPECT_EQ(program->count_output("performance.native_sink"), 0u) << program->out_text();
}

TEST_F(DesktopDiagnostics, ACrashLeavesOneOwnerOnlyReportInTheLogsFolder) {
  auto program = environment.start_ready();
  program->kill(SIGSEGV);
  const auto status = program->wait(60s);
  ASSERT_TRUE(status.has_value());
  // A process ended by the signal gives a negative number and one that exits by itself a positive
  // one; either counts as a crash here, only 0 does not.
  EXPECT_NE(*status, 0);

  const auto reports = crash_reports(environment.app_data() / "logs");
  ASSERT_EQ(reports.size(), 1u) << program->err_text();
  EXPECT_EQ(mode_of(reports[0]), 0100600u);
  const std::string report = read_file(reports[0]);
  EXPECT_TRUE(report.starts_with("Velmora Zenth crash report\nversion: 0.3.4\nplatform: linux-x86_64\n")) << report;
  EXPECT_NE(report.find("\nmessage: <omitted for privacy>\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\n  DISPLAY=set\n"), std::string::npos) << report;
  // Two levels up is the directory that holds this test's home, data, cache and config folders, so
  // one search covers paths into all of them.
  const std::string private_root = environment.app_data().parent_path().parent_path().string();
  EXPECT_EQ(report.find(private_root), std::string::npos) << "no folder of the user's in the report";
  EXPECT_NE(program->err_text().find(report), std::string::npos) << "the same report on standard error";
}

TEST_F(DesktopDiagnostics, AShellThatCannotBeBuiltReportsOnStandardErrorOnly) {
  // A bare name without "=" removes that variable from the child's environment.
  auto program = environment.start({}, {"DISPLAY", "WAYLAND_DISPLAY"});
  EXPECT_EQ(program->wait(60s), 101);
  const std::string err = program->err_text();
  const auto at = err.find("Velmora Zenth crash report\n");
  ASSERT_NE(at, std::string::npos) << err;
  // The report is cut from its heading to the end of the stream, so the check for the failure's
  // message does not look at text printed before the report.
  const std::string report = err.substr(at);
  EXPECT_NE(report.find("\nthread: main\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\nlocation: startup.cpp:"), std::string::npos) << report;
  EXPECT_NE(report.find("\nmessage: <omitted for privacy>\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\n  DISPLAY=unset\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("graphical display"), std::string::npos) << "the report never carries the failure's message";
  EXPECT_TRUE(crash_reports(environment.app_data() / "logs").empty())
      << "the crash folder is handed over only once the shell is built";
}

TEST_F(DesktopDiagnostics, AFailedSetupEndsWithOneAfterTheDialogAndSendsNothing) {
  vz::testing::TempDir outside;
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& app_data)> prepare;
    // The text awaited on the output. The second case ends in a newline, so its line must stop
    // right after the stage, with no step following it.
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"the performance folder leads out of the application data folder",
       [&](const std::filesystem::path& app_data) {
         std::filesystem::create_directory_symlink(outside.path(), app_data / "performance");
       },
       "event=startup.failed stage=path_hardening step=containment"},
      {"the main database is not a database",
       [](const std::filesystem::path& app_data) {
         // Both cases share one application data folder, so the first case's link has to go, or
         // the start would fail on it again. remove deletes the link and not the folder it points
         // to.
         std::filesystem::remove(app_data / "performance");
         std::ofstream(app_data / "velmora-zenth.sqlite3") << std::string(4096, 'x');
         std::filesystem::permissions(app_data / "velmora-zenth.sqlite3",
                                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
       },
       "event=startup.failed stage=persistence\n"},
  };
  // The cases plant their obstacles before the program has ever run, so the folder must be made
  // here.
  std::filesystem::create_directories(environment.app_data());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(environment.app_data());
    ProxyTrap trap;
    ASSERT_TRUE(trap.ready());
    // start is used because start_ready would record a failure when the ready line does not come.
    auto program = environment.start({}, trap.variables());
    ASSERT_TRUE(program->wait_for_output(c.failure, 90s)) << program->out_text() << program->err_text();
    const auto dialog = wait_for_window(environment.display(), "Velmora could not start");
    ASSERT_TRUE(dialog.has_value()) << program->out_text();
    // The program is expected to stay up while its dialog is open, so the dialog is closed first
    // and the exit status awaited after.
    ASSERT_TRUE(request_close(environment.display(), dialog->id));
    EXPECT_EQ(program->wait(60s), 1);

    // Looked at only after the program has ended, so the whole run is covered.
    EXPECT_FALSE(trap.contacted()) << "without an ingest endpoint the failure report stays on this machine";
    EXPECT_EQ(program->count_output("event=startup.ready"), 0u);
    EXPECT_EQ(program->count_output("event=performance.shell_bootstrap"), 0u) << "no first screen is served";
  }
  // The first case's link led here; a log in this folder would mean the program had written
  // through it.
  EXPECT_FALSE(std::filesystem::exists(outside.path() / "native-performance.jsonl"));
}

}  // namespace
}  // namespace vz::desktop_testing
