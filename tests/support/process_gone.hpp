#pragma once

// Whether a process a test started (or one its program left behind) runs
// no more: it is gone, or it is a zombie waiting for whoever adopted it.
// Header-only; tests only.

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>

namespace vz::testing {

inline bool process_gone(int pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace vz::testing
