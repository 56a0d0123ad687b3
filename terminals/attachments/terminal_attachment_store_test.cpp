/*
 * Exercises the store against real temporary folders and the signature checks that decide what may
 * be staged. The tests stage a small PNG, then inspect modes, contents and the number of entries,
 * which also reveals temporary files left behind. Failures are provoked with real means: wider
 * modes, a link in place of a session's folder, and a limit on file size. That limit and the
 * signal handler belong to the whole process, so the test that changes them puts them back before
 * it checks anything.
 */
#include "terminals/attachments/terminal_attachment_store.hpp"

#include <gtest/gtest.h>
#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.hpp"

namespace vz::terminals {
namespace {

// Only the signature is real; the rest is filler. The size must be at least that of the signature,
// or the copy would run past the end.
core::Bytes image(std::string_view signature, std::size_t size) {
  core::Bytes data(size, 0x20);
  std::copy(signature.begin(), signature.end(), data.begin());
  return data;
}

const core::Bytes kPng = image("\x89PNG\r\n\x1a\n", 64);

// lstat gives the mode of the entry itself, not of a link's target. The mask keeps the set-id and
// sticky bits, so a comparison with 0600 also shows that none of them is set.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Hidden names count as well, so a leftover ".staging-" file would raise the number. The folder
// must exist, or the iterator throws.
std::size_t entries_in(const std::filesystem::path& folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(TerminalImageFormat, SignaturesDecideWhatDataMayBeStagedAs) {
  struct Case {
    TerminalImageFormat format;
    std::string_view data;
    bool matches;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of each literal; a plain C string would end at the first NUL of
  // the WEBP rows. Several rows stop one byte short of a signature, so a prefix must not pass. The
  // four bytes between RIFF and WEBP are zero here and don't prevent a match.
  const Case cases[] = {
      {TerminalImageFormat::Png, "\x89PNG\r\n\x1a\n"sv, true},
      {TerminalImageFormat::Png, "\x89PNG\r\n\x1a"sv, false},
      {TerminalImageFormat::Jpeg, "\xFF\xD8\xFF"sv, true},
      {TerminalImageFormat::Jpeg, "\x89PNG\r\n\x1a\n"sv, false},
      {TerminalImageFormat::Gif, "GIF87a"sv, true},
      {TerminalImageFormat::Gif, "GIF89a..."sv, true},
      {TerminalImageFormat::Gif, "GIF88a"sv, false},
      {TerminalImageFormat::Webp, "RIFF\0\0\0\0WEBP"sv, true},
      {TerminalImageFormat::Webp, "RIFF\0\0\0\0WEBX"sv, false},
      {TerminalImageFormat::Webp, "RIFF\0\0\0\0WEB"sv, false},
      {TerminalImageFormat::Bmp, "BM"sv, true},
      {TerminalImageFormat::Bmp, "B"sv, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_matches(c.format, core::as_bytes(c.data)), c.matches)
        << format_name(c.format) << " " << c.data.size();
  }
  // Each name must lead to a format and back to the same name.
  for (std::string_view name : {"png", "jpeg", "gif", "webp", "bmp"}) {
    ASSERT_TRUE(format_named(name));
    EXPECT_EQ(format_name(*format_named(name)), name);
  }
  // The format's name is "jpeg" while its file extension is "jpg", and the extension is not
  // accepted as a name.
  EXPECT_FALSE(read_terminal_image_format(core::Json("jpg")));
  EXPECT_EQ(format_extension(TerminalImageFormat::Jpeg), "jpg");
}

TEST(TerminalAttachmentStore, StagesAnImageOwnerOnlyInTheSessionsFolder) {
  vz::testing::TempDir dir;
  const TerminalAttachmentStore store(dir.path());
  const core::Uuid session = core::Uuid::v4();
  auto staged = store.stage_image(session, TerminalImageFormat::Png, kPng);
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->parent_path(), dir / "terminal-attachments" / session.to_string());
  const std::string name = staged->filename().string();
  EXPECT_TRUE(name.starts_with("pasted-image-") && name.ends_with(".png")) << name;
  // "pasted-image-" has 13 characters and a hyphenated UUID 36, so this cuts out exactly the id.
  EXPECT_TRUE(core::Uuid::parse(name.substr(13, 36)));
  EXPECT_EQ(vz::testing::read_file(*staged), core::to_string(kPng));
  EXPECT_EQ(mode_of(*staged), 0600u);
  EXPECT_EQ(mode_of(staged->parent_path()), 0700u);
  EXPECT_EQ(mode_of(store.root()), 0700u);
  // The image is written under one name and linked to another; a count of one shows that the first
  // name was removed.
  EXPECT_EQ(entries_in(staged->parent_path()), 1u) << "no temporary file stays";

  auto second = store.stage_image(session, TerminalImageFormat::Png, kPng);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *staged) << "every paste gets a file of its own";
}

TEST(TerminalAttachmentStore, HardensFoldersThatAlreadyExistWithWiderModes) {
  vz::testing::TempDir dir;
  const TerminalAttachmentStore store(dir.path());
  const core::Uuid session = core::Uuid::v4();
  // The folders are made in advance and their modes set with chmod, which the umask doesn't
  // reduce, so the store really meets 0755 and 0777.
  std::filesystem::create_directories(store.root() / session.to_string());
  ::chmod(store.root().c_str(), 0755);
  ::chmod((store.root() / session.to_string()).c_str(), 0777);
  ASSERT_TRUE(store.stage_image(session, TerminalImageFormat::Png, kPng));
  EXPECT_EQ(mode_of(store.root()), 0700u);
  EXPECT_EQ(mode_of(store.root() / session.to_string()), 0700u);
}

TEST(TerminalAttachmentStore, RefusesDataOutsideItsLimitsAndWritesNothing) {
  vz::testing::TempDir dir;
  const TerminalAttachmentStore store(dir.path());
  const core::Uuid session = core::Uuid::v4();
  // Exactly the limit is accepted. This call also creates the session's folder, which entries_in
  // needs.
  EXPECT_TRUE(store.stage_image(session, TerminalImageFormat::Png, image("\x89PNG\r\n\x1a\n", kMaxStagedImageBytes)));
  const std::size_t before = entries_in(store.root() / session.to_string());
  // One byte more is refused although the signature is right, so size alone decides here.
  EXPECT_FALSE(
      store.stage_image(session, TerminalImageFormat::Png, image("\x89PNG\r\n\x1a\n", kMaxStagedImageBytes + 1)));
  EXPECT_FALSE(store.stage_image(session, TerminalImageFormat::Jpeg, kPng)) << "declared jpeg, carries png";
  EXPECT_FALSE(store.stage_image(session, TerminalImageFormat::Bmp, {}));
  // Three refusals later the count is unchanged, so none of them left an image or a temporary
  // file.
  EXPECT_EQ(entries_in(store.root() / session.to_string()), before);
}

TEST(TerminalAttachmentStore, AWriteThatFailsHalfwayLeavesNoFile) {
  vz::testing::TempDir dir;
  const TerminalAttachmentStore store(dir.path());
  const core::Uuid session = core::Uuid::v4();
  // Staging once without the limit proves that the folder works, so the later failure comes from
  // the write.
  ASSERT_TRUE(store.stage_image(session, TerminalImageFormat::Png, kPng));
  const std::filesystem::path folder = store.root() / session.to_string();
  // Files of this process may grow to 16 bytes only: the image's write
  // fails after its first bytes.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Passing the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write fail with an error that the store can handle.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered, so the process may raise it again. The image has 64 bytes and
  // can't fit into 16.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked only after the limit is restored, since test output written to
  // a file would fall under the limit too.
  const auto staged = store.stage_image(session, TerminalImageFormat::Png, kPng);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(staged);
  EXPECT_EQ(entries_in(folder), 1u) << "only the earlier image; nothing half-written";
}

TEST(TerminalAttachmentStore, NeverStagesThroughASessionFolderThatIsALink) {
  vz::testing::TempDir dir;
  // The store's base is "data", so "elsewhere" lies outside it and the link leads out of the
  // store.
  std::filesystem::create_directories(dir / "data" / "terminal-attachments");
  std::filesystem::create_directories(dir / "elsewhere");
  const TerminalAttachmentStore store(dir / "data");
  const core::Uuid session = core::Uuid::v4();
  std::filesystem::create_directory_symlink(dir / "elsewhere", store.root() / session.to_string());
  EXPECT_FALSE(store.stage_image(session, TerminalImageFormat::Png, kPng));
  // An empty target shows that the refusal came before anything was written through the link.
  EXPECT_EQ(entries_in(dir / "elsewhere"), 0u);

  // Removal must leave both the link and its target: lstat sees a link, not a directory, and
  // returns early.
  store.remove_session(session);
  EXPECT_TRUE(std::filesystem::is_symlink(store.root() / session.to_string())) << "a link is never removed";
  EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere"));
}

TEST(TerminalAttachmentStore, RemovesOneStagedFileOrOneSession) {
  vz::testing::TempDir dir;
  const TerminalAttachmentStore store(dir.path());
  const core::Uuid session = core::Uuid::v4();
  auto kept = store.stage_image(session, TerminalImageFormat::Png, kPng);
  // Both images share one session folder, so removing one of them must not touch the other.
  auto dropped = store.stage_image(session, TerminalImageFormat::Png, kPng);
  ASSERT_TRUE(kept && dropped);
  store.remove_staged(*dropped);
  EXPECT_FALSE(std::filesystem::exists(*dropped));
  EXPECT_TRUE(std::filesystem::exists(*kept));
  const std::filesystem::path outside = dir.write("outside.png", "x");
  // The file's parent is not a session folder under the root, so the call returns before it
  // reaches unlink.
  store.remove_staged(outside);
  EXPECT_TRUE(std::filesystem::exists(outside)) << "only files of the store's session folders";

  store.remove_session(session);
  EXPECT_FALSE(std::filesystem::exists(store.root() / session.to_string()));
  store.remove_session(session);  // gone already: nothing to do
}

TEST(TerminalAttachmentStore, TheSweepKeepsLiveSessionsAndEverythingThatIsNotASessionFolder) {
  vz::testing::TempDir dir;
  const TerminalAttachmentStore store(dir.path());
  store.remove_sessions_except({});  // no root yet: nothing happens
  const core::Uuid live = core::Uuid::v4();
  const core::Uuid ended = core::Uuid::v4();
  const core::Uuid other = core::Uuid::v4();
  // Staging creates each folder the way the program does, so the sweep has contents to delete as
  // well.
  for (const core::Uuid& session : {live, ended, other}) {
    ASSERT_TRUE(store.stage_image(session, TerminalImageFormat::Png, kPng));
  }
  std::string upper = core::Uuid::v4().to_string();
  // The cast to unsigned char is required, because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // This name is a UUID but not in the spelling the store writes, so the sweep must treat it like
  // "notes" and keep it.
  std::filesystem::create_directories(store.root() / upper);
  std::filesystem::create_directories(store.root() / "notes");

  // Two folders go and one stays, so the sweep neither stops after its first removal nor ignores
  // the set.
  store.remove_sessions_except({live});
  EXPECT_TRUE(std::filesystem::exists(store.root() / live.to_string()));
  EXPECT_FALSE(std::filesystem::exists(store.root() / ended.to_string()));
  EXPECT_FALSE(std::filesystem::exists(store.root() / other.to_string()));
  EXPECT_TRUE(std::filesystem::exists(store.root() / upper));
  EXPECT_TRUE(std::filesystem::exists(store.root() / "notes"));

  // With an empty set no session is live, so the folder spared a moment ago goes too.
  store.remove_sessions_except({});
  EXPECT_FALSE(std::filesystem::exists(store.root() / live.to_string()));
}

}  // namespace
}  // namespace vz::terminals
