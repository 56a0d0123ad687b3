#pragma once

#include <filesystem>
#include <string_view>

#include <sys/types.h>

namespace vz::testing {

// A fresh folder under the system temporary folder, removed with everything in
// it when the object goes away. Never a fixed path, so tests run in parallel.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes `contents` to `name` (parents created) and returns the full path.
  std::filesystem::path write(std::string_view name, std::string_view contents) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file; an empty string when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The permission bits of `path` itself (a link is not followed); a path
// that cannot be read fails the running test.
mode_t mode_of(const std::filesystem::path& path);

// The path of a file under tests/fixtures ($VZ_FIXTURES, or the source
// tree's own folder). A missing file fails the running test.
std::filesystem::path fixture_path(std::string_view relative);

}  // namespace vz::testing
