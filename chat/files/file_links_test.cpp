/*
 * Checks how link text is resolved to a file below a workspace root, and how the registry keeps
 * the files that links led to. The first fixture lays out a small tree on disk, and table-driven
 * cases feed candidate texts to two resolvers: a strict one for workspace text and a wider one
 * that also knows a working folder, absolute paths and the home folder. The last two tests
 * register paths in the workspace's link resource and follow its ids, entries and limit.
 * Registration goes by the path's text, so the files named there need not exist.
 */
#include "chat/files/file_links.hpp"

#include "chat/files/files_test_support.hpp"

namespace vz::files {
namespace {

using vz::testing::error_of;

class FileLinks : public files::testing::FilesWorkspace {
 protected:
  // The base set-up runs first because the lines below already use root_ and dir_.
  void SetUp() override {
    FilesWorkspace::SetUp();
    write("README.md", "# readme");
    write("src/app.cpp", "int main() {}");
    // README.md stands both here and at the root, so the expected text of a case tells which base
    // folder a candidate was resolved against.
    write("src/README.md", "# inside src");
    write("a/b/c/d/deep.txt", "deep");
    dir_.write("outside.txt", "outside");
    // Both symlinks lead to places inside the root. Workspace text that goes through them is still
    // refused, so staying inside is not enough there.
    std::filesystem::create_directory_symlink(root_ / "src", root_ / "linked");
    std::filesystem::create_symlink(root_ / "README.md", root_ / "readme-link");
  }

  // The home folder is the root's parent, so "~/workspace/README.md" reaches the root's own file
  // only while the root's folder is named "workspace".
  FileLinkRoots roots(std::optional<std::string> working_folder = std::nullopt) const {
    return {.workspace_root = root_.string(),
            .home = root_.parent_path().string(),
            .working_folder = std::move(working_folder),
            .posix = true};
  }

  // What a link resolves to, as its text below the root; "" when refused.
  static std::string shown(const FileLinkResult& result) { return result ? result->relative_text : ""; }
};

TEST_F(FileLinks, AWorkspacesTextNamesOnlyAPlainPathBelowTheRoot) {
  // An empty expected text means refusal. A leading "./" and a doubled slash are smoothed away,
  // while ".." is refused even where the path would end inside the root, as in "src/../README.md".
  // Folders are refused too, with or without a trailing slash.
  const std::pair<std::string, std::string> cases[] = {
      {"src/app.cpp", "src/app.cpp"},
      {"./src//app.cpp", "src/app.cpp"},
      {"a/b/c/d/deep.txt", "a/b/c/d/deep.txt"},
      {"src/app.cpp:12", ""},
      {"src/app.cpp:12:3", ""},
      {"src/../README.md", ""},
      {"~/workspace/README.md", ""},
      {(root_ / "README.md").string(), ""},
      {"src", ""},
      {"src/", ""},
      {"src\\app.cpp", ""},
      {"C:\\src\\a.rs", ""},
      {"C:/src/a.rs", ""},
      {"linked/app.cpp", ""},
      {"readme-link", ""},
      {" README.md", ""},
      {"missing.txt", ""},
  };
  for (const auto& [candidate, expected] : cases) {
    EXPECT_EQ(shown(resolve_workspace_path(roots(), candidate)), expected) << candidate;
  }
  auto resolved = resolve_workspace_path(roots(), "src/app.cpp");
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->display_name, "app.cpp");
  EXPECT_EQ(resolved->relative_path, std::filesystem::path("src/app.cpp"));
  // The table sees only an empty text for a refusal, so the reason is checked here.
  EXPECT_EQ(error_of(resolve_workspace_path(roots(), "nowhere")), FileLinkFailure::Unresolved);
}

TEST_F(FileLinks, ATerminalsTextIsTriedBelowItsWorkingFolderThenBelowTheRoot) {
  const std::string sub = (root_ / "src").string();
  struct Case {
    std::optional<std::string> working_folder;
    std::string candidate, expected;
  };
  // With src as working folder, "README.md" gives src/README.md because that folder is tried
  // first, and "a/b/c/d/deep.txt" is found only on the second try, below the root. A working
  // folder outside the root, such as dir_ or src/../.., does not widen the reach: "README.md"
  // still comes from the root and "outside.txt" stays refused.
  const Case cases[] = {
      {root_.string(), "src/../README.md", "README.md"},
      {sub, "README.md", "src/README.md"},
      {sub, "app.cpp", "src/app.cpp"},
      {sub, "../README.md", "README.md"},
      {sub, "a/b/c/d/deep.txt", "a/b/c/d/deep.txt"},
      {dir_.path().string(), "README.md", "README.md"},
      {dir_.path().string(), "outside.txt", ""},
      {std::nullopt, "src/app.cpp", "src/app.cpp"},
      {std::nullopt, (root_ / "src" / "app.cpp").string(), "src/app.cpp"},
      {std::nullopt, "~/workspace/src/app.cpp", "src/app.cpp"},
      {std::nullopt, "~/outside.txt", ""},
      {std::nullopt, (dir_ / "outside.txt").string(), ""},
      {std::nullopt, root_.string(), ""},
      {std::nullopt, "../outside.txt", ""},
      {std::nullopt, "/mnt/c/src/a.rs", ""},
      {sub + "/../..", "README.md", "README.md"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(resolve_terminal_candidate(roots(c.working_folder), c.candidate)), c.expected)
        << c.candidate << " from " << c.working_folder.value_or("(none)");
  }
}

TEST_F(FileLinks, ARootThatCannotBeTrustedMakesLinksUnavailable) {
  // One root is relative, one starts with two slashes and one holds a byte that UTF-8 never uses.
  // README.md would resolve below the usual root, so the failure is Unavailable, which speaks of
  // the root, and not Unresolved, which speaks of the candidate.
  for (const std::string& root :
       {std::string("relative/root"), std::string("//server/share"), std::string("/bad\xff")}) {
    FileLinkRoots bad = roots();
    bad.workspace_root = root;
    EXPECT_EQ(error_of(resolve_workspace_path(bad, "README.md")), FileLinkFailure::Unavailable) << root;
    EXPECT_EQ(error_of(resolve_terminal_candidate(bad, "README.md")), FileLinkFailure::Unavailable) << root;
  }
}

TEST_F(FileLinks, AtMostSixtyFourComponentsAreWalked) {
  std::string deepest;
  // 63 folders and the file "f" make 64 components, the most that resolve; "d/f" below the same
  // folders makes 65. Both files exist, so only the depth sets them apart.
  for (int depth = 0; depth < 63; ++depth) deepest += "d/";
  write(deepest + "f", "x");
  write(deepest + "d/f", "x");
  EXPECT_EQ(shown(resolve_workspace_path(roots(), deepest + "f")), deepest + "f");
  EXPECT_EQ(shown(resolve_workspace_path(roots(), deepest + "d/f")), "");
  std::vector<std::string> too_many(65, "d");
  EXPECT_EQ(resolve_contained(root_, too_many), std::nullopt);
}

using LinkRegistrations = files::testing::FilesWorkspace;

TEST_F(LinkRegistrations, TheSameFileKeepsItsIdAndAFolderEntryOfItsPathGoes) {
  write("docs/guide.md", "x");
  const core::Uuid docs = folder_entry("docs");
  ASSERT_TRUE(list(docs).has_value());

  auto first = registry_.register_link_file(workspace_, root_, "a.txt");
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->resource_id, resource_) << "links have a resource of their own";
  auto again = registry_.register_link_file(workspace_, root_, "a.txt");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->resource_id, first->resource_id);
  EXPECT_EQ(again->entry_id, first->entry_id);

  ASSERT_TRUE(registry_.register_link_file(workspace_, root_, "docs/guide.md").has_value());
  const RegisteredFilesResource& links = *registry_.resource(first->resource_id);
  EXPECT_EQ(links.entries.at(links.paths.at("docs/guide.md")).depth, 2u);

  // Listing the link resource registers "docs" as a folder, with what is
  // below it; a link to that path replaces them all.
  auto listed = registry_.list_directory(workspace_, first->resource_id, std::nullopt);
  ASSERT_TRUE(listed.has_value());
  const core::Uuid folder = named(*listed, "docs").entry_id;
  // The path is registered as a file although a folder stands there on disk, since registration
  // does not look at it. The known entry is a folder, so it goes together with docs/guide.md below
  // it.
  auto file = registry_.register_link_file(workspace_, root_, "docs");
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE(links.entries.contains(folder));
  EXPECT_FALSE(links.paths.contains("docs/guide.md"));
  EXPECT_EQ(links.entries.at(file->entry_id).kind, FilesEntryKind::File);
}

TEST_F(LinkRegistrations, ARootChangeOrAFullResourceStartsAfresh) {
  // The root's entry counts too, so the root, "a" and "b" fill the limit of 3. Registering "c"
  // then clears all but the root and adds itself, which leaves 2 entries under the same resource
  // id.
  bind({.max_listing_entries = 2'000, .max_resource_entries = 3});
  auto a = registry_.register_link_file(workspace_, root_, "a");
  auto b = registry_.register_link_file(workspace_, root_, "b");
  ASSERT_TRUE(a && b);
  auto c = registry_.register_link_file(workspace_, root_, "c");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->resource_id, a->resource_id);
  EXPECT_EQ(error_of(registry_.file_target(workspace_, a->resource_id, a->entry_id)), FilesRegistryError::EntryNotFound)
      << "a full link resource keeps only its root";
  EXPECT_EQ(registry_.resource(a->resource_id)->entries.size(), 2u);

  std::filesystem::create_directories(dir_ / "moved");
  const auto moved = std::filesystem::canonical(dir_ / "moved");
  auto rebound = registry_.register_link_file(workspace_, moved, "a");
  ASSERT_TRUE(rebound.has_value());
  EXPECT_NE(rebound->resource_id, a->resource_id);
  EXPECT_EQ(registry_.resource(a->resource_id), nullptr) << "the stale link resource is dropped";

  EXPECT_EQ(error_of(registry_.register_link_file(workspace_, dir_ / "gone", "a")), FilesRegistryError::RootMissing);
  EXPECT_EQ(error_of(registry_.register_link_file(core::Uuid{}, root_, "a")), FilesRegistryError::InvalidWorkspace);
  // A bad path is refused before the link resource is looked up, so passing root_ here does not
  // replace the resource bound to the moved root. An empty path has no components and counts as
  // not being a file.
  EXPECT_EQ(error_of(registry_.register_link_file(workspace_, root_, "../a")), FilesRegistryError::Escaped);
  EXPECT_EQ(error_of(registry_.register_link_file(workspace_, root_, "")), FilesRegistryError::NotRegularFile);
}

}  // namespace
}  // namespace vz::files
