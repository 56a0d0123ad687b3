#pragma once

#include <string>
#include <string_view>

#include <pthread.h>

namespace vz::pty {

// Names the calling thread, as `ps -L` and /proc/self/task/*/comm show it
// (the kernel keeps the first 15 bytes).
inline void name_current_thread(std::string_view name) {
  const std::string shortened(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), shortened.c_str());
}

}  // namespace vz::pty
