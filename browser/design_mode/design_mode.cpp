/*
 * Hands out the stop script as a view of constant text that lives as long as the program.
 */
#include "browser/design_mode/design_mode.hpp"

namespace vz::browser::design_mode {

std::string_view stop_snippet() {
  static constexpr std::string_view kStop =
      "(function () { var design = window.__vzenDesign;"
      " if (design && typeof design.stop === \"function\") design.stop(); })();";
  return kStop;
}

}  // namespace vz::browser::design_mode
