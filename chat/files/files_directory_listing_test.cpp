/*
 * Runs folder listings against a real temporary tree, with real links, pipes and sockets. Most
 * tests use the one-call listing from the fixture and compare the names, ids and entries it leaves
 * in the registry. Those about overlapping listings call plan, scan and commit themselves and
 * change the disk in between, since the order of these steps is what they check.
 */
#include "chat/files/files_directory_listing.hpp"

#include <fstream>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "chat/files/files_test_support.hpp"

namespace vz::files {
namespace {

using vz::testing::error_of;

class Listings : public files::testing::FilesWorkspace {
 protected:
  // Binds a Unix socket at `path` (closed again: the name stays).
  static void make_socket(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed, so a path strictly shorter than sun_path keeps a terminating null
    // after the copy.
    ASSERT_LT(path.native().size(), sizeof address.sun_path);
    std::copy(path.native().begin(), path.native().end(), address.sun_path);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }

  std::uint64_t listed_generation(const core::Uuid& folder) const {
    return registry_.resource(resource_)->entries.at(folder).listed_generation;
  }
};

TEST_F(Listings, ItemsAreSortedByTheirNamesBytesAndNothingIsHiddenByName) {
  // Each file holds 5 bytes, the size expected below. The name "\xC3\xA4" is one letter in UTF-8
  // but sorts by its two bytes, and ".git/config" brings in a hidden folder.
  for (const char* name : {"b.txt", "\xC3\xA4", "a", "B", ".env", ".git/config"}) write(name, "12345");
  auto listed = list();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->parent_entry_id, root_entry_);
  // Bytes decide: "." (0x2E) comes before "B" (0x42), then "a" (0x61), then 0xC3. ".env" precedes
  // ".git" because "e" is less than "g".
  EXPECT_EQ(names(*listed), (std::vector<std::string>{".env", ".git", "B", "a", "b.txt", "\xC3\xA4"}));
  EXPECT_EQ(named(*listed, ".git").kind, FilesEntryKind::Directory);
  EXPECT_EQ(named(*listed, ".git").byte_size, std::nullopt);
  EXPECT_EQ(named(*listed, "a").byte_size, 5u);
  EXPECT_EQ(list(root_entry_)->entries, listed->entries) << "the root's entry id lists the root";
}

TEST_F(Listings, ItemsThatCannotBeShownSafelyAreLeftOut) {
  dir_.write("outside/secret", "hidden");
  write("sibling", "123");
  std::filesystem::create_symlink(root_ / "sibling", root_ / "to_sibling");
  // The target is a real file, so the link is left out for where it leads and not for being
  // broken, as "dangling" is.
  std::filesystem::create_symlink(dir_ / "outside" / "secret", root_ / "to_outside");
  std::filesystem::create_symlink(root_ / "missing", root_ / "dangling");
  // This link resolves to the root itself, which is not below the root, so it is left out as well.
  std::filesystem::create_directory_symlink(root_, root_ / "to_root");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  make_socket(root_ / "socket");
  // The byte 0xFF never occurs in UTF-8, and the next name holds an escape character; neither name
  // may be displayed.
  write("bad\xff", "x");
  write("ctrl\x1b", "x");
  auto listed = list();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"sibling", "to_sibling"}));
  EXPECT_EQ(named(*listed, "to_sibling").kind, FilesEntryKind::File);
  EXPECT_EQ(named(*listed, "to_sibling").byte_size, 3u) << "a link inside the root shows its target's size";
}

TEST_F(Listings, AFolderOfTwoThousandItemsListsAndOneMoreIsRefused) {
  // Each temporary stream creates an empty file and closes it at once, so no descriptors pile up.
  for (int i = 0; i < 2'000; ++i) std::ofstream(root_ / ("f" + std::to_string(i)));
  auto listed = list();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->entries.size(), 2'000u);
  // The pipe is item 2,001. It would never be shown, yet it tips the count over the limit.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(error_of(list()), FilesRegistryError::ListingLimit) << "an item left out still counts";
}

TEST_F(Listings, NothingIsRegisteredDeeperThanSixtyFourComponents) {
  std::string deepest;
  // Joins 64 names "d" with slashes, so the innermost folder has depth 64, the deepest that may be
  // registered.
  for (int depth = 0; depth < 64; ++depth) deepest += (depth == 0 ? "d" : "/d");
  std::filesystem::create_directories(root_ / deepest);
  const core::Uuid folder = folder_entry(deepest);
  EXPECT_EQ(registry_.resource(resource_)->entries.at(folder).depth, 64u);
  auto empty = list(folder);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->entries.empty());
  // Anything in here would have depth 65. The scan refuses at the first item it meets, before it
  // asks what kind of item it is.
  ASSERT_EQ(::mkfifo((root_ / deepest / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(error_of(list(folder)), FilesRegistryError::DepthLimit) << "even an item that would be left out";
}

TEST_F(Listings, AFreshListingDropsWhatIsGoneWithEverythingBelowIt) {
  write("keep.txt");
  write("gone.txt");
  write("tree/sub/deep.txt");
  auto first = list();
  ASSERT_TRUE(first.has_value());
  const core::Uuid tree = named(*first, "tree").entry_id;
  // A listing registers only the folder's direct children, so each level is listed in turn to give
  // "sub" and "deep.txt" entries that can be dropped later.
  const core::Uuid sub = named(*list(tree), "sub").entry_id;
  const core::Uuid deep = named(*list(sub), "deep.txt").entry_id;
  const core::Uuid gone = named(*first, "gone.txt").entry_id;

  std::filesystem::remove(root_ / "gone.txt");
  std::filesystem::remove_all(root_ / "tree");
  // The same name comes back as a file. The change of kind costs it its old id, and everything
  // registered below the folder goes too.
  write("tree", "now a file");
  auto second = list();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(named(*second, "keep.txt").entry_id, named(*first, "keep.txt").entry_id);
  EXPECT_EQ(named(*second, "tree").kind, FilesEntryKind::File);
  EXPECT_NE(named(*second, "tree").entry_id, tree);
  for (const core::Uuid& dropped : {gone, tree, sub, deep}) {
    EXPECT_EQ(error_of(registry_.entry_path_target(workspace_, resource_, dropped)), FilesRegistryError::EntryNotFound);
  }
  // What remains is the root, keep.txt and the new tree.
  EXPECT_EQ(registry_.resource(resource_)->entries.size(), 3u);
  EXPECT_EQ(error_of(list(named(*second, "tree").entry_id)), FilesRegistryError::NotDirectory);
}

TEST_F(Listings, AnOlderListingCommittedLaterNeitherDropsNorMovesTheGenerationBack) {
  write("stays.txt");
  write("old.txt");
  ASSERT_TRUE(list().has_value());
  // Plan A scans while old.txt is still there; plan B is made after the swap to new.txt and so has
  // the higher generation. B commits first, which makes A's later commit the stale one.
  auto plan_a = registry_.plan_directory_listing(workspace_, resource_, std::nullopt);
  ASSERT_TRUE(plan_a.has_value());
  auto scanned_a = plan_a->scan();
  ASSERT_TRUE(scanned_a.has_value());
  std::filesystem::remove(root_ / "old.txt");
  write("new.txt");
  auto plan_b = registry_.plan_directory_listing(workspace_, resource_, std::nullopt);
  ASSERT_TRUE(plan_b.has_value());
  auto scanned_b = plan_b->scan();
  ASSERT_TRUE(scanned_b.has_value());

  auto committed_b = registry_.commit_directory_listing(*scanned_b);
  ASSERT_TRUE(committed_b.has_value());
  EXPECT_EQ(names(*committed_b), (std::vector<std::string>{"new.txt", "stays.txt"}));
  EXPECT_EQ(listed_generation(root_entry_), plan_b->generation);
  auto committed_a = registry_.commit_directory_listing(*scanned_a);
  ASSERT_TRUE(committed_a.has_value());
  EXPECT_EQ(names(*committed_a), (std::vector<std::string>{"old.txt", "stays.txt"})) << "what its own scan saw";
  // The folder keeps B's generation, so a further listing older than B would still count as stale.
  EXPECT_EQ(listed_generation(root_entry_), plan_b->generation);
  EXPECT_TRUE(registry_.resource(resource_)->paths.contains("new.txt")) << "the stale commit drops nothing";
  EXPECT_EQ(named(*committed_a, "stays.txt").entry_id, named(*committed_b, "stays.txt").entry_id);
}

TEST_F(Listings, AFolderThatMovesOrIsDroppedMeanwhileFailsItsListing) {
  write("sub/a.txt");
  const core::Uuid sub = folder_entry("sub");
  auto plan = registry_.plan_directory_listing(workspace_, resource_, sub);
  ASSERT_TRUE(plan.has_value());
  // The plan holds a copy of the entry with the path "sub", so after the rename its scan finds
  // nothing there. Renaming the folder back lets the very same plan succeed.
  std::filesystem::rename(root_ / "sub", root_ / "renamed");
  EXPECT_EQ(error_of(plan->scan()), FilesRegistryError::PathMissing);

  std::filesystem::rename(root_ / "renamed", root_ / "sub");
  auto scanned = plan->scan();
  ASSERT_TRUE(scanned.has_value());
  std::filesystem::remove_all(root_ / "sub");
  // Listing the root drops the entry of "sub" between the scan and its commit, so the commit has
  // no folder left to attach its items to.
  ASSERT_TRUE(list().has_value());
  EXPECT_EQ(error_of(registry_.commit_directory_listing(*scanned)), FilesRegistryError::EntryNotFound);

  ASSERT_TRUE(registry_.remove(workspace_, resource_).has_value());
  // Binds the same resource id anew. The scan's resource exists again, but the entry id it was
  // planned for does not.
  ASSERT_TRUE(registry_.ensure_checked_root(workspace_, root_, resource_).has_value());
  EXPECT_EQ(error_of(registry_.commit_directory_listing(*scanned)), FilesRegistryError::EntryNotFound)
      << "the id bound again has other entries";
}

TEST_F(Listings, AListingPastTheResourcesEntryLimitChangesNothing) {
  // The root, "a" and "b" take 3 of the 4 places; "a/1" takes none because "a" itself is not
  // listed. Adding "c" and "d" would make 5, so that listing fails and the entries stay as they
  // were. Once "a" is gone, the root, "b", "c" and "d" fit exactly.
  bind({.max_listing_entries = 2'000, .max_resource_entries = 4});
  write("a/1");
  write("b");
  auto first = list();
  ASSERT_TRUE(first.has_value());
  write("c");
  write("d");
  const FilesEntryMap before = registry_.resource(resource_)->entries;
  EXPECT_EQ(error_of(list()), FilesRegistryError::EntryLimit);
  EXPECT_EQ(registry_.resource(resource_)->entries, before);
  std::filesystem::remove_all(root_ / "a");
  EXPECT_TRUE(list().has_value()) << "what a fresh listing drops makes room first";
}

}  // namespace
}  // namespace vz::files
