#include "libs/pty_host/host_files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libs/core/files/unique_fd.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::pty {
namespace {

using vz::testing::error_of;
using vz::testing::kUnprivilegedId;
using vz::testing::mode_of;

namespace fs = std::filesystem;
using vz::testing::TempDir;

bool running_as_root() { return ::geteuid() == 0; }

HostInfo sample_info() {
  return HostInfo{
      4242, 1718000000000, "0.1.0", 1, 1, "0123456789abcdef0123456789abcdef", "5f0c0a1e-6b2d-4c1e-9d3a-7e8f9a0b1c2d"};
}

TEST(HostFilesPrivateDir, CreatesNarrowsAndRefuses) {
  TempDir dir;
  EXPECT_EQ(error_of(ensure_private_dir("relative/data")).kind, HostIoErrorKind::NotAbsolute);

  const fs::path nested = dir / "a" / "b" / "pty-host";
  ASSERT_TRUE(ensure_private_dir(nested));
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(nested), 0700u);
  EXPECT_TRUE(ensure_private_dir(nested));  // again: nothing to do

  const fs::path wide = dir / "wide";
  fs::create_directory(wide);
  ::chmod(wide.c_str(), 0755);
  ASSERT_TRUE(ensure_private_dir(wide));
  EXPECT_EQ(mode_of(wide), 0700u);

  fs::create_directory_symlink(nested, dir / "link");
  auto link = ensure_private_dir(dir / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind, HostIoErrorKind::NotDirectory);
  EXPECT_EQ(link.error().message(), "data directory is not a directory");
  EXPECT_EQ(link.error().os, std::errc::invalid_argument);

  dir.write("file", "x");
  EXPECT_EQ(error_of(ensure_private_dir(dir / "file")).kind, HostIoErrorKind::NotDirectory);
}

TEST(HostFilesPrivateDir, RefusesAFolderOfAnotherUser) {
  if (!running_as_root()) GTEST_SKIP() << "changing a folder's owner needs root";
  TempDir dir;
  const fs::path foreign = dir / "foreign";
  fs::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
  auto result = ensure_private_dir(foreign);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HostIoErrorKind::ForeignDirectory);
  EXPECT_EQ(result.error().os, std::errc::permission_denied);
}

TEST(HostFilesAtomicWrite, WritesPrivatelyAndLeavesNothingBehindOnFailure) {
  TempDir dir;
  ASSERT_TRUE(write_private_atomic(dir / "host.json", "one"));
  ASSERT_TRUE(write_private_atomic(dir / "host.json", "two"));
  EXPECT_EQ(vz::testing::read_file(dir / "host.json"), "two");
  EXPECT_EQ(mode_of(dir / "host.json"), 0600u);

  // A folder in the target's place makes the rename fail.
  fs::create_directory(dir / "taken");
  fs::create_directory(dir / "taken" / "inner");
  EXPECT_FALSE(write_private_atomic(dir / "taken", "x"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u) << "a temporary file was left behind";

  EXPECT_EQ(error_of(write_private_atomic("host.json", "x")).kind, HostIoErrorKind::NoParent);
  EXPECT_EQ(error_of(write_private_atomic(dir / "bad\xff", "x")).kind, HostIoErrorKind::NoName);
}

TEST(HostFilesHostInfo, WritesAndReadsTheGoldenFile) {
  TempDir dir;
  ASSERT_TRUE(HostInfo::write(sample_info(), dir / "host.json"));
  EXPECT_EQ(vz::testing::read_file(dir / "host.json"),
            vz::testing::read_file(vz::testing::fixture_path("pty_host/host.json")));
  EXPECT_EQ(mode_of(dir / "host.json"), 0600u);
  EXPECT_EQ(HostInfo::read(vz::testing::fixture_path("pty_host/host.json")).value(), sample_info());
}

TEST(HostFilesHostInfo, ReadRefusesWhatIsNotAHostRecord) {
  TempDir dir;
  const auto read_text = [&](const std::string& text) { return HostInfo::read(dir.write("host.json", text)); };
  const std::string head = R"({"pid":-7,"startedAt":1,"appVersion":")";
  const std::string tail = R"(","protocolMajor":1,"protocolMinor":1,"bootId":"b"})";

  // Exactly 16,384 bytes is read; one more is too large.
  std::string exact = head + std::string(kMaxHostInfoBytes - head.size() - tail.size(), 'v') + tail;
  ASSERT_EQ(exact.size(), kMaxHostInfoBytes);
  auto read = read_text(exact);
  ASSERT_TRUE(read) << read.error().describe();
  EXPECT_EQ(read->pid, -7);  // process ids are signed
  EXPECT_FALSE(read->launch_nonce);
  EXPECT_EQ(error_of(read_text(exact + " ")).kind, HostIoErrorKind::InfoTooLarge);

  const std::pair<const char*, std::string> malformed[] = {
      {"extra member",
       R"({"pid":1,"startedAt":1,"appVersion":"","protocolMajor":1,"protocolMinor":1,"bootId":"b","x":1})"},
      {"missing boot id", R"({"pid":1,"startedAt":1,"appVersion":"","protocolMajor":1,"protocolMinor":1})"},
      {"repeated member",
       R"({"pid":1,"pid":1,"startedAt":1,"appVersion":"","protocolMajor":1,"protocolMinor":1,"bootId":"b"})"},
      {"pid beyond 32 bits",
       R"({"pid":2147483648,"startedAt":1,"appVersion":"","protocolMajor":1,"protocolMinor":1,"bootId":"b"})"},
      {"array form", R"([1,1,"",1,1,null,"b"])"},
      {"not JSON", "host"},
  };
  for (const auto& [what, text] : malformed) {
    auto result = read_text(text);
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error().kind, HostIoErrorKind::InfoMalformed) << what;
    EXPECT_EQ(result.error().message(), "host.json malformed");
  }

  auto missing = HostInfo::read(dir / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os, std::errc::no_such_file_or_directory);
}

TEST(HostFilesToken, RoundTripsPrivately) {
  TempDir dir;
  auto token = HostToken::generate();
  ASSERT_TRUE(token);
  ASSERT_TRUE(HostToken::write_new(*token, dir / "host.token"));
  EXPECT_EQ(mode_of(dir / "host.token"), 0600u);
  EXPECT_EQ(HostToken::read(dir / "host.token")->bytes(), token->bytes());

  // Every start replaces the token.
  auto next = HostToken::generate();
  ASSERT_TRUE(HostToken::write_new(*next, dir / "host.token"));
  EXPECT_EQ(HostToken::read(dir / "host.token")->bytes(), next->bytes());
  EXPECT_NE(next->bytes(), token->bytes());
}

TEST(HostFilesToken, ReadRefusesFilesThatAreNotAPrivateToken) {
  TempDir dir;
  const auto token_file = [&](std::string_view name, std::size_t size, mode_t mode) {
    auto path = dir.write(name, std::string(size, 'k'));
    ::chmod(path.c_str(), mode);
    return path;
  };
  EXPECT_EQ(error_of(HostToken::read(token_file("short", 31, 0600))).kind, HostIoErrorKind::TokenMalformed);
  EXPECT_EQ(error_of(HostToken::read(token_file("long", 33, 0600))).kind, HostIoErrorKind::TokenMalformed);
  const auto good = token_file("good", 32, 0600);
  fs::create_symlink(good, dir / "link");
  EXPECT_EQ(error_of(HostToken::read(dir / "link")).kind, HostIoErrorKind::TokenMalformed);
  auto shared = HostToken::read(token_file("shared", 32, 0640));
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().kind, HostIoErrorKind::TokenNotPrivate);
  EXPECT_EQ(shared.error().os, std::errc::permission_denied);
  EXPECT_EQ(error_of(HostToken::read(dir / "absent")).os, std::errc::no_such_file_or_directory);
  if (running_as_root()) {
    ASSERT_EQ(::chown(good.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
    EXPECT_EQ(error_of(HostToken::read(good)).kind, HostIoErrorKind::TokenNotPrivate);
  }
}

// Files that cannot even be opened are named for what is wrong with them.
TEST(HostFilesToken, AFileThatCannotBeOpenedIsStillNamed) {
  TempDir dir;
  const auto socket_path = dir / "socket";
  core::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.native().size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size() + 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  auto socket = HostToken::read(socket_path);
  ASSERT_FALSE(socket.has_value());
  EXPECT_EQ(socket.error().kind, HostIoErrorKind::TokenMalformed);

  if (!running_as_root()) GTEST_SKIP() << "another user's token needs root to set up";
  // Root's private token, read by another user who may not open it.
  const auto theirs = dir.write("theirs", std::string(32, 'k'));
  ::chmod(theirs.c_str(), 0600);
  ::chmod(dir.path().c_str(), 0755);
  const auto kind = vz::testing::check_as_unprivileged([&] {
    auto read = HostToken::read(theirs);
    return !read.has_value() && read.error().kind == HostIoErrorKind::TokenNotPrivate;
  });
  EXPECT_EQ(kind, true);
}

TEST(HostFilesToken, MatchesOnlyItsOwnHexText) {
  HostToken::Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
  const HostToken token(bytes);
  const std::string hex = token.to_hex();
  ASSERT_EQ(hex.size(), 64u);
  ASSERT_EQ(hex.substr(0, 6), "a0a1a2");

  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(token.matches_hex(hex));
  EXPECT_TRUE(token.matches_hex(upper));
  std::string other = hex;
  other.back() = other.back() == '0' ? '1' : '0';
  for (const std::string& text :
       {hex.substr(0, 62), hex + "00", hex.substr(0, 63), hex + "0", hex.substr(0, 63) + "g", std::string(), other}) {
    EXPECT_FALSE(token.matches_hex(text)) << text;
  }
}

TEST(HostFilesLock, OneHolderAcrossProcesses) {
  TempDir dir;
  const fs::path lock_path = dir / "host-h1.lock";
  auto held = HostLock::try_acquire(lock_path);
  ASSERT_TRUE(held && *held);
  EXPECT_EQ(mode_of(lock_path), 0600u);

  // Another process (a second host) finds it held: 1 = held elsewhere.
  const auto other_process_tries = [&] {
    pid_t child = ::fork();
    if (child == 0) {
      auto attempt = HostLock::try_acquire(lock_path);
      ::_exit(!attempt ? 2 : (*attempt ? 0 : 1));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(other_process_tries(), 1);

  held->reset();  // the first host ends
  EXPECT_EQ(other_process_tries(), 0);
  EXPECT_TRUE(fs::exists(lock_path));
}

TEST(HostFilesFacts, BootIdClockAndUser) {
  TempDir dir;
  EXPECT_EQ(boot_id_from(dir / "absent"), "unknown");
  EXPECT_EQ(boot_id_from(dir.write("spaced", "  abc-123\n")), "abc-123");
  EXPECT_EQ(boot_id_from(dir.write("blank", " \n")), "unknown");
  EXPECT_EQ(boot_id_from(dir.write("64", std::string(64, 'b'))), std::string(64, 'b'));
  EXPECT_EQ(boot_id_from(dir.write("65", std::string(65, 'b'))), "unknown");
  EXPECT_NE(boot_id(), "unknown");

  const auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::uint64_t now = now_ms();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LT(now, static_cast<std::uint64_t>(before) + 60'000);
  EXPECT_EQ(effective_uid(), ::geteuid());
  EXPECT_EQ(to_hex(core::to_bytes("\x01\xab")), "01ab");
}

}  // namespace
}  // namespace vz::pty
