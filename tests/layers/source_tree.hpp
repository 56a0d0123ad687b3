#pragma once

// The C++ files of this tree, for the checks that read every source file.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace vz::testing {

inline bool is_cpp_source(const std::filesystem::path& path) {
  const std::string extension = path.extension().string();
  return extension == ".cpp" || extension == ".hpp" || extension == ".h" || extension == ".cc" || extension == ".inc";
}

// Every C++ file of the tree, relative to `root`, leaving out build output,
// version control and installed packages.
inline std::vector<std::string> cpp_sources(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name.starts_with(".") || name.starts_with("build") || name == "node_modules")) {
      it.disable_recursion_pending();
    } else if (it->is_regular_file() && is_cpp_source(it->path())) {
      files.push_back(fs::relative(it->path(), root).generic_string());
    }
  }
  std::ranges::sort(files);
  return files;
}

}  // namespace vz::testing
