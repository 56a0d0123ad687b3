/*
 * Tests what the vault does without a working secret store: which folders it opens on, the
 * namespace it derives from them, the items' names and labels, and how operations fail when the
 * bus is missing, lacks the service or stays silent. Opening reads only the file system and each
 * operation makes its own connection, so a bus problem shows in the operations and not in open().
 */
#include "platform/vault/credential_vault_linux.hpp"

#include <array>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "platform/vault/credential_vault_test_support.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/secret_store_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::platform {
namespace {

using vz::testing::error_of;

// ---------------------------------------------------------------------------
// Opening: only the file system.

TEST(CredentialVaultOpen, UnusablePathsAreRefusedAndMissingFoldersUnavailable) {
  vz::testing::TempDir dir;
  const fs::path file = dir.write("a-file", "x");
  core::BlockingPool pool(1);
  auto clock = std::make_shared<core::SystemClock>();
  struct Case {
    fs::path path;
    PlatformError expected;
  };
  // The first four are refused by the check of the path's text, even the third, which leads back
  // to an existing folder. The last two pass it: the missing folder then fails in canonical() and
  // the plain file in is_directory(). The NUL case needs its explicit length of 2, as a C string
  // would end before the NUL.
  const Case cases[] = {
      {"", PlatformError::InvalidRequest},
      {"relative/folder", PlatformError::InvalidRequest},
      {dir.path() / ".." / dir.path().filename(), PlatformError::InvalidRequest},
      {fs::path(dir.path().string() + std::string("\0x", 2)), PlatformError::InvalidRequest},
      {dir.path() / "missing", PlatformError::Unavailable},
      {file, PlatformError::Unavailable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(NativeCredentialVault::open(c.path, clock, pool)), c.expected) << c.path;
  }
}

TEST(CredentialVaultOpen, TheNamespaceFollowsTheCanonicalFolder) {
  vz::testing::TempDir dir;
  core::BlockingPool pool(1);
  auto clock = std::make_shared<core::SystemClock>();
  const fs::path installed = dir.path() / "data" / "com.velmora.zenth";
  const fs::path other = dir.path() / "portable";
  fs::create_directories(installed);
  fs::create_directories(other);
  // The links are named differently from their targets, so a namespace taken from the path as
  // given, without resolving it, would fail the checks below.
  fs::create_symlink(installed, dir.path() / "link-to-installed");
  fs::create_symlink(other, dir.path() / "link-to-other");
  auto name_of = [&](const fs::path& folder) {
    auto vault = NativeCredentialVault::open(folder, clock, pool);
    return vault ? (*vault)->name_space() : std::string("<refused>");
  };

  EXPECT_EQ(name_of(installed), "com.velmora.zenth");
  EXPECT_EQ(name_of(dir.path() / "link-to-installed"), "com.velmora.zenth");
  const std::string expected = "com.velmora.zenth.instance." + core::sha256_hex(fs::canonical(other).string());
  EXPECT_EQ(name_of(other), expected);
  EXPECT_EQ(name_of(dir.path() / "link-to-other"), expected);
  // The extra dot and the trailing slash disappear in the canonical path, so the hash is the same.
  EXPECT_EQ(name_of(fs::path(dir.path().string() + "/./portable/")), expected);
  // SHA-256 gives 32 bytes, which are 64 hex digits.
  EXPECT_EQ(expected.size(), std::string("com.velmora.zenth.instance.").size() + 64);
}

TEST(CredentialVaultItems, EveryItemHasItsNameAndLabel) {
  // Matched with kItems by position, so both must keep the same order. The names are search keys
  // of stored items: after a change, items saved earlier would no longer be found.
  const std::array<std::pair<std::string_view, std::string_view>, 5> expected = {{
      {"auth-session-v1", "Velmora authentication session"},
      {"installation-fingerprint-v1", "Velmora installation fingerprint"},
      {"remote-state-v1", "Velmora Remote"},
      {"remote-checkpoint-v1", "Velmora Remote checkpoint"},
      {"plugin-connections-v1", "Velmora plugin connections"},
  }};
  for (std::size_t i = 0; i < kItems.size(); ++i) {
    EXPECT_EQ(item_name(kItems[i]), expected[i].first);
    EXPECT_EQ(item_label(kItems[i]), expected[i].second);
  }
}

// ---------------------------------------------------------------------------
// Without a secret store.

class VaultWithoutStore : public VaultFixture {};

TEST_F(VaultWithoutStore, OpensAndThenEveryOperationIsUnavailable) {
  // No bus at all, then a bus on which nobody offers the service.
  vz::testing::PrivateTestBus empty_bus;
  const std::string why = empty_bus.start(dir_.path());
  if (!why.empty()) GTEST_SKIP() << why;
  for (const std::string& address : {"unix:path=" + (dir_.path() / "no-bus").string(), empty_bus.address()}) {
    SCOPED_TRACE(address);
    auto vault = open_vault(dir_.path() / "data", address);
    // Opening succeeds with either address because it does not contact the bus.
    ASSERT_TRUE(vault);
    EXPECT_EQ(error_of(store(*vault, CredentialItem::AuthSession, "secret")), PlatformError::Unavailable);
    EXPECT_EQ(error_of(run(vault->retrieve(CredentialItem::AuthSession))), PlatformError::Unavailable);
    EXPECT_EQ(error_of(run(vault->remove(CredentialItem::AuthSession))), PlatformError::Unavailable);
  }
}

// Time is moved by hand in two steps: at 14 s the read must still be waiting, and at 14 + 1 = 15 s
// it must end as Unavailable.
TEST_F(VaultWithoutStore, ABusThatNeverAnswersIsGivenUpAfterFifteenSeconds) {
  auto manual = std::make_shared<core::ManualClock>();
  // Set before the vault is opened, because a vault keeps the clock it was opened with.
  clock_ = manual;
  // A socket that takes connections and never says a word.
  const fs::path socket_path = dir_.path() / "silent";
  vz::core::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds; the zeroed struct supplies the final NUL.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing accepts the connections. The kernel completes them from the backlog, so the client
  // connects and then waits for an answer.
  ASSERT_EQ(::listen(listener.get(), 4), 0);

  auto vault = open_vault(dir_.path() / "data", "unix:path=" + socket_path.string());
  ASSERT_TRUE(vault);
  auto reading = start(vault->retrieve(CredentialItem::AuthSession));
  // The connection attempt waits for the bus's greeting on the pool.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (manual->pending_waits() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Moved only once a wait is pending, since time that passes before a limit is set does not count
  // towards it.
  manual->advance(14s);
  // These 200 ms are real time, in which a read that gave up too early would show.
  EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout);
  manual->advance(1s);
  EXPECT_EQ(error_of(finish(std::move(reading))), PlatformError::Unavailable);
}

}  // namespace
}  // namespace vz::platform
