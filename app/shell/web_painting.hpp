#pragma once

// How the web views paint their pages.
//
// WebKit paints through the GPU's GL by default. On a machine without a GPU
// to render with (a virtual machine, a remote desktop, a display server of
// its own), that GL is Mesa's software rasterizer, and painting through it
// costs more than WebKit's own painting on the processor: the page's tiles
// and the GPU painter's caches are the web process's own memory there (about
// 100 MiB more with eight terminals of 5,000 rows), the painter compiles its
// pipelines in software for seconds after a start with no shader cache, and
// a streaming chat reply leaves fewer frames for the keys typed beside it.
// There the web processes paint on the processor; they still composite
// through GL.
//
// Call once, first thing in main, before other threads start: the web
// processes take the setting from the environment they inherit. A value the
// user set for WEBKIT_SKIA_ENABLE_CPU_RENDERING is left as it stands.

#include <filesystem>

namespace vz::app::shell {

// Whether `folder` holds a render node (renderD128, ...) that this process
// may open to render with.
bool has_render_node(const std::filesystem::path& folder);

void paint_on_processor_without_gpu(const std::filesystem::path& render_nodes = "/dev/dri");

}  // namespace vz::app::shell
