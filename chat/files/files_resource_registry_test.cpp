/*
 * Checks the registry of opaque ids against real folders: which roots are accepted, how resources
 * are bound and closed, and what each refusal answers. The tests built on FilesWorkspace share its
 * registry_, its bound resource_ and its root_; they write files, list a folder to get ids, then
 * ask for targets. Targets are held outside the registry, which lets a test change the disk
 * afterwards and resolve the old entry against it.
 */
#include "chat/files/files_resource_registry.hpp"

#include <map>
#include <set>

#include "chat/files/files_test_support.hpp"

namespace vz::files {
namespace {

using vz::testing::error_of;

// Several kinds share one code, so the table maps a code to the set of kinds that answer it.
// Looking the kind up in that set catches one that moved to another known code.
TEST(FilesRegistryErrors, EveryKindAnswersItsCodeAndSentence) {
  const std::map<std::string_view, std::set<FilesRegistryError>> by_code = {
      {"invalid_request", {FilesRegistryError::InvalidWorkspace, FilesRegistryError::InvalidResource}},
      {"files_limit",
       {FilesRegistryError::ResourceLimit, FilesRegistryError::ListingLimit, FilesRegistryError::EntryLimit,
        FilesRegistryError::DepthLimit, FilesRegistryError::PathTooLong}},
      {"files_unavailable",
       {FilesRegistryError::ResourceIdUnavailable, FilesRegistryError::UnsafeName, FilesRegistryError::Io,
        FilesRegistryError::Escaped}},
      {"files_workspace_unavailable",
       {FilesRegistryError::RootUnusable, FilesRegistryError::RootMissing, FilesRegistryError::RootNotDirectory,
        FilesRegistryError::RootInaccessible}},
      {"files_resource_not_found",
       {FilesRegistryError::ResourceNotFound, FilesRegistryError::ResourceWorkspaceMismatch}},
      {"files_resource_conflict", {FilesRegistryError::ResourceRootConflict}},
      {"files_entry_not_found", {FilesRegistryError::EntryNotFound, FilesRegistryError::PathMissing}},
      {"files_entry_type", {FilesRegistryError::NotDirectory, FilesRegistryError::NotRegularFile}},
      {"files_text_too_large", {FilesRegistryError::TextTooLarge}},
      {"files_binary", {FilesRegistryError::NotText}},
      {"files_revision_conflict", {FilesRegistryError::RevisionConflict}},
      {"files_edit_unsupported", {FilesRegistryError::EditUnsupported}},
      {"disk_full", {FilesRegistryError::DiskFull}},
  };
  // The sets above hold 27 kinds together, so the count fails when kAllFilesRegistryErrors grows
  // or shrinks without this number being changed too.
  std::size_t walked = 0;
  for (FilesRegistryError error : kAllFilesRegistryErrors) {
    ++walked;
    // Asserted rather than expected, since at() on the next line throws for a code the table
    // lacks.
    ASSERT_TRUE(by_code.contains(code(error))) << static_cast<int>(error);
    EXPECT_TRUE(by_code.at(code(error)).contains(error)) << code(error);
    EXPECT_TRUE(message(error).ends_with('.')) << code(error);
  }
  EXPECT_EQ(walked, 27u);
  EXPECT_EQ(message(FilesRegistryError::ResourceWorkspaceMismatch), message(FilesRegistryError::ResourceNotFound))
      << "a resource of another workspace reads like an unknown one";
  EXPECT_EQ(message(FilesRegistryError::RevisionConflict),
            "The file changed on disk. Your draft is retained; reload the file before saving again.");
}

TEST(FilesDisplayNames, OnlyShortPrintableUtf8Passes) {
  struct Case {
    std::string name;
    bool shown;
  };
  // A name of 1,024 letters passes and one of 1,025 does not. The bytes C2 85 are well-formed
  // UTF-8 for U+0085, a control character, so being valid is not enough; FF never occurs in UTF-8
  // at all.
  const Case cases[] = {
      {std::string(1024, 'a'), true},
      {std::string(1025, 'a'), false},
      {"", false},
      {"tab\there", false},
      {"next\xC2\x85line", false},
      {"del\x7f", false},
      {"bad\xff", false},
      {".env", true},
      {"with space \xC3\xA4", true},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_display_name(c.name).has_value(), c.shown) << c.name.size();
}

class WorkspaceRoots : public ::testing::Test {
 protected:
  vz::testing::TempDir dir_;
};

TEST_F(WorkspaceRoots, OnlyAnExistingFolderOtherThanTheFileSystemRootIsBound) {
  std::filesystem::create_directories(dir_ / "real");
  dir_.write("file", "x");
  std::filesystem::create_directory_symlink(dir_ / "real", dir_ / "link");
  EXPECT_EQ(check_workspace_root(dir_ / "link"), std::filesystem::canonical(dir_ / "real"));
  EXPECT_EQ(error_of(check_workspace_root("/")), FilesRegistryError::RootUnusable);
  EXPECT_EQ(error_of(check_workspace_root("")), FilesRegistryError::RootUnusable);
  // With the leading slash this path has 32,769 bytes. It is refused as unusable, not as missing,
  // although no such folder exists.
  EXPECT_EQ(error_of(check_workspace_root("/" + std::string(32'768, 'a'))), FilesRegistryError::RootUnusable);
  EXPECT_EQ(error_of(check_workspace_root(dir_ / "missing")), FilesRegistryError::RootMissing);
  EXPECT_EQ(error_of(check_workspace_root(dir_ / "file")), FilesRegistryError::RootNotDirectory);
}

TEST_F(WorkspaceRoots, ARootWhoseNameCannotBeShownIsNotBound) {
  // Both names are legal on Linux, where a file name is plain bytes, so check_workspace_root
  // accepts them. The refusal comes one step later, when the root entry needs a name to show, and
  // the count of 0 proves that a failed bind leaves no resource behind.
  for (const char* name : {"bad\xff", "tab\tname"}) {
    std::filesystem::create_directories(dir_ / name);
    auto root = check_workspace_root(dir_ / name);
    ASSERT_TRUE(root.has_value());
    FilesResourceRegistry registry;
    EXPECT_EQ(error_of(registry.ensure_checked_root(core::Uuid::v4(), *root, std::nullopt)),
              FilesRegistryError::UnsafeName);
    EXPECT_EQ(registry.resource_count(), 0u);
  }
}

using Resources = files::testing::FilesWorkspace;

TEST_F(Resources, AGivenIdBindsUnderThatIdAndIsThenConfirmed) {
  const core::Uuid kept = core::Uuid::v4();
  // The first call binds, since the registry does not know the id yet; the second finds it with
  // the same workspace and root and answers the same root entry id.
  auto bound = registry_.ensure_checked_root(workspace_, root_, kept);
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->resource_id, kept);
  EXPECT_EQ(bound->root.display_name, "workspace");
  auto again = registry_.ensure_checked_root(workspace_, root_, kept);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->root.entry_id, bound->root.entry_id);

  std::filesystem::create_directories(dir_ / "moved");
  EXPECT_EQ(error_of(registry_.ensure_checked_root(workspace_, std::filesystem::canonical(dir_ / "moved"), kept)),
            FilesRegistryError::ResourceRootConflict);
  EXPECT_EQ(error_of(registry_.ensure_checked_root(core::Uuid::v4(), root_, kept)),
            FilesRegistryError::ResourceWorkspaceMismatch);
  // A default-made Uuid is refused as an id; nullopt, further down, is the way to ask for a fresh
  // resource.
  EXPECT_EQ(error_of(registry_.ensure_checked_root(core::Uuid{}, root_, kept)), FilesRegistryError::InvalidWorkspace);
  EXPECT_EQ(error_of(registry_.ensure_checked_root(workspace_, root_, core::Uuid{})),
            FilesRegistryError::InvalidResource);

  auto fresh = registry_.ensure_checked_root(workspace_, root_, std::nullopt);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh->resource_id, resource_) << "every call without an id binds a resource of its own";
}

TEST_F(Resources, The257thResourceWaitsForAClose) {
  // Starts from what the fixture has bound already, so the loop stops at exactly 256 and the next
  // bind is the 257th.
  for (std::size_t bound = registry_.resource_count(); bound < kMaxFilesResources; ++bound) {
    ASSERT_TRUE(registry_.ensure_checked_root(workspace_, root_, std::nullopt).has_value());
  }
  EXPECT_EQ(error_of(registry_.ensure_checked_root(workspace_, root_, std::nullopt)),
            FilesRegistryError::ResourceLimit);
  // A close from another workspace must not free a slot. The owner's remove does, once, and then a
  // new bind fits again.
  EXPECT_EQ(error_of(registry_.remove(core::Uuid::v4(), resource_)), FilesRegistryError::ResourceWorkspaceMismatch);
  EXPECT_TRUE(registry_.remove(workspace_, resource_).has_value());
  EXPECT_EQ(error_of(registry_.remove(workspace_, resource_)), FilesRegistryError::ResourceNotFound);
  EXPECT_TRUE(registry_.ensure_checked_root(workspace_, root_, std::nullopt).has_value());
}

TEST_F(Resources, TargetsAreFilesOrAnyEntryButTheRoot) {
  write("docs/a.txt");
  auto listed = list();
  ASSERT_TRUE(listed.has_value());
  const core::Uuid docs = named(*listed, "docs").entry_id;
  // Listing the root gives docs its id but not what lies inside; a.txt gets one only when docs
  // itself is listed.
  auto inside = list(docs);
  ASSERT_TRUE(inside.has_value());
  const core::Uuid file = named(*inside, "a.txt").entry_id;

  auto target = registry_.file_target(workspace_, resource_, file);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->entry.relative_path, "docs/a.txt");
  EXPECT_EQ(target->root, root_);
  EXPECT_EQ(error_of(registry_.file_target(workspace_, resource_, docs)), FilesRegistryError::NotRegularFile);
  // The root counts as a folder here, while entry_path_target below answers EntryNotFound for it,
  // so no caller of that method is handed the workspace folder itself.
  EXPECT_EQ(error_of(registry_.file_target(workspace_, resource_, root_entry_)), FilesRegistryError::NotRegularFile);
  EXPECT_EQ(registry_.entry_path_target(workspace_, resource_, docs)->entry.relative_path, "docs");
  EXPECT_EQ(error_of(registry_.entry_path_target(workspace_, resource_, root_entry_)),
            FilesRegistryError::EntryNotFound);
  EXPECT_EQ(error_of(registry_.entry_path_target(workspace_, resource_, core::Uuid::v4())),
            FilesRegistryError::EntryNotFound);
  EXPECT_EQ(error_of(registry_.entry_path_target(core::Uuid::v4(), resource_, docs)),
            FilesRegistryError::ResourceWorkspaceMismatch);

  // A second resource on the very same root has an entry map of its own, so the id of docs is
  // unknown there, for targets and for listings alike.
  auto other = registry_.ensure_checked_root(workspace_, root_, std::nullopt);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(error_of(registry_.entry_path_target(workspace_, other->resource_id, docs)),
            FilesRegistryError::EntryNotFound)
      << "an entry id names an entry of its own resource only";
  EXPECT_EQ(error_of(registry_.plan_directory_listing(workspace_, other->resource_id, docs)),
            FilesRegistryError::EntryNotFound);
}

TEST_F(Resources, AnEntryResolvesOnlyWhileItIsWhatItWasInsideTheRoot) {
  dir_.write("outside/secret", "x");
  write("a.txt");
  write("b.txt");
  std::filesystem::create_symlink(root_ / "b.txt", root_ / "link");
  auto listed = list();
  ASSERT_TRUE(listed.has_value());
  // Takes each entry out of the registry while the disk still matches it; value() throws should a
  // target be refused.
  auto target = [&](std::string_view name) {
    return registry_.entry_path_target(workspace_, resource_, named(*listed, name).entry_id).value().entry;
  };
  const RegisteredFilesEntry a = target("a.txt");
  const RegisteredFilesEntry b = target("b.txt");
  const RegisteredFilesEntry link = target("link");
  EXPECT_EQ(resolve_registered_entry(root_, link), root_ / "b.txt") << "a link inside the root is followed";

  // The name stays and only the type changes: a.txt was registered as a file, so a folder in its
  // place must not resolve.
  std::filesystem::remove(root_ / "a.txt");
  std::filesystem::create_directory(root_ / "a.txt");
  EXPECT_EQ(error_of(resolve_registered_entry(root_, a)), FilesRegistryError::NotRegularFile);
  std::filesystem::remove(root_ / "b.txt");
  EXPECT_EQ(error_of(resolve_registered_entry(root_, b)), FilesRegistryError::PathMissing);
  // The link dangles by now, and it has to go first because create_symlink fails on a name that
  // exists. The entry registered earlier then leads outside the root and is refused, so the link
  // is followed at the time of use, not at the listing.
  std::filesystem::remove(root_ / "link");
  std::filesystem::create_symlink(dir_ / "outside" / "secret", root_ / "link");
  EXPECT_EQ(error_of(resolve_registered_entry(root_, link)), FilesRegistryError::Escaped);
  std::filesystem::remove(root_ / "link");
  std::filesystem::create_directory_symlink(root_, root_ / "link");
  EXPECT_EQ(error_of(resolve_registered_entry(root_, link)), FilesRegistryError::Escaped) << "onto the root itself";
}

TEST_F(Resources, ClosingDropsTheResourceWithItsEntries) {
  write("a.txt");
  ASSERT_TRUE(list().has_value());
  ASSERT_TRUE(registry_.remove(workspace_, resource_).has_value());
  EXPECT_EQ(registry_.resource(resource_), nullptr);
  EXPECT_EQ(error_of(list()), FilesRegistryError::ResourceNotFound);
}

TEST(FilesEntryIds, EveryDrawIsFreshInItsResource) {
  FilesEntryMap entries;
  // new_entry_id only draws an id and compares; adding it to the map is the caller's step. The
  // second value of emplace is false for a key already present.
  for (int i = 0; i < 1000; ++i) {
    auto id = new_entry_id(entries);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->version(), 4);
    EXPECT_TRUE(entries.emplace(*id, RegisteredFilesEntry{}).second);
  }
}

}  // namespace
}  // namespace vz::files
