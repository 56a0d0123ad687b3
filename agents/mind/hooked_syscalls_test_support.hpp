#pragma once

// Home system calls with hooks for tests: each hook runs before the real
// call and may answer in its place (a negated error number) or let it
// through (nullopt).

#include <functional>
#include <optional>

#include "agents/mind/agent_home_files.hpp"

namespace vz::testing {

// System calls with hooks: each hook runs before the real call and may
// answer in its place (a negated error number) or let it through (nullopt).
class HookedSyscalls : public agents::HomeSyscalls {
 public:
  std::function<std::optional<int>(int, const char*, int)> on_openat;
  std::function<std::optional<int>(int, const char*, const char*, unsigned)> on_rename;
  std::function<std::optional<int>(int)> on_fsync;
  std::function<void(int, struct stat&)> after_fstat;
  std::function<void(int, long)> after_read;

  int openat(int dir, const char* name, int flags, unsigned mode) const override {
    if (on_openat) {
      if (auto answer = on_openat(dir, name, flags)) return *answer;
    }
    return agents::HomeSyscalls::openat(dir, name, flags, mode);
  }
  int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) const override {
    if (on_rename) {
      if (auto answer = on_rename(from_dir, from, to, flags)) return *answer;
    }
    return agents::HomeSyscalls::renameat2(from_dir, from, to_dir, to, flags);
  }
  int fsync(int fd) const override {
    if (on_fsync) {
      if (auto answer = on_fsync(fd)) return *answer;
    }
    return agents::HomeSyscalls::fsync(fd);
  }
  int fstat(int fd, struct stat& out) const override {
    const int r = agents::HomeSyscalls::fstat(fd, out);
    if (r == 0 && after_fstat) after_fstat(fd, out);
    return r;
  }
  long read(int fd, void* buffer, std::size_t size) const override {
    const long got = agents::HomeSyscalls::read(fd, buffer, size);
    if (after_read) after_read(fd, got);
    return got;
  }
};

}  // namespace vz::testing
