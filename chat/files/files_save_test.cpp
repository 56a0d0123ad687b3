/*
 * Runs saves against real files and reads the disk back, to see that an accepted save writes
 * exactly the expected bytes and a refused one changes nothing. The tests open an entry with
 * file(), take its revision as the editor would, and save through the fixture's fence_, which a
 * throwing save breaks for good. The last test starts itself again as a child process, stops that
 * child in mid-save and kills it, then checks which temporaries a listing and a later save remove.
 */
#include "chat/files/files_save.hpp"

#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chat/files/files_test_support.hpp"
#include "chat/files/files_text.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "platform/desktop/files_edit_current.hpp"
#include "tests/support/this_test_again.hpp"

namespace vz::files {
namespace {

using vz::testing::error_of;
using vz::testing::read_file;

class Saves : public files::testing::FilesWorkspace {
 protected:
  // The revision the editor saw when it opened the file.
  std::string revision_of(const FilesEntryTarget& target) {
    auto view = registry_.read_text(workspace_, resource_, target.entry_id);
    EXPECT_TRUE(view.has_value());
    // The fallback has the full revision length, so after a failed read a save is not turned away
    // by the length check and still gets to the later ones.
    return view ? view->revision : std::string(kRevisionLength, '0');
  }

  // Whatever a save leaves in the folder besides the files it found there.
  std::vector<std::string> leftovers(const std::filesystem::path& folder) const {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
      const std::string name = item.path().filename().string();
      if (name.starts_with(".velmora-save-")) names.push_back(name);
    }
    return names;
  }

  static mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  FilesSaveFence fence_;
};

TEST_F(Saves, AUtf16FileWithCrlfBreaksKeepsBothThroughASave) {
  // The text holds NUL bytes, so its length is given: a mark of 2 bytes and 4 characters of 2
  // bytes make 10. In the result, x, y, z and two CR LF pairs are 7 characters, which gives 16.
  const std::string original(
      "\xFF\xFE"
      "a\0\r\0\n\0b\0",
      10);
  write("notes.txt", original);
  const FilesEntryTarget target = file("notes.txt");
  const std::string opened = revision_of(target);

  // Both the line feed and the lone carriage return come out as CR LF on disk, and as a plain line
  // feed in the view that comes back.
  auto saved = target.save_text(fence_, opened, "x\ny\rz");
  ASSERT_TRUE(saved.has_value());
  const std::string expected(
      "\xFF\xFE"
      "x\0\r\0\n\0y\0\r\0\n\0z\0",
      16);
  EXPECT_EQ(read_file(root_ / "notes.txt"), expected);
  EXPECT_EQ(saved->revision, core::sha256_hex(expected));
  EXPECT_EQ(saved->text, "x\ny\nz");
  EXPECT_EQ(saved->encoding, "utf16LE");
  EXPECT_EQ(saved->line_ending, "crlf");

  EXPECT_EQ(error_of(target.save_text(fence_, opened, "again")), FilesRegistryError::RevisionConflict);
  EXPECT_TRUE(target.save_text(fence_, saved->revision, "again").has_value()) << "the saved revision is the next one";
  EXPECT_TRUE(leftovers(root_).empty());
}

TEST_F(Saves, AFileChangedByAnotherProgramAfterItWasOpenedKeepsTheirContent) {
  write("a.txt", "mine\n");
  const FilesEntryTarget target = file("a.txt");
  const std::string opened = revision_of(target);
  write("a.txt", "theirs\n");
  EXPECT_EQ(error_of(target.save_text(fence_, opened, "my edit\n")), FilesRegistryError::RevisionConflict);
  EXPECT_EQ(read_file(root_ / "a.txt"), "theirs\n");
}

TEST_F(Saves, PermissionBitsAreKeptButNotSetIdBitsAndReadOnlyFilesAreRefused) {
  struct Case {
    mode_t before;
    std::optional<mode_t> after;  // none: refused
  };
  // 04755 loses its set-user-id bit and ends as 0755. The file names carry the mode in decimal, so
  // 0640 becomes mode416.
  const Case cases[] = {{0640, 0640}, {04755, 0755}, {0444, std::nullopt}};
  for (const Case& c : cases) {
    const std::string name = "mode" + std::to_string(c.before);
    write(name, "before\n");
    ASSERT_EQ(::chmod((root_ / name).c_str(), c.before), 0);
    const FilesEntryTarget target = file(name);
    auto saved = target.save_text(fence_, revision_of(target), "after\n");
    if (c.after) {
      ASSERT_TRUE(saved.has_value()) << name;
      EXPECT_EQ(mode_of(root_ / name), *c.after) << name;
      EXPECT_EQ(read_file(root_ / name), "after\n");
    } else {
      EXPECT_EQ(error_of(saved), FilesRegistryError::EditUnsupported) << name;
      EXPECT_EQ(read_file(root_ / name), "before\n");
    }
  }
  EXPECT_TRUE(leftovers(root_).empty());
}

TEST_F(Saves, WhatCannotBeSavedSafelyIsRefusedAndLeavesTheFileAlone) {
  // One CR LF and one bare line feed leave no single style to write back, so the file can be read
  // but not edited.
  write("mixed.txt", "a\r\nb\n");
  write("real/inside.txt", "x");
  std::filesystem::create_directory_symlink(root_ / "real", root_ / "link");
  write("plain.txt", "x");
  const FilesEntryTarget mixed = file("mixed.txt");
  EXPECT_EQ(error_of(mixed.save_text(fence_, revision_of(mixed), "a\nb\n")), FilesRegistryError::EditUnsupported);
  const FilesEntryTarget linked = file("link/inside.txt");
  EXPECT_TRUE(linked.read_bytes(kMaxTextFileBytes).has_value()) << "readable through the link";
  EXPECT_EQ(error_of(linked.save_text(fence_, revision_of(linked), "y")), FilesRegistryError::Escaped);
  EXPECT_EQ(read_file(root_ / "real" / "inside.txt"), "x");

  const FilesEntryTarget plain = file("plain.txt");
  const std::string revision = revision_of(plain);
  EXPECT_EQ(error_of(plain.save_text(fence_, revision, "esc\x1b")), FilesRegistryError::NotText);
  // One character short, so the length check answers before the file is read; the oversized text
  // below takes the other half of that condition.
  EXPECT_EQ(error_of(plain.save_text(fence_, revision.substr(1), "y")), FilesRegistryError::TextTooLarge);
  EXPECT_EQ(error_of(plain.save_text(fence_, revision, std::string(kMaxTextFileBytes + 1, 'y'))),
            FilesRegistryError::TextTooLarge);
  // Only the kind in this copy is changed, the path still names a regular file, so the refusal
  // comes from the entry and not from the disk.
  FilesEntryTarget folder = plain;
  folder.entry.kind = FilesEntryKind::Directory;
  EXPECT_EQ(error_of(folder.save_text(fence_, revision, "y")), FilesRegistryError::NotRegularFile);
  EXPECT_EQ(read_file(root_ / "plain.txt"), "x");
  EXPECT_TRUE(leftovers(root_).empty());
  EXPECT_TRUE(leftovers(root_ / "real").empty());
}

TEST_F(Saves, TwoSavesFromOneRevisionRunOneAfterTheOther) {
  write("shared.txt", "start\n");
  const FilesEntryTarget target = file("shared.txt");
  const std::string opened = revision_of(target);
  FilesResult<FilesTextView> first = std::unexpected(FilesRegistryError::Io);
  FilesResult<FilesTextView> second = std::unexpected(FilesRegistryError::Io);
  std::thread one([&] { first = target.save_text(fence_, opened, "one\n"); });
  std::thread two([&] { second = target.save_text(fence_, opened, "two\n"); });
  one.join();
  two.join();
  // Whichever save takes the fence second reads the file anew and finds the winner's bytes, whose
  // revision is not the one it was given.
  ASSERT_NE(first.has_value(), second.has_value()) << "exactly one wins";
  const FilesResult<FilesTextView>& lost = first ? second : first;
  EXPECT_EQ(lost.error(), FilesRegistryError::RevisionConflict);
  EXPECT_EQ(read_file(root_ / "shared.txt"), first ? "one\n" : "two\n");
}

TEST_F(Saves, ASaveCutShortBreaksTheFenceForEveryLaterSave) {
  write("a.txt", "x");
  const FilesEntryTarget target = file("a.txt");
  // Only an exception breaks the fence; a save that returns an error leaves it whole. Reading does
  // not go through the fence, so revision_of still succeeds below and the Io comes from hold.
  auto thrown = fence_.hold([]() -> FilesResult<int> { throw std::runtime_error("cut short"); });
  EXPECT_EQ(error_of(thrown), FilesRegistryError::Io);
  EXPECT_TRUE(fence_.broken());
  EXPECT_EQ(error_of(target.save_text(fence_, revision_of(target), "y")), FilesRegistryError::Io);
  EXPECT_EQ(read_file(root_ / "a.txt"), "x");
}

constexpr const char* kSaveFolderVariable = "VZ_TEST_SAVE_FOLDER";
constexpr std::size_t kKillAttempts = 200;

// Whether the process `pid` is stopped, from its /proc stat line.
bool stopped(std::int32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state letter follows the process name, which stands in parentheses and may itself hold
  // spaces or ')'. Hence the search from the end: in "7 (a) b) T 1" the last ')' is at index 7 and
  // the T at 9.
  const std::size_t name_end = line.rfind(')');
  return name_end != std::string::npos && line.size() > name_end + 2 && line[name_end + 2] == 'T';
}

// The next save temporary made in the folder `watch` looks at; nothing
// when none came within a minute (the saver is gone).
std::optional<std::string> next_temporary(int watch) {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 60'000) <= 0) return std::nullopt;
    const ssize_t got = ::read(watch, buffer, sizeof buffer);
    if (got <= 0) return std::nullopt;
    // One read can return several events of different lengths, each a header followed by len bytes
    // of name, so the position moves by both. The first matching name ends the search, and events
    // behind it in the buffer are dropped.
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->len > 0 && platform::is_save_temporary(event->name)) return std::string(event->name);
    }
  }
}

// A save cut short by a kill leaves its temporary beside the file. The pane
// never lists it and removes it when it next lists or saves into that
// folder; only its own leftovers: names of another form, another user's
// file and a temporary a running save holds all stay.
TEST_F(Saves, TemporariesThatAKilledSaveLeftGoAtTheNextListingOrSave) {
  const std::string big(900'000, 'a');
  if (vz::testing::child_part() == "saver") {
    // The saver: saves into the test's folder until it is killed.
    root_ = vz::testing::child_value(kSaveFolderVariable);
    bind();
    const FilesEntryTarget target = file("big.txt");
    // The letter changes each round, from b to z and back to b, so consecutive saves write
    // different bytes. The loop ends only with the process.
    for (char fill = 'b';; fill = fill == 'z' ? 'b' : static_cast<char>(fill + 1)) {
      (void)target.save_text(fence_, revision_of(target), std::string(big.size(), fill));
    }
  }
  write("big.txt", big);
  const core::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(watch);
  // The watch is in place before the child starts, so its first temporary cannot be missed.
  ASSERT_GE(::inotify_add_watch(watch.get(), root_.c_str(), IN_CREATE), 0);
  vz::testing::ChildProcess saver(vz::testing::this_test_again("saver", {{kSaveFolderVariable, root_.string()}}));
  ASSERT_TRUE(saver.started());
  // Stopped where it stands: the kill lands with its temporary in place,
  // or, once that was renamed already, the saver goes on to the next save.
  std::vector<std::string> left;
  for (std::size_t attempt = 0; left.empty() && attempt < kKillAttempts; ++attempt) {
    const std::optional<std::string> made = next_temporary(watch.get());
    ASSERT_TRUE(made.has_value()) << "the saver made no temporary";
    // The signal may take effect some time after the call, so the test waits for the stopped state
    // before it looks at the folder; otherwise the saver could rename the file between the look
    // and the kill.
    saver.signal(SIGSTOP);
    while (!stopped(saver.pid())) std::this_thread::yield();
    if (!std::filesystem::exists(root_ / *made)) {
      saver.signal(SIGCONT);
      continue;
    }
    saver.kill();
    (void)saver.wait();
    left = leftovers(root_);
  }
  ASSERT_EQ(left.size(), 1u) << "a kill that landed mid-save left its temporary";

  const std::string digits(32, 'c');
  // Three near misses: too short, in capitals, and with a suffix after the 32 characters. They
  // count as ordinary files, so the listing shows them and the cleanup leaves them.
  write(".velmora-save-abc", "short");
  write(".velmora-save-" + std::string(32, 'C'), "capitals");
  write(".velmora-save-" + digits + ".txt", "longer");
  // A save of another instance, under way: its temporary is held.
  const std::filesystem::path running = write(".velmora-save-" + std::string(32, 'd'), "running");
  const core::UniqueFd held(::open(running.c_str(), O_RDONLY | O_CLOEXEC));
  // An flock belongs to the open file description, so another open of the same file conflicts with
  // it even within this process, and one process can play both sides.
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  std::optional<std::string> others;
  // Giving a file to another user takes root's rights, so this case is left out for everyone else.
  if (::geteuid() == 0) {
    others = ".velmora-save-" + std::string(32, 'e');
    ASSERT_EQ(::chown(write(*others, "theirs").c_str(), 65534, 65534), 0);
  }

  auto listed = list();
  ASSERT_TRUE(listed.has_value());
  const std::vector<std::string> shown = names(*listed);
  std::vector<std::string> expected = {".velmora-save-" + std::string(32, 'C'), ".velmora-save-abc",
                                       ".velmora-save-" + digits + ".txt", "big.txt"};
  EXPECT_EQ(shown, expected) << "no save temporary is listed";
  std::vector<std::string> kept = {".velmora-save-" + std::string(32, 'd')};
  if (others) kept.push_back(*others);
  std::ranges::sort(kept);
  std::vector<std::string> after = leftovers(root_);
  // leftovers goes by the prefix alone, so the near misses are dropped here before the comparison.
  std::erase_if(after, [](const std::string& name) { return !platform::is_save_temporary(name); });
  std::ranges::sort(after);
  EXPECT_EQ(after, kept) << "the killed save's temporary went; the held one and another user's stayed";

  // A save into the folder removes a leftover as well.
  write(".velmora-save-" + digits, "left by another kill");
  // The leftover above was written after the listing, so its removal can only be the work of this
  // save.
  const FilesEntryTarget target = file("big.txt");
  ASSERT_TRUE(target.save_text(fence_, revision_of(target), "saved\n").has_value());
  EXPECT_FALSE(std::filesystem::exists(root_ / (".velmora-save-" + digits)));
  EXPECT_TRUE(std::filesystem::exists(running));
}

}  // namespace
}  // namespace vz::files
