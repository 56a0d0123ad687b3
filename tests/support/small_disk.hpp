#pragma once

// A disk of a few megabytes for tests of what the program does when its
// disk is full: a tmpfs mounted over an empty folder the test owns (root
// only). `fill` takes all but a little of its space.

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>


namespace vz::testing {

class SmallDisk {
 public:
  SmallDisk(std::filesystem::path folder, std::size_t bytes) : folder_(std::move(folder)) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    // Detached: a database still open on it goes on until it is closed.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // False when the disk could not be mounted (not run as root).
  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return folder_; }

  // Writes a filler file until the disk is full, then frees `left` bytes of
  // it again.
  void fill(std::size_t left) const {
    const auto filler = folder_ / "filler";
    {
      std::ofstream out(filler, std::ios::binary);
      const std::string block(4096, '\0');
      while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      }
    }
    const auto size = std::filesystem::file_size(filler);
    std::filesystem::resize_file(filler, size > left ? size - left : 0);
  }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

}  // namespace vz::testing
