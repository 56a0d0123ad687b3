#pragma once

// One folder of a Files resource listed in three steps, so that the
// registry's lock is never held while the file system is read:
//
//   1. plan (registry, under the lock): checks the ids, raises the
//      resource's generation and copies what the scan needs;
//   2. scan (no registry, blocking pool): resolves the folder, reads it up
//      to its item limit plus one, keeps the items that may be shown and
//      sorts them by their names' bytes;
//   3. commit (registry, under the lock again): checks the plan still fits.
//      A commit whose folder was listed fresh by a plan newer than its own
//      is stale: it only adds what is new and drops nothing, so an older
//      listing never undoes a newer one. A fresh commit also drops the
//      entries of children that are gone (or changed between file and
//      folder), with everything registered below them.
//
// Any thread; the registry steps only while the caller holds the registry.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "chat/files/files_entry.hpp"
#include "chat/files/files_paths.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"

namespace vz::files {

struct ScannedFilesEntry {
  std::optional<std::uint64_t> byte_size;  // a file's, below kExactByteSizeLimit
  std::string relative_path;
  std::string display_name;
  std::uint64_t depth = 0;
  FilesEntryKind kind = FilesEntryKind::File;
};

struct FilesDirectoryScanned;

struct FilesDirectoryScan {
  std::filesystem::path root;
  RegisteredFilesEntry folder;
  core::Uuid workspace_id;
  core::Uuid resource_id;
  core::Uuid folder_entry_id;
  std::uint64_t generation = 0;  // the resource's, as this plan raised it
  std::uint64_t item_limit = 0;

  // Reads the folder. Blocks on the file system; no registry.
  FilesResult<FilesDirectoryScanned> scan() const;
};

struct FilesDirectoryScanned {
  FilesDirectoryScan plan;
  std::vector<ScannedFilesEntry> entries;  // by display name, bytewise
};

// The reply of list_files_directory.
struct FilesListingView {
  std::uint16_t schema_version = 1;
  core::Uuid resource_id;
  core::Uuid parent_entry_id;
  std::vector<FilesEntryView> entries;
};
VZ_DESCRIBED(FilesListingView);

}  // namespace vz::files
