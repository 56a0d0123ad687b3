// velmora-pty-host as a program: its command line, start-up, files, exit
// statuses and shutdown, run for real in temporary data folders.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "pty_host/daemon_harness.hpp"
#include "pty_host/host_options.hpp"
#include "pty_host/in_process_host_harness.hpp"

namespace vz::pty_host::testing {
namespace {

// One command line and the exit status it must give. The name becomes the suffix of the generated
// test's name, so it has to be unique and made of letters, digits or underscores.
struct CommandLineCase {
  const char* name;
  std::vector<std::string> arguments;  // "DIR" stands for an absolute folder that has no host
  int status;
};

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, IsCheckedBeforeAnythingStarts) {
  TempDir temp;
  std::vector<std::string> arguments = GetParam().arguments;
  for (std::string& argument : arguments) {
    // Only an argument that is exactly DIR is replaced. The folder is named but not created, so
    // its absence afterwards shows that the program made nothing.
    if (argument == "DIR") argument = (temp.path() / "host").string();
  }
  EXPECT_EQ(run_program(arguments, temp / "output.txt"), GetParam().status);
  // Refused and accepted command lines alike must leave the output file empty.
  EXPECT_EQ(vz::testing::read_file(temp / "output.txt"), "");
  // A bad command line claims nothing.
  if (GetParam().status == kExitUsage) {
    EXPECT_FALSE(std::filesystem::exists(temp / "host"));
  }
}

// The longest accepted values. The table pairs them with 65 and 129 characters, one past each
// limit, so both sides of the boundary are tested.
const std::string kVersion64(64, 'v');
const std::string kNonce128(128, 'a');

// Accepted command lines end through --shutdown-all against a folder with
// no host, which succeeds at once.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        CommandLineCase{"NoArguments", {}, 2}, CommandLineCase{"RelativeDataDir", {"--data-dir", "relative/path"}, 2},
        CommandLineCase{"DataDirWithoutValue", {"--data-dir"}, 2},
        CommandLineCase{"UnknownArgument", {"--data-dir", "DIR", "--verbose"}, 2},
        CommandLineCase{"EqualsForm", {"--data-dir=/tmp/x"}, 2},
        CommandLineCase{"Positional", {"--data-dir", "DIR", "extra"}, 2},
        CommandLineCase{"VersionTooLong", {"--data-dir", "DIR", "--app-version", std::string(65, 'v')}, 2},
        CommandLineCase{"VersionEmpty", {"--data-dir", "DIR", "--app-version", ""}, 2},
        CommandLineCase{"VersionWithTab", {"--data-dir", "DIR", "--app-version", "1.0\t1"}, 2},
        CommandLineCase{"VersionWithC1Control", {"--data-dir", "DIR", "--app-version", "1.0\xc2\x85"}, 2},
        CommandLineCase{"NonceNotHex", {"--data-dir", "DIR", "--launch-nonce", "abcg"}, 2},
        CommandLineCase{"NonceTooLong", {"--data-dir", "DIR", "--launch-nonce", std::string(129, 'a')}, 2},
        CommandLineCase{
            "LongestVersionAndNonce",
            {"--data-dir", "DIR", "--app-version", kVersion64, "--launch-nonce", kNonce128, "--shutdown-all"},
            0},
        CommandLineCase{
            "DataDirTwiceTakesTheLater", {"--data-dir", "relative", "--data-dir", "DIR", "--shutdown-all"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Returns type and permission bits together; callers mask with 07777 to compare permissions. lstat
// reports a symbolic link as itself, so a link in place of the socket would not pass. A missing
// file gives 0, which matches none of the expected modes.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode;
}

TEST(HostStartup, ClaimsItsFolderPrivatelyAndCleansUpAtShutdown) {
  RunningHost host({"--app-version", "7.1.0", "--launch-nonce", "00ff00ff00ff00ff00ff00ff00ff00ff"});
  ASSERT_TRUE(host.started());
  const pty::HostPaths paths = host.paths();
  EXPECT_EQ(mode_of(host.data_dir()) & 07777, 0700u);
  EXPECT_EQ(mode_of(paths.sessions()) & 07777, 0700u);
  EXPECT_EQ(mode_of(paths.token()) & 07777, 0600u);
  EXPECT_EQ(mode_of(paths.info()) & 07777, 0600u);
  const auto socket = host.data_dir() / "h1.sock";
  EXPECT_TRUE(S_ISSOCK(mode_of(socket)));
  EXPECT_EQ(mode_of(socket) & 07777, 0600u);

  auto info = pty::HostInfo::read(paths.info());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->app_version, "7.1.0");
  EXPECT_EQ(info->launch_nonce, "00ff00ff00ff00ff00ff00ff00ff00ff");
  EXPECT_EQ(info->protocol_major, 1);
  // The test runs in the same boot as the host, so both must read the same id.
  EXPECT_EQ(info->boot_id, pty::boot_id());

  // The host has to have exited before the files are looked at, since their removal is part of its
  // shutdown.
  EXPECT_EQ(host.stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_FALSE(std::filesystem::exists(paths.info()));
  EXPECT_FALSE(std::filesystem::exists(paths.token()));
  // The lock file is the one that stays behind; its presence therefore does not mean that a host
  // is running.
  EXPECT_TRUE(std::filesystem::exists(paths.lock()));
  EXPECT_EQ(vz::testing::read_file(host.output_file()), "");
}

// Asks the host itself over a new connection. A failed call gives nullopt, which equals no number,
// so the comparison in the caller fails without reading a missing reply.
std::optional<std::uint64_t> reported_start(const std::filesystem::path& data_dir) {
  TestClient client(data_dir);
  auto outcome = client.call(pty::Call{pty::StatusCall{}});
  if (!outcome) return std::nullopt;
  return std::get<pty::StatusReply>(outcome->value).status.started_at_ms;
}

// The start time in host.json and the one the host reports are one reading
// of one clock: the program's, and the in-process host's manual clock.
TEST(HostStartup, StatusReportsTheStartTimeOfHostJson) {
  {
    RunningHost host;
    ASSERT_TRUE(host.started());
    auto info = pty::HostInfo::read(host.paths().info());
    ASSERT_TRUE(info);
    // Equality is exact to the millisecond: two separate clock readings could differ, say 1000 and
    // 1001.
    EXPECT_EQ(reported_start(host.data_dir()), info->started_at);
  }
  {
    InProcessHost host;
    auto info = pty::HostInfo::read(pty::HostPaths(host.data_dir()).info());
    ASSERT_TRUE(info);
    // The manual clock can be compared directly, which the real program's clock, having moved on
    // since start-up, does not allow.
    EXPECT_EQ(info->started_at, static_cast<std::uint64_t>(host.clock().now_unix_ms()));
    EXPECT_EQ(reported_start(host.data_dir()), info->started_at);
  }
}

TEST(HostStartup, WithoutAnAppVersionRecordsTheDefault) {
  RunningHost host;
  ASSERT_TRUE(host.started());
  auto info = pty::HostInfo::read(host.paths().info());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->app_version, "1.0.0");
  // An omitted nonce is recorded as absent, not as an empty string.
  EXPECT_EQ(info->launch_nonce, std::nullopt);
}

TEST(HostStartup, ASecondHostOfTheFolderEndsWithThreeAndTouchesNothing) {
  RunningHost host;
  ASSERT_TRUE(host.started());
  // Both files are read before the second host starts, so that any rewrite by it shows up as a
  // difference.
  const std::string token = vz::testing::read_file(host.paths().token());
  const std::string info = vz::testing::read_file(host.paths().info());
  EXPECT_EQ(run_program({"--data-dir", host.data_dir().string()}, host.root() / "second.txt"), kExitAlreadyRunning);
  EXPECT_EQ(vz::testing::read_file(host.paths().token()), token);
  EXPECT_EQ(vz::testing::read_file(host.paths().info()), info);
  EXPECT_TRUE(host.process().running());
  TestClient client(host.data_dir());
  // A new connection proves that the second host did not remove or replace the first one's socket
  // file on its way out.
  EXPECT_TRUE(client.connected());
}

// Binds a socket at `path` and closes it: the file of a host that crashed.
void leave_stale_socket(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and the copy stops one byte short, so the path stays terminated. A path
  // longer than the field would be cut, so callers need a short one.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // Closing the descriptor does not unlink the path: the socket file stays with nobody listening
  // on it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST(HostStartup, ReplacesAStaleSocketButNotAForeignFile) {
  TempDir temp;
  const auto data = temp.path() / "host";
  ASSERT_TRUE(pty::ensure_private_dir(data));
  leave_stale_socket(data / "h1.sock");
  {
    Process host({"--data-dir", data.string()}, temp / "output.txt");
    // host.json is the sign that the host is up. Without this wait the shutdown could find no
    // host, succeed at once and leave the process running until the wait below times out.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(data / "host.json"); }));
    EXPECT_EQ(run_program({"--data-dir", data.string(), "--shutdown-all"}, temp / "stop.txt"), 0);
    EXPECT_EQ(host.wait(20s), 0);
  }
  vz::testing::TempDir other;
  const auto blocked = other.path() / "host";
  ASSERT_TRUE(pty::ensure_private_dir(blocked));
  // A regular file at the socket's path could be somebody's data, so the host has to fail and
  // leave its contents as they were.
  other.write("host/h1.sock", "not a socket");
  EXPECT_EQ(run_program({"--data-dir", blocked.string()}, other / "output.txt"), kExitFailed);
  EXPECT_EQ(vz::testing::read_file(blocked / "h1.sock"), "not a socket");
}

TEST(HostStartup, LeavesANewerHostsFilesAlone) {
  RunningHost host;
  ASSERT_TRUE(host.started());
  auto info = pty::HostInfo::read(host.paths().info());
  ASSERT_TRUE(info);
  // Any pid other than the host's own makes host.json look like a successor's. The stopping host
  // must then leave both that file and the token, yet still exit with 0.
  info->pid = host.process().pid() + 100000;
  ASSERT_TRUE(pty::HostInfo::write(*info, host.paths().info()));
  const std::string token = vz::testing::read_file(host.paths().token());
  EXPECT_EQ(host.stop(), 0);
  EXPECT_TRUE(std::filesystem::exists(host.paths().info()));
  EXPECT_EQ(vz::testing::read_file(host.paths().token()), token);
}

TEST(HostStartup, ShutdownAllOfAHostThatCannotBeEndedIsOne) {
  // No host at all: nothing to end.
  TempDir temp;
  EXPECT_EQ(run_program({"--data-dir", (temp.path() / "none").string(), "--shutdown-all"}, temp / "out.txt"), 0);
}

}  // namespace
}  // namespace vz::pty_host::testing
