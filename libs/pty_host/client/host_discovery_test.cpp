/*
 * Exercises the discovery functions against real conditions: the kernel's boot id, the test's own
 * process, a child that has exited, and record files written to temporary folders. `record` builds
 * the host records and `exited_pid` supplies a pid with no process behind it; the liveness, scan
 * and recorded-host tests share the first. The name and boot comparisons are tables of cases, so a
 * new edge case is one more row.
 */
#include "libs/pty_host/client/host_discovery.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/temp_dir.hpp"

namespace vz::pty {
namespace {

using vz::testing::TempDir;

// A leading zero is accepted, so two names can give major 2, while 65536 is refused because it
// does not fit in 16 bits.
TEST(HostDiscovery, RecordFileNamesGiveTheirMajor) {
  const struct {
    std::string_view name;
    std::optional<std::uint16_t> major;
  } cases[] = {
      {"host.json", 1},         {"host-h2.json", 2},       {"host-h02.json", 2}, {"host-h65535.json", 65535},
      {"host-h65536.json", {}}, {"host-h123456.json", {}}, {"host-h.json", {}},  {"host-h1.json", {}},
      {"host-h0.json", {}},     {"host-h2.json.tmp", {}},  {"host-hx.json", {}}, {"host-h+2.json", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(major_of_info_file(c.name), c.major) << c.name;

  // The mapping is not reversible for major 0: it shares host.json with major 1, and that name
  // reads back as 1.
  HostPaths paths("/data");
  EXPECT_EQ(info_for_major(paths, 0), "/data/host.json");
  EXPECT_EQ(info_for_major(paths, 1), "/data/host.json");
  EXPECT_EQ(info_for_major(paths, 7), "/data/host-h7.json");
}

TEST(HostDiscovery, BootsCompareExactlyOrByNearbyNumbers) {
  // Numbers 100 and 102 differ by 2 and match; 100 and 103 differ by 3 and do not. The "boot-1x"
  // rows have no valid number, so just identical text matches. The last row sits at the top of the
  // unsigned 64-bit range, where signed arithmetic would overflow.
  const struct {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"boot-100", "boot-102", true},
      {"boot-100", "boot-103", false},
      {"boot-100", "boot-+101", true},
      {"3f2a", "3f2b", false},
      {"unknown", "unknown", true},
      {"boot-1x", "boot-1x", true},
      {"boot-1x", "boot-2x", false},
      {"boot-", "boot-1", false},
      {"boot-18446744073709551615", "boot-18446744073709551614", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_boot(c.a, c.b), c.same) << c.a << " " << c.b;
}

HostInfo record(std::int32_t pid, std::string boot, std::uint16_t major = 1) {
  HostInfo info;
  info.pid = pid;
  info.boot_id = std::move(boot);
  info.protocol_major = major;
  info.app_version = "1.0.0";
  return info;
}

std::int32_t exited_pid() {
  // The child must be reaped: until then it is a zombie, which signal 0 still finds. `_exit` keeps
  // the child from running the test program's exit handlers.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(HostDiscovery, LivenessNeedsThisBootAndAProcess) {
  const std::string boot = boot_id();
  EXPECT_TRUE(names_live_host(record(::getpid(), boot), boot));
  // The process is certainly running here, so the boot text alone decides.
  EXPECT_FALSE(names_live_host(record(::getpid(), boot + "x"), boot));
  // To kill(), pid 0 and negative pids mean process groups, so they have to be refused before
  // signalling.
  EXPECT_FALSE(names_live_host(record(0, boot), boot));
  EXPECT_FALSE(names_live_host(record(-4, boot), boot));
  EXPECT_FALSE(names_live_host(record(exited_pid(), boot), boot));
  // pid 1 belongs to another user unless the tests run as root: either way
  // it exists.
  EXPECT_TRUE(names_live_host(record(1, boot), boot));
}

TEST(HostDiscovery, ScanYieldsUsableRecordsOfThisBootOnly) {
  TempDir dir;
  HostPaths paths(dir.path());
  ASSERT_TRUE(HostInfo::write(record(10, "boot-5"), paths.info()));
  // Boot 6 against boot 5 is within the tolerance, so this record is kept. The pids are arbitrary
  // numbers, since the scan does not test liveness.
  ASSERT_TRUE(HostInfo::write(record(20, "boot-6", 2), info_for_major(paths, 2)));
  ASSERT_TRUE(HostInfo::write(record(30, "boot-5", 3), info_for_major(paths, 4)));  // wrong major inside
  ASSERT_TRUE(HostInfo::write(record(40, "boot-9", 5), info_for_major(paths, 5)));  // another boot
  dir.write("host-h6.json", "{");
  dir.write("host-h1.json", "{}");
  auto found = scan_host_records(paths, "boot-5");
  // Directory order is unspecified, so sort before checking by index.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].first, 1);
  EXPECT_EQ(found[0].second.pid, 10);
  EXPECT_EQ(found[1].first, 2);
  EXPECT_EQ(found[1].second.pid, 20);
  EXPECT_TRUE(scan_host_records(HostPaths(dir / "missing"), "boot-5").empty());
}

TEST(HostDiscovery, RecordedHostCheckTreatsDoubtAsAlive) {
  TempDir dir;
  EXPECT_FALSE(recorded_host_alive(dir.path()));
  // An empty file exists but holds no record, which must count as a possible host.
  dir.write("host.json", "");
  EXPECT_TRUE(recorded_host_alive(dir.path()));
  ASSERT_TRUE(HostInfo::write(record(exited_pid(), boot_id()), dir / "host.json"));
  EXPECT_FALSE(recorded_host_alive(dir.path()));
  ASSERT_TRUE(HostInfo::write(record(::getpid(), boot_id()), dir / "host.json"));
  EXPECT_TRUE(recorded_host_alive(dir.path()));
}

TEST(HostDiscovery, CachedBootIdentityIsReadOnce) {
  const auto& first = cached_boot_identity();
  // Equal addresses show that both calls return the same stored object.
  EXPECT_EQ(&first, &cached_boot_identity());
  if (boot_id() != "unknown") {
    EXPECT_EQ(first, boot_id());
  }
}

}  // namespace
}  // namespace vz::pty
