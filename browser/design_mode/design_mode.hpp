#pragma once

// The page scripts of Design Mode, the element picker a browser surface
// shows while the builder points at its page. Both are static texts: nothing
// is ever filled into them. The native side evaluates them in the page's own
// script world of a surface, never in the main web view.

#include <string_view>

namespace vz::browser::design_mode {

// The hints listener and the picker, `window.__vzenDesign` version 1, in
// that order. Evaluating it installs and starts the picker; evaluating it
// again on the same page starts the existing one again.
std::string_view source();

// Stops the picker when the page has one; does nothing otherwise.
std::string_view stop_snippet();

}  // namespace vz::browser::design_mode
