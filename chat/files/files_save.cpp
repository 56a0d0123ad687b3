/*
 * Saves edited text over an entry by reading the file, comparing its revision, encoding the new
 * text and replacing the file through its open parent folder. save_text takes the fence and hands
 * the work to save_alone, which walks the path with checked_edit_path before the first read and
 * again once the folder is open. The bytes of the first read are the baseline for the second read
 * and for the replace, so a change found by either ends as RevisionConflict.
 */
#include "chat/files/files_save.hpp"

#include <algorithm>

#include <sys/stat.h>

#include "chat/files/files_paths.hpp"
#include "chat/files/files_text.hpp"
#include "libs/core/try.hpp"
#include "platform/desktop/files_edit_current.hpp"

namespace vz::files {
namespace {

FilesRegistryError edit_failure(platform::EditParentError error) {
  switch (error) {
    case platform::EditParentError::UnsafePath:
      return FilesRegistryError::Escaped;
    case platform::EditParentError::NotRegular:
      return FilesRegistryError::NotRegularFile;
    case platform::EditParentError::TooLarge:
      return FilesRegistryError::TextTooLarge;
    case platform::EditParentError::ReadOnly:
      return FilesRegistryError::EditUnsupported;
    case platform::EditParentError::Changed:
      return FilesRegistryError::RevisionConflict;
    case platform::EditParentError::DiskFull:
      return FilesRegistryError::DiskFull;
    case platform::EditParentError::System:
      return FilesRegistryError::Io;
  }
  // Reached only for a value outside the enumerators; with no default in the switch, compilers can
  // warn when a new one is added.
  return FilesRegistryError::Io;
}

FilesResult<FilesTextView> save_alone(const FilesEntryTarget& target, std::string_view expected_revision,
                                      std::string_view text) {
  // Turns bad input away before touching the disk. A revision of the wrong length shares the
  // answer TextTooLarge with an oversized text.
  if (expected_revision.size() != kRevisionLength || text.size() > kMaxTextFileBytes) {
    return std::unexpected(FilesRegistryError::TextTooLarge);
  }
  if (target.entry.kind != FilesEntryKind::File) return std::unexpected(FilesRegistryError::NotRegularFile);
  auto path = VZ_TRY(checked_edit_path(target.root, target.entry));
  auto before = VZ_TRY(target.read_bytes(kMaxTextFileBytes));
  auto shown = VZ_TRY(text_view(target.resource_id, target.entry_id, before));
  // Compared before editability, so a file that changed and can no longer be edited reports the
  // conflict, not EditUnsupported.
  if (shown.revision != expected_revision) return std::unexpected(FilesRegistryError::RevisionConflict);
  if (!shown.editable) return std::unexpected(FilesRegistryError::EditUnsupported);
  auto bytes = VZ_TRY(encode_edited_text(text, shown.encoding, shown.line_ending));

  const std::filesystem::path parent = path.parent_path();
  const std::string name = path.filename().native();
  if (parent.empty() || name.empty()) return std::unexpected(FilesRegistryError::Io);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(FilesRegistryError::Io);
  // Any one write bit is enough: 0640 & 0222 leaves 0200 and passes, 0444 leaves 0 and is refused,
  // even when the program runs as root.
  if ((info.st_mode & 0222) == 0) return std::unexpected(FilesRegistryError::EditUnsupported);
  auto folder = platform::EditParent::open(parent);
  if (!folder) return std::unexpected(edit_failure(folder.error()));
  // The path may have changed before the folder was opened, so it is walked again while the handle
  // is held.
  auto again = VZ_TRY(checked_edit_path(target.root, target.entry));
  if (again != path) return std::unexpected(FilesRegistryError::Escaped);
  auto current = VZ_TRY(target.read_bytes(kMaxTextFileBytes));
  if (current != before) return std::unexpected(FilesRegistryError::RevisionConflict);
  if (auto replaced = folder->replace(name, bytes, before, kMaxTextFileBytes); !replaced) {
    return std::unexpected(edit_failure(replaced.error()));
  }
  // Built from the bytes just written, without another read, so the caller gets the revision its
  // next save must give.
  return text_view(target.resource_id, target.entry_id, bytes);
}

}  // namespace

FilesResult<std::filesystem::path> checked_edit_path(const std::filesystem::path& root,
                                                     const RegisteredFilesEntry& entry) {
  std::filesystem::path buffer = root;
  std::string_view rest = entry.relative_path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::unexpected(FilesRegistryError::Escaped);
    buffer /= name;
    struct stat info {};
    if (::lstat(buffer.c_str(), &info) != 0) return std::unexpected(FilesRegistryError::Io);
    if (S_ISLNK(info.st_mode)) return std::unexpected(FilesRegistryError::Escaped);
  }
  auto resolved = VZ_TRY(resolve_registered_entry(root, entry));
  // The walk only adds plain names to root, so the two paths can be equal only when root is
  // canonical, as the registry keeps it.
  if (resolved != buffer) return std::unexpected(FilesRegistryError::Escaped);
  return buffer;
}

FilesResult<FilesTextView> FilesEntryTarget::save_text(FilesSaveFence& fence, std::string_view expected_revision,
                                                       std::string_view text) const {
  return fence.hold([&] { return save_alone(*this, expected_revision, text); });
}

}  // namespace vz::files
