/*
 * Checks crash reports at two levels: the pure pieces (layout, escaping, truncation, environment,
 * file names, saving and pruning) in the test process, and the installed hook in child processes
 * that may die. For the second kind a test starts the test program again, and that child repeats
 * the same test up to run_in_child, runs the body there and ends. Code before that call therefore
 * runs in both processes, while the checks after it run only in the parent. The two share a
 * folder, passed through an environment variable, so the parent can inspect the report files as
 * well as the captured standard error. Anything a child should find in place must be in that
 * shared folder before the child starts.
 */
#include "app/telemetry/crash/crash_report.hpp"

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/telemetry/crash/crash_report_internal.hpp"
#include "app/telemetry/telemetry_state.hpp"
#include "app/telemetry/transport/fake_ingest_server.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/this_test_again.hpp"

namespace vz::app::crash_report {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// --- The report text ------------------------------------------------------------

TEST(CrashReportRender, Layout) {
  CrashReport report;
  report.version = "0.3.4";
  // 1,765,845,308 seconds after the epoch is 2025-12-16 00:35:08 UTC, and 250,000,000 nanoseconds
  // is a quarter second, printed with three digits as .250.
  report.time = ReportTime{1'765'845'308, 250'000'000};
  report.pid = 4242;
  report.thread = "main";
  report.location = "chat.cpp:12:5";
  report.environment = {{"XDG_SESSION_TYPE", "wayland"}, {"APPIMAGE", "unset"}};
  // The backtrace has no final line feed here; render supplies the one that ends the report.
  report.backtrace = "   0: vz::app::run()\n   1: main";
  EXPECT_EQ(report.render(),
            "Velmora Zenth crash report\n"
            "version: 0.3.4\n"
            "platform: linux-x86_64\n"
            "time: 2025-12-16T00:35:08.250Z\n"
            "pid: 4242\n"
            "thread: main\n"
            "location: chat.cpp:12:5\n"
            "message: <omitted for privacy>\n"
            "environment:\n"
            "  XDG_SESSION_TYPE=wayland\n"
            "  APPIMAGE=unset\n"
            "backtrace:\n"
            "   0: vz::app::run()\n"
            "   1: main\n");

  // The same report again with its optional parts gone: a missing time or location is spelled out
  // in angle brackets, so each line of the layout stays present.
  report.time.reset();
  report.location.reset();
  // A raw line feed in a field would start a new line and could pass for another field, so it has
  // to come out as the two characters \n.
  report.thread = "wor\nker";
  // 70,000 bytes exceed kBacktraceBudget (65,536), so the text must end in backtrace bytes
  // followed by the truncation marker and the closing line feed.
  report.backtrace = std::string(70'000, 'b');
  std::string text = report.render();
  EXPECT_NE(text.find("time: <unavailable>\n"), std::string::npos);
  EXPECT_NE(text.find("location: <unknown>\n"), std::string::npos);
  EXPECT_NE(text.find("thread: wor\\nker\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with(std::string(100, 'b') + "\xE2\x80\xA6[truncated]\n"));
}

TEST(CrashReportRender, TimeFractions) {
  struct Case {
    std::uint32_t nanoseconds;
    std::string text;
  };
  // The shortest of 3, 6 or 9 digits that loses nothing is chosen: 1,000,000 ns is 1 ms and needs
  // three, 123,456,000 ns needs six, 5 ns needs all nine, and zero drops the fraction together
  // with its point.
  const std::vector<Case> cases = {
      {0, "2025-12-16T00:35:08Z"},
      {1'000'000, "2025-12-16T00:35:08.001Z"},
      {123'456'000, "2025-12-16T00:35:08.123456Z"},
      {5, "2025-12-16T00:35:08.000000005Z"},
  };
  for (const auto& c : cases) {
    CrashReport report;
    report.time = ReportTime{1'765'845'308, c.nanoseconds};
    EXPECT_NE(report.render().find("time: " + c.text + "\n"), std::string::npos) << c.text;
  }
}

TEST(SanitizeField, EscapesControlCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The NUL case passes its length of 5, since a string built from the bare literal would stop at
  // the NUL. The two bytes C2 85 are one character, U+0085, and are escaped as one, while the
  // bytes of é and … pass through although they too are above 0x7F.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {"a\tb", "a\\tb"},
      {"\r\n", "\\r\\n"},
      {"\x1b[31m", "\\u{1b}[31m"},
      {std::string("nul\0x", 5), "nul\\u{0}x"},
      {"\x7f", "\\u{7f}"},
      {"\xc2\x85", "\\u{85}"},  // U+0085
      {"caf\xc3\xa9 \xe2\x80\xa6", "caf\xc3\xa9 \xe2\x80\xa6"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_field(c.in), c.out);
}

TEST(TruncateBytes, CutsOnCharacterBoundaries) {
  const std::string marker = "\xE2\x80\xA6[truncated]";
  // Three bytes for the ellipsis and eleven for "[truncated]". The marker comes on top of the
  // limit, so a cut text may be up to 14 bytes longer than the limit.
  ASSERT_EQ(marker.size(), 14u);
  std::string two_byte;
  for (int i = 0; i < 2500; ++i) two_byte += "\xc3\xa9";  // 5,000 bytes
  // Each character takes two bytes, so 4,096 is a boundary and is used in full.
  EXPECT_EQ(truncate_bytes(two_byte, 4096), two_byte.substr(0, 4096) + marker);
  // 4,095 falls inside a character, so the cut moves back one byte to 4,094 instead of leaving
  // half a character.
  EXPECT_EQ(truncate_bytes(two_byte, 4095), two_byte.substr(0, 4094) + marker);
  // A text exactly as long as the limit counts as fitting and gets no marker.
  EXPECT_EQ(truncate_bytes(two_byte, 5000), two_byte);
  EXPECT_EQ(truncate_bytes("abc", 0), marker);
}

TEST(CrashEnvironment, OnlyKnownWordsAndPresence) {
  std::map<std::string, std::string> values = {
      {"XDG_SESSION_TYPE", "wayland"},
      {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "\xff"},
      {"APPIMAGE", "/home/alice/Apps/Velmora.AppImage"},
      {"DISPLAY", ":0"},
      {"WAYLAND_DISPLAY", "\xfe"},
  };
  // Reads the map by reference, so the change made to it further down is seen by the next call. A
  // null result stands for an absent variable, as with getenv.
  auto lookup = [&](const char* name) -> const char* {
    auto it = values.find(name);
    return it == values.end() ? nullptr : it->second.c_str();
  };
  // The order is part of the expectation. The lone bytes FF and FE are not UTF-8, so those
  // variables read as "unset" although they have a value, and the AppImage path is reduced to
  // "set" so that the user name in it stays out.
  EXPECT_EQ(crash_environment(lookup), (std::vector<std::pair<std::string, std::string>>{
                                           {"XDG_SESSION_TYPE", "wayland"},
                                           {"XDG_CURRENT_DESKTOP", "<omitted>"},
                                           {"GDK_BACKEND", "unset"},
                                           {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
                                           {"WEBKIT_DISABLE_COMPOSITING_MODE", "unset"},
                                           {"APPIMAGE", "set"},
                                           {"DISPLAY", "set"},
                                           {"WAYLAND_DISPLAY", "unset"},
                                       }));
  values["XDG_CURRENT_DESKTOP"] = "gnome";  // case matters
  EXPECT_EQ(crash_environment(lookup)[1].second, "<omitted>");
}

TEST(CrashReportPieces, LocationAndPathFilter) {
  EXPECT_EQ(location_text("app/chat.cpp", 12, 5), "chat.cpp:12:5");
  EXPECT_EQ(location_text("/home/alice/src/app/chat.cpp", 1, 1), "chat.cpp:1:1");
  // A trailing slash leaves an empty last component, ".." is not a file name and FF is not UTF-8;
  // in all three cases the line and column are still kept.
  EXPECT_EQ(location_text("app/", 3, 4), "unknown:3:4");
  EXPECT_EQ(location_text("app/..", 3, 4), "unknown:3:4");
  EXPECT_EQ(location_text("app/\xff.cpp", 3, 4), "unknown:3:4");

  // The filter works on whole lines: the "at" line goes for its slashes and the last one for its
  // backslash, and the result ends without a line feed.
  EXPECT_EQ(strip_path_lines("   0: run\n             at /home/alice/x.cpp:1\n   1: main\n   2: C:\\x"),
            "   0: run\n   1: main");
}

// --- Report files ---------------------------------------------------------------

class ReportFolder : public ::testing::Test {
 protected:
  // Opened on first use and then kept, so that every call in a test works on the same descriptor.
  int fd() {
    if (!fd_) fd_.reset(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd_.get();
  }
  // Sorted because a directory iterator gives its entries in no particular order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_.path())) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  vz::testing::TempDir dir_;
  // Declared after the folder and so destroyed before it: the descriptor is closed before the
  // folder goes away.
  core::UniqueFd fd_;
};

TEST_F(ReportFolder, FileNames) {
  // The 999 nanoseconds leave no trace, as the file name carries whole seconds only.
  EXPECT_EQ(report_file_name(ReportTime{1'765'845'308, 999}, 77), "crash-20251216T003508Z-77.log");
  EXPECT_EQ(report_file_name(std::nullopt, 77), "crash-unknown-time-77.log");
}

TEST_F(ReportFolder, SavedNewOwnerOnlyAndNeverOverwritten) {
  ASSERT_TRUE(save_report(fd(), "crash-1.log", "first"));
  // An existing name makes the save fail instead of replacing the file, so the first report's text
  // survives.
  EXPECT_FALSE(save_report(fd(), "crash-1.log", "second"));
  EXPECT_EQ(vz::testing::read_file(dir_ / "crash-1.log"), "first");
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "crash-1.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ReportFolder, PruningKeepsTheTenNewestReportsOnly) {
  // Eleven reports, dated the 10th to the 20th. The fixed-width time in the name makes order by
  // name the same as order by age.
  for (int i = 10; i <= 20; ++i) dir_.write("crash-200001" + std::to_string(i) + "T000000Z-1.log", "r");
  dir_.write("notes.txt", "keep");
  dir_.write("crash-notes.txt", "keep");
  // This name fits the report pattern and sorts before all the reports, but it belongs to a
  // directory, which must be neither deleted nor counted.
  fs::create_directory(dir_ / "crash-0-folder.log");
  prune_reports(fd());
  std::vector<std::string> left = names();
  // Fourteen entries were made and one report, the 10th's, went: ten reports and three other
  // entries are left.
  EXPECT_EQ(left.size(), 13u);
  EXPECT_EQ(std::count(left.begin(), left.end(), "crash-20000110T000000Z-1.log"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "crash-20000111T000000Z-1.log"), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), "notes.txt"), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), "crash-0-folder.log"), 1);

  prune_reports(fd(), 3);
  EXPECT_EQ(names().size(), 6u);  // three reports and the three others
}

// --- The hook in a process of its own ---------------------------------------------

// How a child of the hook's tests ended, and what it wrote to its standard
// error.
struct ChildResult {
  // Stays -1, with both ends empty, when the child could not be started.
  pid_t pid = -1;
  std::optional<int> exit_code;  // when it exited
  std::optional<int> signal;     // when a signal ended it
  std::string error_output;
};

// Lets a failed expectation say how the child ended.
std::ostream& operator<<(std::ostream& out, const ChildResult& child) {
  if (child.signal) return out << "signal " << *child.signal;
  if (child.exit_code) return out << "exit " << *child.exit_code;
  return out << "no known end";
}

// The variables a child of the hook's tests finds its parent's folder and
// ingest endpoint in.
constexpr const char* kParentFolder = "VZ_CRASH_TEST_FOLDER";
constexpr const char* kParentEndpoint = "VZ_CRASH_TEST_ENDPOINT";

// Runs `body` in a child process, this test run again up to this call, with
// its standard error captured; the child exits with 0 if `body` returns.
// In that child the call runs `body` and never returns.
ChildResult run_in_child_process(const std::function<void()>& body,
                                 std::vector<std::pair<std::string, std::string>> environment) {
  // True only in the restarted program. Leaving through _Exit skips destructors and exit handlers,
  // and keeps the child from going on to the parent's checks.
  if (vz::testing::child_part() == "crash") {
    body();
    std::_Exit(0);
  }
  vz::testing::ChildCommand command = vz::testing::this_test_again("crash", std::move(environment));
  // The child's standard output is dropped and only standard error is kept, since that is where
  // the hook writes its report.
  command.output = vz::testing::ChildCommand::Output::Discarded;
  command.errors = vz::testing::ChildCommand::Errors::Piped;
  vz::testing::ChildProcess child(std::move(command));
  ChildResult result;
  if (!child.started()) return result;
  result.pid = child.pid();
  child.close_input();
  // Read to the end before waiting: a child with more to write than the pipe holds would block,
  // and a parent already waiting for it would then wait for good.
  result.error_output = child.read_errors_to_end();
  if (const std::optional<pty::TerminalExitStatus> status = child.wait()) {
    result.signal = vz::testing::signal_number(*status);
    // The exit code is left empty for a child ended by a signal, so at most one of the two fields
    // is set.
    if (!status->signal) result.exit_code = status->code;
  }
  return result;
}

// An empty exit code also compares unequal to 0, so a child without a known end counts here too;
// the tests that use this look at the report's text or files as well.
bool ended_abnormally(const ChildResult& child) { return child.signal || child.exit_code != 0; }
bool exited_cleanly(const ChildResult& child) { return child.exit_code == 0; }

// The message carries a marker word that the tests then look for in everything the child sent out.
// The exception cannot leave the noexcept caller below, so std::terminate runs with that caller on
// the stack.
[[gnu::noinline]] void throw_secret() { throw std::runtime_error("token sk-live-0123456789SECRET"); }
void throw_through_noexcept() noexcept { throw_secret(); }

// Names the line of report_here, whose defaulted source location is taken where
// report_unrecoverable is called. Nothing may come between these two lines, not even a comment, or
// the number is off.
constexpr int kReportLine = __LINE__ + 1;
void report_here() { report_unrecoverable(); }

// Within this unnamed namespace the fixture's name hides the function type
// crash_report::PanicHook.
class PanicHook : public ::testing::Test {
 protected:
  // The folder has to exist beforehand because set_crash_log_directory opens it and does not
  // create it. In a child it is already there, which create_directories accepts.
  void SetUp() override { fs::create_directories(logs_); }
  std::vector<fs::path> reports() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(logs_)) {
      std::string name = entry.path().filename().string();
      if (name.starts_with("crash-") && name.ends_with(".log")) out.push_back(entry.path());
    }
    return out;
  }
  // What every child does first.
  void prepare_child() const {
    ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
    ::unsetenv("GDK_BACKEND");
    ::setenv("APPIMAGE", "/home/alice/Velmora.AppImage", 1);
    // Comes after the variables are set: this call and the next each copy the environment text for
    // the signal path, which cannot call getenv itself. The ordinary path reads the variables when
    // it writes the report.
    install_panic_hook();
    set_crash_log_directory(logs_);
  }

  // This test's folder: its own, or in a child its parent's.
  fs::path folder() const {
    return vz::testing::child_part() ? fs::path(vz::testing::child_value(kParentFolder)) : dir_.path();
  }
  // `body` in a child (see run_in_child_process) that finds this folder,
  // and `environment`. The child's own temporary folders (its fixture's,
  // the test program's) lie in this folder too, since a child that crashes
  // removes none of them.
  ChildResult run_in_child(const std::function<void()>& body,
                           std::vector<std::pair<std::string, std::string>> environment = {}) const {
    const fs::path temporary = folder() / "child-temporary";
    fs::create_directories(temporary);
    environment.emplace_back(kParentFolder, folder().string());
    environment.emplace_back("TMPDIR", temporary.string());
    return run_in_child_process(body, std::move(environment));
  }

  vz::testing::TempDir dir_;
  // Must stay below dir_, because its initialiser calls folder(), which in the parent reads dir_.
  fs::path logs_ = folder() / "logs";
};

TEST_F(PanicHook, UncaughtExceptionWritesExactlyOneReport) {
  ChildResult child = run_in_child([&] {
    prepare_child();
    throw_through_noexcept();
  });
  // After the report on_terminate calls abort, whose SIGABRT reaches the fatal-signal handler too.
  // That handler finds the thread already marked as reported, writes nothing more and passes the
  // signal on to its default action.
  EXPECT_EQ(child.signal, SIGABRT) << child;
  const std::string& text = child.error_output;
  // The version is written out here and has to change together with telemetry::kAppVersion.
  EXPECT_TRUE(text.starts_with("Velmora Zenth crash report\nversion: 0.3.4\nplatform: linux-x86_64\n")) << text;
  EXPECT_NE(text.find("\nthread: main\n"), std::string::npos);
  EXPECT_NE(text.find("\nlocation: <unknown>\n"), std::string::npos);
  EXPECT_NE(text.find("\nmessage: <omitted for privacy>\n"), std::string::npos);
  EXPECT_NE(text.find("\n  XDG_CURRENT_DESKTOP=<omitted>\n"), std::string::npos);
  EXPECT_NE(text.find("\n  GDK_BACKEND=unset\n"), std::string::npos);
  EXPECT_NE(text.find("\n  APPIMAGE=set\n"), std::string::npos);
  // The ordinary path gives function names in its backtrace, where the signal path would list
  // addresses only.
  EXPECT_NE(text.find("throw_through_noexcept"), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
  EXPECT_EQ(text.find("alice"), std::string::npos);
  std::string backtrace = text.substr(text.find("backtrace:\n"));
  EXPECT_EQ(backtrace.find('/'), std::string::npos);

  auto files = reports();
  ASSERT_EQ(files.size(), 1u);
  // Both copies come from one rendered string, so they must agree byte for byte.
  EXPECT_EQ(vz::testing::read_file(files[0]), text);
  struct stat info {};
  ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(files[0].filename().string().ends_with("-" + std::to_string(child.pid) + ".log")) << files[0];
}

TEST_F(PanicHook, WorkerThreadIsLabelledWorker) {
  ChildResult child = run_in_child([&] {
    prepare_child();
    // A thread other than the first counts as main only when its name is exactly "main"; a name
    // that merely begins that way must still give "worker".
    std::thread worker([] {
      ::pthread_setname_np(::pthread_self(), "main-ish");
      throw_through_noexcept();
    });
    worker.join();
  });
  EXPECT_TRUE(ended_abnormally(child)) << child;
  EXPECT_NE(child.error_output.find("\nthread: worker\n"), std::string::npos) << child.error_output;
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(PanicHook, UnrecoverableFailureNamesItsSourcePosition) {
  // Ten older reports and an unrelated file are already there.
  // (A child finds them in its parent's folder.)
  if (!vz::testing::child_part()) {
    for (int i = 10; i < 20; ++i) dir_.write("logs/crash-200001" + std::to_string(i) + "T000000Z-1.log", "old");
    dir_.write("logs/notes.txt", "keep");
  }
  ChildResult child = run_in_child([&] {
    prepare_child();
    // report_unrecoverable returns after the report and leaves ending the process to its caller,
    // so the body finishes and the child exits with 0.
    report_here();
  });
  EXPECT_TRUE(exited_cleanly(child)) << child;
  // The colon after the number closes it, so that a longer line number with the same first digits
  // does not match. The column is left open.
  EXPECT_NE(child.error_output.find("\nlocation: crash_report_test.cpp:" + std::to_string(kReportLine) + ":"),
            std::string::npos)
      << child.error_output;
  auto files = reports();
  // The new report makes eleven, and pruning after the save brings them back to ten by removing
  // the oldest, dated the 10th.
  EXPECT_EQ(files.size(), 10u);
  EXPECT_FALSE(fs::exists(logs_ / "crash-20000110T000000Z-1.log"));
  EXPECT_TRUE(fs::exists(logs_ / "crash-20000111T000000Z-1.log"));
  EXPECT_EQ(vz::testing::read_file(logs_ / "notes.txt"), "keep");
}

TEST_F(PanicHook, FatalSignalWritesOneReportFromTheSignalPath) {
  ChildResult child = run_in_child([&] {
    prepare_child();
    ::raise(SIGSEGV);
  });
  EXPECT_TRUE(ended_abnormally(child)) << child;
  const std::string& text = child.error_output;
  EXPECT_TRUE(text.starts_with("Velmora Zenth crash report\nversion: 0.3.4\n")) << text;
  EXPECT_NE(text.find("\nthread: main\nlocation: <unknown>\nmessage: <omitted for privacy>\n"), std::string::npos);
  EXPECT_NE(text.find("\n  XDG_CURRENT_DESKTOP=<omitted>\n"), std::string::npos);
  // Frame numbers are padded to four columns, hence three spaces before the 0.
  EXPECT_NE(text.find("backtrace:\n   0: "), std::string::npos);
  auto files = reports();
  ASSERT_EQ(files.size(), 1u);
  std::string saved = vz::testing::read_file(files[0]);
  EXPECT_TRUE(text.starts_with(saved)) << saved;  // a sanitizer may add its own report after ours
}

// Deep enough to run off any thread's stack; not a tail call.
[[gnu::noinline]] int overflow_stack(int depth) {
  // Gives the recursion a formal end that is not reached in practice: at 1 KiB or more a call, an
  // 8 MiB stack is used up within 8,192 calls.
  if (depth == INT_MAX) return 0;
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  // Reading the volatile frame after the call keeps this frame in use until the call returns, so
  // it cannot be given up early.
  return overflow_stack(depth + 1) + frame[0];
}

// The hook hands a fatal signal on to the handler that was there before it.
// In a sanitized build that is the sanitizer's, which ends the process with
// status 1 instead of the signal's default action.
bool ended_by_segv(const ChildResult& child) {
#if defined(__SANITIZE_ADDRESS__)
  if (child.exit_code == 1) return true;
#endif
  return child.signal == SIGSEGV;
}

TEST_F(PanicHook, AStackOverflowOnAStartedThreadWritesAReport) {
  ChildResult child = run_in_child([&] {
    prepare_child();
    pthread_t thread{};
    auto body = [](void*) -> void* { return reinterpret_cast<void*>(static_cast<std::intptr_t>(overflow_stack(0))); };
    // Status 3 tells a thread that could not be started from the crash the test expects. The crash
    // itself can only be reported because create_thread gave the thread a second stack for the
    // handler; its own has no room left.
    if (create_thread(&thread, nullptr, body, nullptr) != 0) std::_Exit(3);
    ::pthread_join(thread, nullptr);
  });
  EXPECT_TRUE(ended_by_segv(child)) << child;
  EXPECT_NE(child.error_output.find("\nthread: worker\n"), std::string::npos) << child.error_output;
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(PanicHook, AThreadStartedThroughTheHookRunsItsBodyAndEndsCleanly) {
  // The hook is not installed here: create_thread sets up the alternate stack by itself, with or
  // without it.
  ChildResult child = run_in_child([&] {
    pthread_t thread{};
    // Static, so that the thread body needs no capture and still converts to the plain function
    // pointer that create_thread takes.
    static int ran = 0;
    auto body = [](void* argument) -> void* {
      stack_t stack{};
      ::sigaltstack(nullptr, &stack);
      // 1 when the thread has an alternate signal stack in force, 2 when it has none.
      ran = (stack.ss_flags & SS_DISABLE) == 0 ? 1 : 2;
      return argument;
    };
    int argument = 7;
    void* result = nullptr;
    if (create_thread(&thread, nullptr, body, &argument) != 0 || ::pthread_join(thread, &result) != 0) std::_Exit(3);
    // The argument's address must come back through join, which shows that the launch wrapper
    // passes on both the argument and the result. Status 4 means that one of the two checks
    // failed.
    std::_Exit(result == &argument && ran == 1 ? 0 : 4);
  });
  EXPECT_TRUE(exited_cleanly(child)) << child;
}

// Another report is being written (the child's main thread holds the lock)
// and never finishes: a worker's crash waits, then writes no report into the
// buffers in use, and still ends the process.
TEST_F(PanicHook, AReportThatCannotTakeTheLockWritesNothing) {
  ChildResult child = run_in_child([&] {
    prepare_child();
    // Replaces the usual wait of five seconds, so the worker gives up soon.
    internal::set_report_lock_patience(20ms);
    // The lock is held under a thread id, and on Linux the main thread's equals the process id.
    // The worker has another id, so it waits for the lock instead of being treated as re-entering.
    if (internal::take_report_lock(::getpid()) != internal::Lock::Taken) std::_Exit(3);
    std::thread worker([] { ::raise(SIGSEGV); });
    worker.join();
  });
  EXPECT_TRUE(ended_by_segv(child)) << child;
  // Looks for the report's title, not for empty output, because a sanitizer may write a report of
  // its own.
  EXPECT_EQ(child.error_output.find("crash report"), std::string::npos) << child.error_output;
  EXPECT_TRUE(reports().empty());
}

TEST_F(PanicHook, PanicIsCapturedAndFlushedToTelemetryAfterTheLocalReport) {
  // The child builds a server too while repeating the test, so the parent's endpoint has to be
  // handed over for the request to arrive where it is checked.
  vz::testing::FakeIngestServer server;
  // The child posts to its parent's server.
  const std::string endpoint =
      vz::testing::child_part() ? vz::testing::child_value(kParentEndpoint) : std::string(server.endpoint());
  ChildResult child = run_in_child(
      [&] {
        // Has to come before telemetry starts: install_panic_hook replaces whatever hook is in
        // force and would drop one that telemetry had set.
        prepare_child();
        telemetry::TelemetryStartup startup;
        startup.app_data_dir = folder();
        startup.endpoint = endpoint;
        startup.clock = std::make_shared<core::SystemClock>();  // a real child posting to a real server
        startup.hub = std::make_shared<telemetry::Hub>();
        startup.install_panic_hooks = true;
        static std::shared_ptr<telemetry::TelemetryState> state;  // lives until the process dies
        state = telemetry::start_telemetry(std::move(startup));
        throw_through_noexcept();
      },
      {{kParentEndpoint, endpoint}});
  EXPECT_TRUE(ended_abnormally(child)) << child;
  EXPECT_EQ(reports().size(), 1u);
  // Stops the test here if nothing arrives within ten seconds, since the next line takes the first
  // request.
  ASSERT_TRUE(server.wait_for_requests(1, 10s)) << child.error_output;
  const std::string body = server.requests()[0].body;
  EXPECT_NE(body.find("\"level\":\"fatal\""), std::string::npos) << body;
  EXPECT_NE(body.find("Native application failure (details withheld)"), std::string::npos);
  // The exception's type may leave the machine, while its message, which holds the marker word,
  // may not.
  EXPECT_NE(body.find("std::runtime_error"), std::string::npos);
  EXPECT_EQ(body.find("SECRET"), std::string::npos);
  EXPECT_EQ(body.find("alice"), std::string::npos);
}

}  // namespace
}  // namespace vz::app::crash_report
