#pragma once

// What the Files pane's tests share: a workspace folder in a private
// temporary folder with a registry bound to it, and helpers that list a
// folder and find an entry by name. Tests only.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "chat/files/files_directory_listing.hpp"
#include "chat/files/files_resource_registry.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::files::testing {

class FilesWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "workspace");
    root_ = std::filesystem::canonical(dir_ / "workspace");
    bind();
  }

  void bind(FilesRegistryLimits limits = {}) {
    registry_ = FilesResourceRegistry(limits);
    auto bound = registry_.ensure_checked_root(workspace_, root_, std::nullopt);
    ASSERT_TRUE(bound.has_value());
    resource_ = bound->resource_id;
    root_entry_ = bound->root.entry_id;
  }

  std::filesystem::path write(std::string_view relative, std::string_view contents = "x") const {
    return dir_.write("workspace/" + std::string(relative), contents);
  }

  FilesResult<FilesListingView> list(const std::optional<core::Uuid>& folder = std::nullopt) {
    return registry_.list_directory(workspace_, resource_, folder);
  }

  // The listing's names, in its order.
  static std::vector<std::string> names(const FilesListingView& view) {
    std::vector<std::string> shown;
    for (const FilesEntryView& entry : view.entries) shown.push_back(entry.display_name);
    return shown;
  }

  // The entry named `name` in a listing; fails the test when none is.
  static FilesEntryView named(const FilesListingView& view, std::string_view name) {
    for (const FilesEntryView& entry : view.entries) {
      if (entry.display_name == name) return entry;
    }
    ADD_FAILURE() << "no entry named " << name;
    return {};
  }

  // Lists every folder on the way and answers the last one's entry id.
  core::Uuid folder_entry(std::string_view relative) {
    core::Uuid folder = root_entry_;
    std::string_view rest = relative;
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      auto listed = list(folder);
      if (!listed) {
        ADD_FAILURE() << "listing failed on the way to " << relative;
        return {};
      }
      folder = named(*listed, rest.substr(0, slash)).entry_id;
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return folder;
  }

  // The file entry at `relative`, every folder on the way listed.
  FilesEntryTarget file(std::string_view relative) {
    const std::size_t slash = relative.rfind('/');
    const core::Uuid folder = slash == std::string_view::npos ? root_entry_ : folder_entry(relative.substr(0, slash));
    auto listed = list(folder);
    if (!listed) {
      ADD_FAILURE() << "listing failed on the way to " << relative;
      return {};
    }
    const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    auto target = registry_.file_target(workspace_, resource_, named(*listed, name).entry_id);
    if (!target) ADD_FAILURE() << relative << " is no file entry";
    return target.value_or(FilesEntryTarget{});
  }

  vz::testing::TempDir dir_;
  std::filesystem::path root_;
  FilesResourceRegistry registry_;
  core::Uuid workspace_ = core::Uuid::v4();
  core::Uuid resource_;
  core::Uuid root_entry_;
};

}  // namespace vz::files::testing
