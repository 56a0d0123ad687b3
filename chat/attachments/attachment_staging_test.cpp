// Staging of blobs, picked files, one folder and drops, with what each
// refusal leaves behind: nothing.

#include <fstream>

#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "chat/attachments/chat_attachment_test_support.hpp"
#include "libs/core/crypto.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/thread_count.hpp"

namespace vz::chat {
namespace {

namespace fs = std::filesystem;
using testing::AttachmentStoreTest;
using testing::kOwner;
using testing::kThread;
using testing::mode_of;
using testing::snapshot_folders;
using vz::testing::error_of;

// Drives the attachment store through real files on disk and compares the returned error, the
// folders under the store root, the file modes and the store's own counts. The refusal tests share
// one path: stage, compare the error, then call expect_nothing_staged. That helper needs a store
// with no entries at all, so a staging that succeeds comes after the refusals of its test or is
// cleared before them. Inputs are written under outside_.
class Staging : public AttachmentStoreTest {
 protected:
  // A folder "project" of `files` text files of `size` bytes each, in one level.
  fs::path folder_of(std::size_t files, std::size_t size = 4, std::string_view name = "project") {
    // Calls with the same name share one folder, and files left by an earlier, larger call would
    // stay in it. Tests that need an exact count therefore pass a name of their own.
    const fs::path folder = outside_ / name;
    fs::create_directories(folder);
    for (std::size_t i = 0; i < files; ++i) {
      // The stream is a temporary, so it is flushed and closed at the end of the statement, before
      // any staging reads the file.
      std::ofstream(folder / ("f" + std::to_string(i) + ".txt")) << std::string(size, 'x');
    }
    return folder;
  }
  // Checks the folders on disk and the store's count separately, since either could be left over
  // without the other. The checks do not abort, so a table loop goes on, and `why` names the
  // failing row.
  void expect_nothing_staged(std::string_view why) {
    EXPECT_EQ(snapshot_folders(store_.root()), 0u) << why;
    EXPECT_EQ(store_.counts().entries, 0u) << why;
  }
};

TEST_F(Staging, ABlobBecomesAnOwnerOnlySnapshotWithItsManifest) {
  auto view = blob("notes.md", "# Plan\n");
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->display_name, "notes.md");
  EXPECT_FALSE(view->is_directory);
  // "# Plan" is six bytes and the newline makes seven.
  EXPECT_EQ(view->byte_size, 7u);
  const fs::path snapshot = store_.resource_root(view->resource_id);
  EXPECT_EQ(mode_of(store_.root()), 0700u);
  EXPECT_EQ(mode_of(snapshot), 0700u);
  EXPECT_EQ(mode_of(snapshot / "content"), 0700u);
  EXPECT_EQ(mode_of(snapshot / "content/notes.md"), 0600u);
  EXPECT_EQ(mode_of(snapshot / "manifest.json"), 0600u);
  EXPECT_EQ(vz::testing::read_file(snapshot / "content/notes.md"), "# Plan\n");
  auto manifest = decode_manifest(vz::testing::read_file(snapshot / "manifest.json"));
  ASSERT_TRUE(manifest.has_value());
  // The manifest holds the SHA-256 of the owner key in hex, not the key itself.
  EXPECT_EQ(manifest->owner, core::sha256_hex(kOwner));
  EXPECT_EQ(manifest->thread, kThread);
  // Whole seconds: the integer division drops the milliseconds, so 1999 ms becomes 1. The
  // comparison is exact, so clock_ must not cross a second between the staging and this line.
  EXPECT_EQ(manifest->created, static_cast<std::uint64_t>(clock_->now_unix_ms() / 1000));
  EXPECT_EQ(manifest->files.at(0).digest, core::sha256_hex(std::string_view("# Plan\n")));
  EXPECT_EQ(store_.counts().pending, 1u);
}

TEST_F(Staging, BlobRefusalsLeaveNothing) {
  // Used twice: with one more byte as a refusal in the table, and as it stands for the accepted
  // size at the end.
  const std::string ten_mib(kMaxAttachmentFileBytes, 'a');
  struct Case {
    std::string name;
    std::string_view owner;
    core::Uuid thread;
    std::string file_name;
    std::string declared;
    std::string data;
    AttachmentError error;
  };
  // Each row departs from a good call in one respect, so the error has one possible cause. The
  // unpadded row is "x" without its padding: "eA" instead of "eA==".
  const std::vector<Case> cases = {
      {"nil thread", kOwner, {}, "a.txt", "", testing::base64_of("x"), AttachmentError::StagingFailed},
      {"empty owner key", "", kThread, "a.txt", "", testing::base64_of("x"), AttachmentError::StagingFailed},
      {"blocked name", kOwner, kThread, "a.exe", "", testing::base64_of("x"), AttachmentError::UnsupportedFile},
      {"unpadded base64", kOwner, kThread, "a.txt", "", "eA", AttachmentError::UnsupportedFile},
      {"type against content", kOwner, kThread, "a.txt", "image/png", testing::base64_of("x"),
       AttachmentError::UnsupportedFile},
      {"one byte over 10 MiB", kOwner, kThread, "a.txt", "", testing::base64_of(ten_mib + "a"),
       AttachmentError::UnsupportedFile},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(store_.stage_blob(c.owner, c.thread, c.file_name, c.declared, c.data)), c.error) << c.name;
    expect_nothing_staged(c.name);
  }
  // "eA==" is "x" in padded base64, so the data is good and the 513-byte owner key is what gets
  // refused.
  std::string long_key(513, 'k');
  EXPECT_EQ(error_of(store_.stage_blob(long_key, kThread, "a.txt", "", "eA==")), AttachmentError::StagingFailed);
  // Must stay last: it leaves a snapshot, which would make expect_nothing_staged fail.
  EXPECT_TRUE(blob("ten.txt", ten_mib).has_value()) << "exactly 10 MiB";
}

TEST_F(Staging, SixteenPickedFilesStageAndAFailureRemovesTheOthers) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 16; ++i) paths.push_back(outside_.write("f" + std::to_string(i) + ".txt", "text"));
  auto views = pick(paths);
  ASSERT_TRUE(views.has_value());
  ASSERT_EQ(views->size(), 16u);
  // Views come back in the order of the paths, so index 3 is f3.txt.
  EXPECT_EQ(views->at(3).display_name, "f3.txt");
  // Without this the 16 good snapshots would still be there when the rollback is checked below.
  store_.clear_pending_now();
  expect_nothing_staged("cleared");

  // The 17th file is as good as the others, so only the number of paths can cause the refusal.
  paths.push_back(outside_.write("f16.txt", "text"));
  EXPECT_EQ(error_of(pick(paths)), AttachmentError::StagingFailed) << "17 paths";
  // Back to 16 paths, with the last one replaced, so 15 good files precede the bad one. Its name
  // ends in .txt, so the refusal has to come from the leading bytes.
  paths.pop_back();
  paths.back() = outside_.write("tool.txt", "MZ\x90");
  EXPECT_EQ(error_of(pick(paths)), AttachmentError::UnsupportedFile) << "the 16th is an executable";
  expect_nothing_staged("the first 15 rolled back");
}

TEST_F(Staging, PickedPathsThatAreNotPlainFilesAreRefused) {
  const fs::path file = outside_.write("a.txt", "a");
  // The link points to a file that could be attached, so it is refused for being a link and not
  // for its target.
  fs::create_symlink(file, outside_ / "link.txt");
  fs::create_directories(outside_ / "dir");
  ::mkfifo((outside_ / "pipe.txt").c_str(), 0600);
  const std::vector<std::tuple<std::string, fs::path, FolderMode, AttachmentError>> cases = {
      {"a link", outside_ / "link.txt", FolderMode::Files, AttachmentError::Redirected},
      {"a link as a folder", outside_ / "link.txt", FolderMode::Folder, AttachmentError::Redirected},
      {"a folder as a file", outside_ / "dir", FolderMode::Files, AttachmentError::StagingFailed},
      {"a file as a folder", file, FolderMode::Folder, AttachmentError::StagingFailed},
      {"a pipe", outside_ / "pipe.txt", FolderMode::Files, AttachmentError::UnsupportedFile},
      {"10 MiB and one byte", outside_.write("big.txt", std::string(10 * 1024 * 1024 + 1, 'x')), FolderMode::Files,
       AttachmentError::UnsupportedFile},
      {"missing", outside_ / "gone.txt", FolderMode::Files, AttachmentError::StagingFailed},
      {"a blocked name", outside_.write("id.pem", "k"), FolderMode::Files, AttachmentError::UnsupportedFile},
  };
  for (const auto& [name, path, mode, error] : cases) {
    EXPECT_EQ(error_of(pick({path}, mode)), error) << name;
    expect_nothing_staged(name);
  }
  // An empty folder can be staged by itself, so the refusal comes from passing two paths, even
  // though both are the same.
  EXPECT_EQ(error_of(store_.stage_paths(kOwner, kThread, std::vector<fs::path>{outside_ / "dir", outside_ / "dir"},
                                        FolderMode::Folder)),
            AttachmentError::StagingFailed)
      << "folder mode with two paths";
}

TEST_F(Staging, AFolderOf128FilesIsCopiedWithEveryFileInTheManifest) {
  const fs::path folder = folder_of(128);
  // Each file its own length and content, so that a digest or a size given
  // to the wrong file shows.
  for (std::size_t i = 0; i < 128; ++i) {
    // File i gets i + 1 copies of one letter: f3.txt is "dddd". Letters repeat after 26 files but
    // lengths never do, so no two files are equal. Truncating replaces the four bytes folder_of
    // wrote.
    std::ofstream(folder / ("f" + std::to_string(i) + ".txt"), std::ios::trunc)
        << std::string(i + 1, static_cast<char>('a' + i % 26));
  }
  auto views = pick({folder}, FolderMode::Folder);
  ASSERT_TRUE(views.has_value());
  const ChatAttachmentView& view = views->at(0);
  EXPECT_TRUE(view.is_directory);
  EXPECT_EQ(view.byte_size, std::nullopt);
  const fs::path copy = content_of(view);
  EXPECT_EQ(vz::testing::read_file(copy / "f3.txt"), "dddd");
  EXPECT_EQ(mode_of(copy), 0700u);
  EXPECT_EQ(mode_of(copy / "f1.txt"), 0600u);
  auto manifest = decode_manifest(vz::testing::read_file(store_.resource_root(view.resource_id) / "manifest.json"));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->files.size(), 128u);
  for (const SnapshotFile& file : manifest->files) {
    // The relative path starts with the copied folder's own name, hence the parent. Size and
    // digest are compared with the copy, not with the source.
    const std::string content = vz::testing::read_file(copy.parent_path() / file.relative);
    EXPECT_EQ(file.bytes, content.size()) << file.relative;
    EXPECT_EQ(file.digest, core::sha256_hex(content)) << file.relative;
  }
}

// A folder's copies and syncs run on the blocking pool the staging runs
// on, the staging thread taking part: it starts no thread of its own.
TEST_F(Staging, AFolderCopyRunsOnItsPoolAndStartsNoThread) {
  const fs::path folder = folder_of(64, 64 * 1024);
  // Built before the threads are counted, so that threads started by its construction are part of
  // the baseline and do not look like new ones.
  core::BlockingPool pool(4);
  const std::size_t before = vz::testing::thread_count();
  // Starts as an error, so the assertion below fails if the lambda never assigns a result.
  std::expected<std::vector<ChatAttachmentView>, AttachmentError> views = std::unexpected(AttachmentError::StagingFailed);
  const std::size_t peak = vz::testing::peak_threads_while(pool, [&] { views = pick({folder}, FolderMode::Folder); });
  ASSERT_TRUE(views.has_value());
  EXPECT_EQ(peak, before);
  auto manifest =
      decode_manifest(vz::testing::read_file(store_.resource_root(views->at(0).resource_id) / "manifest.json"));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->files.size(), 64u);
}

// A file of the folder that cannot be written (here: past the process's
// file size limit) fails the staging as the first failure, and leaves
// nothing behind.
TEST_F(Staging, AFolderFileThatCannotBeWrittenLeavesNothing) {
  const fs::path folder = folder_of(20, 4, "limited");
  // Written before the limit is lowered, because the limit also applies to what the test itself
  // writes.
  std::ofstream(folder / "large.txt") << std::string(256 * 1024, 'x');
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // SIGXFSZ ends the process by default. With the signal ignored, the write past the limit returns
  // an error that the staging can report.
  const auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = before;
  // Half the size of large.txt and far above the four-byte files, so only that copy fails. Only
  // the soft limit changes, which lets the process raise it again without privileges.
  limited.rlim_cur = 128 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // The result is kept and checked only after the limit and the handler are restored. An assertion
  // that returned early here would leave both changed for the tests that follow.
  const auto staged = pick({folder}, FolderMode::Folder);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, previous_handler);
  EXPECT_EQ(error_of(staged), AttachmentError::StagingFailed);
  expect_nothing_staged("a file past the size limit");
}

TEST_F(Staging, FolderRefusalsLeaveNothing) {
  struct Case {
    std::string name;
    // Returns the folder to pick: either the scratch folder it filled or one made by folder_of. It
    // runs only when its row is reached.
    std::function<fs::path(const fs::path& scratch)> make;
    AttachmentError error;
  };
  const std::vector<Case> cases = {
      {"a 129th file in one folder", [&](const fs::path&) { return folder_of(129, 4, "many"); },
       AttachmentError::FolderTooLarge},
      {"32 MiB and one byte",
       [&](const fs::path&) {
         // Four files of 8 MiB are exactly 32 MiB, and one.txt adds the byte. Each file is below
         // the 10 MiB limit for a single file, so the total decides.
         const fs::path folder = folder_of(4, 8'388'608, "big");
         std::ofstream(folder / "one.txt") << "x";
         return folder;
       },
       AttachmentError::FolderTooLarge},
      {"100 files in 30 subfolders",
       [&](const fs::path& scratch) {
         for (int i = 0; i < 30; ++i) {
           const fs::path sub = scratch / ("d" + std::to_string(i));
           fs::create_directories(sub);
           // Ten subfolders with 4 files and twenty with 3 make 100 files. With the 30 subfolders
           // that is 130 entries, so the folders must be counted too.
           for (int j = 0; j < (i < 10 ? 4 : 3); ++j) std::ofstream(sub / ("f" + std::to_string(j) + ".txt")) << "x";
         }
         return scratch;
       },
       AttachmentError::FolderTooManyEntries},
      {"eight levels deep",
       [&](const fs::path& scratch) {
         // There are no files, so depth alone is refused; seven levels are accepted in a test
         // below.
         fs::create_directories(scratch / "1/2/3/4/5/6/7/8");
         return scratch;
       },
       AttachmentError::FolderTooDeep},
      {"a hidden file",
       [&](const fs::path& scratch) {
         std::ofstream(scratch / "ok.txt") << "x";
         std::ofstream(scratch / ".env") << "SECRET=1";
         return scratch;
       },
       AttachmentError::PrivateEntries},
      {"a link inside",
       [&](const fs::path& scratch) {
         std::ofstream(scratch / "ok.txt") << "x";
         fs::create_directories(scratch / "sub");
         // Placed one level down, so the check has to reach subfolders. Creating the link does not
         // require its target to exist.
         fs::create_symlink("/etc/hostname", scratch / "sub/host.txt");
         return scratch;
       },
       AttachmentError::Redirected},
      {"a file of 10 MiB and one byte inside",
       [&](const fs::path& scratch) {
         // Far below the 32 MiB total, so the error is the one for a single file and not
         // FolderTooLarge.
         std::ofstream(scratch / "big.txt") << std::string(10 * 1024 * 1024 + 1, 'x');
         return scratch;
       },
       AttachmentError::UnsupportedFile},
      {"a pipe inside",
       [&](const fs::path& scratch) {
         ::mkfifo((scratch / "pipe.txt").c_str(), 0600);
         return scratch;
       },
       AttachmentError::UnsupportedFile},
      {"an archive under a text name",
       [&](const fs::path& scratch) {
         // These four bytes open a ZIP archive, so the content decides despite the .txt name.
         std::ofstream(scratch / "notes.txt") << "PK\x03\x04";
         return scratch;
       },
       AttachmentError::UnsupportedFile},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A folder for each row, so files made for one case cannot cause the refusal of another.
    const fs::path scratch = outside_ / ("case" + std::to_string(i));
    fs::create_directories(scratch);
    const fs::path folder = cases[i].make(scratch);
    EXPECT_EQ(error_of(pick({folder}, FolderMode::Folder)), cases[i].error) << cases[i].name;
    expect_nothing_staged(cases[i].name);
  }
}

TEST_F(Staging, SevenLevelsAndAnEmptyFolderAreStaged) {
  fs::create_directories(outside_ / "deep/1/2/3/4/5/6/7");
  std::ofstream(outside_ / "deep/1/2/3/4/5/6/7/leaf.txt") << "leaf";
  auto deep = pick({outside_ / "deep"}, FolderMode::Folder);
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(vz::testing::read_file(content_of(deep->at(0)) / "1/2/3/4/5/6/7/leaf.txt"), "leaf");
  // Folders between the top and the leaf get the owner-only mode as well.
  EXPECT_EQ(mode_of(content_of(deep->at(0)) / "1/2"), 0700u);

  fs::create_directories(outside_ / "empty");
  auto empty = pick({outside_ / "empty"}, FolderMode::Folder);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->at(0).is_directory);
  EXPECT_EQ(empty->at(0).byte_size, std::nullopt);
}

TEST_F(Staging, DropsAreTakenFromTheRecordAndStageFilesOrOneFolder) {
  const fs::path a = outside_.write("a.txt", "a");
  const fs::path b = outside_.write("b.txt", "b");
  const fs::path folder = folder_of(2);
  drop_->record({a, b, folder});
  // A path that was not recorded gives no list, and the failed attempt leaves the record usable
  // for the next call.
  EXPECT_EQ(store_.take_dropped({outside_ / "never.txt"}), std::nullopt);
  auto taken = store_.take_dropped({a, b, folder});
  ASSERT_TRUE(taken.has_value());
  const std::vector<fs::path> all(taken->begin(), taken->end());
  // Two files and a folder together are refused, although the files and the folder each stage when
  // passed separately below.
  EXPECT_EQ(error_of(store_.stage_dropped(kOwner, kThread, all)), AttachmentError::MixedDrop);
  auto files = store_.stage_dropped(kOwner, kThread, std::vector<fs::path>{a, b});
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->size(), 2u);
  auto one_folder = store_.stage_dropped(kOwner, kThread, std::vector<fs::path>{folder});
  ASSERT_TRUE(one_folder.has_value());
  EXPECT_TRUE(one_folder->at(0).is_directory);
  EXPECT_EQ(error_of(store_.stage_dropped(kOwner, kThread, std::vector<fs::path>{})), AttachmentError::StagingFailed);
  EXPECT_EQ(error_of(store_.stage_dropped(kOwner, kThread, std::vector<fs::path>{outside_ / "gone"})),
            AttachmentError::StagingFailed);
}

// A dropped file that cannot be attached says why: too large or not a plain
// file is the supported-files sentence, a link the redirected one.
TEST_F(Staging, DroppedFilesThatCannotBeAttachedSayWhy) {
  const fs::path big = outside_.write("big.txt", std::string(10 * 1024 * 1024 + 1, 'x'));
  fs::create_symlink(outside_.write("a.txt", "a"), outside_ / "link.txt");
  // The target folder could be staged by itself, so the link is again the only reason.
  fs::create_symlink(folder_of(1), outside_ / "folder-link");
  ::mkfifo((outside_ / "pipe.txt").c_str(), 0600);
  const std::vector<std::pair<fs::path, AttachmentError>> cases = {
      {big, AttachmentError::UnsupportedFile},
      {outside_ / "link.txt", AttachmentError::Redirected},
      {outside_ / "folder-link", AttachmentError::Redirected},
      {outside_ / "pipe.txt", AttachmentError::UnsupportedFile},
  };
  for (const auto& [path, error] : cases) {
    EXPECT_EQ(error_of(store_.stage_dropped(kOwner, kThread, std::vector<fs::path>{path})), error) << path;
    expect_nothing_staged(path.filename().native());
  }
  // The limit is inclusive. This comes after the loop because its snapshot stays in the store.
  const fs::path exactly = outside_.write("exactly.txt", std::string(10 * 1024 * 1024, 'x'));
  EXPECT_TRUE(store_.stage_dropped(kOwner, kThread, std::vector<fs::path>{exactly}).has_value()) << "10 MiB is allowed";
}

TEST_F(Staging, PendingLimitsCountEveryUnsentSnapshot) {
  std::vector<core::Uuid> ids;
  // None of these is sent, so all 128 stay pending and the next blob is the 129th.
  for (int i = 0; i < 128; ++i) ids.push_back(staged("n" + std::to_string(i) + ".txt", "x").resource_id);
  EXPECT_EQ(error_of(blob("one-more.txt", "x")), AttachmentError::TooManyPending);
  auto claimed = claim({ids.front()});
  ASSERT_TRUE(claimed.has_value());
  // Committing the claim takes one snapshot off the pending count, 128 to 127, which leaves room
  // for exactly one more.
  claimed->commit();
  EXPECT_TRUE(blob("one-more.txt", "x").has_value()) << "a sent attachment no longer counts";
}

}  // namespace
}  // namespace vz::chat
