#pragma once

// The process number a test's child wrote to a file (a shell's `echo $! >
// file.tmp; mv file.tmp file`), once the file is there: 0 when it did not
// come within five seconds. Header-only; tests only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vz::testing {

inline std::int32_t written_pid(const std::filesystem::path& file) {
  for (int attempt = 0; attempt < 500 && !std::filesystem::exists(file); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(file);
  std::int32_t pid = 0;
  in >> pid;
  return pid;
}

}  // namespace vz::testing
