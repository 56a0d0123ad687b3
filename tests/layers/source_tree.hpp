#pragma once

// The C++ files of this tree, for the checks that read every source file.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vz::testing {

inline bool is_cpp_source(const std::filesystem::path& path) {
  const std::string extension = path.extension().string();
  return extension == ".cpp" || extension == ".hpp" || extension == ".h" || extension == ".cc" || extension == ".inc";
}

// Tests, benches, fuzz targets and the helpers and fakes only they include,
// by a path relative to the root: none of it ships, so the rules for
// production code leave it out.
inline bool is_test_code(std::string_view path) {
  for (std::string_view top : {"tests/", "bench/", "fuzz/"}) {
    if (path.starts_with(top)) return true;
  }
  for (std::string_view folder : {"/testing/", "/test_support/"}) {
    if (path.find(folder) != std::string_view::npos) return true;
  }
  const std::string_view name = path.substr(path.rfind('/') + 1);
  if (name.starts_with("fake_")) return true;
  for (std::string_view mark :
       {"_test.", "_tests.", "_fuzz.", "_bench.", "test_support", "test_fixture", "_test_values.", "_harness."}) {
    if (name.find(mark) != std::string_view::npos) return true;
  }
  return false;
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

// The text with comments and string and character literals blanked out,
// newlines kept, so positions and line numbers stay the same.
inline std::string code_only(std::string_view text) {
  std::string out(text);
  std::size_t i = 0;
  const auto blank = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to && k < out.size(); ++k) {
      if (out[k] != '\n') out[k] = ' ';
    }
  };
  while (i < text.size()) {
    if (text.compare(i, 2, "//") == 0) {
      std::size_t end = text.find('\n', i);
      if (end == std::string_view::npos) end = text.size();
      blank(i, end);
      i = end;
    } else if (text.compare(i, 2, "/*") == 0) {
      std::size_t end = text.find("*/", i + 2);
      end = end == std::string_view::npos ? text.size() : end + 2;
      blank(i, end);
      i = end;
    } else if (text.compare(i, 2, "R\"") == 0 && (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])))) {
      const std::size_t open = text.find('(', i);
      const std::string close = ")" + std::string(text.substr(i + 2, open - i - 2)) + "\"";
      std::size_t end = text.find(close, open);
      end = end == std::string_view::npos ? text.size() : end + close.size();
      blank(i, end);
      i = end;
    } else if (text[i] == '"' ||
               (text[i] == '\'' && (i == 0 || !std::isxdigit(static_cast<unsigned char>(text[i - 1]))))) {
      const char quote = text[i];
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != quote && text[end] != '\n') end += text[end] == '\\' ? 2 : 1;
      blank(i + 1, end);
      i = end + 1;
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace vz::testing
