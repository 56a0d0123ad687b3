#pragma once

// The staging folders of files given to terminals: pasted clipboard images
// become files in "terminal-attachments/<session id>/" of the application
// data folder, so that the program in the terminal can open them by path.
//
// The folders are owner-only (0700, hardened when they already exist) and
// every image is created 0600, exclusively, never through a link, under a
// temporary name, synced and then linked to its final name, so a failed
// write leaves no file behind and a staged file is always whole. Nothing is
// indexed; a session's folder goes when the session ends or at the sweeps
// of start-up and quit.
//
// No lock: creating folders is repeatable and every file has a fresh random
// name. Every operation blocks on the file system; run it on the blocking
// pool. Copies are cheap (two paths).

#include <filesystem>
#include <optional>
#include <set>

#include "libs/core/text/bytes.hpp"
#include "libs/core/uuid.hpp"
#include "terminals/attachments/terminal_image_format.hpp"

namespace vz::terminals {

// Largest pasted image, in bytes (25 MiB).
inline constexpr std::size_t kMaxStagedImageBytes = 26'214'400;

class TerminalAttachmentStore {
 public:
  // `base` is the application data folder.
  explicit TerminalAttachmentStore(std::filesystem::path base)
      : base_(std::move(base)), root_(base_ / "terminal-attachments") {}

  const std::filesystem::path& root() const { return root_; }

  // The new file "<root>/<session>/pasted-image-<uuid>.<extension>", or
  // nothing when the data is empty, too large, not of the format, or cannot
  // be stored safely (failures are not told apart).
  std::optional<std::filesystem::path> stage_image(core::Uuid session, TerminalImageFormat format,
                                                   core::ByteView data) const;

  // Removes one staged file again (a later step of the paste failed); only
  // a file inside this store's session folders, never through a link.
  void remove_staged(const std::filesystem::path& file) const;

  // Removes the session's folder with everything in it. A folder that is a
  // symbolic link, or that resolves outside the store, is left alone.
  void remove_session(core::Uuid session) const;

  // Removes the folder of every session not in `keep`. Only entries named
  // by a lower-case hyphenated UUID count as session folders.
  void remove_sessions_except(const std::set<core::Uuid>& keep) const;

 private:
  std::filesystem::path base_;
  std::filesystem::path root_;
};

}  // namespace vz::terminals
