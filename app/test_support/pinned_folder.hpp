#pragma once

// A folder that cannot be deleted until it is unpinned, for the tests of
// deletions that fail: it holds a file that cannot be unlinked. Root, whom
// permissions do not stop, gets an immutable file; anyone else a read-only
// folder. `pinned` answers false where neither can be had (a file system
// without the attribute, a root without the right to set it). Header-only.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <utility>

namespace vz::app::testing {

class PinnedFolder {
 public:
  explicit PinnedFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    { std::ofstream(folder_ / "pinned") << "x"; }
    pinned_ = ::geteuid() == 0 ? set_immutable(true) : ::chmod(folder_.c_str(), 0500) == 0;
  }
  ~PinnedFolder() { unpin(); }
  PinnedFolder(const PinnedFolder&) = delete;
  PinnedFolder& operator=(const PinnedFolder&) = delete;

  bool pinned() const { return pinned_; }
  // The folder can be deleted again.
  void unpin() {
    if (!pinned_) return;
    pinned_ = false;
    if (::geteuid() == 0) {
      (void)set_immutable(false);
    } else {
      (void)::chmod(folder_.c_str(), 0700);
    }
  }

 private:
  bool set_immutable(bool on) const {
    const int fd = ::open((folder_ / "pinned").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  std::filesystem::path folder_;
  bool pinned_ = false;
};

}  // namespace vz::app::testing
