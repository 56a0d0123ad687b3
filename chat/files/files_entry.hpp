#pragma once

// The values the Files pane hands around: an entry as the registry records
// it, an entry resolved for the file operations (a snapshot taken under the
// registry's lock), and an entry as the window sees it.
//
// Relative paths are text made of plain names joined by "/" (no empty, "."
// or ".." component, no leading or trailing "/"); the root entry's is
// empty. They are the lexical paths through which entries were listed, not
// their canonical ones.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "chat/files/files_registry_error.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/text/bytes.hpp"
#include "libs/core/uuid.hpp"

namespace vz::files {

struct FilesTextView;
struct FilesPreviewView;
class FilesSaveFence;

inline constexpr std::uint64_t kMaxEntryDepth = 64;
inline constexpr std::size_t kMaxRelativePathBytes = 4'096;
// File sizes the window may see: JavaScript numbers stay exact below this.
inline constexpr std::uint64_t kExactByteSizeLimit = std::uint64_t{1} << 53;

enum class FilesEntryKind : std::uint8_t { Directory, File };

struct RegisteredFilesEntry {
  std::string relative_path;
  std::uint64_t depth = 0;  // components of relative_path
  // For a folder: the generation of its last listing committed as fresh.
  std::uint64_t listed_generation = 0;
  FilesEntryKind kind = FilesEntryKind::Directory;

  friend bool operator==(const RegisteredFilesEntry&, const RegisteredFilesEntry&) = default;
};

// What a resolution under the registry's lock gives the file operations;
// whoever uses it resolves the path again on the file system. The
// operations block on the file system (blocking pool, no registry lock).
struct FilesEntryTarget {
  std::filesystem::path root;  // the resource's canonical root
  RegisteredFilesEntry entry;
  core::Uuid workspace_id;
  core::Uuid resource_id;
  core::Uuid entry_id;

  // The file's raw content, at most `max_bytes`, read while the entry
  // resolves to one same regular file inside the root (files_text.hpp).
  FilesResult<core::Bytes> read_bytes(std::uint64_t max_bytes) const;
  // An image or PDF document of at most 8 MiB, in base64.
  FilesResult<FilesPreviewView> read_preview() const;
  // Replaces the file with `text` in its own encoding and line endings when
  // it still has `expected_revision`; one save at a time under `fence`
  // (files_save.hpp).
  FilesResult<FilesTextView> save_text(FilesSaveFence& fence, std::string_view expected_revision,
                                       std::string_view text) const;
};

// One row of a listing (or a resource's root) as the window sees it.
struct FilesEntryView {
  core::Uuid entry_id;
  std::string display_name;
  FilesEntryKind kind = FilesEntryKind::Directory;
  // Only for a file smaller than kExactByteSizeLimit.
  std::optional<std::uint64_t> byte_size;

  friend bool operator==(const FilesEntryView&, const FilesEntryView&) = default;
};
VZ_DESCRIBED(FilesEntryView);

// The size a view may show: none at or past kExactByteSizeLimit.
inline std::optional<std::uint64_t> shown_byte_size(std::uint64_t size) {
  if (size >= kExactByteSizeLimit) return std::nullopt;
  return size;
}

// The last component of a relative path (the whole path when it has one).
std::string_view final_component(std::string_view relative_path);
// The relative path of `name` inside the folder at `folder` ("" is the root).
std::string join_relative(std::string_view folder, std::string_view name);
// True when `path` is `ancestor` or lies below it, component-wise.
bool is_at_or_below(std::string_view path, std::string_view ancestor);

}  // namespace vz::files
