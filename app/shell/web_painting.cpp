/*
 * Looks for a GPU render node that this process can open and, when it finds none, switches
 * WebKit's painting to the processor through an environment variable that the web processes
 * inherit.
 */
#include "app/shell/web_painting.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace vz::app::shell {

bool has_render_node(const std::filesystem::path& folder) {
  std::error_code error;
  // A missing or unreadable folder sets `error`, which ends the loop at once and gives the same
  // answer as an empty folder.
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    if (!entry->path().filename().string().starts_with("renderD")) continue;
    if (::access(entry->path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

void paint_on_processor_without_gpu(const std::filesystem::path& render_nodes) {
  if (has_render_node(render_nodes)) return;
  ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

}  // namespace vz::app::shell
