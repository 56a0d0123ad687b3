#include "agents/mind/agent_home_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "agents/mind/hooked_syscalls_test_support.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents {
namespace {

namespace fs = std::filesystem;
using Kind = AgentMindErrorKind;

DirectoryGuard open_root(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  struct stat st {};
  ::fstat(fd, &st);
  return DirectoryGuard{core::UniqueFd(fd), st.st_dev, st.st_ino};
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string slurp(const fs::path& path) { return vz::testing::read_file(path); }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

class HomeFilesTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path(); }
  DirectoryGuard guard() const { return open_root(root()); }
  vz::testing::TempDir dir_;
  vz::testing::HookedSyscalls sys_;
  HomeFiles files_{sys_};
};

TEST_F(HomeFilesTest, LinksHardLinksAndWrongKindsAreRefusedWithoutTouchingTheTarget) {
  write_bytes(root() / "target", "secret");
  fs::create_directory(root() / "folder");
  fs::create_symlink(root() / "target", root() / "link");
  fs::create_directory_symlink(root() / "folder", root() / "dirlink");
  ::link((root() / "target").c_str(), (root() / "second").c_str());
  const DirectoryGuard dir = guard();

  EXPECT_EQ(files_.read_regular_utf8(100, dir, "link").error().error.kind, Kind::UnsafePath);
  EXPECT_EQ(files_.read_regular_utf8(100, dir, "second").error().error.kind, Kind::UnsafePath);
  EXPECT_EQ(files_.read_regular_utf8(100, dir, "folder").error().error.kind, Kind::UnsafePath);
  EXPECT_EQ(files_.open_directory_relative(dir, "dirlink", true).error().kind, Kind::UnsafePath);
  EXPECT_EQ(files_.open_directory_relative(dir, "target", true).error().kind, Kind::UnsafePath);
  for (std::string_view bad : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(files_.open_directory_relative(dir, bad, true).error().kind, Kind::UnsafePath) << bad;
  }
  EXPECT_TRUE(files_.open_directory_relative(dir, std::string_view("a\0b", 3), true).error().is_os(EINVAL));
  // A write through the link's name exchanges nothing and creates nothing.
  EXPECT_FALSE(files_.atomic_write_relative(dir, "link", "new", nullptr).has_value());
  EXPECT_EQ(slurp(root() / "target"), "secret");
  // A tombstone of a linked folder never reaches the folder behind it.
  EXPECT_EQ(files_.tombstone_directory("dirlink", dir, nullptr).error().kind, Kind::UnsafePath);
  EXPECT_TRUE(fs::exists(root() / "folder"));
}

TEST_F(HomeFilesTest, BoundedReadsReportSizeAndRawRevision) {
  const DirectoryGuard dir = guard();
  write_bytes(root() / "exact", std::string(64, 'a'));
  write_bytes(root() / "over", std::string(65, 'a'));
  write_bytes(root() / "latin1", "caf\xe9");
  write_bytes(root() / "empty", "");

  auto exact = files_.read_regular_utf8(64, dir, "exact");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->revision, sha256_revision(std::string(64, 'a')));
  EXPECT_EQ(exact->len, 64u);

  auto over = files_.read_regular_utf8(64, dir, "over");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().error.kind, Kind::TooLarge);
  EXPECT_EQ(over.error().size, 65u);
  EXPECT_EQ(over.error().raw_revision, sha256_revision(std::string(65, 'a')));

  auto latin1 = files_.read_regular_utf8(64, dir, "latin1");
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(latin1.error().error.kind, Kind::Unreadable);
  EXPECT_EQ(latin1.error().raw_revision, sha256_revision("caf\xe9"));

  // Bytes outside ASCII anywhere after long ASCII runs: checked all the same.
  const struct {
    std::string bytes;
    bool valid;
  } texts[] = {{std::string(16, 'a') + "caf\xc3\xa9" + std::string(9, 'b'), true},
               {std::string(16, 'a') + "\xe2\x82", false},
               {std::string(8, 'a') + "\xc3\xa9\xc3\xa9" + std::string(8, 'a') + "\xed\xa0\x80", false},
               {"\xf0\x9f\x98\x80" + std::string(20, 'z'), true}};
  for (const auto& t : texts) {
    write_bytes(root() / "mixed", t.bytes);
    EXPECT_EQ(files_.read_regular_utf8(64, dir, "mixed").has_value(), t.valid) << t.bytes;
  }

  auto empty = files_.read_regular_utf8(64, dir, "empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->revision, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // For an overwrite every other failure collapses to Unreadable.
  EXPECT_EQ(files_.read_existing_utf8_for_overwrite(64, dir, "latin1").error().kind, Kind::Unreadable);
  EXPECT_EQ(files_.read_existing_utf8_for_overwrite(64, dir, "missing").error().kind, Kind::Unreadable);
  EXPECT_EQ(files_.read_existing_utf8_for_overwrite(64, dir, "over").error().kind, Kind::TooLarge);
}

TEST_F(HomeFilesTest, AFileThatGrowsWhileReadOrHashedIsUnreadable) {
  const DirectoryGuard dir = guard();
  write_bytes(root() / "growing", "first");
  const fs::path path = root() / "growing";
  bool grown = false;
  sys_.after_read = [&](int, long got) {
    if (got > 0 && !grown) {
      grown = true;
      std::ofstream(path, std::ios::app) << " and more";
    }
  };
  auto read = files_.read_regular_utf8(1'000, dir, "growing");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().error.kind, Kind::Unreadable);
  EXPECT_EQ(read.error().size, 14u);

  // A file that changes while a compare-and-swap hashes it is no longer the
  // expected one.
  sys_.after_read = nullptr;
  auto expected = files_.read_regular_utf8(1'000, dir, "growing");
  ASSERT_TRUE(expected.has_value());
  grown = false;
  sys_.after_read = [&](int, long got) {
    if (got > 0 && !grown) {
      grown = true;
      std::ofstream(path, std::ios::app) << "!";
    }
  };
  EXPECT_EQ(files_.atomic_replace(dir, "growing", "mine", std::move(*expected)).error().kind, Kind::Conflict);
  EXPECT_EQ(slurp(path), "first and more!");
  EXPECT_EQ(names_in(root()), std::vector<std::string>{"growing"});
}

TEST_F(HomeFilesTest, CompareAndSwapReplacesOnlyTheTextThatWasRead) {
  const DirectoryGuard dir = guard();
  ASSERT_TRUE(files_.atomic_write_relative(dir, "MEMORY.md", "one", nullptr).has_value());
  struct stat st {};
  ::stat((root() / "MEMORY.md").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto read = files_.read_regular_utf8(100, dir, "MEMORY.md");
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(files_.atomic_replace(dir, "MEMORY.md", "two", std::move(*read)).has_value());
  EXPECT_EQ(slurp(root() / "MEMORY.md"), "two");

  struct Case {
    const char* what;
    std::function<void()> meddle;
    std::string after;
  };
  const fs::path path = root() / "MEMORY.md";
  const std::vector<Case> cases{
      {"edited in place", [&] { std::ofstream(path, std::ios::app) << "!"; }, "two!"},
      {"replaced by another file",
       [&] {
         write_bytes(root() / "other", "two");
         fs::rename(root() / "other", path);
       },
       "two"},
      {"deleted", [&] { fs::remove(path); }, ""},
  };
  for (const Case& c : cases) {
    write_bytes(path, "two");
    auto current = files_.read_regular_utf8(100, dir, "MEMORY.md");
    ASSERT_TRUE(current.has_value()) << c.what;
    c.meddle();
    const auto result = files_.atomic_replace(dir, "MEMORY.md", "three", std::move(*current));
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().kind, Kind::Conflict) << c.what;
    EXPECT_EQ(slurp(path), c.after) << c.what;
    for (const std::string& name : names_in(root())) EXPECT_FALSE(name.starts_with(".velmora-temp-")) << c.what;
  }

  // Create-only over an existing name: EEXIST, and the temporary file goes.
  write_bytes(path, "kept");
  auto exists = files_.atomic_write_relative(dir, "MEMORY.md", "new", nullptr);
  ASSERT_FALSE(exists.has_value());
  EXPECT_TRUE(exists.error().is_os(EEXIST));
  EXPECT_EQ(names_in(root()), std::vector<std::string>{"MEMORY.md"});
}

TEST_F(HomeFilesTest, ASwapBetweenTheCheckAndTheExchangeIsRolledBack) {
  const DirectoryGuard dir = guard();
  const fs::path path = root() / "USER.md";
  write_bytes(path, "mine");
  auto read = files_.read_regular_utf8(100, dir, "USER.md");
  ASSERT_TRUE(read.has_value());
  // Right before the exchange another process swaps in its own file.
  sys_.on_rename = [&](int, const char*, const char* to, unsigned flags) -> std::optional<int> {
    if ((flags & RENAME_EXCHANGE) != 0 && std::string_view(to) == "USER.md") {
      sys_.on_rename = nullptr;
      write_bytes(root() / "intruder", "theirs");
      fs::rename(root() / "intruder", path);
    }
    return std::nullopt;
  };
  const auto result = files_.atomic_replace(dir, "USER.md", "new", std::move(*read));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Kind::Conflict);
  EXPECT_EQ(slurp(path), "theirs");
  EXPECT_EQ(names_in(root()), std::vector<std::string>{"USER.md"});
}

TEST_F(HomeFilesTest, FailingSystemCallsLeaveNoTemporaryFile) {
  const DirectoryGuard dir = guard();
  struct Case {
    const char* what;
    std::function<void()> arm;
    int error;
  };
  const std::vector<Case> cases{
      {"the file's flush fails",
       [&] {
         sys_.on_fsync = [](int) -> std::optional<int> { return -EIO; };
       },
       EIO},
      {"the rename crosses a device",
       [&] {
         sys_.on_rename = [](int, const char*, const char*, unsigned) -> std::optional<int> { return -EXDEV; };
       },
       EXDEV},
  };
  for (const Case& c : cases) {
    c.arm();
    const auto result = files_.atomic_write_relative(dir, "SKILL.md", "text", nullptr);
    sys_.on_fsync = nullptr;
    sys_.on_rename = nullptr;
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_TRUE(result.error().is_os(c.error)) << c.what << " " << result.error().debug_text();
    EXPECT_TRUE(names_in(root()).empty()) << c.what;
  }
  // Once published, a failing flush of the directory is only a warning.
  int calls = 0;
  sys_.on_fsync = [&](int) -> std::optional<int> { return ++calls >= 2 ? std::optional(-EIO) : std::nullopt; };
  EXPECT_TRUE(files_.atomic_write_relative(dir, "SKILL.md", "text", nullptr).has_value());
  EXPECT_EQ(slurp(root() / "SKILL.md"), "text");
}

TEST_F(HomeFilesTest, AChangedDeviceIsUnsafe) {
  fs::create_directory(root() / "skills");
  const DirectoryGuard dir = guard();
  sys_.after_fstat = [](int, struct stat& st) {
    if (S_ISDIR(st.st_mode)) st.st_dev += 1;
  };
  EXPECT_EQ(files_.open_directory_relative(dir, "skills", true).error().kind, Kind::UnsafePath);
  sys_.after_fstat = nullptr;
  EXPECT_TRUE(files_.open_directory_relative(dir, "skills", true).has_value());
}

TEST_F(HomeFilesTest, TombstoningChecksTheExpectationAndSweepsOnlyItsOwnNames) {
  const DirectoryGuard dir = guard();
  fs::create_directories(root() / "research");
  write_bytes(root() / "research" / "SKILL.md", "# research");
  auto skill = files_.open_child(dir, "research");
  ASSERT_TRUE(skill.has_value());
  auto text = files_.read_regular_utf8(1'000, *skill, "SKILL.md");
  ASSERT_TRUE(text.has_value());

  // Edited after it was read: nothing is renamed.
  write_bytes(root() / "research" / "SKILL.md", "# changed");
  TombstoneExpectation stale{"SKILL.md", &*text, skill->identity()};
  EXPECT_EQ(files_.tombstone_directory("research", dir, &stale).error().kind, Kind::Conflict);
  EXPECT_TRUE(fs::exists(root() / "research" / "SKILL.md"));

  auto fresh = files_.read_regular_utf8(1'000, *skill, "SKILL.md");
  ASSERT_TRUE(fresh.has_value());
  TombstoneExpectation current{"SKILL.md", &*fresh, skill->identity()};
  auto removed = files_.tombstone_directory("research", dir, &current);
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(*removed);
  EXPECT_TRUE(names_in(root()).empty());

  // The sweep takes exactly prefix + 32 lower-case hex digits.
  const std::string prefix = *tombstone_prefix_for("research");
  const std::string digits(32, 'a');
  for (const std::string& name : {prefix + digits, prefix + std::string(31, 'a'), prefix + std::string(33, 'a'),
                                  prefix + std::string(32, 'A'), *tombstone_prefix_for("other") + digits}) {
    fs::create_directories(root() / name / "inner");
  }
  auto swept = files_.sweep_component_tombstones(dir, "research");
  ASSERT_TRUE(swept.has_value());
  EXPECT_TRUE(*swept);
  EXPECT_EQ(names_in(root()).size(), 4u);
  EXPECT_FALSE(fs::exists(root() / (prefix + digits)));
}

TEST_F(HomeFilesTest, ADeepTreeIsRemovedByHoisting) {
  fs::path deep = root() / "victim";
  for (int level = 0; level < 40; ++level) {
    deep /= "d";
    fs::create_directories(deep);
    write_bytes(deep / "f", "x");
  }
  const DirectoryGuard dir = guard();
  bool hoisted = false;
  sys_.on_rename = [&](int, const char*, const char* to, unsigned) -> std::optional<int> {
    hoisted = hoisted || std::string_view(to).starts_with("hoisted-");
    return std::nullopt;
  };
  auto victim = files_.open_child(dir, "victim");
  ASSERT_TRUE(victim.has_value());
  ASSERT_TRUE(files_.remove_directory_tree(dir, "victim", *victim).has_value());
  EXPECT_TRUE(hoisted);
  EXPECT_TRUE(names_in(root()).empty());
}

TEST_F(HomeFilesTest, ListingsStopAtTheirCap) {
  for (int i = 0; i < 5; ++i) write_bytes(root() / ("f" + std::to_string(i)), "");
  const DirectoryGuard dir = guard();
  auto complete = files_.list_directory_bounded(dir.fd.get(), 5);
  ASSERT_TRUE(complete.has_value());
  EXPECT_FALSE(complete->truncated);
  EXPECT_EQ(complete->names.size(), 5u);
  auto cut = files_.list_directory_bounded(dir.fd.get(), 4);
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cut->truncated);
}

TEST_F(HomeFilesTest, AnOverBudgetTombstoneWaitsForALaterSweep) {
  // One entry more than a removal may spend. The real budget of 262,144
  // entries is run by the agent mind benchmark: making that many files takes
  // seconds, so the suite lowers the budget and keeps the shape.
  constexpr std::size_t kBudget = 64;
  const HomeFiles files(sys_, kBudget);
  fs::create_directories(root() / "big" / "sub");
  for (std::size_t i = 0; i < kBudget; ++i) write_bytes(root() / "big" / "sub" / std::to_string(i), "");
  const DirectoryGuard dir = guard();
  auto cleaned = files.tombstone_directory("big", dir, nullptr);
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_FALSE(*cleaned);
  const std::vector<std::string> left = names_in(root());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(*tombstone_prefix_for("big")));
  // The next sweep has a fresh budget for what is left.
  auto swept = files.sweep_component_tombstones(dir, "big");
  ASSERT_TRUE(swept.has_value()) << swept.error().debug_text();
  EXPECT_TRUE(*swept);
  EXPECT_TRUE(names_in(root()).empty());
}

TEST_F(HomeFilesTest, LockedFoldersInATombstoneAreOpenedUpAndRemovedByTheirOwner) {
  // As an ordinary user a folder without owner permissions cannot be listed
  // until its mode is set; root would pass by privilege.
  const fs::path home = root() / "home";
  fs::create_directories(home / "victim" / "locked" / "inner");
  write_bytes(home / "victim" / "locked" / "inner" / "f", "x");
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    ::lchown(entry.path().c_str(), vz::testing::kUnprivilegedId, vz::testing::kUnprivilegedId);
  }
  ::chown(home.c_str(), vz::testing::kUnprivilegedId, vz::testing::kUnprivilegedId);
  ::chown(root().c_str(), 0, 0);
  ::chmod(root().c_str(), 0755);
  ::chmod((home / "victim" / "locked").c_str(), 0);
  const auto removed = vz::testing::check_as_unprivileged([&] {
    HomeFiles files;
    const DirectoryGuard parent = open_root(home);
    auto victim = files.open_child(parent, "victim");
    return victim && files.remove_directory_tree(parent, "victim", *victim).has_value() && !fs::exists(home / "victim");
  });
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(*removed);
}

TEST_F(HomeFilesTest, APermissionRefusalIsAnsweredWithOwnerModeAndAnotherTry) {
  fs::create_directories(root() / "locked");
  const DirectoryGuard dir = guard();
  int refusals = 0;
  sys_.on_openat = [&](int, const char* name, int flags) -> std::optional<int> {
    if (std::string_view(name) == "locked" && (flags & O_DIRECTORY) != 0 && refusals == 0) {
      ++refusals;
      return -EACCES;
    }
    return std::nullopt;
  };
  ::chmod((root() / "locked").c_str(), 0);
  auto opened = files_.open_directory_for_cleanup(dir, "locked");
  ASSERT_TRUE(opened.has_value());
  struct stat st {};
  ::stat((root() / "locked").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AgentMindErrorText, NamesAndFieldsReadLikeTheStructure) {
  EXPECT_EQ(AgentMindError::of(AgentMindErrorKind::TooLarge).debug_text(), "TooLarge");
  EXPECT_EQ(AgentMindError::over_budget(5, 3).debug_text(), "OverBudget { attempted: 5, limit: 3 }");
  EXPECT_TRUE(AgentMindError::io(EIO).debug_text().starts_with("Io("));
  EXPECT_EQ(*metadata_modified_at_unix_ms(-5, 0), 0);
  EXPECT_EQ(*metadata_modified_at_unix_ms(1, 999'999'999), 1'999);
  EXPECT_FALSE(metadata_modified_at_unix_ms(1, 1'000'000'000).has_value());
  EXPECT_EQ(metadata_modified_at_unix_ms(std::numeric_limits<std::int64_t>::max(), 0).error().kind,
            AgentMindErrorKind::Unreadable);
}

}  // namespace
}  // namespace vz::agents
