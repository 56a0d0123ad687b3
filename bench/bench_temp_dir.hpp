#pragma once

// A private temporary folder for one benchmark, removed with everything in
// it when it goes.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace vz::bench {

class BenchTempDir {
 public:
  // `prefix` names the folder, as "vz-<prefix>-XXXXXX" in the temporary folder.
  explicit BenchTempDir(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("vz-" + std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  BenchTempDir(const BenchTempDir&) = delete;
  BenchTempDir& operator=(const BenchTempDir&) = delete;
  ~BenchTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vz::bench
