/*
 * Runs the file helpers against real files, links, FIFOs and folders, mostly inside temporary
 * folders, and checks both the returned value and what is left on disk afterwards. Modes read with
 * lstat and full folder listings reveal a wrong permission or a forgotten temporary file. Two
 * scope guards change state of the whole process, the umask and the file size limit, and restore
 * it on destruction, so nothing else in the process should create or write files while one is
 * alive.
 */
#include "libs/core/files/files.hpp"

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/error_of.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::core {
namespace {

using vz::testing::error_of;

namespace fs = std::filesystem;
using vz::testing::read_file;
using vz::testing::TempDir;

// lstat looks at a link itself, not its target. The mask drops the file type and keeps the
// permission, set-id and sticky bits, so a regular file's 0100600 becomes 0600.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Lists one level only, and directory_iterator skips "." and "..", so comparing with an exact set
// catches a stray file under whatever name.
std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Sets the process umask for one scope.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, so this one call both sets the new value and saves the old
  // one.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Caps the size of files this process may write, so the next write past the
// cap fails with EFBIG: a real write failure in the middle of atomic_write.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // By default SIGXFSZ kills the process when a write passes the limit; only with the signal
    // ignored does write return EFBIG.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit capped = old_;
    // Only the soft limit drops. The hard limit stays as it was, so the destructor can raise the
    // soft one again without privileges.
    capped.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &capped);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    // The handler comes back after the limit is lifted, so no write can meet the cap while the
    // signal is deadly again.
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

struct ModeCase {
  FileMode mode;
  mode_t umask;
  mode_t expected;
};

class FilesAtomicWriteMode : public ::testing::TestWithParam<ModeCase> {};

// A private file is never wider than 0600, even with an open umask, and a
// shared one gets exactly 0644 whatever the umask took away.
TEST_P(FilesAtomicWriteMode, CreatesTheFileWithItsFinalMode) {
  TempDir dir;
  ScopedUmask mask(GetParam().umask);
  auto target = dir / "settings.json";
  ASSERT_TRUE(atomic_write(target, "{}", GetParam().mode));
  EXPECT_EQ(read_file(target), "{}");
  EXPECT_EQ(mode_of(target), GetParam().expected);
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"settings.json"});
}

// Under umask 077 a plain open asking for 0644 would yield 0600, so the Shared case passes only if
// the mode is set regardless of the umask. Under umask 0 nothing is taken away, so 0600 must be
// asked for outright.
INSTANTIATE_TEST_SUITE_P(Files, FilesAtomicWriteMode,
                         ::testing::Values(ModeCase{FileMode::Private, 0, 0600}, ModeCase{FileMode::Private, 022, 0600},
                                           ModeCase{FileMode::Shared, 077, 0644}));

TEST(FilesAtomicWrite, ReplacesOldContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  // The old text is longer than the new one, so a write in place without truncation would leave a
  // visible tail.
  auto target = dir.write("notes.txt", "old old old old");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(atomic_write(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  // The old file was 0644; the result takes the default Private mode and does not inherit it.
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"notes.txt"});
}

TEST(FilesAtomicWrite, ReplacesAFinalLinkInsteadOfWritingThroughIt) {
  TempDir dir;
  auto victim = dir.write("victim.txt", "keep me");
  auto link = dir / "link.txt";
  fs::create_symlink(victim, link);
  ASSERT_TRUE(atomic_write(link, "mine"));
  // A rename replaces the directory entry, so the name now holds a regular file and the link's
  // former target is untouched.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), "mine");
  EXPECT_EQ(read_file(victim), "keep me");
}

TEST(FilesAtomicWrite, AWriteFailureRemovesTheTemporaryFileAndKeepsTheOldOne) {
  TempDir dir;
  auto target = dir.write("state.json", "old");
  std::string big(64 * 1024, 'x');
  std::expected<void, FileError> result;
  {
    // The 64 KiB do not fit under 1024 bytes, so the write breaks off partway. The block ends the
    // cap before the checks below, because it applies to every file the process writes.
    ScopedFileSizeLimit limit(1024);
    result = atomic_write(target, big);
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().io, std::error_code(EFBIG, std::system_category()));
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"state.json"});
}

TEST(FilesAtomicWrite, ARenameFailureRemovesTheTemporaryFile) {
  TempDir dir;
  // A non-empty folder cannot be replaced by a file.
  dir.write("target/inside.txt", "x");
  auto result = atomic_write(dir / "target", "data");
  ASSERT_FALSE(result);
  // Renaming a file over a folder is refused by the system only at the last step, when the
  // temporary file is already complete, so this covers the cleanup after a successful write.
  EXPECT_EQ(result.error().kind, FileErrorKind::Io);
  EXPECT_TRUE(fs::is_directory(dir / "target"));
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"target"});
}

TEST(FilesAtomicWrite, MissingFolderIsNotFoundAndCreatesNothing) {
  TempDir dir;
  auto result = atomic_write(dir / "missing" / "file.txt", "data");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, FileErrorKind::NotFound);
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(FilesAtomicWrite, RefusesAPathWithoutAFileName) {
  TempDir dir;
  // Appending an empty path leaves a trailing separator and so an empty file name; in the next
  // line the last component is "..", which can only mean a folder.
  EXPECT_FALSE(atomic_write(dir.path() / "", "data"));
  EXPECT_FALSE(atomic_write(dir / "..", "data"));
}

class FilesReadBounded : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(FilesReadBounded, CapIsInclusive) {
  auto file = dir.write("ten.txt", "0123456789");
  struct Case {
    std::size_t cap;
    bool ok;
  };
  // The file has ten bytes: 10 fits exactly, 9 is one short, and 0 is a real cap rather than a
  // sign for "no limit".
  for (Case c : {Case{10, true}, Case{11, true}, Case{9, false}, Case{0, false}}) {
    auto result = read_bounded(file, c.cap);
    ASSERT_EQ(result.has_value(), c.ok) << "cap " << c.cap;
    if (c.ok) {
      EXPECT_EQ(*result, "0123456789");
    } else {
      EXPECT_EQ(error_of(result).kind, FileErrorKind::TooLarge);
    }
  }
  auto empty = dir.write("empty.txt", "");
  // The "?" fallback tells a failed read apart from a successful empty one.
  EXPECT_EQ(read_bounded(empty, 0).value_or("?"), "");
  // No cap at all: the room left must not wrap around to nothing.
  EXPECT_EQ(read_bounded(file, SIZE_MAX).value_or("?"), "0123456789");
  // One below the maximum, adding 1 still fits but adding 2 wraps to 0.
  EXPECT_EQ(read_bounded(file, SIZE_MAX - 1).value_or("?"), "0123456789");
}

TEST_F(FilesReadBounded, CapHoldsWhenTheSizeIsNotKnownUpFront) {
  // Files under /proc report a size of 0 but have content: only the count of
  // bytes actually read can enforce the cap.
  auto small = read_bounded("/proc/self/status", 16);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().kind, FileErrorKind::TooLarge);
  auto whole = read_bounded("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole);
  EXPECT_NE(whole->find("Name:"), std::string::npos);
}

TEST_F(FilesReadBounded, RefusesWhatIsNotARegularFile) {
  auto target = dir.write("real.txt", "secret");
  fs::create_symlink(target, dir / "link");
  // Nobody opens the writing end, so a plain blocking open for reading would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  struct Case {
    const char* name;
    FileErrorKind kind;
  };
  for (Case c : {Case{"link", FileErrorKind::SymbolicLink}, Case{"fifo", FileErrorKind::NotRegularFile},
                 Case{"folder", FileErrorKind::NotRegularFile}, Case{"missing", FileErrorKind::NotFound}}) {
    auto result = read_bounded(dir / c.name, 1024);  // a FIFO must not block here
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
  }
}

TEST(FilesOpenNoFollow, RefusesOnlyAFinalLink) {
  TempDir dir;
  auto file = dir.write("real/file.txt", "x");
  fs::create_symlink(file, dir / "file-link");
  fs::create_directory_symlink(dir / "real", dir / "folder-link");

  auto direct = open_no_follow(file, O_RDONLY);
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->valid());
  // The caller passed O_RDONLY alone, so the close-on-exec flag must come from the helper.
  EXPECT_TRUE(fcntl(direct->get(), F_GETFD) & FD_CLOEXEC);

  auto through_parent = open_no_follow(dir / "folder-link" / "file.txt", O_RDONLY);
  EXPECT_TRUE(through_parent);

  auto final_link = open_no_follow(dir / "file-link", O_RDONLY);
  ASSERT_FALSE(final_link);
  EXPECT_EQ(final_link.error().kind, FileErrorKind::SymbolicLink);

  auto created = open_no_follow(dir / "new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(created);
  // O_EXCL makes the second call fail because the first one created the file.
  auto again = open_no_follow(dir / "new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, FileErrorKind::AlreadyExists);
}

TEST(FilesUniqueFd, ClosesOnDestructionAndHandsOverOnMove) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    // The moved-from object must be empty, or both destructors would close the same number.
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), raw);
    EXPECT_EQ(fcntl(raw, F_GETFD) >= 0, true);
  }
  // The number is closed once the block ends. This holds only while no other thread opens a
  // descriptor, since the system reuses the lowest free number.
  EXPECT_EQ(fcntl(raw, F_GETFD), -1);

  UniqueFd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // After release the caller owns the descriptor, hence the explicit close below.
  int released = kept.release();
  EXPECT_FALSE(kept.valid());
  EXPECT_GE(fcntl(released, F_GETFD), 0);
  ::close(released);
}

TEST(FilesPrivateDirectory, CreatesOwnerOnlyFoldersAndAcceptsExistingOnes) {
  TempDir dir;
  // With no umask to help, a folder made too wide would stay too wide and be seen.
  ScopedUmask mask(0);
  ASSERT_TRUE(create_private_directory(dir / "one"));
  EXPECT_EQ(mode_of(dir / "one"), 0700u);

  // An existing folder of ours is accepted and made owner-only again, even
  // one that its owner may not read.
  for (mode_t mode : {0755, 0750, 0000}) {
    ::chmod((dir / "one").c_str(), mode);
    EXPECT_TRUE(create_private_directory(dir / "one")) << mode;
    EXPECT_EQ(mode_of(dir / "one"), 0700u) << mode;
  }

  ASSERT_TRUE(create_private_directories(dir / "a" / "b" / "c"));
  for (const char* folder : {"a", "a/b", "a/b/c"}) {
    EXPECT_EQ(mode_of(dir / folder), 0700u) << folder;
  }
  // The trailing separator gives an empty last component, which must still mean the existing
  // folder "c".
  EXPECT_TRUE(create_private_directories(dir / "a" / "b" / "c" / ""));
  EXPECT_TRUE(create_private_directories(dir / "a" / "b" / "c"));
}

TEST(FilesPrivateDirectory, RefusesLinksAndOtherEntries) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  dir.write("file", "x");
  struct Case {
    fs::path path;
    FileErrorKind kind;
  };
  const Case cases[] = {
      {dir / "link", FileErrorKind::SymbolicLink},
      {dir / "file", FileErrorKind::AlreadyExists},
      {dir / "missing" / "child", FileErrorKind::NotFound},
  };
  for (const Case& c : cases) {
    auto result = create_private_directory(c.path);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().kind, c.kind) << c.path;
  }
  // The kind describes the parent that is in the way, not the child that was asked for.
  auto through_file = create_private_directories(dir / "file" / "child");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().kind, FileErrorKind::AlreadyExists);
  auto final_link = create_private_directories(dir / "link");
  ASSERT_FALSE(final_link);
  EXPECT_EQ(final_link.error().kind, FileErrorKind::SymbolicLink);
  // Existing parents may be links (a home folder often is one).
  EXPECT_TRUE(create_private_directories(dir / "link" / "x" / "y"));
  // The new folders must land in the link's target, which shows that the link was followed and not
  // replaced.
  EXPECT_TRUE(fs::is_directory(dir / "real" / "x" / "y"));
}

TEST(FilesPrivateDirectory, RefusesAFolderOfAnotherUser) {
  TempDir dir;
  fs::path theirs = "/";  // root's, when we are not root
  // Root owns "/", so a root run needs a folder handed to another user, and only root may chown it
  // away.
  if (::geteuid() == 0) {
    theirs = dir / "theirs";
    fs::create_directory(theirs);
    ::chmod(theirs.c_str(), 0755);
    ASSERT_EQ(::chown(theirs.c_str(), vz::testing::kUnprivilegedId, vz::testing::kUnprivilegedId), 0);
  }
  // A folder of ours would be narrowed to 0700, so an unchanged mode shows that the refusal came
  // before any chmod.
  const mode_t before = mode_of(theirs);
  for (auto result : {create_private_directory(theirs), create_private_directories(theirs)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, FileErrorKind::NotOwned);
  }
  EXPECT_EQ(mode_of(theirs), before) << "another user's folder is never changed";
}

TEST(FilesError, EveryKindHasAStableCodeAndASentence) {
  const FileErrorKind kinds[] = {
      FileErrorKind::NotFound,     FileErrorKind::AlreadyExists, FileErrorKind::TooLarge, FileErrorKind::NotRegularFile,
      FileErrorKind::SymbolicLink, FileErrorKind::NotOwned,      FileErrorKind::Io};
  std::set<std::string_view> codes;
  for (FileErrorKind kind : kinds) {
    FileError error{kind, {}};
    // insert reports false for a value already present, so two kinds sharing a code fail here.
    EXPECT_TRUE(codes.insert(error.code()).second) << error.code();
    EXPECT_EQ(error.message().back(), '.') << error.code();
  }
  EXPECT_EQ(FileError::from_errno(ENOENT).kind, FileErrorKind::NotFound);
  // ELOOP is what open reports for a final link under O_NOFOLLOW.
  EXPECT_EQ(FileError::from_errno(ELOOP).kind, FileErrorKind::SymbolicLink);
  EXPECT_EQ(FileError::from_errno(EACCES).kind, FileErrorKind::Io);
  // EACCES has no kind of its own, but the original number survives for callers.
  EXPECT_EQ(FileError::from_errno(EACCES).io.value(), EACCES);
}

}  // namespace
}  // namespace vz::core
